// Request packets, reply frames, the incremental reply parser and the frame
// scanner that follows frames without holding them. Pure code: no I/O, no
// clock, no global state.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

#include "protocol/commands.h"

namespace usbdaq::link {

// The bytes of one frame. Up to kInline of them live inside the object, so a
// request, an echo, a single-item reply or a short record reply needs no
// allocation; a longer frame gets a block of its own, or lives in storage its
// caller lends (a reply of known bound on the caller's stack).
class FrameBytes {
public:
    static constexpr std::uint32_t kInline = 64;

    FrameBytes() = default;
    // Room for n bytes. Throws std::bad_alloc.
    explicit FrameBytes(std::uint32_t n) : at_(n <= kInline ? inline_ : new std::uint8_t[n]), owned_(n > kInline) {}
    // The bytes live in `storage`, which outlives this and is never freed here.
    static FrameBytes lent(std::uint8_t* storage) {
        FrameBytes bytes;
        bytes.at_ = storage;
        return bytes;
    }
    ~FrameBytes() { release(); }
    FrameBytes(FrameBytes&& other) noexcept { take(other); }
    FrameBytes& operator=(FrameBytes&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    FrameBytes(const FrameBytes&) = delete;
    FrameBytes& operator=(const FrameBytes&) = delete;

    std::uint8_t* get() { return at_; }
    const std::uint8_t* get() const { return at_; }
    std::uint8_t& operator[](std::uint32_t i) { return at_[i]; }
    std::uint8_t operator[](std::uint32_t i) const { return at_[i]; }

    // Room for n bytes, keeping the first `keep`; the bytes stay where they
    // are while n fits inside. Throws std::bad_alloc, leaving this unchanged.
    void grow(std::uint32_t n, std::uint32_t keep);

private:
    bool isInline() const { return at_ == inline_; }
    void release() {
        if (owned_) delete[] at_;
        at_ = inline_;
        owned_ = false;
    }
    void take(FrameBytes& other) noexcept;

    std::uint8_t* at_ = inline_;
    bool owned_ = false;  // at_ is a block of our own
    std::uint8_t inline_[kInline];
};

// Holds one request packet or reply frame. Owns its bytes.
struct FrameBuffer {
    FrameBytes data;
    std::uint32_t capacity = 0;  // bytes the frame may hold without growing
    std::uint32_t expected = 0;  // appending stops here; a reply is complete here
    std::uint32_t size = 0;

    FrameBuffer() = default;
    // capacity = expected = n, size = 0. Throws std::bad_alloc.
    explicit FrameBuffer(std::uint32_t n) : data(n), capacity(n), expected(n) {}

    // A reply buffer as every transaction starts it: room for the shortest frame.
    static FrameBuffer forReply() { return FrameBuffer(kShortestReply); }
    // The same, its bytes in the caller's `storage` of n bytes: a frame up to
    // n long needs no allocation (a longer one still gets a block).
    static FrameBuffer forReplyIn(std::uint8_t* storage, std::uint32_t n) {
        FrameBuffer buffer;
        buffer.data = FrameBytes::lent(storage);
        buffer.capacity = n;
        buffer.expected = kShortestReply;
        return buffer;
    }
    // A request packet holding exactly these bytes.
    static FrameBuffer packet(const std::uint8_t* bytes, std::uint32_t count) {
        FrameBuffer buffer(count);
        std::copy(bytes, bytes + count, buffer.data.get());
        buffer.size = buffer.expected;
        return buffer;
    }
    static FrameBuffer packet(std::initializer_list<std::uint8_t> bytes) {
        return packet(bytes.begin(), static_cast<std::uint32_t>(bytes.size()));
    }

    bool full() const { return size == expected; }
    std::uint8_t operator[](std::uint32_t i) const { return data[i]; }

    static constexpr std::uint32_t kShortestReply = 5;
};

// Stores the byte at index size unless the buffer already holds `expected`.
void appendByte(FrameBuffer& buffer, std::uint8_t byte);

// Consumes bytes in order until one completes a frame (returns true; the rest
// of `bytes` is left unconsumed) or all are consumed (returns false). The
// reply buffer and `lengthAccumulator` are the parser's whole state; the caller
// zeroes the accumulator at the start of a transaction. `consumed`, when
// given, receives how many bytes were taken. May throw std::bad_alloc when a
// frame announces more bytes than the buffer holds.
bool feedReplyParser(FrameBuffer& reply, std::uint32_t& lengthAccumulator,
                     const std::uint8_t* bytes, std::uint32_t count,
                     std::uint32_t* consumed = nullptr);

// True when `reply` acknowledges `request`: it repeats the request's payload
// (command code and arguments) byte for byte, with the longer reply header.
bool isEchoOf(const FrameBuffer& reply, const FrameBuffer& request);

// Follows frames through bytes that are not held whole (bytes read only to
// be dropped, a series streamed into the caller's array), keeping no more of
// each than its shape needs: the framing rules of the reply parser above
// (hunt for the sync byte, 24-bit length, a zero length dropped), with no
// allocation, however long the frame says it is.
class FrameScanner {
public:
    static constexpr std::uint32_t kKept = 16;  // enough for the longest echo
    static_assert(wire::kMaxRequestSize + 2 <= kKept);

    void reset() { held_ = 0; }
    // Between the first byte of a frame and its last.
    bool inFrame() const { return held_ != 0; }
    // Consumes bytes until one completes a frame (returns true) or all are
    // taken (returns false); *consumed receives how many were taken.
    bool feed(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* consumed);

    // The frame seen so far: its first bytes, how many bytes it has had and
    // its whole length (0 until the length field is in).
    const std::uint8_t* head() const { return head_.data(); }
    std::uint32_t held() const { return held_; }
    std::uint32_t total() const { return total_; }

private:
    std::array<std::uint8_t, kKept> head_{};
    std::uint32_t held_ = 0;
    std::uint32_t total_ = 0;
    std::uint32_t length_ = 0;
};

}  // namespace usbdaq::link
