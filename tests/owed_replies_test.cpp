// The shapes of owed replies, the queue that holds them and the scanner that
// follows dropped frames: pure code, tested without a driver.
#include <gtest/gtest.h>

#include <random>

#include "link/owed_replies.h"
#include "link/streamed_reply.h"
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
        FitCase{"SeriesForAnotherChannel", "AA 09 48 03 01 00 00 0A 00 00 64", "AA 00 00 05 48 05 00 00 00", -1,
                false},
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

// After a pay or an expiry has moved the entries up, only those still owed
// count: the slots past them hold nothing that is owed.
TEST(OwedReplies, FramesFittingCountsOnlyWhatIsStillOwed) {
    OwedReplies paid;
    paid.owe(ReplyShape::pingEcho(), 1, 100);
    paid.owe(ReplyShape::pingEcho(), 2, 200);
    ASSERT_TRUE(pay(paid, kPingEchoFrame));
    EXPECT_EQ(paid.framesFitting(kPingEchoFrame.data(), 5, 5), 2u);
    EXPECT_EQ(paid.framesOwed(), 2u);

    OwedReplies expired;
    expired.owe(ReplyShape::pingEcho(), 1, 100);
    expired.owe(shapeOf("AA 02 00 03"), 1, 200);
    expired.owe(ReplyShape::pingEcho(), 2, 300);
    expired.expire(100);
    EXPECT_EQ(expired.framesFitting(kPingEchoFrame.data(), 5, 5), 2u);
    expired.expire(200);
    EXPECT_EQ(expired.framesFitting(kPingEchoFrame.data(), 5, 5), 2u);
    EXPECT_EQ(expired.framesFitting(kReplyB.data(), 9, 9), 0u);

    // A full queue: nothing past its end is read.
    OwedReplies full;
    for (std::size_t i = 0; i < OwedReplies::kCapacity; ++i) full.owe(ReplyShape::pingEcho(), 1, 100);
    EXPECT_EQ(full.framesFitting(kPingEchoFrame.data(), 5, 5), OwedReplies::kCapacity);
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

// A stream of 1 to `pieces` pieces, each noise (never a sync byte), a
// zero-length frame or a frame of 1 to `longest` payload bytes; of every
// `kinds` pieces one is noise and one a zero length on average.
Bytes randomFrames(std::mt19937& rng, unsigned pieces, unsigned kinds, std::uint32_t longest) {
    Bytes stream;
    const unsigned n = 1 + static_cast<unsigned>(rng() % pieces);
    for (unsigned p = 0; p < n; ++p) {
        switch (rng() % kinds) {
            case 0: stream.push_back(static_cast<std::uint8_t>(rng() % 0xAA)); break;  // noise
            case 1: stream.insert(stream.end(), {0xAA, 0, 0, 0}); break;              // zero length
            default: {
                const std::uint32_t length = 1 + rng() % longest;
                stream.insert(stream.end(), {0xAA, 0, 0, static_cast<std::uint8_t>(length)});
                for (std::uint32_t i = 0; i < length; ++i) stream.push_back(static_cast<std::uint8_t>(rng()));
            }
        }
    }
    return stream;
}

// The frames the reply parser finds, one after another, in the largest chunks.
std::vector<Bytes> parserFrames(const Bytes& stream) {
    std::vector<Bytes> frames;
    FrameBuffer reply = FrameBuffer::forReply();
    std::uint32_t acc = 0;
    for (std::uint32_t at = 0; at < stream.size();) {
        std::uint32_t used = 0;
        const bool done =
            feedReplyParser(reply, acc, stream.data() + at, static_cast<std::uint32_t>(stream.size()) - at, &used);
        at += used;
        if (!done) break;
        frames.push_back(test::held(reply));
        reply = FrameBuffer::forReply();
    }
    return frames;
}

// The scanner finds the same frames as the reply parser, whatever the
// chunking: streams of frames (zero lengths, noise, stray sync bytes
// included) cut at random, compared frame by frame.
TEST(FrameScanner, FindsTheFramesTheReplyParserFinds) {
    std::mt19937 rng(12);
    for (int round = 0; round < 300; ++round) {
        const Bytes stream = randomFrames(rng, 8, 4, 40);
        const std::vector<Bytes> expected = parserFrames(stream);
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

// The streamed reply finds the frames the reply parser finds, whatever the
// chunking, asks about each once its first 13 bytes are in (all of a shorter
// one) and hands on exactly the whole 3-byte records from offset 13 of the
// frames it is told it wants, none of a trailing partial record. Frames of
// 1 to 24 bytes of payload put the moment of the decision and the end of the
// records at every offset around 13 and every record boundary.
TEST(StreamedReply, HandsOnTheWholeRecordsOfTheFramesTheParserFinds) {
    constexpr std::uint32_t kRecordsAt = 13;
    constexpr std::uint32_t kRecord = 3;
    std::mt19937 rng(17);
    for (int round = 0; round < 400; ++round) {
        const Bytes stream = randomFrames(rng, 6, 5, 24);
        // What each frame must give: the parser's frames, every other one wanted.
        const std::vector<Bytes> frames = parserFrames(stream);
        Bytes expectedRecords;
        for (std::size_t i = 0; i < frames.size(); i += 2) {
            const Bytes& f = frames[i];
            if (f.size() <= kRecordsAt) continue;
            const std::size_t whole = (f.size() - kRecordsAt) / kRecord * kRecord;
            expectedRecords.insert(expectedRecords.end(), f.begin() + kRecordsAt, f.begin() + kRecordsAt + whole);
        }

        StreamedReply streamed(kRecordsAt, kRecord);
        std::size_t decided = 0;
        std::size_t complete = 0;
        Bytes records;
        for (std::size_t at = 0; at < stream.size();) {
            const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(1 + rng() % 9, stream.size() - at));
            for (std::uint32_t done = 0; done < chunk;) {
                std::uint32_t used = 0;
                const bool ended = streamed.feed(
                    stream.data() + at + done, chunk - done, &used,
                    [&](const FrameScanner& frame) {
                        EXPECT_EQ(decided, complete) << "asked twice about one frame";
                        if (complete < frames.size()) {
                            const Bytes& f = frames[complete];
                            const auto point = std::min<std::uint32_t>(kRecordsAt, static_cast<std::uint32_t>(f.size()));
                            EXPECT_EQ(frame.held(), point);
                            EXPECT_EQ(frame.total(), f.size());
                            EXPECT_EQ(test::toHex(Bytes(frame.head(), frame.head() + point)),
                                      test::toHex(Bytes(f.begin(), f.begin() + point)));
                        }
                        return decided++ % 2 == 0;
                    },
                    [&](const std::uint8_t* r, std::uint32_t n) {
                        EXPECT_EQ(decided, complete + 1) << "records before the decision or after the end";
                        records.insert(records.end(), r, r + n * kRecord);
                    });
                done += used;
                if (!ended) continue;
                EXPECT_EQ(decided, complete + 1);
                EXPECT_EQ(streamed.frame().held(), streamed.frame().total());
                ++complete;
                streamed.restart();
            }
            at += chunk;
        }
        EXPECT_EQ(complete, frames.size()) << test::toHex(stream);
        EXPECT_EQ(test::toHex(records), test::toHex(expectedRecords)) << test::toHex(stream);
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
