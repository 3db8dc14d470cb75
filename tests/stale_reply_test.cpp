// A reply that arrives after its request gave up, or a ping echo left over
// from the handshake, must never be taken as the answer to the next request;
// and no lost frame may cost more than the call it belonged to.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "instrument/channel_cache.h"
#include "protocol/commands.h"
#include "link/link.h"
#include "link/streamed_reply.h"
#include "support/fake_forwarder.h"
#include "support/fake_module.h"
#include "support/opened_fake.h"
#include "usbdaq.h"

namespace usbdaq::link {
namespace {

using test::Bytes;
using test::FakeModule;
using test::hex;
using test::Reply;

using test::held;
using test::packetOf;

using StaleReplyTest = test::OpenedFake;

const Bytes kReadADC3 = hex("AA 02 00 03");
const Bytes kReadADC5 = hex("AA 02 00 05");
const Bytes kSetConf3 = hex("AA 03 13 03 81");
const Bytes kConf3Echo = hex("AA 00 00 03 13 03 81");
const Bytes kFirstSample = hex("AA 00 00 05 00 03 40 00 00");
const Bytes kSecondSample = hex("AA 00 00 05 00 03 20 00 00");
const Bytes kChannel5Sample = hex("AA 00 00 05 00 05 10 00 00");
const Bytes kNoReply;  // marks a request the module never answers

// What a request gets from the module.
struct Answer {
    Bytes frame;       // kNoReply: nothing
    double delayMs;    // from its write
};

Bytes echoOf(const Bytes& request) {
    Bytes echo{wire::kSync, 0, 0, static_cast<std::uint8_t>(request.size() - 2)};
    echo.insert(echo.end(), request.begin() + 2, request.end());
    return echo;
}

// Two requests; the first one's reply comes late, after its limit, and the
// second is written right after the first gave up (or after a pause). The
// second must get its own answer, or time out when it has none, and nothing
// is written but the two requests.
struct LateCase {
    const char* name;
    double lateByMs;  // past the 5000 ms limit
    double pauseMs;   // the application's pause before the second request
    Bytes second;     // the second request
    Answer answer;    // and what the module sends it
};

class LateReplies : public StaleReplyTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateReplies, AreNeverTakenAsTheNextRequestsAnswer) {
    const LateCase& c = GetParam();
    fake.answersInOrder = true;
    fake.queueReply(Reply{kFirstSample, kCommandLimitMs + c.lateByMs});
    if (c.answer.frame.empty()) {
        fake.queueReply(Reply{Bytes{}, 0});
    } else {
        fake.queueReply(Reply{c.answer.frame, c.answer.delayMs});
    }

    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, kCommandLimitMs), DAQ_ErrTimeout);
    const double lateArrival = fake.calls.back().atMs + kCommandLimitMs + c.lateByMs;
    fake.advanceMs(c.pauseMs);

    FrameBuffer second = FrameBuffer::forReply();
    const double start = fake.nowMs();
    const int status = exchange(handle, packetOf(c.second), second, kCommandLimitMs);
    // The same request again waits for the late frame, and no longer; any
    // other is written at once.
    const double writtenAt = fake.calls.back().atMs;
    EXPECT_NEAR(writtenAt, c.second == kReadADC3 ? std::max(start, lateArrival) : start, 0.1);
    if (c.answer.frame.empty()) {
        EXPECT_EQ(status, DAQ_ErrTimeout) << "took " << test::toHex(held(second));
    } else {
        ASSERT_EQ(status, DAQ_Ok);
        EXPECT_EQ(test::toHex(held(second)), test::toHex(c.answer.frame));
    }
    EXPECT_LE(fake.nowMs() - start, kLateReplyMs + kCommandLimitMs + 1.0);
    EXPECT_EQ(fake.requests(), (std::vector<Bytes>{kReadADC3, c.second}));
    EXPECT_EQ(fake.pings(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stale, LateReplies,
    ::testing::Values(
        LateCase{"JustLateAndAskedAgainAtOnce", 0.5, 0, kReadADC3, {kSecondSample, 1.0}},
        LateCase{"LateAndAskedAgainAfterAPause", 0.5, 100.0, kReadADC3, {kSecondSample, 1.0}},
        LateCase{"LateBy100msAndAskedAgainAtOnce", 100.0, 0, kReadADC3, {kSecondSample, 1.0}},
        LateCase{"NearlyAsLateAsTheLinkWaits", kLateReplyMs - 1.0, 0, kReadADC3, {kSecondSample, 1.0}},
        LateCase{"ArrivesAfterThePauseIsOver", 900.0, 500.0, kReadADC3, {kSecondSample, 1.0}},
        // The same request again, never answered: the late frame fits it
        // perfectly, and must still not be its answer.
        LateCase{"SameRequestNeverAnswered", 100.0, 0, kReadADC3, {kNoReply, 0}},
        LateCase{"SameRequestNeverAnsweredAfterAPause", 100.0, 300.0, kReadADC3, {kNoReply, 0}},
        // Another request: its answer cannot be confused with the late frame,
        // which is dropped when it comes during the wait.
        LateCase{"AnotherChannel", 100.0, 0, kReadADC5, {kChannel5Sample, 1.0}},
        LateCase{"ASetCommand", 100.0, 0, kSetConf3, {kConf3Echo, 1.0}},
        LateCase{"ASetCommandNeverAnswered", 100.0, 0, kSetConf3, {kNoReply, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply that never comes costs its own call only: the same request next
// waits for it at most kLateReplyMs before it is written, and gets its answer.
TEST_F(StaleReplyTest, ALostReplyHoldsTheSameRequestBackForAtMostTheLinksLimit) {
    fake.queueReply(Reply{Bytes{}, 0});
    fake.queueReply(Reply{kSecondSample, 1.0});
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, kCommandLimitMs), DAQ_ErrTimeout);
    const double gaveUp = fake.nowMs();
    FrameBuffer second = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), second, kCommandLimitMs), DAQ_Ok);
    EXPECT_EQ(held(second), kSecondSample);
    const double written = fake.calls.back().atMs;
    EXPECT_GE(written - gaveUp, kLateReplyMs);
    EXPECT_LT(written - gaveUp, kLateReplyMs + 1.0);
    EXPECT_EQ(framesOwed(handle), 0u);
}

// Another request is not held back by a reply owed to a different one.
TEST_F(StaleReplyTest, ALostReplyDoesNotHoldADifferentRequestBack) {
    fake.queueReply(Reply{Bytes{}, 0});
    fake.queueReply(Reply{kChannel5Sample, 1.0});
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, kCommandLimitMs), DAQ_ErrTimeout);
    const double gaveUp = fake.nowMs();
    FrameBuffer second = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC5), second, kCommandLimitMs), DAQ_Ok);
    EXPECT_LT(fake.calls.back().atMs - gaveUp, 0.1);
}

// An answer settles every reply owed before it: the module answers in order,
// so the one still owed is lost, and the same request is not held back.
TEST_F(StaleReplyTest, AnAnswerSettlesEveryReplyOwedBeforeIt) {
    fake.answersInOrder = true;
    fake.queueReply(Reply{Bytes{}, 0});
    fake.queueReply(Reply{kConf3Echo, 1.0});
    fake.queueReply(Reply{kSecondSample, 1.0});
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, kCommandLimitMs), DAQ_ErrTimeout);
    ASSERT_EQ(sendCommand(handle, packetOf(kSetConf3)), DAQ_Ok);
    EXPECT_EQ(framesOwed(handle), 0u);
    const double start = fake.nowMs();
    FrameBuffer again = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), again, kCommandLimitMs), DAQ_Ok);
    EXPECT_NEAR(fake.calls.back().atMs, start, 0.1);
}

// A reply cut short: its rest never comes. The next request waits until the
// frame has had no byte for kLateReplyMs, then starts afresh; the cut frame
// does not swallow the next answer.
TEST_F(StaleReplyTest, AFrameCutShortIsGivenUpAndSwallowsNoAnswer) {
    fake.queueReply(Reply{Bytes(kFirstSample.begin(), kFirstSample.begin() + 6), 4900.0});
    fake.queueReply(Reply{kSecondSample, 1.0});
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, kCommandLimitMs), DAQ_ErrTimeout);
    FrameBuffer second = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), second, kCommandLimitMs), DAQ_Ok);
    EXPECT_EQ(test::toHex(held(second)), test::toHex(kSecondSample));
    EXPECT_GE(fake.calls.back().atMs, 4900.0 + kLateReplyMs);
}

// The rest of a frame cut off by the limit comes during the next call: it
// completes the frame, which is dropped, and the next answer is whole. (Its
// sample holds a sync byte: taken for the start of a frame, it would swallow
// the answer.)
TEST_F(StaleReplyTest, TheRestOfAFrameCutOffByTheLimitCompletesIt) {
    // Cut anywhere, from just its sync byte on; the next answer comes after
    // the rest.
    for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
        SCOPED_TRACE(cut);
        fake.answersInOrder = true;
        fake.queueReply(Reply{hex("AA 00 00 05 00 03 AA 00 00"), 4990.0, {cut}, 40.0});
        fake.queueReply(Reply{kChannel5Sample, 50.0});
        FrameBuffer first = FrameBuffer::forReply();
        ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, kCommandLimitMs), DAQ_ErrTimeout);
        FrameBuffer second = FrameBuffer::forReply();
        ASSERT_EQ(exchange(handle, packetOf(kReadADC5), second, kCommandLimitMs), DAQ_Ok);
        EXPECT_EQ(test::toHex(held(second)), test::toHex(kChannel5Sample));
        fake.advanceMs(2 * kLateReplyMs);
    }
}

// Only the tracked device's handle reaches what is owed.
TEST_F(StaleReplyTest, NothingIsOwedToAHandleNotTracked) {
    fake.queueReply(Reply{Bytes{}, 0});
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, 100), DAQ_ErrTimeout);
    EXPECT_EQ(framesOwed(handle), 1u);
    EXPECT_EQ(framesOwed(reinterpret_cast<char*>(handle) + 0x40), 0u);
    EXPECT_EQ(framesOwed(nullptr), 0u);
}

TEST_F(StaleReplyTest, AnUnlimitedWaitAlsoIgnoresWhatWaitedBeforeItsRequest) {
    fake.inject(kFirstSample);
    fake.queueReply(Reply{kSecondSample, 10.0});
    FrameBuffer reply = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), reply, 0), DAQ_Ok);
    EXPECT_EQ(test::toHex(held(reply)), test::toHex(kSecondSample));
}

TEST_F(StaleReplyTest, ManyStaleFramesAreAllDiscarded) {
    Bytes backlog;
    for (int i = 0; i < 300; ++i) backlog.insert(backlog.end(), kFirstSample.begin(), kFirstSample.end());
    fake.inject(backlog);  // 2700 bytes: more than five receive chunks
    fake.queueReply(Reply{kSecondSample, 1.0});
    FrameBuffer reply = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), reply, kCommandLimitMs), DAQ_Ok);
    EXPECT_EQ(test::toHex(held(reply)), test::toHex(kSecondSample));
}

// A stale frame and the answer in one chunk: the stale one is dropped and the
// rest of the chunk still read, so the answer is not lost with it.
TEST_F(StaleReplyTest, TheAnswerInTheSameChunkAsALateFrameIsKept) {
    fake.queueReply(Reply{Bytes{}, 0});
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kSetConf3), first, kCommandLimitMs), DAQ_ErrTimeout);
    Bytes both = kConf3Echo;
    both.insert(both.end(), kChannel5Sample.begin(), kChannel5Sample.end());
    fake.queueReply(Reply{both, 1.0});
    FrameBuffer second = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC5), second, kCommandLimitMs), DAQ_Ok);
    EXPECT_EQ(test::toHex(held(second)), test::toHex(kChannel5Sample));
}

// With nothing owed, a frame shaped like an earlier request's reply is the
// answer, as the plain transaction has it: it is not dropped on a hunch.
TEST_F(StaleReplyTest, WithNothingOwedEveryFrameAfterTheRequestIsTheAnswer) {
    fake.queueReply(kFirstSample);
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, kCommandLimitMs), DAQ_Ok);
    ASSERT_EQ(framesOwed(handle), 0u);
    fake.queueReply(kFirstSample);  // the module answers the set command with a sample
    EXPECT_EQ(sendCommand(handle, packetOf(kSetConf3)), DAQ_ErrInvalid);
}

// A reply that was owed and never came is forgotten after kLateReplyMs; a
// frame that fits it afterwards is the answer.
TEST_F(StaleReplyTest, AnOwedReplyIsForgottenAfterTheLinksLimit) {
    fake.queueReply(Reply{Bytes{}, 0});
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, kCommandLimitMs), DAQ_ErrTimeout);
    EXPECT_EQ(framesOwed(handle), 1u);
    fake.advanceMs(kLateReplyMs);
    EXPECT_EQ(framesOwed(handle), 0u);
}

// A surplus echo of a slow handshake comes in time but waits unread while
// the application pauses past kLateReplyMs; the next handshake must not take
// it for its own echo and leave its own ping's echo unaccounted for, to be
// taken as the next answer. (Found by the recovery fuzzer.)
TEST_F(StaleReplyTest, AnEchoLeftUnreadIsNotTheNextHandshakesOwn) {
    fake.answersInOrder = true;
    fake.pingDelayMs = kPingWindowMs + 50.0;  // each handshake pings twice
    ASSERT_EQ(handshake(handle, 5000, false), DAQ_Ok);
    fake.advanceMs(6000.0);
    ASSERT_LT(fake.nextArrivalMs().value_or(fake.nowMs()), fake.nowMs() - kLateReplyMs)
        << "the surplus echo came long ago and waits unread";
    ASSERT_EQ(handshake(handle, 5000, false), DAQ_Ok);
    fake.queueReply(Reply{kConf3Echo, 0.2});
    EXPECT_EQ(sendCommand(handle, packetOf(kSetConf3)), DAQ_Ok);
    EXPECT_EQ(framesOwed(handle), 0u);
}

// --- settling before a request ------------------------------------------------

// A driver whose queue says more bytes wait than its reads then give, as a
// driver that counts bytes still in transit does.
class OverReportingQueue final : public test::FakeForwarder {
public:
    using FakeForwarder::FakeForwarder;
    driver::DriverStatus getQueueStatus(driver::DeviceHandle handle, std::uint32_t* waiting) override {
        const driver::DriverStatus status = fake_.getQueueStatus(handle, waiting);
        if (status == driver::kDriverOk && *waiting != 0) *waiting += extra;
        return status;
    }
    std::uint32_t extra = 100;
};

// The bytes that wait before a request are read and dropped, and the request
// is written once nothing that waits or is still owed could be taken for its
// answer. How long that takes, and what the answer is, when the bytes come
// in awkward ways.
TEST_F(StaleReplyTest, ADrainEndsWhenTheDriverHasNoMoreToGive) {
    OverReportingQueue queue(fake);
    struct Installed {
        driver::Backend previous;
        ~Installed() { driver::installBackend(previous); }
    } installed{driver::installBackend({&queue, &fake})};
    fake.inject(kFirstSample);
    fake.queueReply(Reply{kSecondSample, 1.0});
    FrameBuffer reply = FrameBuffer::forReply();
    const double start = fake.nowMs();
    EXPECT_EQ(exchange(handle, packetOf(kReadADC3), reply, kCommandLimitMs), DAQ_Ok);
    EXPECT_LT(fake.calls.back().atMs - start, 1.0) << "written as soon as the reads gave nothing more";
    EXPECT_EQ(test::toHex(held(reply)), test::toHex(kSecondSample));
}

// The same while a reply of the request's shape is owed: the drain's empty
// read does not end the wait for it, and the late reply is not the answer.
TEST_F(StaleReplyTest, AnEmptyReadBeforeTheRequestDoesNotEndTheWaitForWhatIsOwed) {
    OverReportingQueue queue(fake);
    struct Installed {
        driver::Backend previous;
        ~Installed() { driver::installBackend(previous); }
    } installed{driver::installBackend({&queue, &fake})};
    fake.queueReply(Reply{Bytes{}, 0});
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, kCommandLimitMs), DAQ_ErrTimeout);
    fake.inject(hex("11 22"));
    fake.inject(kFirstSample, 100.0);  // the late reply
    fake.queueReply(Reply{kSecondSample, 150.0});  // after it
    FrameBuffer second = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), second, kCommandLimitMs), DAQ_Ok);
    EXPECT_EQ(test::toHex(held(second)), test::toHex(kSecondSample));
}

// A driver whose reads say they gave more than they did, before a request:
// only the bytes it gave are looked at. (The receive chunk still holds a
// frame of the owed reply's shape from an earlier read: taken from there, it
// would pay for the late reply, which would then be the answer.)
TEST_F(StaleReplyTest, ADriverThatOverReportsBeforeTheRequestIsReadOnlyForWhatItGave) {
    Bytes two = kChannel5Sample;
    two.insert(two.end(), kFirstSample.begin(), kFirstSample.end());
    fake.queueReply(Reply{two, 1.0});
    FrameBuffer earlier = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC5), earlier, kCommandLimitMs), DAQ_Ok);
    fake.queueReply(Reply{Bytes{}, 0});
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, kCommandLimitMs), DAQ_ErrTimeout);
    fake.inject(hex("11 11 11 11 11 11 11 11 11"));
    fake.inject(kFirstSample, 100.0);  // the late reply
    fake.overReportReadsBy = 100;
    fake.queueReply(Reply{kSecondSample, 150.0});  // after it
    FrameBuffer second = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), second, kCommandLimitMs), DAQ_Ok);
    EXPECT_EQ(test::toHex(held(second)), test::toHex(kSecondSample));
}

// Stale frames that fill whole receive chunks, none cut by a chunk's end: all
// of them are read before the request, not only the first chunk's.
TEST_F(StaleReplyTest, StaleFramesFillingWholeChunksAreAllDropped) {
    Bytes backlog;
    for (int i = 0; i < 128; ++i) {
        const Bytes frame = hex("AA 00 00 04 00 03 40 00");  // 8 bytes: 64 to a chunk
        backlog.insert(backlog.end(), frame.begin(), frame.end());
    }
    fake.inject(backlog);
    fake.queueReply(Reply{kSecondSample, 1.0});
    FrameBuffer reply = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), reply, kCommandLimitMs), DAQ_Ok);
    EXPECT_EQ(test::toHex(held(reply)), test::toHex(kSecondSample));
}

// A frame cut off by the limit whose last byte before it came alone: it is
// followed from that byte, and its rest, coming within kLateReplyMs of it,
// completes it. (Its sample holds a sync byte: taken for the start of a
// frame, it would swallow the answer.)
TEST_F(StaleReplyTest, AFrameCutOffIsFollowedFromItsLastByteEvenALoneOne) {
    fake.queueReply(Reply{hex("AA 00 00 05 00 03 AA 00 00"), 4000.0, {4, 1}, 950.0});
    fake.queueReply(Reply{kSecondSample, 1.0});
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, kCommandLimitMs), DAQ_ErrTimeout);
    FrameBuffer second = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), second, kCommandLimitMs), DAQ_Ok);
    EXPECT_EQ(test::toHex(held(second)), test::toHex(kSecondSample));
    EXPECT_NEAR(fake.calls.back().atMs, 5900.0, 1.0) << "written once the cut frame was whole";
}

// The stale bytes before a request are read for one read window at most
// (5 ms): a backlog too long for it costs the call no more than that.
TEST_F(StaleReplyTest, TheDrainBeforeARequestLastsOneReadWindowAtMost) {
    Bytes backlog;
    for (int i = 0; i < 6 * 64; ++i) {
        const Bytes frame = hex("AA 00 00 04 28 03 40 00");  // 8 bytes: 64 to a chunk
        backlog.insert(backlog.end(), frame.begin(), frame.end());
    }
    fake.inject(backlog);
    fake.readCostMs = 2.5;  // reads at 0 and 2.5 ms; the window is shut at 5
    const double start = fake.nowMs();
    FrameBuffer reply = FrameBuffer::forReply();
    exchange(handle, packetOf(kReadADC3), reply, 100);
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_NEAR(fake.calls.back().atMs - start, 2 * 2.5, 0.05);
}

// An owed reply is forgotten at its time during another request's wait too:
// a frame of its shape that comes later than that is no longer told from an
// answer (the wire has no sequence numbers), and is taken.
TEST_F(StaleReplyTest, AReplyOwedIsForgottenAtItsTimeDuringAnotherRequestsWait) {
    fake.queueReply(Reply{Bytes{}, 0});
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, 100), DAQ_ErrTimeout);
    for (const auto& [afterMs, taken] : {std::pair{kLateReplyMs - 1.0, false}, std::pair{kLateReplyMs + 1.0, true}}) {
        SCOPED_TRACE(afterMs);
        fake.inject(kFirstSample, afterMs);
        fake.queueReply(Reply{kChannel5Sample, afterMs + 20.0});
        FrameBuffer second = FrameBuffer::forReply();
        ASSERT_EQ(exchange(handle, packetOf(kReadADC5), second, kCommandLimitMs), DAQ_Ok);
        EXPECT_EQ(test::toHex(held(second)), test::toHex(taken ? kFirstSample : kChannel5Sample));
        fake.advanceMs(2 * kLateReplyMs);
        FrameBuffer clean = FrameBuffer::forReply();
        exchange(handle, packetOf(kReadADC5), clean, 100);  // takes what is left over
        fake.queueReply(Reply{Bytes{}, 0});
        FrameBuffer again = FrameBuffer::forReply();
        ASSERT_EQ(exchange(handle, packetOf(kReadADC3), again, 100), DAQ_ErrTimeout);
    }
}

// A damaged frame too short to name its channel, read before a request
// right after another frame: it pays nothing owed, even where the frame
// before it had the owed reply's channel byte at that place.
TEST_F(StaleReplyTest, AFrameTooShortToNameItsItemPaysNothingOwed) {
    fake.queueReply(Reply{Bytes{}, 0});
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, 100), DAQ_ErrTimeout);
    Bytes stale = hex("AA 00 00 05 28 03 40 00 00");  // fits nothing owed; 03 where a channel would be
    const Bytes cut = hex("AA 00 00 01 00");           // a read's reply with no channel byte
    stale.insert(stale.end(), cut.begin(), cut.end());
    fake.inject(stale);
    fake.inject(kFirstSample, 100.0);  // the late reply
    fake.queueReply(Reply{kSecondSample, 150.0});
    FrameBuffer second = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), second, kCommandLimitMs), DAQ_Ok);
    EXPECT_EQ(test::toHex(held(second)), test::toHex(kSecondSample));
}

// The module unplugged while a reply is owed: the queue still answers, the
// reads fail. Nothing more can come, so the request is written at once (and
// its wait fails) rather than after the owed reply's time.
TEST_F(StaleReplyTest, AReadFailingBeforeTheRequestEndsTheWaitForWhatIsOwed) {
    fake.queueReply(Reply{Bytes{}, 0});
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, kCommandLimitMs), DAQ_ErrTimeout);
    fake.inject(hex("AA 00"));
    fake.failOp(test::Op::Read);
    const double start = fake.nowMs();
    FrameBuffer second = FrameBuffer::forReply();
    EXPECT_EQ(exchange(handle, packetOf(kReadADC3), second, 100), DAQ_ErrTimeout);
    ASSERT_EQ(fake.requests().size(), 2u);
    EXPECT_LT(fake.calls.back().atMs - start, 1.0);
}

// A late reply and the start of another frame in one read: the late one
// pays what it owed, and the other is followed to its end (its sample holds
// a sync byte and a length that, taken for a frame, would swallow the
// answer) before the request is written.
TEST_F(StaleReplyTest, AFrameStartedInTheSameReadAsALateReplyIsFollowedToItsEnd) {
    fake.queueReply(Reply{Bytes{}, 0});
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, kCommandLimitMs), DAQ_ErrTimeout);
    Bytes both = kFirstSample;
    const Bytes other = hex("AA 00 00 05 00 07 AA 00 00");
    both.insert(both.end(), other.begin(), other.begin() + 6);
    fake.inject(both);
    fake.inject(Bytes(other.begin() + 6, other.end()), 300.0);
    fake.queueReply(Reply{kChannel5Sample, 1.0});
    const double start = fake.nowMs();
    FrameBuffer second = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC5), second, kCommandLimitMs), DAQ_Ok);
    EXPECT_EQ(test::toHex(held(second)), test::toHex(kChannel5Sample));
    EXPECT_NEAR(fake.calls.back().atMs - start, 300.0, 1.0) << "written once the other frame ended";
    EXPECT_EQ(framesOwed(handle), 0u);
}

// A frame that keeps trickling in, a byte every 200 ms, is waited for at
// most kLateReplyMs from the first byte found; then it is given up and the
// request written, and the bytes still trickling are no frame.
TEST_F(StaleReplyTest, AFrameThatKeepsTricklingIsWaitedForAtMostTheLinksLimit) {
    // Long after the link's first call, so that no time is reckoned from it.
    fake.queueReply(Reply{kSecondSample, 1.0});
    FrameBuffer earlier = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), earlier, kCommandLimitMs), DAQ_Ok);
    fake.advanceMs(3000.0);
    fake.inject(hex("AA 00 00 40 11"));
    for (int i = 1; i <= 20; ++i) fake.inject(hex("11"), 200.0 * i);
    fake.queueReply(Reply{kFirstSample, 1.0});
    const double start = fake.nowMs();
    FrameBuffer reply = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), reply, kCommandLimitMs), DAQ_Ok);
    const double written = fake.calls.back().atMs - start;
    EXPECT_GE(written, 1000.0);  // the link's late-reply window: one second
    EXPECT_LT(written, 1001.0);
    EXPECT_EQ(test::toHex(held(reply)), test::toHex(kFirstSample));
}

// --- owed frames on the streamed path (a series) --------------------------------

const Bytes kSeriesRequest = hex("AA 09 48 03 01 00 00 02 00 00 03");
const Bytes kSeriesAnswer = hex("AA 00 00 0F 48 03 00 00 00 00 00 00 00 40 00 00 20 00 00");

// Takes every record it is offered.
struct Records final : RecordSink {
    bool wants(const std::uint8_t*, std::uint32_t, std::uint32_t) override {
        ++asked;
        return true;
    }
    void take(const std::uint8_t* records, std::uint32_t count) override {
        taken.insert(taken.end(), records, records + count * wire::kSampleSize);
    }
    int asked = 0;
    Bytes taken;
};

// A series whose request follows reads that timed out. Each late reply that
// arrives during the series' wait is dropped at its head, before any of its
// bytes reaches the array, while it is still owed; once its time is over it
// is no longer told from an answer (the wire has no sequence numbers) and is
// taken. Whatever is owed is settled once the answer has come: the module
// answers in order.
struct StreamedCase {
    const char* name;
    std::vector<Bytes> timedOut;  // requests that timed out first, in order
    Bytes late;                   // the late reply that arrives during the series
    double lateAfterMs;           // from the last timeout
    bool takenAsAnswer;           // else the series gets its own answer
};

class StreamedOwed : public StaleReplyTest, public ::testing::WithParamInterface<StreamedCase> {};

TEST_P(StreamedOwed, AreDroppedAtTheirHeadAndSettledByTheAnswer) {
    const StreamedCase& c = GetParam();
    for (const Bytes& request : c.timedOut) {
        fake.queueReply(Reply{Bytes{}, 0});
        FrameBuffer reply = FrameBuffer::forReply();
        ASSERT_EQ(exchange(handle, packetOf(request), reply, 100), DAQ_ErrTimeout);
    }
    ASSERT_EQ(framesOwed(handle), c.timedOut.size());
    const double gaveUp = fake.nowMs();
    fake.inject(c.late, c.lateAfterMs);
    fake.queueReply(Reply{kSeriesAnswer, c.lateAfterMs + 20.0});
    StreamedReply series(wire::kSeriesSamplesOffset, wire::kSampleSize);
    Records records;
    ASSERT_EQ(exchangeStreamed(handle, packetOf(kSeriesRequest), series, records, 0), DAQ_Ok);
    EXPECT_LT(fake.calls.back().atMs - gaveUp, 1.0) << "the series is written at once";
    const Bytes head(series.frame().head(), series.frame().head() + 6);
    EXPECT_EQ(records.asked, 1);
    if (c.takenAsAnswer) {
        EXPECT_EQ(test::toHex(head), test::toHex(Bytes(c.late.begin(), c.late.begin() + 6)));
    } else {
        EXPECT_EQ(test::toHex(head), test::toHex(Bytes(kSeriesAnswer.begin(), kSeriesAnswer.begin() + 6)));
        EXPECT_EQ(test::toHex(records.taken), "40 00 00 20 00 00");
    }
    EXPECT_EQ(framesOwed(handle), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stale, StreamedOwed,
    ::testing::Values(
        StreamedCase{"LateReadReplyDropped", {kReadADC3}, kFirstSample, 200.0, false},
        StreamedCase{"LateEchoDropped", {kSetConf3}, kConf3Echo, 200.0, false},
        StreamedCase{"JustInTime", {kReadADC3}, kFirstSample, kLateReplyMs - 1.0, false},
        // The second read's reply would have come first: it is lost, and the
        // answer settles it too.
        StreamedCase{"TheFirstOfTwoComes", {kReadADC3, kReadADC5}, kFirstSample, 200.0, false},
        StreamedCase{"TheSecondOfTwoComes", {kReadADC3, kReadADC5}, kChannel5Sample, 200.0, false},
        // Past its time the frame is no longer owed.
        StreamedCase{"TooLate", {kReadADC3}, kFirstSample, kLateReplyMs + 1.0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A slow module echoes every ping a handshake repeated: the link owes them,
// exactly the pings less the one answered, and the next request's answer,
// which comes after them all, is its own.
struct SlowEcho {
    const char* name;
    double pingDelayMs;
    std::size_t pings;
};

class SurplusEchoes : public StaleReplyTest, public ::testing::WithParamInterface<SlowEcho> {};

TEST_P(SurplusEchoes, AreOwedOnePerSurplusPing) {
    const SlowEcho& c = GetParam();
    fake.answersInOrder = true;
    fake.pingDelayMs = c.pingDelayMs;
    ASSERT_EQ(handshake(handle, 5000, false), DAQ_Ok);
    EXPECT_EQ(fake.pings(), c.pings);
    EXPECT_EQ(framesOwed(handle), c.pings - 1);
    fake.queueReply(Reply{kConf3Echo, 500.0});
    EXPECT_EQ(sendCommand(handle, packetOf(kSetConf3)), DAQ_Ok);
    EXPECT_EQ(framesOwed(handle), 0u);
    // A second handshake at once: no echo left to take for its own.
    fake.pingDelayMs = 1.0;
    ASSERT_EQ(handshake(handle, 5000, false), DAQ_Ok);
    EXPECT_EQ(framesOwed(handle), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stale, SurplusEchoes,
                         ::testing::Values(SlowEcho{"Prompt", 50.0, 1}, SlowEcho{"OnePingTooMany", 150.0, 2},
                                           SlowEcho{"ThreePingsTooMany", 350.0, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A handshake right after a slow one: the echoes the first still owes come
// during and after the second, which takes one of them for its own; every
// echo still to come stays owed, and the next answer, which comes after
// them all, is the request's own.
TEST_F(StaleReplyTest, BackToBackHandshakesOweEveryEchoStillToCome) {
    fake.answersInOrder = true;
    fake.pingDelayMs = 350.0;  // four pings, three surplus echoes
    ASSERT_EQ(handshake(handle, 5000, false), DAQ_Ok);
    ASSERT_EQ(framesOwed(handle), 3u);
    ASSERT_EQ(handshake(handle, 5000, false), DAQ_Ok);
    EXPECT_EQ(fake.pings(), 5u);
    EXPECT_EQ(framesOwed(handle), 3u) << "two of the first's and the second's own";
    fake.queueReply(Reply{kConf3Echo, 500.0});
    EXPECT_EQ(sendCommand(handle, packetOf(kSetConf3)), DAQ_Ok);
}

// A handshake settles what was owed before it: the module answers in order,
// so a reply still owed to an earlier request came before the echo or never
// will, and a surplus echo whose time is over is not counted again.
TEST_F(StaleReplyTest, AHandshakeOwesOnlyTheEchoesOfItsOwnSurplusPings) {
    fake.queueReply(Reply{Bytes{}, 0});
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, 100), DAQ_ErrTimeout);
    ASSERT_EQ(framesOwed(handle), 1u);
    ASSERT_EQ(handshake(handle, 5000, false), DAQ_Ok);
    EXPECT_EQ(framesOwed(handle), 0u) << "the read's reply came before the echo or never will";

    // A slow handshake whose surplus echo is lost: owed for its time only.
    std::size_t pinged = 0;
    fake.pingEchoAfterMs = [&]() -> std::optional<double> {
        return ++pinged == 1 ? std::optional<double>{150.0} : std::nullopt;
    };
    ASSERT_EQ(handshake(handle, 5000, false), DAQ_Ok);
    ASSERT_EQ(framesOwed(handle), 1u);
    fake.advanceMs(2 * kLateReplyMs);
    fake.pingEchoAfterMs = nullptr;
    ASSERT_EQ(handshake(handle, 5000, false), DAQ_Ok);
    EXPECT_EQ(framesOwed(handle), 0u) << "the lost echo's time was over";
}

// --- the three ways the link used to fail -------------------------------------

class LinkFailures : public ::testing::Test {
protected:
    LinkFailures() : backend_(fake) {
        fake.answersInOrder = true;
        instrument::channelCache().clear();
    }
    FakeModule fake;

private:
    test::ScopedBackend backend_;
};

// 1. One lost frame after a timeout used to lock the link out: every later
// call skipped its own answer. Here the module echoes no ping after the open
// (lost on the line); nothing is owed but the reply that never came, and every
// call after the one that failed gets its answer, an unlimited series too.
TEST_F(LinkFailures, OneLostFrameCostsOneCallOnly) {
    DAQ_Handle h = nullptr;
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    ASSERT_EQ(DAQ_SetADCConf(h, 3, 1, 1), DAQ_ErrTimeout);  // no reply queued: it never comes
    fake.answerPing(false);
    fake.responder = [](const Bytes& request) -> std::optional<Reply> {
        if (request[2] == wire::kReadADC.code) return Reply{hex("AA 00 00 05 00 03 40 00 00"), 0.2};
        if (request[2] == wire::kReadADCEx.code) return Reply{hex("AA 00 00 0C 48 03 01 00 00 01 00 00 0A 40 00 00"), 0.2};
        return Reply{echoOf(request), 0.2};
    };
    instrument::channelCache().store(3, 0x81);
    for (int i = 0; i < 5; ++i) {
        double volts = 0;
        ASSERT_EQ(DAQ_ReadADC(h, 3, &volts), DAQ_Ok) << i;
        EXPECT_EQ(DAQ_SetADCConf(h, 3, 1, 1), DAQ_Ok) << i;
    }
    int count = -1;
    std::vector<double> volts(DAQ_MAX_RECORDS, 0);
    EXPECT_EQ(DAQ_ReadADCEx(h, 3, 1, 1, 10, &count, volts.data()), DAQ_Ok);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(fake.pings(), 1u) << "pings only from the handshake";
    DAQ_Close(h);
}

// The start of a frame left waiting at the open (a program ended in the
// middle of a reply, whose rest is lost on the line) is the open's to drop:
// the first call afterwards does not wait for that frame's rest first.
TEST_F(LinkFailures, AFrameStartLeftAtTheOpenDoesNotHoldTheFirstCallBack) {
    fake.inject(hex("AA 00 01 F9 48 03 01"));  // a series reply's first bytes
    DAQ_Handle h = nullptr;
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    instrument::channelCache().store(3, 0x81);
    fake.queueReply(Reply{hex("AA 00 00 05 00 03 40 00 00"), 0.2});
    const double calledMs = fake.nowMs();
    double volts = 0;
    EXPECT_EQ(DAQ_ReadADC(h, 3, &volts), DAQ_Ok);
    EXPECT_NEAR(volts, 5.0, 1e-6);
    EXPECT_LT(fake.nowMs() - calledMs, 5.0) << "the read waited for the rest of a frame from before the open";
    DAQ_Close(h);
}

// 2. A module slow to answer its first ping (still finishing a series, or
// just powered up) is pinged again; the echoes of the surplus pings come
// after DAQ_Open has returned, and used to be taken for the first answer.
struct SlowOpen {
    const char* name;
    double pingDelayMs;   // each echo, from its ping
    bool firstIsARead;    // else a set command
    bool seriesInFlight;  // a series reply from before the open arrives during it
};

class SlowOpens : public LinkFailures, public ::testing::WithParamInterface<SlowOpen> {};

TEST_P(SlowOpens, TheFirstCallAfterwardsGetsItsOwnAnswer) {
    const SlowOpen& c = GetParam();
    fake.pingDelayMs = c.pingDelayMs;
    if (c.seriesInFlight) {
        Bytes series = hex("AA 00 01 F9 48 03 01 00 00 A8 00 00 64");
        series.resize(0x1F9 + 4, 0x7F);
        fake.inject(series, c.pingDelayMs - 10.0);
    }
    DAQ_Handle h = nullptr;
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    ASSERT_GE(fake.pings(), 2u);
    ASSERT_TRUE(fake.nextArrivalMs()) << "the surplus echoes are still on their way";
    if (c.firstIsARead) {
        instrument::channelCache().store(3, 0x81);
        fake.queueReply(Reply{hex("AA 00 00 05 00 03 40 00 00"), 0.2});
        double volts = 0;
        EXPECT_EQ(DAQ_ReadADC(h, 3, &volts), DAQ_Ok);
        EXPECT_NEAR(volts, 5.0, 1e-6);
    } else {
        fake.queueReply(Reply{hex("AA 00 00 03 13 03 81"), 0.2});
        EXPECT_EQ(DAQ_SetADCConf(h, 3, 1, 1), DAQ_Ok);
    }
    DAQ_Close(h);
}

// The last row only for the first open: a close settles a series before it.
const SlowOpen kSlowOpens[] = {
    {"OnePingTooMany", 150.0, false, false},
    {"TwoPingsTooMany", 250.0, false, false},
    {"ThreePingsTooMany", 350.0, false, false},
    {"ThreePingsTooManyThenARead", 350.0, true, false},
    {"AfterAnInterruptedCapture", 350.0, false, true},
};

std::string slowOpenName(const ::testing::TestParamInfo<SlowOpen>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Stale, SlowOpens, ::testing::ValuesIn(kSlowOpens), slowOpenName);

// 3. A call with another handle value used to start the link's record of the
// open device afresh: a read timed out, the program made a call with a null,
// made-up or closed handle before the late reply came, and that reply then
// answered the next read with status 0: the old sample. Such a call reaches
// no module and must leave what is owed to the open one as it is.
struct OtherHandleCall {
    const char* name;
    std::function<int(DAQ_Handle open)> call;
    int status;
};

DAQ_Handle madeUpHandle(DAQ_Handle open) { return reinterpret_cast<char*>(open) + 0x40; }

class OtherHandleCalls : public LinkFailures, public ::testing::WithParamInterface<OtherHandleCall> {};

TEST_P(OtherHandleCalls, LeaveWhatTheOpenDeviceOwesAsItIs) {
    const OtherHandleCall& c = GetParam();
    DAQ_Handle h = nullptr;
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    instrument::channelCache().store(3, 0x81);
    fake.queueReply(Reply{kFirstSample, kCommandLimitMs + 100.0});
    double volts = 0;
    ASSERT_EQ(DAQ_ReadADC(h, 3, &volts), DAQ_ErrTimeout);
    fake.calls.clear();

    EXPECT_EQ(c.call(h), c.status);

    fake.queueReply(Reply{kSecondSample, 1.0});
    ASSERT_EQ(DAQ_ReadADC(h, 3, &volts), DAQ_Ok);
    EXPECT_NEAR(volts, 2.5, 1e-6) << "the second read's own sample (0x200000), not the late one";
    DAQ_Close(h);
}

INSTANTIATE_TEST_SUITE_P(
    Stale, OtherHandleCalls,
    ::testing::Values(
        // The one function that passes a null handle on to the driver.
        OtherHandleCall{"CalibratorWithANullHandle",
                        [](DAQ_Handle) {
                            double a = 0;
                            double b = 0;
                            return DAQ_ReadCalibrator(nullptr, 0, 0, &a, &b);
                        },
                        DAQ_ErrWrite},
        OtherHandleCall{"ReadWithAMadeUpHandle",
                        [](DAQ_Handle h) {
                            double v = 0;
                            return DAQ_ReadADC(madeUpHandle(h), 3, &v);
                        },
                        DAQ_ErrWrite},
        // Its close handshake pings nothing, and the close forgets nothing.
        OtherHandleCall{"CloseOfAMadeUpHandle", [](DAQ_Handle h) { return DAQ_Close(madeUpHandle(h)); },
                        DAQ_Ok}),
    [](const auto& info) { return std::string(info.param.name); });

// A module that wakes up just after an open gave up on it echoes the last
// pings of that open, late. An open at once gets them during and after its
// own handshake: they are still owed, and the first call's answer is its own.
TEST_F(LinkFailures, AFailedOpenHandsTheEchoesItStillOwesToTheNextOpen) {
    std::size_t pinged = 0;
    // The open pings 60 times, 100 ms apart; the module wakes at 6050 ms and
    // then echoes the last three of them, then the new open's first ping.
    fake.pingEchoAfterMs = [&]() -> std::optional<double> {
        ++pinged;
        if (pinged >= 58 && pinged <= 60) return 6050.0 + 10.0 * static_cast<double>(pinged - 58) -
                                                 100.0 * static_cast<double>(pinged - 1);
        if (pinged > 60) return 80.0;
        return std::nullopt;
    };
    DAQ_Handle h = nullptr;
    ASSERT_EQ(DAQ_Open(&h), DAQ_ErrHandshake);
    ASSERT_EQ(pinged, 60u);
    ASSERT_LT(fake.nowMs(), 6050.0) << "the late echoes come after the open gave up";
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    fake.queueReply(Reply{kConf3Echo, 200.0});
    EXPECT_EQ(DAQ_SetADCConf(h, 3, 1, 1), DAQ_Ok) << "a late echo taken for the answer";
    DAQ_Close(h);
}

// The call with another handle value may be the first after the open: the
// open's handle is the device's from the open on, and the echo still owed
// to its slow handshake is not the next answer.
TEST_F(LinkFailures, ACallWithANullHandleRightAfterTheOpenChangesNothing) {
    fake.pingDelayMs = 150.0;  // two pings, one surplus echo
    DAQ_Handle h = nullptr;
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    double a = 0;
    double b = 0;
    EXPECT_EQ(DAQ_ReadCalibrator(nullptr, 0, 0, &a, &b), DAQ_ErrWrite);
    fake.queueReply(Reply{kConf3Echo, 200.0});
    EXPECT_EQ(DAQ_SetADCConf(h, 3, 1, 1), DAQ_Ok) << "the surplus echo taken for the answer";
    DAQ_Close(h);
}

// 4. A slow module echoes the pings of a closing handshake after DAQ_Close has
// returned; a program that opens again at once gets them during and after
// the new open. They are still owed: the first call after the open gets its
// own answer.
// The same slow modules, but for the series from before the first open.
class SlowReopens : public SlowOpens {};

TEST_P(SlowReopens, AnOpenRightAfterACloseOwesTheClosingHandshakesEchoes) {
    const SlowOpen& c = GetParam();
    fake.pingDelayMs = c.pingDelayMs;
    DAQ_Handle h = nullptr;
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    fake.advanceMs(2 * kLateReplyMs);  // the open's own surplus echoes are in and forgotten
    ASSERT_EQ(DAQ_Close(h), DAQ_Ok);
    ASSERT_TRUE(fake.nextArrivalMs()) << "the closing handshake's surplus echoes are still on their way";
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    if (c.firstIsARead) {
        instrument::channelCache().store(3, 0x81);
        fake.queueReply(Reply{kFirstSample, 0.2});
        double volts = 0;
        EXPECT_EQ(DAQ_ReadADC(h, 3, &volts), DAQ_Ok);
        EXPECT_NEAR(volts, 5.0, 1e-6);
    } else {
        fake.queueReply(Reply{kConf3Echo, 0.2});
        EXPECT_EQ(DAQ_SetADCConf(h, 3, 1, 1), DAQ_Ok);
    }
    DAQ_Close(h);
}

INSTANTIATE_TEST_SUITE_P(Stale, SlowReopens,
                         ::testing::ValuesIn(std::begin(kSlowOpens), std::end(kSlowOpens) - 1), slowOpenName);

}  // namespace
}  // namespace usbdaq::link
