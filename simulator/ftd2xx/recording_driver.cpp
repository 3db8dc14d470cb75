// A recording FTD2XX.dll: put beside an application in place of the chip's
// driver DLL, it loads the real one from the path in USBDAQ_FTD2XX_DRIVER,
// forwards the eight entry points usbdaq.dll binds (by their ordinals, both
// ways), and writes what passes to the session trace named by USBDAQ_TRACE
// (docs/trace-format.md): each write's bytes, each read's, each baud rate
// set, and the device going away. The trace is the one `usbdaq record`
// writes on Linux, and `usbdaq replay` serves it there.
//
// The driver DLL is loaded by its full path only: a bare name would be looked
// for in the current folder and on PATH, where anyone may put one.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "trace_file.h"

namespace {

using usbdaq::session::EventKind;
using usbdaq::session::TraceEvent;

constexpr std::uint32_t kCannotLoad = 2;  // the driver's "device not found": no module to be had

enum Ordinal : int { kOpen = 1, kClose = 2, kRead = 3, kWrite = 4, kReset = 6, kBaudRate = 7, kQueueStatus = 18, kLatencyTimer = 29 };

using OpenFn = std::uint32_t(WINAPI*)(int, void**);
using HandleFn = std::uint32_t(WINAPI*)(void*);
using ReadFn = std::uint32_t(WINAPI*)(void*, void*, std::uint32_t, std::uint32_t*);
using WriteFn = std::uint32_t(WINAPI*)(void*, const void*, std::uint32_t, std::uint32_t*);
using BaudFn = std::uint32_t(WINAPI*)(void*, std::uint32_t);
using QueueFn = std::uint32_t(WINAPI*)(void*, std::uint32_t*);
using LatencyFn = std::uint32_t(WINAPI*)(void*, unsigned char);

struct Driver {
    HMODULE dll = nullptr;
    OpenFn open = nullptr;
    HandleFn close = nullptr, reset = nullptr;
    ReadFn read = nullptr;
    WriteFn write = nullptr;
    BaudFn baud = nullptr;
    QueueFn queue = nullptr;
    LatencyFn latency = nullptr;
};
Driver g_driver;
usbdaq::session::TraceWriter g_trace;
bool g_tracing = false;
bool g_gone = false;
LARGE_INTEGER g_start{}, g_frequency{};

std::string setting(const char* name) {
    const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
    if (size == 0) return {};
    std::string text(size, '\0');
    const DWORD got = GetEnvironmentVariableA(name, text.data(), size);
    text.resize(got < size ? got : 0);
    return text;
}

bool absolutePath(const std::string& p) {
    return (p.size() > 2 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) || p.rfind("\\\\", 0) == 0;
}

template <typename Fn>
bool bind(Fn* fn, int ordinal) {
    *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(g_driver.dll, MAKEINTRESOURCEA(ordinal))));
    return *fn != nullptr;
}

bool loadDriver() {
    if (g_driver.dll != nullptr) return true;
    const std::string path = setting("USBDAQ_FTD2XX_DRIVER");
    if (!absolutePath(path)) {
        std::fprintf(stderr, "FTD2XX recorder: USBDAQ_FTD2XX_DRIVER must name the chip's driver DLL by its full path%s%s\n",
                     path.empty() ? "" : ", not ", path.c_str());
        return false;
    }
    g_driver.dll = LoadLibraryA(path.c_str());
    if (g_driver.dll == nullptr) {
        std::fprintf(stderr, "FTD2XX recorder: cannot load %s (error %lu)\n", path.c_str(), GetLastError());
        return false;
    }
    if (!bind(&g_driver.open, kOpen) || !bind(&g_driver.close, kClose) || !bind(&g_driver.read, kRead) ||
        !bind(&g_driver.write, kWrite) || !bind(&g_driver.reset, kReset) || !bind(&g_driver.baud, kBaudRate) ||
        !bind(&g_driver.queue, kQueueStatus) || !bind(&g_driver.latency, kLatencyTimer)) {
        std::fprintf(stderr, "FTD2XX recorder: %s lacks one of the eight entry points\n", path.c_str());
        FreeLibrary(g_driver.dll);
        g_driver = Driver{};
        return false;
    }
    return true;
}

double nowMs() {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - g_start.QuadPart) * 1000.0 / static_cast<double>(g_frequency.QuadPart);
}

void startTrace(int index) {
    if (g_tracing) return;
    std::string path = setting("USBDAQ_TRACE");
    if (path.empty()) path = "usbdaq-session.trace";
    usbdaq::session::TraceHeader header;
    header.start = usbdaq::session::utcNow();
    header.device = "FTD2XX.dll device " + std::to_string(index) + " (" + setting("USBDAQ_FTD2XX_DRIVER") + ")";
    header.recorder = "usbdaq FTD2XX.dll recorder " USBDAQ_VERSION;
    std::string error;
    if (!g_trace.open(path, header, &error)) {
        std::fprintf(stderr, "FTD2XX recorder: %s\n", error.c_str());
        return;
    }
    QueryPerformanceFrequency(&g_frequency);
    QueryPerformanceCounter(&g_start);
    g_tracing = true;
}

void log(EventKind kind, const void* bytes = nullptr, std::uint32_t n = 0, std::uint32_t value = 0) {
    if (!g_tracing || g_gone) return;
    TraceEvent e;
    e.kind = kind;
    e.atMs = nowMs();
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    if (b != nullptr) e.bytes.assign(b, b + n);
    e.value = value;
    g_trace.write(e);
    if (kind == EventKind::Gone) g_gone = true;
}

// A read, a write or a queue status that fails on the open device: it has gone.
std::uint32_t watched(std::uint32_t status) {
    if (status != 0) log(EventKind::Gone);
    return status;
}

}  // namespace

extern "C" {

std::uint32_t WINAPI recordingOpen(int index, void** handle) {
    if (!loadDriver()) return kCannotLoad;
    const std::uint32_t status = g_driver.open(index, handle);
    if (status == 0) startTrace(index);
    return status;
}

std::uint32_t WINAPI recordingClose(void* handle) { return g_driver.close ? g_driver.close(handle) : 1; }

std::uint32_t WINAPI recordingRead(void* handle, void* bytes, std::uint32_t count, std::uint32_t* got) {
    if (!g_driver.read) return 1;
    const std::uint32_t status = watched(g_driver.read(handle, bytes, count, got));
    if (status == 0 && got != nullptr && *got > 0) log(EventKind::Module, bytes, *got);
    return status;
}

std::uint32_t WINAPI recordingWrite(void* handle, const void* bytes, std::uint32_t count, std::uint32_t* written) {
    if (!g_driver.write) return 1;
    const std::uint32_t status = watched(g_driver.write(handle, bytes, count, written));
    if (status == 0 && written != nullptr && *written > 0) log(EventKind::Host, bytes, *written);
    return status;
}

std::uint32_t WINAPI recordingReset(void* handle) { return g_driver.reset ? g_driver.reset(handle) : 1; }

std::uint32_t WINAPI recordingSetBaudRate(void* handle, std::uint32_t baud) {
    if (!g_driver.baud) return 1;
    const std::uint32_t status = g_driver.baud(handle, baud);
    if (status == 0) log(EventKind::Baud, nullptr, 0, baud);
    return status;
}

std::uint32_t WINAPI recordingGetQueueStatus(void* handle, std::uint32_t* waiting) {
    return g_driver.queue ? watched(g_driver.queue(handle, waiting)) : 1;
}

std::uint32_t WINAPI recordingSetLatencyTimer(void* handle, unsigned char milliseconds) {
    return g_driver.latency ? g_driver.latency(handle, milliseconds) : 1;
}

}  // extern "C"
