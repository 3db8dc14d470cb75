// Settling what is owed before a request: the one wait the plain transaction
// does not have (link.h, P1).
#include "link/settle.h"

#include <optional>

namespace usbdaq::link {

namespace {

// Bytes read before a request is written answer no request of this call:
// each complete frame among them pays what it fits, and none is the answer.
struct DroppedFrames {
    static constexpr bool kEndsOnEmptyRead = true;
    DeviceState& s;

    bool feed(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* used) {
        return s.partial.feed(bytes, count, used);
    }
    // A frame that fits nothing owed (noise that looks like a frame, a
    // damaged reply) pays nothing: the owed entries wait for their time.
    bool isAnswer() {
        s.owed.pay(s.partial.head(), std::min(s.partial.held(), FrameScanner::kKept), s.partial.total());
        return false;
    }
    void next() { s.partial.reset(); }
};

// Drops what the queue reported (`waiting`, 0: look first), as dropWaiting.
bool drop(const Connection& c, DeviceState& s, std::uint32_t waiting, double* firstReadMs) {
    DroppedFrames dropped{s};
    auto lastByte = [&](double reading) { s.lastByteMs = s.time.elapsedMsAt(reading); };
    const PollResult result = waiting != 0 ? readWindow(c, s.time, waiting, dropped, lastByte, firstReadMs)
                                           : pollFrames(c, s.time, dropped, lastByte, firstReadMs);
    return !driverFailed(result);
}

// The wait itself. It runs from the call's start; when nothing was owed and
// no frame was in progress, from the first byte found instead. `waiting` is
// what the queue reported at the call's first look, made only then (0: not
// looked).
[[gnu::noinline]] void waitOutOwed(const Connection& c, DeviceState& s, const FrameBuffer& request,
                                   std::uint32_t waiting) {
    double start = waiting == 0 ? now(s) : -1.0;
    std::optional<ReplyShape> answer;  // worked out only when something is owed
    for (;;) {
        const bool dropped = drop(c, s, waiting, (waiting != 0 || start < 0) ? &start : nullptr);
        waiting = 0;
        if (!dropped) return;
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

}  // namespace

bool dropWaiting(const Connection& c, DeviceState& s, double* firstReadMs) {
    return drop(c, s, 0, firstReadMs);
}

void settleBefore(const Connection& c, DeviceState& s, const FrameBuffer& request) {
    std::uint32_t waiting = 0;
    if (s.owed.empty() && !s.partial.inFrame()) [[likely]] {
        if (c.driver.getQueueStatus(c.handle, &waiting) != driver::kDriverOk || waiting == 0) return;
    }
    waitOutOwed(c, s, request, waiting);
}

}  // namespace usbdaq::link
