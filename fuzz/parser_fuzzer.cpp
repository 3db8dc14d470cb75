// The reply parser on arbitrary bytes in arbitrary chunk sizes.
//
// Input: byte 0 seeds the chunk sizes, byte 1 is the mode, the rest is the
// byte stream from the module. Mode bits 0..2 pick the largest chunk, bit 3
// what follows a completed frame. Mode bits 4..7 at E feed length fields as
// they come to two buffers of the largest frame, allocated once and reused,
// so a 16 MiB claim is fuzzed without allocating; any other value cuts the
// claims down to what the stream can fill (length_fields.h) and the buffers
// start small and grow, as in the link. A stream that starts with the tag of
// length_fields.h goes as it comes to small buffers: a 16 MiB claim allocates
// 16 MiB, as on the wire (the regression inputs).
// Every chunk goes three ways: to feedReplyParser in one call (its bulk path),
// to feedReplyParser one byte per call, and to a byte-at-a-time model written
// from the parser's definition. All three must agree on every call's result
// and on the whole parser state, and the state must keep its invariants.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "length_fields.h"
#include "protocol/commands.h"
#include "link/frame.h"

namespace {

using usbdaq::link::FrameBuffer;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "parser invariant broken: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// The parser as defined: append, then act on the new size. It keeps only
// the bytes it was given; `capacity` is the number the parser would allocate.
struct ModelParser {
    std::uint8_t* data;  // room for every byte of the stream
    std::uint32_t capacity;
    std::uint32_t expected = FrameBuffer::kShortestReply;
    std::uint32_t size = 0;
    std::uint32_t acc = 0;

    ModelParser(std::uint8_t* room, std::uint32_t startCapacity) : data(room), capacity(startCapacity) {}

    bool feed(std::uint8_t byte) {
        if (size != expected) data[size++] = byte;
        switch (size) {
            case 1:
                if (byte != 0xAA) size = 0; else acc = 0;
                return false;
            case 2: acc |= std::uint32_t{byte} << 16; return false;
            case 3: acc |= std::uint32_t{byte} << 8; return false;
            case 4:
                acc = (acc | byte) + 4;
                if (acc < 5) {
                    size = 0;
                } else if (acc > capacity) {
                    capacity = acc;
                }
                expected = acc;
                return false;
            default: return size == expected;
        }
    }
};

// The largest frame 24 bits can announce.
constexpr std::uint32_t kLargestFrame = usbdaq::wire::kMaxReplyPayloadLength + usbdaq::wire::kReplyHeaderSize;

struct Rng {  // xorshift32: chunk sizes from the input's first byte
    std::uint32_t s;
    std::uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

void checkInvariants(const FrameBuffer& b, bool complete) {
    check(b.size <= b.expected, "size above expected");
    check(b.expected <= b.capacity, "expected above capacity");
    if (!complete) return;
    check(b.size == b.expected, "completed frame not full");
    check(b.size >= FrameBuffer::kShortestReply, "completed frame shorter than 5 bytes");
    check(b.data[0] == 0xAA, "completed frame without sync");
    const std::uint32_t length = std::uint32_t{b.data[1]} << 16 | std::uint32_t{b.data[2]} << 8 | b.data[3];
    check(b.size == length + 4, "completed frame not as long as its length field");
}

// Frame bytes are compared from `from` on: the bytes before it were compared
// after an earlier chunk and no parser has moved or grown its buffer since.
void checkSame(const FrameBuffer& a, std::uint32_t accA, const FrameBuffer& b, std::uint32_t accB,
               const ModelParser& m, std::uint32_t from) {
    check(a.size == b.size && a.size == m.size, "sizes differ");
    check(a.expected == b.expected && a.expected == m.expected, "expected lengths differ");
    check(a.capacity == b.capacity && a.capacity == m.capacity, "capacities differ");
    check(accA == accB && accA == m.acc, "length accumulators differ");
    for (std::uint32_t i = from; i < a.size; ++i) {
        check(a.data[i] == b.data[i], "bulk and byte-wise frames differ");
        check(a.data[i] == m.data[i], "parser and model frames differ");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t length) {
    if (length < 2) return 0;
    static constexpr std::uint32_t kLargestChunk[8] = {1, 2, 3, 7, 64, 512, 4096, 1u << 20};
    Rng rng{0x9E3779B9u ^ input[0]};
    const std::uint8_t mode = input[1];
    const std::uint32_t largest = kLargestChunk[mode & 7];
    const bool freshAfterFrame = (mode & 8) != 0;  // a new transaction, or the handshake's reset
    const std::uint8_t* raw = input + 2;
    std::size_t rawLength = length - 2;
    const bool tagged = usbdaq::fuzz::takeAsTheyComeTag(raw, rawLength);
    const bool reuse = !tagged && (mode >> 4) == 0xE;

    // Grown to the longest input and kept, so that a run allocates no more
    // than it frees (else libFuzzer looks for leaks after it).
    static std::vector<std::uint8_t> streamCopy;
    static std::vector<std::uint8_t> modelRoom;
    if (streamCopy.capacity() < rawLength) streamCopy.reserve(std::max<std::size_t>(rawLength, 1u << 16));
    streamCopy.assign(raw, raw + rawLength);
    if (modelRoom.size() < streamCopy.size()) modelRoom.resize(std::max<std::size_t>(streamCopy.size(), 1u << 16));
    if (!tagged && !reuse) usbdaq::fuzz::cutLengthFields(streamCopy);
    const std::uint8_t* stream = streamCopy.data();
    const std::size_t streamLength = streamCopy.size();

    static FrameBuffer largestBulk(kLargestFrame);
    static FrameBuffer largestBytewise(kLargestFrame);
    FrameBuffer freshBulk;
    FrameBuffer freshBytewise;
    FrameBuffer& bulk = reuse ? largestBulk : freshBulk;
    FrameBuffer& bytewise = reuse ? largestBytewise : freshBytewise;
    ModelParser model{modelRoom.data(), FrameBuffer::kShortestReply};
    auto startOver = [&] {
        if (reuse) {
            bulk.expected = bytewise.expected = FrameBuffer::kShortestReply;
            bulk.size = bytewise.size = 0;
            model = ModelParser{modelRoom.data(), kLargestFrame};
        } else {
            bulk = FrameBuffer::forReply();
            bytewise = FrameBuffer::forReply();
            model = ModelParser{modelRoom.data(), FrameBuffer::kShortestReply};
        }
    };
    startOver();
    std::uint32_t accBulk = 0;
    std::uint32_t accBytewise = 0;

    std::size_t at = 0;
    while (at < streamLength) {
        const std::size_t n = std::min<std::size_t>(1 + rng.next() % largest, streamLength - at);
        const std::uint8_t* chunk = stream + at;
        at += n;
        const std::uint32_t sizeBefore = bulk.size;
        const std::uint32_t expectedBefore = bulk.expected;
        const std::uint8_t* dataBefore = bulk.data.get();

        const bool doneBulk = usbdaq::link::feedReplyParser(bulk, accBulk, chunk, static_cast<std::uint32_t>(n));
        bool doneBytewise = false;
        bool doneModel = false;
        std::size_t modelAt = n;
        for (std::size_t i = 0; i < n && !doneBytewise; ++i) {
            doneBytewise = usbdaq::link::feedReplyParser(bytewise, accBytewise, chunk + i, 1);
        }
        for (std::size_t i = 0; i < n && !doneModel; ++i) {
            doneModel = model.feed(chunk[i]);
            modelAt = i + 1;
        }
        check(doneBulk == doneBytewise, "bulk and byte-wise completion differ");
        check(doneBulk == doneModel, "parser and model completion differ");
        checkInvariants(bulk, doneBulk);
        const bool unmoved = bulk.size >= sizeBefore && bulk.expected == expectedBefore &&
                             bulk.data.get() == dataBefore;
        checkSame(bulk, accBulk, bytewise, accBytewise, model, doneBulk || !unmoved ? 0 : sizeBefore);
        if (doneModel) {
            // The frame's last byte is the one that completed it, not later.
            check(modelAt >= 1 && model.data[model.size - 1] == chunk[modelAt - 1],
                  "frame does not end at the completing byte");
        }

        if (!doneBulk) continue;
        // The rest of the chunk is dropped, as the link drops it.
        if (freshAfterFrame) {
            startOver();
            accBulk = accBytewise = 0;
        } else {
            bulk.size = bytewise.size = model.size = 0;
        }
    }
    checkSame(bulk, accBulk, bytewise, accBytewise, model, 0);
    return 0;
}
