// Building request packets and reading reply fields for the instrument
// functions. Every packet's code, length and field layout come from the
// command table.
#pragma once

#include <cstdint>

#include "instrument/sample_conversion.h"
#include "protocol/commands.h"
#include "link/frame.h"

namespace usbdaq::instrument {

// Byte k (0 = least significant) of an argument; arguments are cut to their
// wire field without range checks.
constexpr std::uint8_t byteOf(std::uint32_t value, unsigned k) {
    return static_cast<std::uint8_t>(value >> (8 * k));
}
constexpr std::uint8_t lowByte(int value) { return byteOf(static_cast<std::uint32_t>(value), 0); }
constexpr std::uint8_t flagByte(int value) { return value != 0 ? 1 : 0; }

// A request packet for `C` with its fields' values, in the order of the
// command table's fields, each cut to its field's width.
template <const wire::Command& C, typename... Values>
link::FrameBuffer makeRequest(Values... values) {
    const auto packet = wire::buildRequest<C>(values...);
    return link::FrameBuffer::packet(packet.data(), static_cast<std::uint32_t>(packet.size()));
}

// Big-endian reads from a complete reply frame; the caller has checked the size.
inline std::uint8_t at(const link::FrameBuffer& reply, std::uint32_t offset) {
    return reply.data[offset];
}
inline std::int32_t readS32(const std::uint8_t* p) {
    return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                     (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}
// Signed 24-bit, as the samples are.
inline std::int32_t readS24(const std::uint8_t* p) { return rawSample(p); }
inline int stateOf(std::uint8_t byte) { return byte != 0 ? 1 : 0; }

// The header every data reply starts with: long enough for `headerSize`
// bytes and carrying `code` at the command-code offset.
inline bool hasHeader(const link::FrameBuffer& reply, std::uint8_t code, std::uint32_t headerSize) {
    return reply.size >= headerSize && at(reply, wire::kReplyCodeOffset) == code;
}

}  // namespace usbdaq::instrument
