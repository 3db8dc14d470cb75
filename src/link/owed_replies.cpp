/*
 * Keeps a short queue of frames the module may still send for requests nobody waits on any more,
 * and decides which arriving frame belongs to it. A request is reduced to a shape holding its
 * leading bytes, whether an echo is due and how many arguments the reply repeats. Frames are
 * matched against shapes, while two shapes are compared to predict a mix-up before a request is
 * written. Entries stay in the order they were owed, and matching relies on that order. Time is
 * passed in by the caller, who must expire old entries before trusting an answer from the queue.
 */
#include "link/owed_replies.h"

#include <algorithm>

namespace usbdaq::link {

namespace {
constexpr std::uint32_t kCodeAt = wire::kReplyCodeOffset;     // in a reply frame
constexpr std::uint32_t kRequestCodeAt = wire::kRequestCodeOffset;  // in a request packet
}  // namespace

ReplyShape ReplyShape::of(const FrameBuffer& request) {
    ReplyShape shape;
    if (!request.full() || request.size <= kRequestCodeAt) return shape;  // nothing to answer
    const std::uint8_t code = request[kRequestCodeAt];
    // Longer requests count as unknown, which keeps size_ within kMaxRequestSize, the bound the
    // frame built in overlaps() relies on.
    const auto command = request.size <= wire::kMaxRequestSize
                             ? wire::findCommand(code, request[1])
                             : std::nullopt;
    if (command && command->packetSize() == request.size) {
        shape.echo_ = command->reply == wire::ReplyKind::Echo;
        shape.repeated_ = command->repeatedArguments;
        shape.size_ = static_cast<std::uint8_t>(request.size);
    } else {
        // With no argument bytes kept, a data reply is then matched on its code alone.
        shape.size_ = kRequestCodeAt + 1;  // only the code is known
    }
    std::copy_n(request.data.get(), shape.size_, shape.request_.begin());
    return shape;
}

ReplyShape ReplyShape::pingEcho() {
    ReplyShape shape;
    shape.request_ = {wire::kSync, wire::kPing.payloadLength, wire::kPing.code};
    shape.size_ = static_cast<std::uint8_t>(wire::kPing.packetSize());
    shape.echo_ = true;
    return shape;
}

bool ReplyShape::fits(const std::uint8_t* frame, std::uint32_t held, std::uint32_t total) const {
    if (size_ == 0 || held <= kCodeAt || frame[kCodeAt] != request_[kRequestCodeAt]) return false;
    if (echo_) {
        // A reply header has a three-byte length where a request has one, so the 3-byte ping is
        // echoed in 5 bytes.
        const std::uint32_t echoSize = size_ + 2u;
        return total == echoSize && held >= echoSize &&
               std::equal(request_.begin() + kRequestCodeAt, request_.begin() + size_, frame + kCodeAt);
    }
    // Clamped to the arguments the request really carried, so the comparison stays inside the
    // stored bytes.
    const std::uint32_t repeated = std::min<std::uint32_t>(repeated_, size_ - kRequestCodeAt - 1u);
    // Too few bytes to show every repeated argument means no fit.
    if (held < kCodeAt + 1 + repeated) return false;
    return std::equal(request_.begin() + kRequestCodeAt + 1, request_.begin() + kRequestCodeAt + 1 + repeated,
                      frame + kCodeAt + 1);
}

bool ReplyShape::overlaps(const ReplyShape& answer) const {
    if (size_ == 0 || answer.size_ == 0) return false;
    if (request_[kRequestCodeAt] != answer.request_[kRequestCodeAt]) return false;
    if (answer.echo_) {
        // The answer is known byte for byte: the echo of its request.
        std::array<std::uint8_t, wire::kMaxRequestSize + 2> frame{wire::kSync, 0, 0,
                                                                  static_cast<std::uint8_t>(answer.size_ - 2)};
        std::copy(answer.request_.begin() + kRequestCodeAt, answer.request_.begin() + answer.size_,
                  frame.begin() + kCodeAt);
        const std::uint32_t total = answer.size_ + 2u;
        return fits(frame.data(), total, total);
    }
    // A data answer is known by its code and the arguments it repeats; any
    // other byte could be anything. No command of the table has a data reply
    // under an echo's code, so only an unknown request gets here with one.
    if (echo_) return true;
    // Only arguments both replies repeat can tell them apart: with 2 and 1 repeated, just the
    // first is compared, and with none in common the shapes overlap.
    const std::uint32_t known = std::min({std::uint32_t{repeated_}, std::uint32_t{answer.repeated_},
                                          size_ - kRequestCodeAt - 1u, answer.size_ - kRequestCodeAt - 1u});
    return std::equal(request_.begin() + kRequestCodeAt + 1, request_.begin() + kRequestCodeAt + 1 + known,
                      answer.request_.begin() + kRequestCodeAt + 1);
}

std::uint32_t OwedReplies::framesOwed() const {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) n += entries_[i].copies;
    return n;
}

void OwedReplies::dropFront(std::size_t n) {
    std::move(entries_.begin() + static_cast<std::ptrdiff_t>(n), entries_.begin() + static_cast<std::ptrdiff_t>(count_),
              entries_.begin());
    count_ -= n;
}

void OwedReplies::owe(const ReplyShape& shape, std::uint32_t copies, double untilMs) {
    if (copies == 0) return;
    // When full, the oldest entry is forgotten, and its frame would no longer be recognised.
    if (count_ == kCapacity) dropFront(1);
    entries_[count_++] = Entry{shape, copies, untilMs};
}

void OwedReplies::expire(double nowMs) {
    // remove_if keeps the survivors in order, which pay() needs. A deadline equal to nowMs has
    // already passed.
    const auto end = std::remove_if(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count_),
                                    [nowMs](const Entry& e) { return e.untilMs <= nowMs; });
    count_ = static_cast<std::size_t>(end - entries_.begin());
}

// Moves deadlines to a clock whose zero lies at originMs on the old one: 1500 with origin 1200
// becomes 300.
void OwedReplies::rebase(double originMs) {
    for (std::size_t i = 0; i < count_; ++i) entries_[i].untilMs -= originMs;
}

bool OwedReplies::pay(const std::uint8_t* frame, std::uint32_t held, std::uint32_t total) {
    for (std::size_t i = 0; i < count_; ++i) {
        if (!entries_[i].shape.fits(frame, held, total)) continue;
        // Replies come in order, so entries ahead of the match are lost. With A owed once and B
        // twice, a frame fitting only B drops A and leaves B owed once.
        dropFront(i);
        // owe() refuses zero copies, so this cannot wrap.
        if (--entries_[0].copies == 0) dropFront(1);
        return true;
    }
    return false;
}

// Sums copies over every fitting entry and pays nothing, so a streamed frame can be judged at its
// head and settled at its end.
std::uint32_t OwedReplies::framesFitting(const std::uint8_t* frame, std::uint32_t held,
                                         std::uint32_t total) const {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        if (entries_[i].shape.fits(frame, held, total)) n += entries_[i].copies;
    }
    return n;
}

bool OwedReplies::couldBeTakenFor(const ReplyShape& answer) const {
    return std::any_of(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count_),
                       [&](const Entry& e) { return e.shape.overlaps(answer); });
}

}  // namespace usbdaq::link
