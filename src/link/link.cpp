// Transactions: settle what is owed, write the request, wait for its answer;
// and the handshake. How bytes are read is read_window.h, what is settled
// before a request settle.cpp, what the link knows of the device between
// calls device_state.cpp.
//
// A whole reply, top to bottom: exchange -> transact -> settleBefore, write,
// awaitAnswer -> pollFrames -> readWindow -> WholeFrames (the reply parser)
// -> Answering::isWholeAnswer. A series the same, with StreamedFrames: the
// frame's head goes to Answering::isStreamedAnswer and the sink's wants(),
// its records to the sink's take() as they arrive.
#include "link/link.h"

#include <algorithm>
#include <optional>

#include "protocol/commands.h"
#include "link/device_state.h"
#include "link/owed_replies.h"
#include "link/read_window.h"
#include "link/settle.h"
#include "link/stopwatch.h"
#include "usbdaq.h"

namespace usbdaq::link {

namespace {

// Built by the first handshake. A plain pointer, so no static destructor runs
// after the unload hook has released it (or before, at a run-time loader's exit).
FrameBuffer* g_ping = nullptr;

constexpr driver::DriverStatus kShortWrite = 1;  // the driver took fewer bytes than asked

// The driver's status of one write of the whole packet, or kShortWrite.
driver::DriverStatus writeAll(const Connection& c, const FrameBuffer& packet) {
    std::uint32_t written = 0;
    const driver::DriverStatus status = c.driver.write(c.handle, packet.data.get(), packet.size, &written);
    if (status != driver::kDriverOk) return status;
    return written == packet.size ? driver::kDriverOk : kShortWrite;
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

// A frame as far as it has come: its first `held` bytes at `bytes` (all of a
// whole frame; the kept head of a streamed one), `total` bytes in all.
struct FrameView {
    const std::uint8_t* bytes;
    std::uint32_t held;
    std::uint32_t total;

    static FrameView of(const FrameScanner& frame) {
        return {frame.head(), std::min(frame.held(), FrameScanner::kKept), frame.total()};
    }
};

// The one rule for which frame answers a request: after the request is
// written, the first frame that fits nothing owed. Once it has come,
// whatever was owed came before it or is lost. A whole frame is judged
// complete; a streamed one at its head, before any of its records reaches
// the sink, and a frame dropped then stays dropped.
struct Answering {
    DeviceState& s;

    bool isWholeAnswer(const FrameView& frame) {
        if (s.owed.empty()) return true;
        s.owed.expire(now(s));
        if (s.owed.pay(frame.bytes, frame.held, frame.total)) return false;
        s.owed.clear();
        return true;
    }
    // At the head: a frame that fits something owed is dropped.
    bool isStreamedAnswer(const FrameView& head) {
        if (s.owed.empty()) return true;
        s.owed.expire(now(s));
        return s.owed.framesFitting(head.bytes, head.held, head.total) == 0;
    }
    // At its end: the answer clears what was owed; a frame dropped at its
    // head pays what it still fits, even if what it fitted has been
    // forgotten meanwhile: its records are gone.
    bool streamedEnded(const FrameView& frame, bool answer) {
        if (answer) {
            s.owed.clear();
            return true;
        }
        if (!s.owed.empty()) {
            s.owed.expire(now(s));
            s.owed.pay(frame.bytes, frame.held, frame.total);
        }
        return false;
    }
};

// The receivers of a wait (read_window.h).
//
// The whole frame, held in `reply` by the reply parser; `accept(view)` says
// at its end whether it is the one waited for.
template <typename Accept>
struct WholeFrames {
    static constexpr bool kEndsOnEmptyRead = false;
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
    // A wait that ran out: the frame it cut off, as far as it came, is
    // followed by the device state's scanner.
    void cutOff(FrameScanner& partial) const {
        partial.reset();
        std::uint32_t used = 0;
        if (reply.size != 0) partial.feed(reply.data.get(), reply.size, &used);
    }
};
template <typename Accept>
WholeFrames(FrameBuffer&, std::uint32_t&, Accept) -> WholeFrames<Accept>;

// A frame not held whole (StreamedReply): once its head is in, whether it is
// the answer, and only then do its records go to the sink (if the sink wants
// them).
struct StreamedFrames {
    static constexpr bool kEndsOnEmptyRead = false;
    StreamedReply& reply;
    RecordSink& sink;
    Answering answering;
    bool answer = false;

    bool feed(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* used) {
        return reply.feed(
            bytes, count, used, [this](const FrameScanner& head) { return atHead(head); },
            [this](const std::uint8_t* records, std::uint32_t n) { sink.take(records, n); });
    }
    bool atHead(const FrameScanner& head) {
        answer = answering.isStreamedAnswer(FrameView::of(head));
        return answer && sink.wants(head.head(), head.held(), head.total());
    }
    bool isAnswer() { return answering.streamedEnded(FrameView::of(reply.frame()), answer); }
    void next() {
        reply.restart();
        answer = false;
    }
    void cutOff(FrameScanner& partial) const { partial = reply.frame(); }
};

// Polls for the answer until it is complete or the limit runs out (limitMs 0:
// no limit while the driver works).
template <typename Receiver>
int awaitAnswer(const Connection& c, DeviceState& s, Receiver& receiver, std::uint32_t limitMs) {
    auto poll = [&] {
        return pollFrames(c, s.time, receiver, [&](double reading) { s.lastByteMs = s.time.elapsedMsAt(reading); });
    };

    if (limitMs == 0) {
        // No limit while the module is there; a driver that keeps failing
        // means it is not, and nothing would ever end the wait.
        std::optional<Stopwatch> failingSince;
        for (;;) {
            const PollResult result = poll();
            if (result == PollComplete) return DAQ_Ok;
            if (driverFailed(result)) {
                if (!failingSince) {
                    failingSince.emplace();
                    failingSince->startOnClockOf(s.time);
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
    watch.startOnClockOf(s.time);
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
// owed, and the frame it cut off to be followed.
template <typename Receiver>
int transact(DeviceState& s, driver::DeviceHandle handle, const FrameBuffer& request, std::uint32_t limitMs,
             Receiver& receiver) {
    const Connection c = Connection::to(handle);
    settleBefore(c, s, request);
    if (writeAll(c, request) != driver::kDriverOk) return DAQ_ErrWrite;
    const int status = awaitAnswer(c, s, receiver, limitMs);
    if (status == DAQ_ErrTimeout || status == DAQ_ErrLinkLost) {
        // The reply may still come; so may the rest of a frame cut off here.
        s.owed.owe(ReplyShape::of(request), 1, now(s) + kLateReplyMs);
        receiver.cutOff(s.partial);
    }
    return status;
}

}  // namespace

void releasePingPacket() {
    delete g_ping;
    g_ping = nullptr;
}

PollResult pollReply(driver::DeviceHandle handle, FrameBuffer& reply,
                     std::uint32_t& lengthAccumulator) {
    Stopwatch time;
    time.start();
    WholeFrames frames{reply, lengthAccumulator, [](const FrameView&) { return true; }};
    return pollFrames(Connection::to(handle), time, frames, [](double) {});
}

int exchange(driver::DeviceHandle handle, const FrameBuffer& request, FrameBuffer& reply,
             std::uint32_t limitMs) {
    DeviceState& s = stateFor(handle);
    std::uint32_t lengthAccumulator = 0;
    Answering answering{s};
    WholeFrames frames{reply, lengthAccumulator,
                       [&](const FrameView& frame) { return answering.isWholeAnswer(frame); }};
    return transact(s, handle, request, limitMs, frames);
}

int exchangeStreamed(driver::DeviceHandle handle, const FrameBuffer& request, StreamedReply& reply,
                     RecordSink& sink, std::uint32_t limitMs) {
    DeviceState& s = stateFor(handle);
    reply.restart();
    StreamedFrames frames{reply, sink, Answering{s}};
    return transact(s, handle, request, limitMs, frames);
}

int sendCommand(driver::DeviceHandle handle, const FrameBuffer& request) {
    FrameBuffer reply = FrameBuffer::forReply();
    const int status = exchange(handle, request, reply, kCommandLimitMs);
    if (status != DAQ_Ok) return status;
    return isEchoOf(reply, request) ? DAQ_Ok : DAQ_ErrInvalid;
}

int handshake(driver::DeviceHandle handle, std::uint32_t limitMs, bool cycleBaud) {
    DeviceState& s = stateFor(handle);
    const Connection c = Connection::to(handle);
    const FrameBuffer& ping = pingPacket();
    const ReplyShape echo = ReplyShape::pingEcho();
    // Frames that came before the first ping answer none of its pings; the
    // echoes among them pay what an earlier handshake still owed, before its
    // entries are judged by time (an echo that came in time but was never
    // read is no longer owed, however long ago it came). Its own parser reads
    // the byte stream from here on, and the echo it takes may be one still
    // owed by an earlier handshake.
    dropWaiting(c, s);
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
    overall.startOnClockOf(s.time);
    window.startOnClockOf(s.time);
    std::size_t baudIndex = 0;

    for (;;) {
        // The overall limit is looked at only between pings.
        if (overall.elapsedMs() >= limitMs) return finish(DAQ_ErrTimeout);
        if (cycleBaud) {
            const driver::DriverStatus status = c.driver.setBaudRate(handle, kBaudTable[baudIndex]);
            baudIndex = (baudIndex + 1) % kBaudTable.size();
            if (status == driver::kDriverGone) return finish(DAQ_ErrTimeout);
            if (status != driver::kDriverOk) continue;
        }
        const driver::DriverStatus written = writeAll(c, ping);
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
            const PollResult polled = pollFrames(c, s.time, echoes, [](double) {});
            if (polled == PollComplete) return finish(DAQ_Ok);
            if (polled == PollGone) return finish(DAQ_ErrTimeout);  // no echo can come
        }
    }
}

}  // namespace usbdaq::link
