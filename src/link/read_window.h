// How the link reads: one look at the receive queue, then one read window
// that takes what the queue reported and feeds it to a receiver. Every wait
// of the link (for an answer, for owed frames before a request, for a ping's
// echo) is polls of this. Inside the link only.
#pragma once

#include <algorithm>
#include <cstdint>

#include "driver/driver.h"
#include "link/link.h"
#include "link/stopwatch.h"

namespace usbdaq::link {

// The driver and handle of the device a transaction talks to, looked up
// once per transaction.
struct Connection {
    driver::Driver& driver;
    driver::DeviceHandle handle;

    static Connection to(driver::DeviceHandle handle) { return {driver::activeDriver(), handle}; }
};

namespace detail {
// Every read lands here; process-wide, as the link is not thread-safe.
inline std::uint8_t g_receiveChunk[kReceiveChunkSize];
}  // namespace detail

// A receiver is what a read window feeds its bytes to:
//   bool feed(bytes, count, &used)  consumes bytes until a frame is complete
//                                   (true) or all are taken (false);
//   bool isAnswer()                 for a complete frame: the one waited for;
//   void next()                     it was not: go on with the next frame;
//   kEndsOnEmptyRead                a read that brings nothing ends the window.

// Reads the `remaining` bytes the queue reported, at most a chunk per read,
// within kReadWindowMs of its first read, and feeds them to `receiver`. A
// complete frame that is the answer ends it (the chunk's bytes after it are
// dropped); another is dropped and the receiver goes on with the chunk's
// rest. `onBytes(reading)` hears of every read that brought bytes, with the
// reading of `time` taken before it; `*openedMs`, when given, receives when
// the window opened, on `time`. Kept out of line: the usual poll finds the
// queue empty and needs none of this.
template <typename Receiver, typename OnBytes>
[[gnu::noinline]] PollResult readWindow(const Connection& c, const Stopwatch& time, std::uint32_t remaining,
                                        Receiver& receiver, OnBytes& onBytes, double* openedMs) {
    std::uint8_t* const chunk = detail::g_receiveChunk;
    const double opened = time.now();
    if (openedMs != nullptr) *openedMs = time.elapsedMsAt(opened);
    double reading = opened;
    for (;;) {
        std::uint32_t got = 0;
        const std::uint32_t want = std::min(remaining, kReceiveChunkSize);
        if (const driver::DriverStatus status = c.driver.read(c.handle, chunk, want, &got);
            status != driver::kDriverOk) {
            return status == driver::kDriverGone ? PollGone : PollReadError;
        }
        if (got == 0 && Receiver::kEndsOnEmptyRead) return PollIncomplete;
        got = std::min(got, want);  // a driver that over-reports must not walk off the chunk
        remaining -= std::min(got, remaining);
        if (got != 0) onBytes(reading);
        for (std::uint32_t at = 0; at < got;) {
            std::uint32_t used = 0;
            if (!receiver.feed(chunk + at, got - at, &used)) break;
            if (receiver.isAnswer()) return PollComplete;
            receiver.next();
            at += used;
        }
        if (remaining == 0) return PollIncomplete;
        reading = time.now();
        if (time.msBetween(opened, reading) >= kReadWindowMs) return PollBusy;
    }
}

// One poll: how many bytes wait, and a read window for them if any do.
template <typename Receiver, typename OnBytes>
PollResult pollFrames(const Connection& c, const Stopwatch& time, Receiver& receiver, OnBytes&& onBytes,
                      double* openedMs = nullptr) {
    std::uint32_t remaining = 0;
    if (const driver::DriverStatus status = c.driver.getQueueStatus(c.handle, &remaining);
        status != driver::kDriverOk) {
        return status == driver::kDriverGone ? PollGone : PollQueueError;
    }
    if (remaining == 0) return PollNoData;
    return readWindow(c, time, remaining, receiver, onBytes, openedMs);
}

// Whether the driver failed the poll: then nothing more can arrive.
inline bool driverFailed(PollResult result) {
    return result == PollReadError || result == PollQueueError || result == PollGone;
}

}  // namespace usbdaq::link
