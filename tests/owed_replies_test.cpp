// The shapes of owed replies, the queue that holds them and the scanner that
// follows dropped frames: pure code, tested without a driver.
#include <gtest/gtest.h>

#include <random>

#include "link/owed_replies.h"
#include "support/fake_module.h"

namespace usbdaq::link {
namespace {

using test::Bytes;
using test::hex;
using test::packetOf;

ReplyShape shapeOf(const char* request) { return ReplyShape::of(packetOf(hex(request))); }

bool fits(const ReplyShape& shape, const Bytes& frame, std::uint32_t held) {
    return shape.fits(frame.data(), held, static_cast<std::uint32_t>(frame.size()));
}

struct FitCase {
    const char* name;
    const char* request;  // "" for the ping echo
    const char* frame;
    int held;  // bytes of the frame given; -1: all
    bool fits;
};

class ShapeFits : public ::testing::TestWithParam<FitCase> {};

TEST_P(ShapeFits, TellsItsReplyFromOtherFrames) {
    const FitCase& c = GetParam();
    const ReplyShape shape = c.request[0] == '\0' ? ReplyShape::pingEcho() : shapeOf(c.request);
    const Bytes frame = hex(c.frame);
    const auto held = c.held < 0 ? static_cast<std::uint32_t>(frame.size()) : static_cast<std::uint32_t>(c.held);
    EXPECT_EQ(fits(shape, frame, held), c.fits);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapeFits,
    ::testing::Values(
        FitCase{"EchoOfTheSetCommand", "AA 03 13 03 82", "AA 00 00 03 13 03 82", -1, true},
        FitCase{"EchoWithAnotherArgument", "AA 03 13 03 82", "AA 00 00 03 13 03 02", -1, false},
        FitCase{"EchoPayloadUnderALongerLength", "AA 03 13 03 82", "AA 00 00 04 13 03 82 00", -1, false},
        FitCase{"EchoNotYetWhole", "AA 03 13 03 82", "AA 00 00 03 13 03 82", 6, false},
        FitCase{"DataReplyForTheChannel", "AA 02 00 03", "AA 00 00 05 00 03 40 00 00", -1, true},
        FitCase{"DataReplyKnownByItsFirstBytes", "AA 02 00 03", "AA 00 00 05 00 03 40 00 00", 6, true},
        FitCase{"DataReplyForAnotherChannel", "AA 02 00 03", "AA 00 00 05 00 05 40 00 00", -1, false},
        FitCase{"DataReplyForAnotherCommand", "AA 02 00 03", "AA 00 00 03 08 03 01", -1, false},
        FitCase{"DataReplyTooShortToNameItsItem", "AA 02 00 03", "AA 00 00 01 00", -1, false},
        FitCase{"SeriesKnownByItsChannelOnly", "AA 09 48 03 01 00 00 0A 00 00 64", "AA 00 00 05 48 03 00 00 00",
                -1, true},
        FitCase{"CalibrationRepeatsBothSelectors", "AA 03 F0 07 02", "AA 00 00 0A F0 07 02 01 00 00 00 FF FF 80",
                -1, true},
        FitCase{"CalibrationForAnotherSelectorA", "AA 03 F0 07 02", "AA 00 00 0A F0 07 03 01 00 00 00 FF FF 80",
                -1, false},
        FitCase{"MultiRecordReadByItsCode", "AA 01 28", "AA 00 00 05 28 02 80 00 00", -1, true},
        FitCase{"PingEcho", "", "AA 00 00 01 03", -1, true},
        FitCase{"NotThePingEcho", "", "AA 00 00 01 04", -1, false},
        FitCase{"UnknownCommandByItsCode", "AA 02 77 01", "AA 00 00 02 77 09", -1, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct OverlapCase {
    const char* name;
    const char* owed;
    const char* next;
    bool overlaps;
};

class ShapeOverlaps : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(ShapeOverlaps, OnlyWhereOneAnswerCouldBeTheOther) {
    const OverlapCase& c = GetParam();
    EXPECT_EQ(shapeOf(c.owed).overlaps(shapeOf(c.next)), c.overlaps);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapeOverlaps,
    ::testing::Values(OverlapCase{"TheSameSetCommand", "AA 03 13 03 82", "AA 03 13 03 82", true},
                      OverlapCase{"TheSameCommandForAnotherChannel", "AA 03 13 03 82", "AA 03 13 04 82", false},
                      OverlapCase{"OneCodeTwoLengths", "AA 05 02 01 01 12 34", "AA 06 02 01 01 00 00 01", false},
                      OverlapCase{"TheSameRead", "AA 02 00 03", "AA 02 00 03", true},
                      OverlapCase{"ReadOfAnotherChannel", "AA 02 00 03", "AA 02 00 05", false},
                      OverlapCase{"ReadAndSeriesOfOneChannel", "AA 02 00 03", "AA 09 48 03 01 00 00 0A 00 00 64",
                                  false},
                      OverlapCase{"SeriesWithOtherSettings", "AA 09 48 03 01 00 00 0A 00 00 64",
                                  "AA 09 48 03 00 00 01 00 00 00 01", true},
                      OverlapCase{"SnapshotAndSnapshot", "AA 01 20", "AA 01 20", true},
                      OverlapCase{"SetCommandAndRead", "AA 03 13 03 82", "AA 02 00 03", false},
                      OverlapCase{"UnknownCommandsOfOneCode", "AA 02 77 01", "AA 02 77 02", true}),
    [](const auto& info) { return std::string(info.param.name); });

// No request of the command table is answered by a frame that could be taken
// for a ping echo, so surplus echoes never hold a request back.
TEST(ReplyShape, NoAnswerOfTheCommandTableLooksLikeAPingEcho) {
    for (const wire::Command& c : wire::kCommands) {
        if (c.code == wire::kPing.code) continue;
        Bytes request{wire::kSync, c.payloadLength, c.code};
        request.resize(c.packetSize(), 0x01);
        EXPECT_FALSE(ReplyShape::pingEcho().overlaps(ReplyShape::of(packetOf(request)))) << c.name;
    }
}

const Bytes kEchoA = hex("AA 00 00 03 13 03 82");
const Bytes kReplyB = hex("AA 00 00 05 00 03 40 00 00");
const Bytes kEchoC = hex("AA 00 00 02 0B 01");
const Bytes kPingEchoFrame = hex("AA 00 00 01 03");

bool pay(OwedReplies& owed, const Bytes& frame) {
    return owed.pay(frame.data(), static_cast<std::uint32_t>(frame.size()), static_cast<std::uint32_t>(frame.size()));
}

TEST(OwedReplies, AFramePaysItsEntryAndDropsTheOnesBeforeIt) {
    OwedReplies owed;
    owed.owe(shapeOf("AA 03 13 03 82"), 1, 100);
    owed.owe(shapeOf("AA 02 00 03"), 1, 100);
    owed.owe(shapeOf("AA 02 0B 01"), 1, 100);
    EXPECT_TRUE(pay(owed, kReplyB));
    // A's frame would have come before B's: it is lost.
    EXPECT_FALSE(pay(owed, kEchoA));
    EXPECT_TRUE(pay(owed, kEchoC));
    EXPECT_TRUE(owed.empty());
}

TEST(OwedReplies, AFrameThatFitsNothingPaysNothing) {
    OwedReplies owed;
    owed.owe(shapeOf("AA 02 00 03"), 1, 100);
    EXPECT_FALSE(pay(owed, kEchoA));
    EXPECT_EQ(owed.framesOwed(), 1u);
}

TEST(OwedReplies, OneEntryOwesSeveralEchoes) {
    OwedReplies owed;
    owed.owe(ReplyShape::pingEcho(), 3, 100);
    EXPECT_EQ(owed.framesFitting(kPingEchoFrame.data(), 5, 5), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pay(owed, kPingEchoFrame)) << i;
    EXPECT_FALSE(pay(owed, kPingEchoFrame));
}

TEST(OwedReplies, AFullQueueForgetsItsOldestEntry) {
    OwedReplies owed;
    const char* requests[] = {"AA 02 00 01", "AA 02 00 02", "AA 02 00 03", "AA 02 00 04", "AA 02 00 05"};
    static_assert(std::size(requests) == OwedReplies::kCapacity + 1);
    for (const char* r : requests) owed.owe(shapeOf(r), 1, 100);
    EXPECT_EQ(owed.entries(), OwedReplies::kCapacity);
    EXPECT_FALSE(pay(owed, hex("AA 00 00 05 00 01 00 00 00")));
    EXPECT_TRUE(pay(owed, hex("AA 00 00 05 00 05 00 00 00")));
}

TEST(OwedReplies, EntriesAreForgottenAtTheirTime) {
    OwedReplies owed;
    owed.owe(shapeOf("AA 03 13 03 82"), 1, 10);
    owed.owe(shapeOf("AA 02 00 03"), 1, 20);
    owed.expire(9.9);
    EXPECT_EQ(owed.entries(), 2u);
    owed.expire(10);
    EXPECT_EQ(owed.entries(), 1u);
    EXPECT_FALSE(owed.couldBeTakenFor(shapeOf("AA 03 13 03 82")));
    EXPECT_TRUE(owed.couldBeTakenFor(shapeOf("AA 02 00 03")));
    owed.expire(20);
    EXPECT_TRUE(owed.empty());
}

// The scanner finds the same frames as the reply parser, whatever the
// chunking: streams of frames (zero lengths, noise, stray sync bytes
// included) cut at random, compared frame by frame.
TEST(FrameScanner, FindsTheFramesTheReplyParserFinds) {
    std::mt19937 rng(12);
    for (int round = 0; round < 300; ++round) {
        Bytes stream;
        const int pieces = 1 + static_cast<int>(rng() % 8);
        for (int p = 0; p < pieces; ++p) {
            switch (rng() % 4) {
                case 0: stream.push_back(static_cast<std::uint8_t>(rng() % 0xAA)); break;  // noise
                case 1: stream.insert(stream.end(), {0xAA, 0, 0, 0}); break;              // zero length
                default: {
                    const std::uint32_t length = 1 + rng() % 40;
                    stream.insert(stream.end(), {0xAA, 0, 0, static_cast<std::uint8_t>(length)});
                    for (std::uint32_t i = 0; i < length; ++i) stream.push_back(static_cast<std::uint8_t>(rng()));
                }
            }
        }
        // The parser, one frame after another, in the largest chunks.
        std::vector<Bytes> expected;
        {
            FrameBuffer reply = FrameBuffer::forReply();
            std::uint32_t acc = 0;
            for (std::uint32_t at = 0; at < stream.size();) {
                std::uint32_t used = 0;
                const bool done = feedReplyParser(reply, acc, stream.data() + at,
                                                  static_cast<std::uint32_t>(stream.size()) - at, &used);
                at += used;
                if (!done) break;
                expected.push_back(test::held(reply));
                reply = FrameBuffer::forReply();
            }
        }
        std::vector<Bytes> seen;
        FrameScanner scanner;
        for (std::size_t at = 0; at < stream.size();) {
            const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(1 + rng() % 9, stream.size() - at));
            for (std::uint32_t done = 0; done < chunk;) {
                std::uint32_t used = 0;
                const bool complete = scanner.feed(stream.data() + at + done, chunk - done, &used);
                done += used;
                if (!complete) continue;
                seen.emplace_back(scanner.head(), scanner.head() + std::min(scanner.held(), FrameScanner::kKept));
                EXPECT_EQ(scanner.total(), scanner.held());
                scanner.reset();
            }
            at += chunk;
        }
        ASSERT_EQ(seen.size(), expected.size()) << test::toHex(stream);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const Bytes head(expected[i].begin(),
                             expected[i].begin() + std::min<std::ptrdiff_t>(FrameScanner::kKept, expected[i].size()));
            EXPECT_EQ(test::toHex(seen[i]), test::toHex(head)) << test::toHex(stream);
        }
    }
}

// A frame that announces the largest length is followed to its end without
// being held: only its first bytes are kept.
TEST(FrameScanner, FollowsTheLongestFrameKeepingItsHead) {
    Bytes chunk(64 * 1024, 0x11);
    FrameScanner scanner;
    const Bytes header = hex("AA FF FF FF 48 03");
    std::uint32_t used = 0;
    ASSERT_FALSE(scanner.feed(header.data(), static_cast<std::uint32_t>(header.size()), &used));
    const std::uint32_t total = 0xFFFFFF + 4;
    std::uint32_t seen = static_cast<std::uint32_t>(header.size());
    while (seen < total) {
        const auto n = std::min<std::uint32_t>(static_cast<std::uint32_t>(chunk.size()), total - seen);
        const bool complete = scanner.feed(chunk.data(), n, &used);
        seen += used;
        ASSERT_EQ(complete, seen == total);
    }
    EXPECT_EQ(scanner.held(), total);
    EXPECT_EQ(scanner.head()[4], 0x48);
    EXPECT_EQ(scanner.head()[5], 0x03);
    EXPECT_EQ(scanner.head()[6], 0x11);
}

}  // namespace
}  // namespace usbdaq::link
