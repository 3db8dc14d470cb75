// A stand-in for the USB-serial chip's driver DLL, FTD2XX.dll, that answers
// through the virtual module instead of a USB device, where the module would
// be: beside an application on Windows without a module, and in the Wine
// tests. It exports the eight entry points usbdaq.dll binds, at the ordinals
// usbdaq.dll binds them by, and forwards them to the in-process virtual driver.
//
// Device index 0 is the virtual module, made from the option text in
// USBDAQ_SIM_OPTIONS (the items usbdaq-sim takes; unset: the defaults) when
// the device is opened; like the in-process driver, the module keeps its
// state from one open to the next unless the text has changed. Handles are
// tokens: any other value fails, none is ever dereferenced.
//
// With USBDAQ_REPLAY_TRACE naming a session trace (docs/trace-format.md,
// written by `usbdaq record` or the recording FTD2XX.dll), device 0 serves
// that trace instead, as `usbdaq replay` does on Linux (replay_core.h): what
// the application writes is held against the recorded requests and the
// recorded replies come at their times. The first request that differs is
// one line on stderr, and the device is gone from then on.
//
// Two more entry points, at ordinals 100 and 101, let a test see how the
// driver was called. One caller at a time, like usbdaq.dll itself.
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <new>
#include <string>

#include "replay_core.h"
#include "virtual_driver.h"

namespace {

using usbdaq::driver::DriverStatus;
using usbdaq::driver::VirtualDriver;

// Failures of the stand-in itself; the virtual driver's are its own.
constexpr DriverStatus kBadArgument = 6;
constexpr DriverStatus kBadOptions = 7;
constexpr DriverStatus kOutOfMemory = 8;

// The ordinals of the eight entry points.
enum Ordinal : int {
    kOpen = 1,
    kClose = 2,
    kRead = 3,
    kWrite = 4,
    kReset = 6,
    kBaudRate = 7,
    kQueueStatus = 18,
    kLatencyTimer = 29,
};

struct CallRecord {
    std::uint32_t calls = 0;
    std::uint32_t lastArgument = 0;  // the scalar one: device index, baud, milliseconds
};
std::array<CallRecord, kLatencyTimer + 1> g_calls;

void record(Ordinal ordinal, std::uint32_t argument = 0) {
    ++g_calls[ordinal].calls;
    g_calls[ordinal].lastArgument = argument;
}

std::unique_ptr<VirtualDriver> g_driver;  // made by the first open
std::string g_optionsText;                // what g_driver was made from


// Nothing the model throws crosses into the caller.
template <typename Body>
DriverStatus guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (...) {
        return VirtualDriver::kFailure;
    }
}

// Before the first open every handle is unknown.
template <typename Body>
DriverStatus forward(Body&& body) noexcept {
    return guarded([&] { return g_driver ? body(*g_driver) : VirtualDriver::kFailure; });
}

// A trace served in the module's place (USBDAQ_REPLAY_TRACE).
struct Replay {
    std::unique_ptr<usbdaq::session::ReplayCore> core;
    LARGE_INTEGER start{}, frequency{};
    std::deque<std::uint8_t> inbox;  // due, not yet read
    std::uint32_t baud = 0;
    bool open = false;
    bool gone = false;  // recorded so, or the application left the trace
};
Replay g_replay;
void* const kReplayHandle = &g_replay;

std::string setting(const char* name) {
    const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
    if (size == 0) return {};
    std::string text(size, '\0');
    const DWORD got = GetEnvironmentVariableA(name, text.data(), size);
    text.resize(got < size ? got : 0);
    return text;
}

double replayMs() {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - g_replay.start.QuadPart) * 1000.0 /
           static_cast<double>(g_replay.frequency.QuadPart);
}

void leave(const std::string& line) {
    std::fprintf(stderr, "FTD2XX stand-in: %s\n", line.c_str());
    g_replay.gone = true;
}

// What has fallen due moves to the inbox.
void pump() {
    if (!g_replay.core || g_replay.gone) return;
    const double now = replayMs();
    if (auto line = g_replay.core->takeStale(now)) return leave(*line);
    auto due = g_replay.core->due(now, 0);
    g_replay.inbox.insert(g_replay.inbox.end(), due.bytes.begin(), due.bytes.end());
    if (due.gone) g_replay.gone = true;
}

bool replayHandle(void* handle) { return g_replay.open && handle == kReplayHandle; }

DriverStatus openReplay(int index, void** handle, const std::string& path) {
    if (index != 0) return VirtualDriver::kFailure;
    if (g_replay.open) return VirtualDriver::kFailure;
    if (!g_replay.core) {
        std::string error;
        auto trace = usbdaq::session::readTrace(path, &error);
        if (!trace) {
            std::fprintf(stderr, "FTD2XX stand-in: USBDAQ_REPLAY_TRACE: %s\n", error.c_str());
            return kBadOptions;
        }
        g_replay.core = std::make_unique<usbdaq::session::ReplayCore>(std::move(*trace), 1.0);
        g_replay.baud = g_replay.core->firstBaud();
        QueryPerformanceFrequency(&g_replay.frequency);
        QueryPerformanceCounter(&g_replay.start);
    }
    if (g_replay.gone) return VirtualDriver::kFailure;
    g_replay.open = true;
    *handle = kReplayHandle;
    return 0;
}

DriverStatus openDevice(int index, void** handle) {
    if (handle == nullptr) return kBadArgument;
    if (const std::string trace = setting("USBDAQ_REPLAY_TRACE"); !trace.empty()) return openReplay(index, handle, trace);
    const std::string text = setting("USBDAQ_SIM_OPTIONS");
    if (!g_driver || (text != g_optionsText && !g_driver->isOpen())) {
        std::string error;
        auto options = usbdaq::virtual_module::parseOptions(text, &error);
        if (!options) {
            std::fprintf(stderr, "FTD2XX stand-in: USBDAQ_SIM_OPTIONS: %s\n", error.c_str());
            return kBadOptions;
        }
        g_driver = std::make_unique<VirtualDriver>(std::move(*options));
        g_optionsText = text;
    }
    return g_driver->open(index, handle);
}

}  // namespace

extern "C" {

std::uint32_t WINAPI standInOpen(int index, void** handle) {
    record(kOpen, static_cast<std::uint32_t>(index));
    return guarded([&] { return openDevice(index, handle); });
}

std::uint32_t WINAPI standInClose(void* handle) {
    record(kClose);
    if (replayHandle(handle)) {
        g_replay.open = false;
        return 0;
    }
    return forward([&](VirtualDriver& d) { return d.close(handle); });
}

std::uint32_t WINAPI standInRead(void* handle, void* bytes, std::uint32_t count,
                                 std::uint32_t* got) {
    record(kRead, count);
    if (got == nullptr || (bytes == nullptr && count != 0)) return kBadArgument;
    if (replayHandle(handle)) {
        pump();
        *got = 0;
        while (*got < count && !g_replay.inbox.empty()) {
            static_cast<std::uint8_t*>(bytes)[(*got)++] = g_replay.inbox.front();
            g_replay.inbox.pop_front();
        }
        return *got == 0 && g_replay.gone ? VirtualDriver::kFailure : 0;
    }
    return forward([&](VirtualDriver& d) {
        return d.read(handle, static_cast<std::uint8_t*>(bytes), count, got);
    });
}

std::uint32_t WINAPI standInWrite(void* handle, const void* bytes, std::uint32_t count,
                                  std::uint32_t* written) {
    record(kWrite, count);
    if (written == nullptr || (bytes == nullptr && count != 0)) return kBadArgument;
    if (replayHandle(handle)) {
        pump();
        if (g_replay.gone) return VirtualDriver::kFailure;
        if (auto line = g_replay.core->take(static_cast<const std::uint8_t*>(bytes), count, g_replay.baud, replayMs())) {
            leave(*line);
            return VirtualDriver::kFailure;
        }
        *written = count;
        return 0;
    }
    return forward([&](VirtualDriver& d) {
        return d.write(handle, static_cast<const std::uint8_t*>(bytes), count, written);
    });
}

std::uint32_t WINAPI standInReset(void* handle) {
    record(kReset);
    if (replayHandle(handle)) {
        g_replay.inbox.clear();  // both queues emptied, as the chip's are
        return g_replay.gone ? VirtualDriver::kFailure : 0;
    }
    return forward([&](VirtualDriver& d) { return d.reset(handle); });
}

std::uint32_t WINAPI standInSetBaudRate(void* handle, std::uint32_t baud) {
    record(kBaudRate, baud);
    if (replayHandle(handle)) {
        g_replay.baud = baud;
        return g_replay.gone ? VirtualDriver::kFailure : 0;
    }
    return forward([&](VirtualDriver& d) { return d.setBaudRate(handle, baud); });
}

std::uint32_t WINAPI standInGetQueueStatus(void* handle, std::uint32_t* waiting) {
    record(kQueueStatus);
    if (waiting == nullptr) return kBadArgument;
    if (replayHandle(handle)) {
        pump();
        *waiting = static_cast<std::uint32_t>(g_replay.inbox.size());
        return *waiting == 0 && g_replay.gone ? VirtualDriver::kFailure : 0;
    }
    return forward([&](VirtualDriver& d) { return d.getQueueStatus(handle, waiting); });
}

std::uint32_t WINAPI standInSetLatencyTimer(void* handle, unsigned char milliseconds) {
    record(kLatencyTimer, milliseconds);
    if (replayHandle(handle)) return g_replay.gone ? VirtualDriver::kFailure : 0;
    return forward([&](VirtualDriver& d) { return d.setLatencyTimer(handle, milliseconds); });
}

// For tests: how often the entry point at `ordinal` was called, and its last
// scalar argument. 0 for any other ordinal.
std::uint32_t WINAPI standInCalls(int ordinal) {
    return ordinal >= 0 && ordinal <= kLatencyTimer ? g_calls[ordinal].calls : 0;
}

std::uint32_t WINAPI standInLastArgument(int ordinal) {
    return ordinal >= 0 && ordinal <= kLatencyTimer ? g_calls[ordinal].lastArgument : 0;
}

}  // extern "C"
