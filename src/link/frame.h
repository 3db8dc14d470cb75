// Request packets, reply frames and the incremental reply parser. Pure code:
// no I/O, no clock, no global state.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

namespace usbdaq::link {

// Holds one request packet or reply frame. Owns its bytes.
struct FrameBuffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint32_t capacity = 0;
    std::uint32_t expected = 0;  // appending stops here; a reply is complete here
    std::uint32_t size = 0;

    FrameBuffer() = default;
    // capacity = expected = n, size = 0. Throws std::bad_alloc.
    explicit FrameBuffer(std::uint32_t n);

    // A reply buffer as every transaction starts it: room for the shortest frame.
    static FrameBuffer forReply() { return FrameBuffer(kShortestReply); }
    // A request packet holding exactly these bytes.
    static FrameBuffer packet(std::initializer_list<std::uint8_t> bytes);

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

}  // namespace usbdaq::link
