#include "link/frame.h"

#include <algorithm>
#include <cstring>

#include "link/commands.h"

namespace usbdaq::link {

FrameBuffer::FrameBuffer(std::uint32_t n)
    : data(std::make_unique_for_overwrite<std::uint8_t[]>(n)), capacity(n), expected(n) {}

FrameBuffer FrameBuffer::packet(std::initializer_list<std::uint8_t> bytes) {
    FrameBuffer buffer(static_cast<std::uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer.data.get());
    buffer.size = buffer.expected;
    return buffer;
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
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(total);
        std::memcpy(grown.get(), reply.data.get(), reply.size);
        reply.data = std::move(grown);
        reply.capacity = total;
    }
    reply.expected = total;
}

}  // namespace

bool feedReplyParser(FrameBuffer& reply, std::uint32_t& lengthAccumulator,
                     const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* consumed) {
    std::uint32_t i = 0;
    auto done = [&](bool complete) {
        if (consumed != nullptr) *consumed = i;
        return complete;
    };
    while (i < count) {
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

bool isEchoOf(const FrameBuffer& reply, const FrameBuffer& request) {
    if (!request.full()) return false;
    const std::uint32_t echoSize = request.size + 2;
    if (reply.expected != echoSize || reply.size != echoSize) return false;
    return std::equal(request.data.get() + 2, request.data.get() + request.size,
                      reply.data.get() + 4);
}

}  // namespace usbdaq::link
