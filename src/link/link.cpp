#include "link/link.h"

#include <algorithm>
#include <optional>

#include "link/commands.h"
#include "link/owed_replies.h"
#include "link/stopwatch.h"
#include "usbdaq.h"

namespace usbdaq::link {

namespace {

std::uint8_t g_receiveChunk[kReceiveChunkSize];
// Built by the first handshake. A plain pointer, so no static destructor runs
// after the unload hook has released it (or before, at a run-time loader's exit).
FrameBuffer* g_ping = nullptr;

driver::Driver& drv() { return driver::activeDriver(); }

constexpr driver::DriverStatus kShortWrite = 1;  // the driver took fewer bytes than asked

// The driver's status of one write of the whole packet, or kShortWrite.
driver::DriverStatus writeAll(driver::DeviceHandle handle, const FrameBuffer& packet) {
    std::uint32_t written = 0;
    const driver::DriverStatus status = drv().write(handle, packet.data.get(), packet.size, &written);
    if (status != driver::kDriverOk) return status;
    return written == packet.size ? driver::kDriverOk : kShortWrite;
}

bool writeWhole(driver::DeviceHandle handle, const FrameBuffer& packet) {
    return writeAll(handle, packet) == driver::kDriverOk;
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

// What the link knows, between calls, of one device's frames that answer no
// request of the next call. One device is tracked; the library opens only
// device 0. Trivially destructible, so no static destructor runs beside the
// unload hook.
struct DeviceState {
    driver::DeviceHandle handle = nullptr;
    bool clockStarted = false;
    Stopwatch clock;  // when owed frames are forgotten
    OwedReplies owed;
    FrameScanner partial;  // a frame left in progress, to be finished or given up
    double lastByteMs = 0;  // when it last grew
} g_device;

DeviceState& stateFor(driver::DeviceHandle handle) {
    if (g_device.handle != handle) {
        g_device = DeviceState{};
        g_device.handle = handle;
    }
    if (!g_device.clockStarted) {
        g_device.clock.start();
        g_device.clockStarted = true;
    }
    return g_device;
}

double now(const DeviceState& s) { return s.clock.elapsedMs(); }

// Reads what waits in the receive queue, within one read window and at most
// a chunk per read, and feeds it to the parser. Each complete frame goes to
// `accept`: true ends the poll with it (the chunk's bytes after it are
// dropped); false drops the frame and the parser goes on with the chunk's
// rest. `onBytes` hears of every read that brought bytes.
template <typename Accept, typename OnBytes>
PollResult pollFrames(driver::DeviceHandle handle, FrameBuffer& reply, std::uint32_t& lengthAccumulator,
                      Accept&& accept, OnBytes&& onBytes) {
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
        got = std::min(got, want);  // a driver that over-reports must not walk off the chunk
        remaining -= std::min(got, remaining);
        if (got != 0) onBytes();
        for (std::uint32_t at = 0; at < got;) {
            std::uint32_t used = 0;
            if (!feedReplyParser(reply, lengthAccumulator, g_receiveChunk + at, got - at, &used)) break;
            if (accept(reply)) return PollComplete;
            reply.size = 0;  // back to hunting; parser state otherwise kept
            at += used;
        }
    }
    return PollIncomplete;
}

// Bytes read before a request is written answer no request of this call:
// they are dropped, and each complete frame among them pays what it fits.
// Reads what waits now, within one read window. Returns false when the
// driver fails: then nothing more can arrive to be waited for.
bool drainWaiting(driver::DeviceHandle handle, DeviceState& s) {
    std::uint32_t remaining = 0;
    if (drv().getQueueStatus(handle, &remaining) != driver::kDriverOk) return false;
    Stopwatch window;
    window.start();
    while (remaining != 0 && window.elapsedMs() < kReadWindowMs) {
        std::uint32_t got = 0;
        const std::uint32_t want = std::min(remaining, kReceiveChunkSize);
        if (drv().read(handle, g_receiveChunk, want, &got) != driver::kDriverOk) return false;
        if (got == 0) return true;
        got = std::min(got, want);
        remaining -= std::min(got, remaining);
        s.lastByteMs = now(s);
        for (std::uint32_t at = 0; at < got;) {
            std::uint32_t used = 0;
            const bool complete = s.partial.feed(g_receiveChunk + at, got - at, &used);
            at += used;
            if (!complete) continue;
            // A frame that fits nothing owed (noise that looks like a frame, a
            // damaged reply) pays nothing: the owed entries wait for their time.
            s.owed.pay(s.partial.head(), std::min(s.partial.held(), FrameScanner::kKept), s.partial.total());
            s.partial.reset();
        }
    }
    return true;
}

// Before a request is written: drops what waits, then, while a frame still
// owed could be taken for this request's answer, or a frame is in progress,
// waits for it, each until its own time runs out (at most kLateReplyMs).
// After this, no owed frame can be mistaken for the answer. A driver that
// fails (an unplugged module) ends the wait at once: the request's write
// then reports it.
void settle(driver::DeviceHandle handle, DeviceState& s, const ReplyShape& answer) {
    const double start = now(s);
    for (;;) {
        if (!drainWaiting(handle, s)) return;
        const double t = now(s);
        s.owed.expire(t);
        if (s.partial.inFrame() && (t - s.lastByteMs >= kLateReplyMs || t - start >= kLateReplyMs)) {
            s.partial.reset();  // its rest is lost; what comes next starts afresh
        }
        if (!s.partial.inFrame() && !s.owed.couldBeTakenFor(answer)) return;
    }
}

// After the request is written: the first frame that fits nothing owed is
// the answer. Once it has come, whatever was owed came before it or is lost.
PollResult pollAnswer(driver::DeviceHandle handle, DeviceState& s, FrameBuffer& reply,
                      std::uint32_t& lengthAccumulator) {
    return pollFrames(
        handle, reply, lengthAccumulator,
        [&](const FrameBuffer& frame) {
            s.owed.expire(now(s));
            if (s.owed.pay(frame.data.get(), frame.size, frame.expected)) return false;
            s.owed.clear();
            return true;
        },
        [&] { s.lastByteMs = now(s); });
}

int awaitAnswer(driver::DeviceHandle handle, DeviceState& s, FrameBuffer& reply, std::uint32_t limitMs) {
    std::uint32_t lengthAccumulator = 0;
    auto poll = [&] { return pollAnswer(handle, s, reply, lengthAccumulator); };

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

void forgetOwedReplies() { g_device = DeviceState{}; }

std::uint32_t framesOwed(driver::DeviceHandle handle) {
    if (g_device.handle != handle) return 0;
    DeviceState& s = g_device;
    if (s.clockStarted) s.owed.expire(now(s));
    return s.owed.framesOwed();
}

void releasePingPacket() {
    delete g_ping;
    g_ping = nullptr;
}

PollResult pollReply(driver::DeviceHandle handle, FrameBuffer& reply,
                     std::uint32_t& lengthAccumulator) {
    return pollFrames(handle, reply, lengthAccumulator, [](const FrameBuffer&) { return true; }, [] {});
}

int exchange(driver::DeviceHandle handle, const FrameBuffer& request, FrameBuffer& reply,
             std::uint32_t limitMs) {
    DeviceState& s = stateFor(handle);
    const ReplyShape answer = ReplyShape::of(request);
    settle(handle, s, answer);
    if (!writeWhole(handle, request)) return DAQ_ErrWrite;
    const int status = awaitAnswer(handle, s, reply, limitMs);
    if (status == DAQ_ErrTimeout || status == DAQ_ErrLinkLost) {
        // The reply may still come; so may the rest of a frame cut off here.
        s.owed.owe(answer, 1, now(s) + kLateReplyMs);
        s.partial.reset();
        std::uint32_t used = 0;
        if (reply.size != 0) s.partial.feed(reply.data.get(), reply.size, &used);
    }
    return status;
}

int sendCommand(driver::DeviceHandle handle, const FrameBuffer& request) {
    FrameBuffer reply = FrameBuffer::forReply();
    const int status = exchange(handle, request, reply, kCommandLimitMs);
    if (status != DAQ_Ok) return status;
    return isEchoOf(reply, request) ? DAQ_Ok : DAQ_ErrInvalid;
}

int handshake(driver::DeviceHandle handle, std::uint32_t limitMs, bool cycleBaud) {
    DeviceState& s = stateFor(handle);
    const FrameBuffer& ping = pingPacket();
    const ReplyShape echo = ReplyShape::pingEcho();
    // Frames that came before the first ping answer none of its pings; the
    // echoes among them pay what an earlier handshake still owed, before its
    // entries are judged by time (an echo that came in time but was never
    // read is no longer owed, however long ago it came). Its own parser reads
    // the byte stream from here on, and the echo it takes may be one still
    // owed by an earlier handshake.
    drainWaiting(handle, s);
    s.partial.reset();
    s.owed.expire(now(s));
    constexpr std::uint8_t kEcho[] = {wire::kSync, 0, 0, wire::kPing.payloadLength, wire::kPing.code};
    std::uint32_t echoesOwed = s.owed.framesFitting(kEcho, sizeof kEcho, sizeof kEcho);
    auto finish = [&](int status) {
        // The module answers in order: no reply to an earlier request can
        // come after the echo. Every ping but the one answered owes its echo.
        s.owed.clear();
        s.owed.owe(echo, status == DAQ_Ok ? echoesOwed - 1 : echoesOwed, now(s) + kLateReplyMs);
        return status;
    };

    FrameBuffer reply = FrameBuffer::forReply();
    std::uint32_t lengthAccumulator = 0;
    Stopwatch overall;
    Stopwatch window;
    overall.start();
    window.start();
    std::size_t baudIndex = 0;

    for (;;) {
        // The overall limit is looked at only between pings.
        if (overall.elapsedMs() >= limitMs) return finish(DAQ_ErrTimeout);
        if (cycleBaud) {
            const driver::DriverStatus status = drv().setBaudRate(handle, kBaudTable[baudIndex]);
            baudIndex = (baudIndex + 1) % kBaudTable.size();
            if (status == driver::kDriverGone) return finish(DAQ_ErrTimeout);
            if (status != driver::kDriverOk) continue;
        }
        const driver::DriverStatus written = writeAll(handle, ping);
        if (written == driver::kDriverGone) return finish(DAQ_ErrTimeout);  // no echo can come
        if (written != driver::kDriverOk) continue;
        ++echoesOwed;
        window.restart();
        while (window.elapsedMs() < kPingWindowMs) {
            // Frames that are not the echo are dropped, and the rest of their
            // chunk is still looked at.
            if (pollFrames(handle, reply, lengthAccumulator,
                           [&](const FrameBuffer& frame) { return isEchoOf(frame, ping); },
                           [] {}) == PollComplete) {
                return finish(DAQ_Ok);
            }
        }
    }
}

}  // namespace usbdaq::link
