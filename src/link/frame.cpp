#include "link/frame.h"

#include <algorithm>
#include <cstring>

#include "protocol/commands.h"

namespace usbdaq::link {

void FrameBytes::grow(std::uint32_t n, std::uint32_t keep) {
    if (n <= kInline && isInline()) return;  // the bytes held stay where they are
    auto* grown = new std::uint8_t[n];
    std::memcpy(grown, at_, keep);
    release();
    at_ = grown;
    owned_ = true;
}

void FrameBytes::take(FrameBytes& other) noexcept {
    if (other.isInline()) {
        std::memcpy(inline_, other.inline_, kInline);
        at_ = inline_;
    } else {
        at_ = other.at_;
        owned_ = other.owned_;
        other.at_ = other.inline_;
        other.owned_ = false;
    }
}

void appendByte(FrameBuffer& buffer, std::uint8_t byte) {
    if (buffer.size != buffer.expected) buffer.data[buffer.size++] = byte;
}

namespace {

// The length field is complete: size the buffer for the whole frame.
void takeLengthField(FrameBuffer& reply, std::uint32_t& total) {
    total += wire::kReplyHeaderSize;
    if (total < FrameBuffer::kShortestReply) {
        reply.size = 0;  // a zero length field: drop the header, hunt for sync again
    } else if (total > reply.capacity) {
        reply.data.grow(total, reply.size);
        reply.capacity = total;
    }
    reply.expected = total;
}

}  // namespace

namespace {

// The general case of feedReplyParser, out of line beside the common one.
[[gnu::noinline]] bool feedBytes(FrameBuffer& reply, std::uint32_t& lengthAccumulator, const std::uint8_t* bytes,
                                 std::uint32_t count, std::uint32_t* consumed) {
    std::uint32_t i = 0;
    auto done = [&](bool complete) {
        if (consumed != nullptr) *consumed = i;
        return complete;
    };
    while (i < count) {
        // A whole header at hand while hunting, starting with the sync byte:
        // taken at once, as the byte loop below would take it (expected is
        // never below the header's size, so it stores all four bytes).
        if (reply.size == 0 && count - i >= wire::kReplyHeaderSize && bytes[i] == wire::kSync &&
            reply.expected >= wire::kReplyHeaderSize) {
            std::memcpy(reply.data.get(), bytes + i, wire::kReplyHeaderSize);
            lengthAccumulator = (std::uint32_t{bytes[i + 1]} << 16) | (std::uint32_t{bytes[i + 2]} << 8) |
                                std::uint32_t{bytes[i + 3]};
            reply.size = wire::kReplyHeaderSize;
            i += wire::kReplyHeaderSize;
            takeLengthField(reply, lengthAccumulator);
            continue;
        }
        // Payload bytes are copied in bulk; byte by byte they would do the same:
        // append, and complete the frame on the byte that fills it.
        if (reply.size >= wire::kReplyHeaderSize && reply.size < reply.expected) {
            const std::uint32_t n = std::min(reply.expected - reply.size, count - i);
            std::memcpy(reply.data.get() + reply.size, bytes + i, n);
            reply.size += n;
            i += n;
            if (reply.size == reply.expected) return done(true);
            continue;
        }

        const std::uint8_t byte = bytes[i++];
        appendByte(reply, byte);
        switch (reply.size) {
            case 1:
                if (byte != wire::kSync) {
                    reply.size = 0;
                } else {
                    lengthAccumulator = 0;
                }
                break;
            case 2:
                lengthAccumulator |= std::uint32_t{byte} << 16;
                break;
            case 3:
                lengthAccumulator |= std::uint32_t{byte} << 8;
                break;
            case 4:
                lengthAccumulator |= byte;
                takeLengthField(reply, lengthAccumulator);
                break;
            default:
                if (reply.size == reply.expected) return done(true);
                break;
        }
    }
    return done(false);
}

}  // namespace

bool feedReplyParser(FrameBuffer& reply, std::uint32_t& lengthAccumulator,
                     const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* consumed) {
    // The common case: a whole frame at the start of the bytes while
    // hunting. Taken at once, as the byte loop would take it: the header,
    // the buffer sized to the frame, the payload, complete on its last byte.
    if (reply.size == 0 && count >= wire::kReplyHeaderSize && bytes[0] == wire::kSync &&
        reply.expected >= wire::kReplyHeaderSize) {
        const std::uint32_t total = ((std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
                                     std::uint32_t{bytes[3]}) + wire::kReplyHeaderSize;
        if (total >= FrameBuffer::kShortestReply && total <= count) {
            if (total > reply.capacity) {
                reply.data.grow(total, 0);
                reply.capacity = total;
            }
            std::memcpy(reply.data.get(), bytes, total);
            reply.size = reply.expected = lengthAccumulator = total;
            if (consumed != nullptr) *consumed = total;
            return true;
        }
    }
    return feedBytes(reply, lengthAccumulator, bytes, count, consumed);
}

bool isEchoOf(const FrameBuffer& reply, const FrameBuffer& request) {
    if (!request.full()) return false;
    const std::uint32_t echoSize = request.size + 2;
    if (reply.expected != echoSize || reply.size != echoSize) return false;
    return std::equal(request.data.get() + 2, request.data.get() + request.size,
                      reply.data.get() + 4);
}

bool FrameScanner::feed(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* consumed) {
    std::uint32_t i = 0;
    while (i < count) {
        if (held_ >= wire::kReplyHeaderSize) {
            // Payload: keep what fits, count the rest.
            const std::uint32_t n = std::min(total_ - held_, count - i);
            if (held_ < kKept) {
                std::copy_n(bytes + i, std::min(n, kKept - held_), head_.begin() + held_);
            }
            held_ += n;
            i += n;
            if (held_ == total_) {
                *consumed = i;
                return true;
            }
            continue;
        }
        const std::uint8_t byte = bytes[i++];
        if (held_ == 0 && byte != wire::kSync) continue;  // hunting
        head_[held_++] = byte;
        if (held_ == 1) {
            length_ = 0;
            total_ = 0;
        } else {
            length_ = length_ << 8 | byte;
            if (held_ == wire::kReplyHeaderSize) {
                if (length_ == 0) {
                    held_ = 0;  // a zero length: hunt again, as the reply parser does
                } else {
                    total_ = length_ + wire::kReplyHeaderSize;
                }
            }
        }
    }
    *consumed = i;
    return false;
}

}  // namespace usbdaq::link
