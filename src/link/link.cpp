#include "link/link.h"

#include <algorithm>
#include <optional>

#include "protocol/commands.h"
#include "link/stopwatch.h"
#include "usbdaq.h"

namespace usbdaq::link {

namespace {

std::uint8_t g_receiveChunk[kReceiveChunkSize];
// Built by the first handshake. A plain pointer, so no static destructor runs
// after the unload hook has released it (or before, at a run-time loader's exit).
FrameBuffer* g_ping = nullptr;

driver::Driver& drv() { return driver::activeDriver(); }

bool writeWhole(driver::DeviceHandle handle, const FrameBuffer& packet) {
    std::uint32_t written = 0;
    const driver::DriverStatus status = drv().write(handle, packet.data.get(), packet.size, &written);
    return status == driver::kDriverOk && written == packet.size;
}

const FrameBuffer& pingPacket() {
    if (!g_ping) {
        FrameBuffer ping(wire::kPing.packetSize());
        appendByte(ping, wire::kSync);
        appendByte(ping, wire::kPing.payloadLength);
        appendByte(ping, wire::kPing.code);
        g_ping = new FrameBuffer(std::move(ping));
    }
    return *g_ping;
}

// A module answers its requests in order, but a reply can come after its
// request gave up, even after the next request has been written, where it
// would be taken as that request's answer. So once a wait has run out, the
// next request is preceded by a ping: every frame before that ping's echo is
// stale, and the frame after it is the answer. A marker ping whose echo was
// not seen before its own wait ran out is still owed, and its echo is skipped
// too. One device at a time is tracked, on the backend it was learnt on; the
// library opens only device 0.
struct OutOfStep {
    driver::DeviceHandle handle = nullptr;
    std::uint64_t backend = 0;  // driver::backendGeneration() when it was learnt
    bool behind = false;
    std::uint32_t echoesOwed = 0;
    // Where the stale frames are cut, kept across calls while behind: a plain
    // pointer, so no static destructor runs beside the unload hook.
    FrameBuffer* skipped = nullptr;
    std::uint32_t skippedLength = 0;
} g_outOfStep;

void forget() {
    delete g_outOfStep.skipped;
    g_outOfStep = {};
}

// A handle of another backend may have the same value and means another device.
bool tracks(driver::DeviceHandle handle) {
    return g_outOfStep.handle == handle && g_outOfStep.backend == driver::backendGeneration();
}

bool isBehind(driver::DeviceHandle handle) { return g_outOfStep.behind && tracks(handle); }

void markBehind(driver::DeviceHandle handle) {
    if (!tracks(handle)) {
        forget();
        g_outOfStep.handle = handle;
        g_outOfStep.backend = driver::backendGeneration();
    }
    g_outOfStep.behind = true;
}

void markInStep(driver::DeviceHandle handle) {
    if (tracks(handle)) forget();
}

// Feeds stale bytes a byte at a time to the skipping parser, dropping each
// complete frame and counting the owed marker echoes. Returns how many bytes
// it took: all of them, or those up to the echo that paid the last one.
std::uint32_t skipStaleFrames(const std::uint8_t* bytes, std::uint32_t count) {
    if (g_outOfStep.skipped == nullptr) g_outOfStep.skipped = new FrameBuffer(FrameBuffer::forReply());
    FrameBuffer& skipped = *g_outOfStep.skipped;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!feedReplyParser(skipped, g_outOfStep.skippedLength, bytes + i, 1)) continue;
        const bool markerEcho = isEchoOf(skipped, pingPacket());
        skipped.size = 0;
        if (markerEcho && g_outOfStep.echoesOwed != 0 && --g_outOfStep.echoesOwed == 0) return i + 1;
    }
    return count;
}

// Whatever waits in the receive queue before a request is written answers no
// request of this call: a reply that came after its request timed out, or the
// echo of a ping the handshake repeated. Taken as the answer it would be a
// wrong result, so it is read and dropped. Bounded by what was waiting at the
// start and by one read window; nothing is written.
void discardWaitingBytes(driver::DeviceHandle handle) {
    std::uint32_t remaining = 0;
    if (drv().getQueueStatus(handle, &remaining) != driver::kDriverOk) return;
    Stopwatch window;
    window.start();
    while (remaining != 0 && window.elapsedMs() < kReadWindowMs) {
        std::uint32_t got = 0;
        const std::uint32_t want = std::min(remaining, kReceiveChunkSize);
        if (drv().read(handle, g_receiveChunk, want, &got) != driver::kDriverOk || got == 0) return;
        got = std::min(got, want);
        remaining -= std::min(got, remaining);
        // Owed marker echoes among these bytes are paid, or the next wait
        // would skip its own answer looking for them.
        if (!isBehind(handle)) continue;
        for (std::uint32_t at = 0; at < got;) at += skipStaleFrames(g_receiveChunk + at, got - at);
    }
}

// While marker echoes are owed: reads one chunk and skips stale frames in it;
// the bytes after the echo that paid the last one go to the reply parser.
// Same results and read window as pollReply.
PollResult pollPastStaleFrames(driver::DeviceHandle handle, FrameBuffer& reply,
                               std::uint32_t& lengthAccumulator) {
    std::uint32_t waiting = 0;
    if (drv().getQueueStatus(handle, &waiting) != driver::kDriverOk) return PollQueueError;
    if (waiting == 0) return PollNoData;
    std::uint32_t got = 0;
    const std::uint32_t want = std::min(waiting, kReceiveChunkSize);
    if (drv().read(handle, g_receiveChunk, want, &got) != driver::kDriverOk) return PollReadError;
    got = std::min(got, want);
    const std::uint32_t skipped = skipStaleFrames(g_receiveChunk, got);
    if (g_outOfStep.echoesOwed != 0) return PollIncomplete;
    // In step: the request's own answer starts here.
    markInStep(handle);
    const std::uint32_t rest = got - skipped;
    if (rest != 0 && feedReplyParser(reply, lengthAccumulator, g_receiveChunk + skipped, rest)) {
        return PollComplete;
    }
    return PollIncomplete;
}

}  // namespace

void forgetOutOfStep() { forget(); }

void releasePingPacket() {
    delete g_ping;
    g_ping = nullptr;
}

PollResult pollReply(driver::DeviceHandle handle, FrameBuffer& reply,
                     std::uint32_t& lengthAccumulator) {
    std::uint32_t remaining = 0;
    if (drv().getQueueStatus(handle, &remaining) != driver::kDriverOk) return PollQueueError;
    if (remaining == 0) return PollNoData;

    Stopwatch window;
    window.start();
    while (remaining != 0) {
        if (window.elapsedMs() >= kReadWindowMs) return PollBusy;
        std::uint32_t got = 0;
        const std::uint32_t want = std::min(remaining, kReceiveChunkSize);
        if (drv().read(handle, g_receiveChunk, want, &got) != driver::kDriverOk) return PollReadError;
        if (got != 0) {
            got = std::min(got, want);  // a driver that over-reports must not walk off the chunk
            remaining -= std::min(got, remaining);
            // Chunk bytes after the frame's last byte are dropped with the chunk.
            if (feedReplyParser(reply, lengthAccumulator, g_receiveChunk, got)) return PollComplete;
        }
    }
    return PollIncomplete;
}

namespace {

int awaitReply(driver::DeviceHandle handle, FrameBuffer& reply, std::uint32_t limitMs) {
    std::uint32_t lengthAccumulator = 0;
    auto poll = [&] {
        if (isBehind(handle) && g_outOfStep.echoesOwed != 0) {
            return pollPastStaleFrames(handle, reply, lengthAccumulator);
        }
        return pollReply(handle, reply, lengthAccumulator);
    };

    if (limitMs == 0) {
        // No limit while the module is there; a driver that keeps failing
        // means it is not, and nothing would ever end the wait.
        std::optional<Stopwatch> failingSince;
        for (;;) {
            const PollResult result = poll();
            if (result == PollComplete) return DAQ_Ok;
            if (result == PollReadError || result == PollQueueError) {
                if (!failingSince) {
                    failingSince.emplace();
                    failingSince->start();
                } else if (failingSince->elapsedMs() >= kLinkLostMs) {
                    return DAQ_ErrLinkLost;
                }
            } else {
                failingSince.reset();
            }
        }
    }

    Stopwatch watch;
    watch.start();
    for (;;) {
        if (watch.elapsedMs() >= limitMs) return DAQ_ErrTimeout;
        if (poll() == PollComplete) return DAQ_Ok;
    }
}

}  // namespace

int exchange(driver::DeviceHandle handle, const FrameBuffer& request, FrameBuffer& reply,
             std::uint32_t limitMs) {
    discardWaitingBytes(handle);
    if (isBehind(handle)) {
        if (!writeWhole(handle, pingPacket())) return DAQ_ErrWrite;
        ++g_outOfStep.echoesOwed;
    }
    if (!writeWhole(handle, request)) return DAQ_ErrWrite;
    const int status = awaitReply(handle, reply, limitMs);
    if (status == DAQ_ErrTimeout || status == DAQ_ErrLinkLost) markBehind(handle);
    return status;
}

int sendCommand(driver::DeviceHandle handle, const FrameBuffer& request) {
    FrameBuffer reply = FrameBuffer::forReply();
    const int status = exchange(handle, request, reply, kCommandLimitMs);
    if (status != DAQ_Ok) return status;
    return isEchoOf(reply, request) ? DAQ_Ok : DAQ_ErrInvalid;
}

int handshake(driver::DeviceHandle handle, std::uint32_t limitMs, bool cycleBaud) {
    const FrameBuffer& ping = pingPacket();
    FrameBuffer reply = FrameBuffer::forReply();
    std::uint32_t lengthAccumulator = 0;
    Stopwatch overall;
    Stopwatch window;
    overall.start();
    window.start();
    std::size_t baudIndex = 0;

    for (;;) {
        // The overall limit is looked at only between pings.
        if (overall.elapsedMs() >= limitMs) return DAQ_ErrTimeout;
        if (cycleBaud) {
            const driver::DriverStatus status = drv().setBaudRate(handle, kBaudTable[baudIndex]);
            baudIndex = (baudIndex + 1) % kBaudTable.size();
            if (status != driver::kDriverOk) continue;
        }
        if (!writeWhole(handle, ping)) continue;
        window.restart();
        while (window.elapsedMs() < kPingWindowMs) {
            if (pollReply(handle, reply, lengthAccumulator) != PollComplete) continue;
            if (isEchoOf(reply, ping)) {
                markInStep(handle);
                return DAQ_Ok;
            }
            reply.size = 0;  // not our echo: hunt on, parser state otherwise kept
        }
    }
}

}  // namespace usbdaq::link
