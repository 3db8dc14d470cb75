// What the link knows of frames that answer no request of the current call:
// the ping echoes a handshake still owes for its surplus pings, and the
// replies still owed to requests whose wait ran out. The module answers in
// order and at most once, and the wire has no sequence numbers, so a frame is
// told apart only by its shape: the reply a request would get. Pure code: no
// I/O and no clock (times are passed in, in ms).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/commands.h"
#include "link/frame.h"

namespace usbdaq::link {

// What the reply to one request looks like, as far as the wire tells: the
// echo repeats the request's payload byte for byte; a data reply carries the
// request's command code and then the argument bytes its command repeats
// (the channel, line, counter or selectors it answers for).
class ReplyShape {
public:
    ReplyShape() = default;
    // A request the command table does not know is answered, if at all, by
    // some frame with its command code.
    static ReplyShape of(const FrameBuffer& request);
    static ReplyShape pingEcho();

    // Whether a frame of `total` bytes, of which the first `held` are given,
    // is a reply of this shape. A data reply is recognised by its first bytes;
    // an echo needs all of them.
    bool fits(const std::uint8_t* frame, std::uint32_t held, std::uint32_t total) const;
    // Whether the module's reply to the request of `answer` could fit this
    // shape, so that one could be taken for the other.
    bool overlaps(const ReplyShape& answer) const;

private:
    std::array<std::uint8_t, wire::kMaxRequestSize> request_{};  // sync, length, code, arguments
    std::uint8_t size_ = 0;       // bytes of request_ in use; 0: fits no frame
    bool echo_ = false;
    std::uint8_t repeated_ = 0;   // data replies: argument bytes repeated after the code
};

// A short queue of owed replies, oldest first. A frame that fits an entry pays
// it; entries before that one are dropped, as their frames would have come
// first. Each entry is forgotten at its own time, and a full queue drops its
// oldest entry, so a frame that never comes is not waited for for ever.
class OwedReplies {
public:
    static constexpr std::size_t kCapacity = 4;

    void clear() { count_ = 0; }
    bool empty() const { return count_ == 0; }
    std::size_t entries() const { return count_; }
    // Frames owed in all (an entry may owe several identical ones).
    std::uint32_t framesOwed() const;

    // `copies` frames of `shape` are owed; forgotten at `untilMs`.
    void owe(const ReplyShape& shape, std::uint32_t copies, double untilMs);
    // Forgets every entry whose time has come by `nowMs`.
    void expire(double nowMs);
    // Takes the times onto a clock whose 0 is `originMs` of the old one.
    void rebase(double originMs);
    // A complete frame (first `held` of `total` bytes): true when it fits an
    // owed entry, which it then pays, dropping the entries before it.
    bool pay(const std::uint8_t* frame, std::uint32_t held, std::uint32_t total);
    // How many owed frames this frame would pay, one after another.
    std::uint32_t framesFitting(const std::uint8_t* frame, std::uint32_t held, std::uint32_t total) const;
    // Whether the reply to a request of shape `answer` could be taken for a
    // frame still owed.
    bool couldBeTakenFor(const ReplyShape& answer) const;

private:
    struct Entry {
        ReplyShape shape;
        std::uint32_t copies = 0;
        double untilMs = 0;
    };
    void dropFront(std::size_t n);

    std::array<Entry, kCapacity> entries_{};
    std::size_t count_ = 0;
};

}  // namespace usbdaq::link
