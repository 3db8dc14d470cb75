#include "link/link.h"

#include <algorithm>
#include <optional>

#include "protocol/commands.h"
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

// The driver that serves one device, looked up once per transaction.
struct Line {
    driver::Driver& driver;
    driver::DeviceHandle handle;

    static Line to(driver::DeviceHandle handle) { return {drv(), handle}; }
};

constexpr driver::DriverStatus kShortWrite = 1;  // the driver took fewer bytes than asked

// The driver's status of one write of the whole packet, or kShortWrite.
driver::DriverStatus writeAll(const Line& line, const FrameBuffer& packet) {
    std::uint32_t written = 0;
    const driver::DriverStatus status = line.driver.write(line.handle, packet.data.get(), packet.size, &written);
    if (status != driver::kDriverOk) return status;
    return written == packet.size ? driver::kDriverOk : kShortWrite;
}

bool writeWhole(const Line& line, const FrameBuffer& packet) {
    return writeAll(line, packet) == driver::kDriverOk;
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
// request of the next call. One device is tracked, on the backend it was
// learnt on; the library opens only device 0, one at a time. What it owes
// is the module's: it outlives a close (the echoes of a closing handshake's
// surplus pings still come after it) and is handed to the next open on the
// same backend, each entry for what was left of its time at the close (the
// next open's clock may be another one: a device served anew brings its own).
// A call with any other handle value (null, made up, closed) reaches no
// module of the tracked one and learns nothing of it: it gets a state of its
// own for that call. Trivially destructible, so no static destructor runs
// beside the unload hook.
struct DeviceState {
    enum class Use : std::uint8_t {
        None,    // nothing learnt: the first handle used is the device's
        Open,    // `handle` is the open device's
        Closed,  // between a close and the next open
    };
    driver::DeviceHandle handle = nullptr;
    std::uint64_t backend = 0;  // driver::backendGeneration() when it was learnt
    Use use = Use::None;
    bool clockStarted = false;
    Stopwatch clock;  // when owed frames are forgotten; every wait of a call reads it
    OwedReplies owed;
    FrameScanner partial;  // a frame left in progress, to be finished or given up
    double lastByteMs = 0;  // when it last grew
    double closedAtMs = 0;  // Closed: when, on `clock`
};
DeviceState g_device;
DeviceState g_otherHandle;  // the state of one call with another handle

// A handle of another backend may have the same value and means another
// device, whose clock may be gone with its backend.
void dropStaleBackend() {
    if (g_device.backend != driver::backendGeneration()) {
        g_device = DeviceState{};
        g_device.backend = driver::backendGeneration();
    }
}

bool tracks(driver::DeviceHandle handle) {
    return g_device.use == DeviceState::Use::Open && g_device.handle == handle &&
           g_device.backend == driver::backendGeneration();
}

void startClock(DeviceState& s) {
    if (!s.clockStarted) {
        s.clock.start();
        s.clockStarted = true;
    }
}

DeviceState& stateFor(driver::DeviceHandle handle) {
    dropStaleBackend();
    if (g_device.use == DeviceState::Use::None) {
        g_device.handle = handle;
        g_device.use = DeviceState::Use::Open;
    }
    if (!tracks(handle)) [[unlikely]] {
        g_otherHandle = DeviceState{};
        startClock(g_otherHandle);
        return g_otherHandle;
    }
    startClock(g_device);
    return g_device;
}

double now(const DeviceState& s) { return s.clock.elapsedMs(); }

// A frame as far as it has come: its first `held` bytes at `bytes` (all of a
// whole frame; the kept head of a streamed one), `total` bytes in all.
struct FrameView {
    const std::uint8_t* bytes;
    std::uint32_t held;
    std::uint32_t total;
};

// What a poll feeds its bytes to. Both kinds consume bytes until a frame is
// complete (feed returns true), then say whether it is the frame waited for
// (isAnswer) or is dropped, the parser going on with the next (next).
//
// The whole frame, held in `reply` by the reply parser; `accept(view)` says
// at its end whether it is the one waited for.
template <typename Accept>
struct WholeFrames {
    FrameBuffer& reply;
    std::uint32_t& lengthAccumulator;
    Accept accept;

    bool feed(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* used) {
        return feedReplyParser(reply, lengthAccumulator, bytes, count, used);
    }
    bool isAnswer() { return accept(FrameView{reply.data.get(), reply.size, reply.expected}); }
    void next() { reply.size = 0; }  // back to hunting; parser state otherwise kept
    // Drops a frame in progress too: the parser starts afresh.
    void restart() {
        reply.size = 0;
        lengthAccumulator = 0;
    }
};
template <typename Accept>
WholeFrames(FrameBuffer&, std::uint32_t&, Accept) -> WholeFrames<Accept>;

// A frame not held whole (StreamedReply): `take(view)` says, once its head is
// in, whether it is the one waited for, and only then do its records go to
// the sink (if the sink wants them); `end(view, taken)` says at its end
// whether it is the answer after all.
template <typename Take, typename End>
struct StreamedFrames {
    StreamedReply& reply;
    RecordSink& sink;
    Take take;
    End end;
    bool taken = false;

    bool feed(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* used) {
        return reply.feed(
            bytes, count, used,
            [&](const FrameScanner& frame) {
                taken = take(view(frame));
                return taken && sink.wants(frame.head(), frame.held(), frame.total());
            },
            [&](const std::uint8_t* records, std::uint32_t n) { sink.take(records, n); });
    }
    bool isAnswer() { return end(view(reply.frame()), taken); }
    void next() {
        reply.restart();
        taken = false;
    }
    static FrameView view(const FrameScanner& frame) {
        return {frame.head(), std::min(frame.held(), FrameScanner::kKept), frame.total()};
    }
};
template <typename Take, typename End>
StreamedFrames(StreamedReply&, RecordSink&, Take, End) -> StreamedFrames<Take, End>;

// Reads the bytes that the queue reported waiting, within one read window
// (opened by the first read) and at most a chunk per read, and feeds them to
// the receiver; see pollFrames. Kept out of line: the usual poll finds the
// queue empty and needs none of this.
template <typename Receiver, typename OnBytes>
[[gnu::noinline]] PollResult readWaiting(const Line& line, const Stopwatch& clock, std::uint32_t remaining,
                                         Receiver& receiver, OnBytes& onBytes) {
    const double opened = clock.now();
    double reading = opened;
    for (;;) {
        std::uint32_t got = 0;
        const std::uint32_t want = std::min(remaining, kReceiveChunkSize);
        if (const driver::DriverStatus status = line.driver.read(line.handle, g_receiveChunk, want, &got);
            status != driver::kDriverOk) {
            return status == driver::kDriverGone ? PollGone : PollReadError;
        }
        got = std::min(got, want);  // a driver that over-reports must not walk off the chunk
        remaining -= std::min(got, remaining);
        if (got != 0) onBytes(reading);
        for (std::uint32_t at = 0; at < got;) {
            std::uint32_t used = 0;
            if (!receiver.feed(g_receiveChunk + at, got - at, &used)) break;
            if (receiver.isAnswer()) return PollComplete;
            receiver.next();
            at += used;
        }
        if (remaining == 0) return PollIncomplete;
        reading = clock.now();
        if (clock.msBetween(opened, reading) >= kReadWindowMs) return PollBusy;
    }
}

// Reads what waits in the receive queue, within one read window and at most
// a chunk per read, and feeds it to the receiver. A complete frame that is
// the answer ends the poll (the chunk's bytes after it are dropped); another
// is dropped and the receiver goes on with the chunk's rest. `onBytes` hears
// of every read that brought bytes, with the reading of `clock` taken before
// it.
template <typename Receiver, typename OnBytes>
PollResult pollFrames(const Line& line, const Stopwatch& clock, Receiver& receiver, OnBytes&& onBytes) {
    std::uint32_t remaining = 0;
    if (const driver::DriverStatus status = line.driver.getQueueStatus(line.handle, &remaining);
        status != driver::kDriverOk) {
        return status == driver::kDriverGone ? PollGone : PollQueueError;
    }
    if (remaining == 0) return PollNoData;
    return readWaiting(line, clock, remaining, receiver, onBytes);
}

// Bytes read before a request is written answer no request of this call:
// they are dropped, and each complete frame among them pays what it fits.
// Reads the `remaining` bytes that the queue reported, within one read
// window; `firstReadMs`, when given, receives the time of its first read.
// Returns false when the driver fails: then nothing more can arrive to be
// waited for.
bool drainReported(const Line& line, DeviceState& s, std::uint32_t remaining, double* firstReadMs) {
    const double opened = s.clock.now();
    if (firstReadMs != nullptr) *firstReadMs = s.clock.elapsedMsAt(opened);
    double reading = opened;
    for (;;) {
        std::uint32_t got = 0;
        const std::uint32_t want = std::min(remaining, kReceiveChunkSize);
        if (line.driver.read(line.handle, g_receiveChunk, want, &got) != driver::kDriverOk) return false;
        if (got == 0) return true;
        got = std::min(got, want);
        remaining -= std::min(got, remaining);
        s.lastByteMs = s.clock.elapsedMsAt(reading);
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
        if (remaining == 0) return true;
        reading = s.clock.now();
        if (s.clock.msBetween(opened, reading) >= kReadWindowMs) return true;
    }
}

// Reads what waits now, as drainReported does.
bool drainWaiting(const Line& line, DeviceState& s, double* firstReadMs = nullptr) {
    std::uint32_t remaining = 0;
    if (line.driver.getQueueStatus(line.handle, &remaining) != driver::kDriverOk) return false;
    return remaining == 0 || drainReported(line, s, remaining, firstReadMs);
}

// Before a request is written: drops what waits, then, while a frame still
// owed could be taken for this request's answer, or a frame is in progress,
// waits for it, each until its own time runs out (at most kLateReplyMs).
// After this, no owed frame can be mistaken for the answer. A driver that
// fails (an unplugged module) ends the wait at once: the request's write
// then reports it.
// The wait runs from the call's start; when nothing was owed and no frame was
// in progress, from the first byte found instead. `waiting` is what the
// queue reported at the call's first look, made only then (0: not looked).
[[gnu::noinline]] void settleWaiting(const Line& line, DeviceState& s, const FrameBuffer& request,
                                     std::uint32_t waiting) {
    double start = waiting == 0 ? now(s) : -1.0;
    std::optional<ReplyShape> answer;  // worked out only when something is owed
    for (;;) {
        const bool drained = waiting != 0 ? drainReported(line, s, waiting, &start)
                                          : drainWaiting(line, s, start < 0 ? &start : nullptr);
        waiting = 0;
        if (!drained) return;
        if (s.owed.empty() && !s.partial.inFrame()) return;  // nothing that could be mistaken
        const double t = now(s);
        s.owed.expire(t);
        if (s.partial.inFrame() && (t - s.lastByteMs >= kLateReplyMs || t - start >= kLateReplyMs)) {
            s.partial.reset();  // its rest is lost; what comes next starts afresh
        }
        if (s.partial.inFrame()) continue;
        if (s.owed.empty()) return;
        if (!answer) answer = ReplyShape::of(request);
        if (!s.owed.couldBeTakenFor(*answer)) return;
    }
}

// The usual call has nothing owed, no frame in progress and an empty queue:
// one look at the queue, and no clock reading.
void settle(const Line& line, DeviceState& s, const FrameBuffer& request) {
    std::uint32_t waiting = 0;
    if (s.owed.empty() && !s.partial.inFrame()) [[likely]] {
        if (line.driver.getQueueStatus(line.handle, &waiting) != driver::kDriverOk || waiting == 0) return;
    }
    settleWaiting(line, s, request, waiting);
}

// After the request is written: the first frame that fits nothing owed is
// the answer. Once it has come, whatever was owed came before it or is lost.
bool isAnswer(DeviceState& s, const FrameView& frame) {
    if (s.owed.empty()) return true;
    s.owed.expire(now(s));
    if (s.owed.pay(frame.bytes, frame.held, frame.total)) return false;
    s.owed.clear();
    return true;
}

// Polls for the answer until it is complete or the limit runs out (limitMs 0:
// no limit while the driver works).
template <typename Receiver>
int awaitAnswer(const Line& line, DeviceState& s, Receiver& receiver, std::uint32_t limitMs) {
    auto poll = [&] {
        return pollFrames(line, s.clock, receiver, [&](double reading) { s.lastByteMs = s.clock.elapsedMsAt(reading); });
    };

    if (limitMs == 0) {
        // No limit while the module is there; a driver that keeps failing
        // means it is not, and nothing would ever end the wait.
        std::optional<Stopwatch> failingSince;
        for (;;) {
            const PollResult result = poll();
            if (result == PollComplete) return DAQ_Ok;
            if (result == PollReadError || result == PollQueueError || result == PollGone) {
                if (!failingSince) {
                    failingSince.emplace();
                    failingSince->startOnClockOf(s.clock);
                } else if (failingSince->elapsedMs() >= kLinkLostMs) {
                    return DAQ_ErrLinkLost;
                }
            } else {
                failingSince.reset();
            }
        }
    }

    // The first poll comes at once: no time has passed to look at.
    Stopwatch watch;
    watch.startOnClockOf(s.clock);
    // A poll that finds the queue empty is one system call. On the host's
    // steady clock, read inline, a few of those in a row pass far quicker
    // than a limit in milliseconds can tell, so the clock is read after every
    // fourth of them, and after every poll that read bytes (which may take up
    // to a read window). A clock read through the backend (the Windows
    // performance counter, a virtual clock whose time moves with the polls)
    // is read after every poll.
    const double limit = limitMs;
    const unsigned emptyPollsPerReading = watch.readsInline() ? 4 : 1;
    unsigned untilReading = emptyPollsPerReading;
    for (;;) {
        const PollResult result = poll();
        if (result == PollComplete) return DAQ_Ok;
        if (result == PollNoData && --untilReading != 0) continue;
        untilReading = emptyPollsPerReading;
        if (watch.elapsedMs() >= limit) return DAQ_ErrTimeout;
    }
}

// One transaction: settle, write, wait. A wait that runs out leaves the reply
// owed, and the frame it cut off (as far as `cutOff` has it) to be followed.
template <typename Receiver, typename CutOff>
int transact(DeviceState& s, driver::DeviceHandle handle, const FrameBuffer& request, std::uint32_t limitMs,
             Receiver& receiver, CutOff&& cutOff) {
    const Line line = Line::to(handle);
    settle(line, s, request);
    if (!writeWhole(line, request)) return DAQ_ErrWrite;
    const int status = awaitAnswer(line, s, receiver, limitMs);
    if (status == DAQ_ErrTimeout || status == DAQ_ErrLinkLost) {
        // The reply may still come; so may the rest of a frame cut off here.
        s.owed.owe(ReplyShape::of(request), 1, now(s) + kLateReplyMs);
        cutOff(s.partial);
    }
    return status;
}

}  // namespace

void deviceOpened(driver::DeviceHandle handle) {
    dropStaleBackend();
    DeviceState next;
    next.backend = g_device.backend;
    next.handle = handle;
    next.use = DeviceState::Use::Open;
    startClock(next);
    // After a close only ping echoes are owed (the closing handshake settled
    // every reply before them); the frame it was in is purged by the open.
    if (g_device.use == DeviceState::Use::Closed) {
        next.owed = g_device.owed;
        next.owed.rebase(g_device.closedAtMs);
    }
    g_device = next;
}

void deviceClosed(driver::DeviceHandle handle) {
    if (!tracks(handle)) return;
    g_device.use = DeviceState::Use::Closed;
    if (g_device.clockStarted) {
        g_device.closedAtMs = now(g_device);
        g_device.owed.expire(g_device.closedAtMs);
    }
}

void forgetOwedReplies() { g_device = DeviceState{}; }

std::uint32_t framesOwed(driver::DeviceHandle handle) {
    if (!tracks(handle)) return 0;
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
    Stopwatch clock;
    clock.start();
    WholeFrames frames{reply, lengthAccumulator, [](const FrameView&) { return true; }};
    return pollFrames(Line::to(handle), clock, frames, [](double) {});
}

int exchange(driver::DeviceHandle handle, const FrameBuffer& request, FrameBuffer& reply,
             std::uint32_t limitMs) {
    DeviceState& s = stateFor(handle);
    std::uint32_t lengthAccumulator = 0;
    WholeFrames frames{reply, lengthAccumulator, [&](const FrameView& frame) { return isAnswer(s, frame); }};
    return transact(s, handle, request, limitMs, frames, [&](FrameScanner& partial) {
        partial.reset();
        std::uint32_t used = 0;
        if (reply.size != 0) partial.feed(reply.data.get(), reply.size, &used);
    });
}

int exchangeStreamed(driver::DeviceHandle handle, const FrameBuffer& request, StreamedReply& reply,
                     RecordSink& sink, std::uint32_t limitMs) {
    DeviceState& s = stateFor(handle);
    reply.restart();
    StreamedFrames frames{
        reply, sink,
        // Decided at the head, before any record reaches the sink: a frame
        // that fits something owed is dropped.
        [&](const FrameView& frame) {
            if (s.owed.empty()) return true;
            s.owed.expire(now(s));
            return s.owed.framesFitting(frame.bytes, frame.held, frame.total) == 0;
        },
        // At its end a frame dropped at its head pays what it still fits and
        // stays dropped, even if what it fitted has been forgotten meanwhile:
        // its records are gone.
        [&](const FrameView& frame, bool taken) {
            if (!taken) {
                if (!s.owed.empty()) {
                    s.owed.expire(now(s));
                    s.owed.pay(frame.bytes, frame.held, frame.total);
                }
                return false;
            }
            s.owed.clear();
            return true;
        }};
    return transact(s, handle, request, limitMs, frames, [&](FrameScanner& partial) { partial = reply.frame(); });
}

int sendCommand(driver::DeviceHandle handle, const FrameBuffer& request) {
    FrameBuffer reply = FrameBuffer::forReply();
    const int status = exchange(handle, request, reply, kCommandLimitMs);
    if (status != DAQ_Ok) return status;
    return isEchoOf(reply, request) ? DAQ_Ok : DAQ_ErrInvalid;
}

int handshake(driver::DeviceHandle handle, std::uint32_t limitMs, bool cycleBaud) {
    DeviceState& s = stateFor(handle);
    const Line line = Line::to(handle);
    const FrameBuffer& ping = pingPacket();
    const ReplyShape echo = ReplyShape::pingEcho();
    // Frames that came before the first ping answer none of its pings; the
    // echoes among them pay what an earlier handshake still owed, before its
    // entries are judged by time (an echo that came in time but was never
    // read is no longer owed, however long ago it came). Its own parser reads
    // the byte stream from here on, and the echo it takes may be one still
    // owed by an earlier handshake.
    drainWaiting(line, s);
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
    WholeFrames echoes{reply, lengthAccumulator, [&](const FrameView&) { return isEchoOf(reply, ping); }};
    Stopwatch overall;
    Stopwatch window;
    overall.startOnClockOf(s.clock);
    window.startOnClockOf(s.clock);
    std::size_t baudIndex = 0;

    for (;;) {
        // The overall limit is looked at only between pings.
        if (overall.elapsedMs() >= limitMs) return finish(DAQ_ErrTimeout);
        if (cycleBaud) {
            const driver::DriverStatus status = line.driver.setBaudRate(handle, kBaudTable[baudIndex]);
            baudIndex = (baudIndex + 1) % kBaudTable.size();
            if (status == driver::kDriverGone) return finish(DAQ_ErrTimeout);
            if (status != driver::kDriverOk) continue;
        }
        const driver::DriverStatus written = writeAll(line, ping);
        if (written == driver::kDriverGone) return finish(DAQ_ErrTimeout);  // no echo can come
        if (written != driver::kDriverOk) continue;
        ++echoesOwed;
        window.restart();
        // Each ping's window starts with a fresh parser: a stray sync byte
        // (the tail of an earlier program's traffic) would otherwise start a
        // frame whose length, read from the bytes after it, swallows every
        // echo of the handshake. An echo cut in two by the window's end is
        // lost with it, and the next ping's echo answers.
        echoes.restart();
        while (window.elapsedMs() < kPingWindowMs) {
            // Frames that are not the echo are dropped, and the rest of their
            // chunk is still looked at.
            const PollResult polled = pollFrames(line, s.clock, echoes, [](double) {});
            if (polled == PollComplete) return finish(DAQ_Ok);
            if (polled == PollGone) return finish(DAQ_ErrTimeout);  // no echo can come
        }
    }
}

}  // namespace usbdaq::link
