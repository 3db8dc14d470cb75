// A reply frame taken in as it arrives, without holding it whole: a series of
// millions of samples goes from the receive chunk into the caller's array,
// and no buffer grows with it. Pure code: no I/O, no clock.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "protocol/commands.h"
#include "link/frame.h"

namespace usbdaq::link {

// Follows one frame with the framing rules of the reply parser (FrameScanner
// of frame.h: hunt for the sync byte, 24-bit length, a zero length dropped,
// the frame's first bytes kept). Once the frame's first `recordsAt` bytes are in (all of
// it, when it is shorter), the caller is asked once whether it wants the
// frame's records; if it does, the bytes from `recordsAt` on are handed on in
// whole records of `recordSize` bytes as soon as each is in, at most
// recordSize - 1 of them waiting for the rest of theirs. A trailing partial
// record is never handed on.
class StreamedReply {
public:
    static constexpr std::uint32_t kMaxRecordSize = 8;

    StreamedReply(std::uint32_t recordsAt, std::uint32_t recordSize)
        : recordsAt_(recordsAt), recordSize_(recordSize) {}

    // Consumes bytes in order until the frame is complete (returns true; the
    // rest of `bytes` is left unconsumed) or all are consumed (returns
    // false); *consumed receives how many were taken. `decide(frame())` is
    // called once per frame, at the moment described above, and returns
    // whether the records are wanted; `records(bytes, n)` then receives them,
    // n whole records at a time, in order.
    template <typename Decide, typename Records>
    bool feed(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* consumed, Decide&& decide,
              Records&& records) {
        std::uint32_t i = 0;
        while (i < count) {
            std::uint32_t used = 0;
            if (!decided_) {
                // Up to the moment of the decision; the header a byte at a
                // time, as its length is not known before it is whole.
                const std::uint32_t slice =
                    scanner_.held() < wire::kReplyHeaderSize
                        ? 1
                        : std::min(count - i, std::min(scanner_.total(), recordsAt_) - scanner_.held());
                const bool complete = scanner_.feed(bytes + i, slice, &used);
                i += used;
                if (scanner_.held() >= wire::kReplyHeaderSize &&
                    scanner_.held() == std::min(scanner_.total(), recordsAt_)) {
                    decided_ = true;
                    wanted_ = decide(scanner_);
                }
                if (complete) return done(consumed, i);
                continue;
            }
            // Past it: every byte is at offset recordsAt or later.
            const std::uint32_t n = std::min(count - i, scanner_.total() - scanner_.held());
            const bool complete = scanner_.feed(bytes + i, n, &used);
            if (wanted_) handOn(bytes + i, n, records);
            i += n;
            if (complete) return done(consumed, i);
        }
        *consumed = i;
        return false;
    }

    // Back to hunting for the next frame.
    void restart() {
        scanner_.reset();
        decided_ = wanted_ = false;
        carried_ = 0;
    }

    // The frame so far: its first bytes, how many it has had, its length.
    const FrameScanner& frame() const { return scanner_; }

private:
    static bool done(std::uint32_t* consumed, std::uint32_t i) {
        *consumed = i;
        return true;
    }

    template <typename Records>
    void handOn(const std::uint8_t* bytes, std::uint32_t n, Records& records) {
        if (carried_ != 0) {
            const std::uint32_t more = std::min(recordSize_ - carried_, n);
            std::copy_n(bytes, more, carry_.begin() + carried_);
            carried_ += more;
            bytes += more;
            n -= more;
            if (carried_ < recordSize_) return;
            records(carry_.data(), std::uint32_t{1});
            carried_ = 0;
        }
        const std::uint32_t whole = n / recordSize_;
        if (whole != 0) records(bytes, whole);
        carried_ = n - whole * recordSize_;
        std::copy_n(bytes + whole * recordSize_, carried_, carry_.begin());
    }

    std::uint32_t recordsAt_;
    std::uint32_t recordSize_;
    FrameScanner scanner_;
    bool decided_ = false;
    bool wanted_ = false;
    std::array<std::uint8_t, kMaxRecordSize> carry_{};
    std::uint32_t carried_ = 0;
};

}  // namespace usbdaq::link
