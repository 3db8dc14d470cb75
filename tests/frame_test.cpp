// The reply parser and the echo rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "link/frame.h"
#include "support/fake_module.h"

namespace usbdaq::link {
namespace {

using test::Bytes;
using test::hex;

using test::held;

// Feeds `input` in chunks of `chunk` bytes; returns how many bytes were
// consumed when a frame completed (the parser's own count of its last
// chunk), or nullopt when none did.
std::optional<std::size_t> feedInChunks(FrameBuffer& reply, std::uint32_t& acc, const Bytes& input,
                                        std::size_t chunk) {
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        const auto n = static_cast<std::uint32_t>(std::min(chunk, input.size() - at));
        std::uint32_t used = n + 1;
        const bool complete = feedReplyParser(reply, acc, input.data() + at, n, &used);
        EXPECT_LE(used, n);
        if (complete) return at + used;
        EXPECT_EQ(used, n) << "an incomplete frame takes its whole chunk";
    }
    return std::nullopt;
}

struct ParseCase {
    const char* name;
    const char* input;
    bool completes;
    const char* frame;  // the completed frame, when it completes
};

class ParserCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParserCases, SameFrameWhateverTheChunking) {
    const ParseCase& c = GetParam();
    const Bytes input = hex(c.input);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                              std::size_t{6}, std::size_t{7}, input.size()}) {
        SCOPED_TRACE(chunk);
        FrameBuffer reply = FrameBuffer::forReply();
        std::uint32_t acc = 0;
        const std::optional<std::size_t> end = feedInChunks(reply, acc, input, chunk);
        ASSERT_EQ(end.has_value(), c.completes);
        if (c.completes) {
            const Bytes frame = hex(c.frame);
            EXPECT_EQ(held(reply), frame);
            // It ends where the frame does, not at the end of its chunk.
            EXPECT_EQ(*end, std::search(input.begin(), input.end(), frame.begin(), frame.end()) - input.begin() +
                                frame.size());
            EXPECT_EQ(reply.expected, reply.size);
        }
        EXPECT_LE(reply.size, reply.expected);
        EXPECT_LE(reply.expected, reply.capacity);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ParserCases,
    ::testing::Values(
        ParseCase{"ReadADCReply", "AA 00 00 05 00 03 40 00 00", true, "AA 00 00 05 00 03 40 00 00"},
        ParseCase{"NoiseBeforeSync", "01 02 FF 55 AA 00 00 01 28", true, "AA 00 00 01 28"},
        ParseCase{"ZeroLengthFrameDropped", "AA 00 00 00 AA 00 00 01 03", true, "AA 00 00 01 03"},
        ParseCase{"ShortestFrame", "AA 00 00 01 03", true, "AA 00 00 01 03"},
        ParseCase{"OneByteShort", "AA 00 00 05 00 03 40 00", false, ""},
        ParseCase{"OnlyNoise", "00 11 22 33 44", false, ""},
        // A stray sync byte announcing a long frame swallows what follows.
        ParseCase{"StraySyncWaits", "AA 00 10 00 AA 00 00 01 03", false, ""},
        // A chunk that starts with another byte and a plausible length is
        // no frame until the sync byte comes.
        ParseCase{"NoiseWithAPlausibleLength", "03 00 00 01 03 AA 00 00 01 28", true, "AA 00 00 01 28"},
        ParseCase{"NoiseByteBeforeAWholeFrame", "03 AA 00 00 01 28", true, "AA 00 00 01 28"},
        // A sync byte and a small length inside a frame in progress are its
        // payload, wherever a chunk starts.
        ParseCase{"SyncAndLengthInsideAFrame", "AA 00 00 05 00 AA 00 00 01 03 AA 00 00 01 28", true,
                  "AA 00 00 05 00 AA 00 00 01"},
        // A second sync byte is the length's first byte: this frame waits for
        // 0xAA0000 bytes.
        ParseCase{"SyncThenSyncAsLength", "AA AA 00 00 01 03", false, ""},
        ParseCase{"SecondFrameAfterAZeroLength", "AA 00 00 00 AA 00 00 02 28 01 AA", true, "AA 00 00 02 28 01"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyParser, CompletesOnTheLastByteOnlyWhenFedOneAtATime) {
    const Bytes frame = hex("AA 00 00 05 00 03 40 00 00");
    FrameBuffer reply = FrameBuffer::forReply();
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const bool done = feedReplyParser(reply, acc, &frame[i], 1);
        EXPECT_EQ(done, i + 1 == frame.size()) << "byte " << i;
    }
}

TEST(ReplyParser, ShortestFrameKeepsTheInitialBuffer) {
    FrameBuffer reply = FrameBuffer::forReply();
    const std::uint8_t* initial = reply.data.get();
    std::uint32_t acc = 0;
    const Bytes frame = hex("AA 00 00 01 03");
    ASSERT_TRUE(feedReplyParser(reply, acc, frame.data(), 5));
    EXPECT_EQ(reply.data.get(), initial);
    EXPECT_EQ(reply.capacity, 5u);
}

TEST(ReplyParser, LongerFrameGrowsToExactlyItsLengthKeepingTheHeader) {
    FrameBuffer reply = FrameBuffer::forReply();
    std::uint32_t acc = 0;
    const Bytes header = hex("AA 00 00 02");
    EXPECT_FALSE(feedReplyParser(reply, acc, header.data(), 4));
    EXPECT_EQ(reply.capacity, 6u);
    EXPECT_EQ(reply.expected, 6u);
    EXPECT_EQ(held(reply), header);
    EXPECT_EQ(acc, 6u);
}

TEST(ReplyParser, StopsAtTheEndOfTheFirstFrame) {
    const Bytes input = hex("AA 00 00 01 03 AA 00 00 01 28");
    FrameBuffer reply = FrameBuffer::forReply();
    std::uint32_t acc = 0;
    ASSERT_TRUE(feedReplyParser(reply, acc, input.data(), static_cast<std::uint32_t>(input.size())));
    EXPECT_EQ(held(reply), hex("AA 00 00 01 03"));
}

TEST(ReplyParser, FrameSplitAcrossCallsKeepsTheLengthInTheAccumulator) {
    FrameBuffer reply = FrameBuffer::forReply();
    std::uint32_t acc = 0;
    const Bytes a = hex("AA 00"), b = hex("01 00 28");
    const Bytes payload(0x104 - 5, 0x55);
    EXPECT_FALSE(feedReplyParser(reply, acc, a.data(), 2));
    EXPECT_FALSE(feedReplyParser(reply, acc, b.data(), 3));
    EXPECT_EQ(reply.expected, 0x100u + 4);
    EXPECT_TRUE(feedReplyParser(reply, acc, payload.data(), static_cast<std::uint32_t>(payload.size())));
    EXPECT_EQ(reply.size, 0x104u);
}

TEST(ReplyParser, CompleteBufferIsNotAppendedTo) {
    FrameBuffer reply = FrameBuffer::forReply();
    std::uint32_t acc = 0;
    const Bytes frame = hex("AA 00 00 01 03");
    ASSERT_TRUE(feedReplyParser(reply, acc, frame.data(), 5));
    const std::uint8_t extra = 0x77;
    EXPECT_TRUE(feedReplyParser(reply, acc, &extra, 1));
    EXPECT_EQ(held(reply), frame);
}

// A frame's bytes live inside the buffer up to FrameBytes::kInline and in a
// block of their own beyond, or in storage the caller lent up to its size;
// growing across those lines, growing within them, and moving any kind of
// buffer must keep every byte held, and a lent buffer's frame that fits
// stays in the storage.
TEST(ReplyParser, FrameKeepsItsBytesWhereverTheyLive) {
    constexpr std::uint32_t kInline = FrameBytes::kInline;
    constexpr std::uint32_t kLent = 2 * kInline;
    for (const bool lent : {false, true}) {
        for (const std::uint32_t total : {kInline - 1, kInline, kInline + 1, kLent, 3 * kInline}) {
            SCOPED_TRACE(std::string(lent ? "lent storage, " : "own bytes, ") + std::to_string(total));
            Bytes frame(total);
            for (std::uint32_t i = 0; i < total; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 1);
            frame[0] = 0xAA;
            frame[1] = 0;
            frame[2] = static_cast<std::uint8_t>((total - 4) >> 8);
            frame[3] = static_cast<std::uint8_t>(total - 4);
            std::uint8_t storage[kLent];
            FrameBuffer reply = lent ? FrameBuffer::forReplyIn(storage, kLent) : FrameBuffer::forReply();
            std::uint32_t acc = 0;
            const std::uint8_t* inside = reply.data.get();
            ASSERT_EQ(feedInChunks(reply, acc, frame, 3), std::optional<std::size_t>{total});
            // Its own bytes stay inside the buffer up to kInline.
            if (!lent) {
                EXPECT_EQ(reply.data.get() == inside, total <= kInline);
            }
            const bool inStorage = lent && total <= kLent;
            EXPECT_EQ(reply.capacity, inStorage ? kLent : total);
            EXPECT_EQ(reply.data.get() == storage, inStorage);
            FrameBuffer moved(std::move(reply));
            EXPECT_EQ(held(moved), frame);
            FrameBuffer assigned = FrameBuffer::forReply();
            assigned = std::move(moved);
            EXPECT_EQ(held(assigned), frame);
        }
    }
}

// FrameBytes on both sides of the line between its inline bytes and a block
// of its own: each size keeps its bytes through a move and a move
// assignment onto either kind, and a moved-from one has room of its own
// again (writing it leaves the bytes it gave away alone). Under the
// sanitizers a block leaked, freed twice or freed while inline shows too.
TEST(FrameBytes, EachSizeAroundTheInlineLineKeepsItsBytesThroughMoves) {
    constexpr std::uint32_t kInline = FrameBytes::kInline;
    auto filled = [](std::uint32_t n, std::uint8_t seed) {
        FrameBytes b(n);
        for (std::uint32_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
        return b;
    };
    auto holds = [](const FrameBytes& b, std::uint32_t n, std::uint8_t seed) {
        for (std::uint32_t i = 0; i < n; ++i) {
            if (b[i] != static_cast<std::uint8_t>(seed + i)) return false;
        }
        return true;
    };
    for (const std::uint32_t n : {kInline - 1, kInline, kInline + 1}) {
        for (const std::uint32_t target : {kInline, kInline + 1}) {
            SCOPED_TRACE(std::to_string(n) + " bytes onto " + std::to_string(target));
            FrameBytes given = filled(n, 1);
            FrameBytes moved(std::move(given));
            EXPECT_TRUE(holds(moved, n, 1));
            for (std::uint32_t i = 0; i < kInline; ++i) given[i] = 0xEE;
            EXPECT_TRUE(holds(moved, n, 1)) << "the moved-from bytes still point into the frame they gave away";
            FrameBytes assigned = filled(target, 100);
            assigned = std::move(moved);
            EXPECT_TRUE(holds(assigned, n, 1));
        }
    }
}

// Every byte of the 24-bit length field counts at its own weight, however
// the frame's header reaches the parser: at the start of a call, after other
// bytes in the same call, or split between calls.
TEST(ReplyParser, TheLengthFieldsThreeBytesEachCountAtTheirWeight) {
    const std::uint32_t payload = 0x010203;  // 66,051 bytes
    Bytes frame{0xAA, 0x01, 0x02, 0x03};
    frame.resize(4 + payload, 0x5A);
    frame.back() = 0xA5;
    for (const Bytes& before : {Bytes{}, hex("11"), hex("AA 00 00 01 03")}) {
        Bytes input = before;
        input.insert(input.end(), frame.begin(), frame.end());
        // More than another such frame after it: a length read too long
        // would still fit in one call.
        input.insert(input.end(), 3 * frame.size(), 0x11);
        input.insert(input.end(), {0xAA, 0x00});
        for (std::size_t chunk : {std::size_t{2}, std::size_t{3}, std::size_t{1000}, std::size_t{4099}, input.size()}) {
            SCOPED_TRACE(testing::Message() << before.size() << " bytes before, chunks of " << chunk);
            FrameBuffer reply = FrameBuffer::forReply();
            std::uint32_t acc = 0;
            std::optional<std::size_t> end = feedInChunks(reply, acc, input, chunk);
            if (!before.empty() && before[0] == 0xAA) {
                ASSERT_TRUE(end.has_value());
                ASSERT_EQ(*end, before.size());  // the frame before it
                reply = FrameBuffer::forReply();
                const Bytes rest(input.begin() + static_cast<std::ptrdiff_t>(*end), input.end());
                const std::optional<std::size_t> restEnd = feedInChunks(reply, acc, rest, chunk);
                end = restEnd ? std::optional<std::size_t>(*restEnd + *end) : std::nullopt;
            }
            ASSERT_EQ(end, std::optional<std::size_t>{before.size() + frame.size()});
            EXPECT_EQ(reply.size, frame.size());
            EXPECT_TRUE(held(reply) == frame);
        }
    }
}

// One reply buffer through frames that need more room each time, as a wait
// that drops longer and longer frames has it: each frame whole, and the
// blocks outgrown given back (the sanitizer build's leak check sees them).
TEST(ReplyParser, ABufferGrownAgainAndAgainKeepsEachFrame) {
    FrameBuffer reply = FrameBuffer::forReply();
    std::uint32_t acc = 0;
    for (const std::uint32_t payload : {100u, 300u, 301u, 1000u}) {
        SCOPED_TRACE(payload);
        Bytes frame{0xAA, 0x00, static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload)};
        for (std::uint32_t i = 0; i < payload; ++i) frame.push_back(static_cast<std::uint8_t>(i * 3));
        reply.size = 0;  // hunting again, as the link leaves it after a dropped frame
        ASSERT_EQ(feedInChunks(reply, acc, frame, 7), std::optional<std::size_t>{frame.size()});
        EXPECT_TRUE(held(reply) == frame);
        EXPECT_EQ(reply.capacity, frame.size());
    }
    // Built with room for more than kInline bytes, and filled.
    FrameBuffer big(300);
    for (std::uint32_t i = 0; i < 300; ++i) appendByte(big, static_cast<std::uint8_t>(i));
    EXPECT_EQ(big.size, 300u);
    EXPECT_EQ(big.capacity, 300u);
    EXPECT_EQ(big[299], static_cast<std::uint8_t>(299));
    // Moved onto a buffer with a block of its own, which is given back.
    FrameBuffer other(500);
    other = std::move(reply);
    EXPECT_EQ(other.size, 1004u);
    EXPECT_EQ(other[1003], static_cast<std::uint8_t>(999 * 3));
}

FrameBuffer bufferOf(const Bytes& bytes) {
    FrameBuffer b(static_cast<std::uint32_t>(bytes.size()));
    for (auto byte : bytes) appendByte(b, byte);
    return b;
}

TEST(AppendByte, StopsAtExpected) {
    FrameBuffer b(2);
    appendByte(b, 1);
    appendByte(b, 2);
    appendByte(b, 3);
    EXPECT_EQ(held(b), (Bytes{1, 2}));
}

struct EchoCase {
    const char* request;
    const char* reply;
    bool echoes;
};

class EchoRule : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoRule, ComparesPayloadByteForByte) {
    const FrameBuffer request = bufferOf(hex(GetParam().request));
    const FrameBuffer reply = bufferOf(hex(GetParam().reply));
    EXPECT_EQ(isEchoOf(reply, request), GetParam().echoes);
}

INSTANTIATE_TEST_SUITE_P(
    Echo, EchoRule,
    ::testing::Values(EchoCase{"AA 01 03", "AA 00 00 01 03", true},
                      EchoCase{"AA 01 03", "AA 00 00 01 04", false},
                      EchoCase{"AA 04 0A 04 01 01", "AA 00 00 04 0A 04 01 01", true},
                      EchoCase{"AA 04 0A 04 01 01", "AA 00 00 04 0A 04 01 00", false},
                      EchoCase{"AA 04 0A 04 01 01", "AA 00 00 05 0A 04 01 01 00", false},
                      EchoCase{"AA 04 0A 04 01 01", "AA 00 00 03 0A 04 01", false},
                      // Sync and length bytes are not compared beyond the lengths.
                      EchoCase{"AA 01 03", "55 01 02 03 03", true}));

// Not even by a frame as long as its echo would be: nothing of it to compare.
TEST(EchoRule, PartlyBuiltRequestIsNeverEchoed) {
    FrameBuffer request(3);
    appendByte(request, 0xAA);
    appendByte(request, 0x01);
    for (const char* reply : {"AA 00 00 01 03", "AA 00 00 01"}) {
        SCOPED_TRACE(reply);
        EXPECT_FALSE(isEchoOf(bufferOf(hex(reply)), request));
    }
}

// A longer frame whose first bytes are the echo's is no echo, whole or not.
TEST(EchoRule, TheStartOfALongerFrameIsNoEcho) {
    const FrameBuffer request = bufferOf(hex("AA 01 03"));
    FrameBuffer longer(9);
    for (auto byte : hex("AA 00 00 05 03")) appendByte(longer, byte);
    EXPECT_FALSE(isEchoOf(longer, request));
    for (auto byte : hex("00 00 00 00")) appendByte(longer, byte);
    EXPECT_FALSE(isEchoOf(longer, request));
}

TEST(EchoRule, ReplyStillArrivingIsNoEcho) {
    const FrameBuffer request = bufferOf(hex("AA 01 03"));
    FrameBuffer reply(5);
    for (auto byte : hex("AA 00 00 01")) appendByte(reply, byte);
    EXPECT_FALSE(isEchoOf(reply, request));
}

}  // namespace
}  // namespace usbdaq::link
