// Where the Windows backend looks for FTD2XX.dll: a copy in the current
// folder or on PATH is never loaded, one beside the application is. Both
// ways of looking are checked: the loader's search flags, and the full paths
// used where the loader lacks them. The copies are of the stand-in driver.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "windows_d2xx/driver_dll.h"

namespace usbdaq::driver {
namespace {

std::wstring wide(const char* text) {
    wchar_t out[MAX_PATH];
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, out, MAX_PATH);
    return n > 0 ? std::wstring(out) : std::wstring();
}

std::wstring folderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

std::wstring moduleFile(HMODULE module) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, n < MAX_PATH ? n : 0);
}

std::wstring environmentPath() {
    wchar_t value[32768];
    const DWORD n = GetEnvironmentVariableW(L"PATH", value, 32768);
    return std::wstring(value, n < 32768 ? n : 0);
}

struct Place {
    const char* name;
    bool currentFolder;        // the copy's folder is made the current folder
    bool onPath;               // ... is put first on PATH
    bool besideApplication;    // the copy is beside this program instead
    bool loaded;               // the backend must load it
};

struct Loader {
    const char* name;
    HMODULE (*load)();
};

const Loader kLoaders[] = {
    {"search flags", &loadDriverDll},
    {"full paths", &loadDriverDllByPath},
};

const Place kPlaces[] = {
    {"current folder", true, false, false, false},
    {"PATH", false, true, false, false},
    {"current folder and PATH", true, true, false, false},
    {"beside the application", false, false, true, true},
};

class DriverDllSearch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(GetModuleHandleW(L"FTD2XX.dll"), nullptr) << "a driver DLL is loaded already";
        wchar_t temp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        stray_ = std::wstring(temp) + L"usbdaq-dll-search-" + std::to_wstring(GetCurrentProcessId());
        ASSERT_TRUE(CreateDirectoryW(stray_.c_str(), nullptr) ||
                    GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(CopyFileW(kStandIn.c_str(), (stray_ + L"\\FTD2XX.dll").c_str(), FALSE))
            << "cannot copy " << USBDAQ_STAND_IN_DRIVER;
        beside_ = folderOf(moduleFile(nullptr)) + L"\\FTD2XX.dll";
        wchar_t cwd[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, cwd);
        cwd_ = cwd;
        path_ = environmentPath();
    }
    void TearDown() override {
        SetCurrentDirectoryW(cwd_.c_str());
        SetEnvironmentVariableW(L"PATH", path_.c_str());
        while (HMODULE left = GetModuleHandleW(L"FTD2XX.dll")) FreeLibrary(left);
        DeleteFileW(beside_.c_str());
        DeleteFileW((stray_ + L"\\FTD2XX.dll").c_str());
        RemoveDirectoryW(stray_.c_str());
    }

    void arrange(const Place& place) {
        if (place.currentFolder) {
            EXPECT_TRUE(SetCurrentDirectoryW(stray_.c_str()));
        }
        if (place.onPath) {
            EXPECT_TRUE(SetEnvironmentVariableW(L"PATH", (stray_ + L";" + path_).c_str()));
        }
        if (place.besideApplication) {
            EXPECT_TRUE(CopyFileW(kStandIn.c_str(), beside_.c_str(), FALSE));
        }
    }
    void undo() {
        SetCurrentDirectoryW(cwd_.c_str());
        SetEnvironmentVariableW(L"PATH", path_.c_str());
        DeleteFileW(beside_.c_str());
    }

    const std::wstring kStandIn = wide(USBDAQ_STAND_IN_DRIVER);
    std::wstring stray_;   // a folder of its own holding a copy
    std::wstring beside_;  // where a copy beside this program goes
    std::wstring cwd_;
    std::wstring path_;
};

TEST_F(DriverDllSearch, OnlyTheApplicationFolderAndTheSystemFolder) {
    for (const Loader& loader : kLoaders) {
        for (const Place& place : kPlaces) {
            SCOPED_TRACE(std::string(loader.name) + ", a copy in the " + place.name);
            arrange(place);
            // The ordinary search finds the copy wherever it is, so a loader
            // that fell back to it would be seen.
            HMODULE ordinary = LoadLibraryW(L"FTD2XX.dll");
            EXPECT_NE(ordinary, nullptr) << "the copy is not where the ordinary search looks";
            if (ordinary != nullptr) FreeLibrary(ordinary);
            ASSERT_EQ(GetModuleHandleW(L"FTD2XX.dll"), nullptr);

            HMODULE dll = loader.load();
            EXPECT_EQ(dll != nullptr, place.loaded);
            if (dll != nullptr) {
                EXPECT_EQ(_wcsicmp(moduleFile(dll).c_str(), beside_.c_str()), 0)
                    << "loaded from elsewhere";
                FreeLibrary(dll);
            }
            undo();
        }
    }
}

}  // namespace
}  // namespace usbdaq::driver
