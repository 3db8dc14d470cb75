// The Windows backend: the USB-serial chip vendor's driver DLL, FTD2XX.dll,
// bound at run time by ordinal, and the stopwatch on the performance counter.
// Without a module, the stand-in FTD2XX.dll (simulator/ftd2xx/) beside the
// application answers in its place.
//
// The DLL is looked for on the first open, not when this library loads, so an
// application without it still loads usbdaq.dll and gets DAQ_ErrOpen from
// DAQ_Open. A DLL that lacks one of the eight entry points is let go again and
// looked for anew on the next open.
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "driver/driver.h"
#include "windows_d2xx/driver_dll.h"

namespace usbdaq::driver {

HMODULE loadDriverDll() {
    HMODULE dll = LoadLibraryExW(L"FTD2XX.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (dll == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) dll = loadDriverDllByPath();
    return dll;
}

namespace {

constexpr wchar_t kDriverDllName[] = L"FTD2XX.dll";

// `folder` (without a trailing separator) + "\FTD2XX.dll"; its own imports
// are looked for beside it.
HMODULE loadFrom(const wchar_t* folder, std::size_t length) {
    constexpr std::size_t kNameLength = sizeof kDriverDllName / sizeof kDriverDllName[0];
    wchar_t path[MAX_PATH + kNameLength + 1];
    if (length == 0 || length >= MAX_PATH) return nullptr;
    std::copy_n(folder, length, path);
    path[length] = L'\\';
    std::copy_n(kDriverDllName, kNameLength, path + length + 1);
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace

HMODULE loadDriverDllByPath() {
    wchar_t folder[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, folder, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        while (n > 0 && folder[n - 1] != L'\\') --n;  // the program's folder and its separator
        if (n > 1) {
            if (HMODULE dll = loadFrom(folder, n - 1)) return dll;
        }
    }
    const UINT m = GetSystemDirectoryW(folder, MAX_PATH);
    return loadFrom(folder, m);
}

namespace {

// The driver DLL's entry points as this library calls them. Each is standard
// call and returns a 32-bit unsigned status, 0 for success.
using OpenByIndexFn = std::uint32_t(WINAPI*)(int index, void** handle);
using HandleOnlyFn = std::uint32_t(WINAPI*)(void* handle);  // close, reset
using ReadFn = std::uint32_t(WINAPI*)(void* handle, void* bytes, std::uint32_t count,
                                      std::uint32_t* got);
using WriteFn = std::uint32_t(WINAPI*)(void* handle, const void* bytes, std::uint32_t count,
                                       std::uint32_t* written);
using BaudRateFn = std::uint32_t(WINAPI*)(void* handle, std::uint32_t baud);
using QueueStatusFn = std::uint32_t(WINAPI*)(void* handle, std::uint32_t* waiting);
using LatencyTimerFn = std::uint32_t(WINAPI*)(void* handle, unsigned char milliseconds);

// The DLL exports them under these ordinals.
constexpr WORD kOrdinalOpen = 1;
constexpr WORD kOrdinalClose = 2;
constexpr WORD kOrdinalRead = 3;
constexpr WORD kOrdinalWrite = 4;
constexpr WORD kOrdinalReset = 6;
constexpr WORD kOrdinalBaudRate = 7;
constexpr WORD kOrdinalQueueStatus = 18;
constexpr WORD kOrdinalLatencyTimer = 29;

// Failures of this backend itself. The DLL's own statuses are small numbers,
// so these are never confused with them.
constexpr DriverStatus kNoDriverDll = 0xFFFFFFFFu;    // no complete driver DLL bound
constexpr DriverStatus kUnknownHandle = 0xFFFFFFFEu;  // not the handle of the open device
constexpr DriverStatus kInUse = 0xFFFFFFFDu;          // a device is open already

struct EntryPoints {
    OpenByIndexFn open = nullptr;
    HandleOnlyFn close = nullptr;
    ReadFn read = nullptr;
    WriteFn write = nullptr;
    HandleOnlyFn reset = nullptr;
    BaudRateFn setBaudRate = nullptr;
    QueueStatusFn getQueueStatus = nullptr;
    LatencyTimerFn setLatencyTimer = nullptr;
};

// GetProcAddress hands back a generic function pointer; going through
// void(*)() tells the compiler the conversion to the real type is meant.
template <typename Fn>
bool bind(HMODULE dll, WORD ordinal, Fn& slot) {
    const FARPROC proc = GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
    slot = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
    return slot != nullptr;
}

class D2xxDriver final : public Driver {
public:
    DriverStatus open(int index, DeviceHandle* handle) override {
        if (!bound() && !bindDriverDll()) return kNoDriverDll;
        if (live_ != nullptr) return kInUse;
        DeviceHandle opened = nullptr;
        const DriverStatus status = entry_.open(index, &opened);
        if (status != kDriverOk) return status;
        if (opened == nullptr) return kUnknownHandle;  // nothing to call it by
        live_ = opened;
        *handle = opened;
        return kDriverOk;
    }
    DriverStatus close(DeviceHandle handle) override {
        if (!known(handle)) return kUnknownHandle;
        live_ = nullptr;  // invalid from here on, whatever the DLL says
        return entry_.close(handle);
    }
    DriverStatus reset(DeviceHandle handle) override {
        return known(handle) ? entry_.reset(handle) : kUnknownHandle;
    }
    DriverStatus setLatencyTimer(DeviceHandle handle, std::uint8_t milliseconds) override {
        return known(handle) ? entry_.setLatencyTimer(handle, milliseconds) : kUnknownHandle;
    }
    DriverStatus setBaudRate(DeviceHandle handle, std::uint32_t baud) override {
        return known(handle) ? entry_.setBaudRate(handle, baud) : kUnknownHandle;
    }
    DriverStatus write(DeviceHandle handle, const std::uint8_t* bytes, std::uint32_t count,
                       std::uint32_t* written) override {
        return known(handle) ? entry_.write(handle, bytes, count, written) : kUnknownHandle;
    }
    DriverStatus getQueueStatus(DeviceHandle handle, std::uint32_t* waiting) override {
        return known(handle) ? entry_.getQueueStatus(handle, waiting) : kUnknownHandle;
    }
    DriverStatus read(DeviceHandle handle, std::uint8_t* bytes, std::uint32_t count,
                      std::uint32_t* got) override {
        return known(handle) ? entry_.read(handle, bytes, count, got) : kUnknownHandle;
    }

private:
    bool bound() const { return dll_ != nullptr; }

    bool known(DeviceHandle handle) const { return handle != nullptr && handle == live_; }

    // Once bound the DLL stays loaded for the life of the process: unloading
    // it from this library's unload hook is not safe under the loader lock.
    bool bindDriverDll() {
        HMODULE dll = loadDriverDll();
        if (dll == nullptr) return false;
        EntryPoints found;
        const bool complete = bind(dll, kOrdinalOpen, found.open) &&
                              bind(dll, kOrdinalClose, found.close) &&
                              bind(dll, kOrdinalRead, found.read) &&
                              bind(dll, kOrdinalWrite, found.write) &&
                              bind(dll, kOrdinalReset, found.reset) &&
                              bind(dll, kOrdinalBaudRate, found.setBaudRate) &&
                              bind(dll, kOrdinalQueueStatus, found.getQueueStatus) &&
                              bind(dll, kOrdinalLatencyTimer, found.setLatencyTimer);
        if (!complete) {
            FreeLibrary(dll);
            return false;
        }
        entry_ = found;
        dll_ = dll;
        return true;
    }

    HMODULE dll_ = nullptr;
    EntryPoints entry_;
    // The handle the DLL gave out, until it is closed: a handle the
    // application made up or kept after closing never reaches the DLL, so no
    // DLL is trusted to survive one. The library opens only device 0.
    DeviceHandle live_ = nullptr;
};

class PerformanceCounterClock final : public Clock {
public:
    // Windows XP and later never fail these; the frequency is fixed at boot.
    std::int64_t ticksPerSecond() override {
        LARGE_INTEGER frequency{};
        QueryPerformanceFrequency(&frequency);
        return frequency.QuadPart;
    }
    std::int64_t ticks() override {
        LARGE_INTEGER count{};
        QueryPerformanceCounter(&count);
        return count.QuadPart;
    }
};

}  // namespace

Backend platformBackend() {
    static D2xxDriver driver;
    static PerformanceCounterClock clock;
    return {&driver, &clock};
}

}  // namespace usbdaq::driver
