// A reply that arrives after its request gave up, or a ping echo left over
// from the handshake, must never be taken as the answer to the next request.
#include <gtest/gtest.h>

#include "link/link.h"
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
const Bytes kFirstSample = hex("AA 00 00 05 00 03 40 00 00");
const Bytes kSecondSample = hex("AA 00 00 05 00 03 20 00 00");

// Two identical reads: the first one's reply comes just after its limit and
// waits in the driver when the second request is written.
struct LateCase {
    const char* name;
    double lateByMs;   // past the 5000 ms limit
    double pauseMs;    // the application's pause before the second request
};

class LateReplies : public StaleReplyTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateReplies, AreNotTakenAsTheNextRequestsAnswer) {
    const LateCase& c = GetParam();
    fake.queueReply(Reply{kFirstSample, kCommandLimitMs + c.lateByMs});
    fake.queueReply(Reply{kSecondSample, 1.0});

    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), first, kCommandLimitMs), DAQ_ErrTimeout);
    fake.advanceMs(c.pauseMs);

    FrameBuffer second = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), second, kCommandLimitMs), DAQ_Ok);
    EXPECT_EQ(test::toHex(held(second)), test::toHex(kSecondSample));
    // Nothing was sent twice to get there.
    EXPECT_EQ(fake.requests(), (std::vector<Bytes>{kReadADC3, kReadADC3}));
}

INSTANTIATE_TEST_SUITE_P(
    Stale, LateReplies,
    ::testing::Values(LateCase{"JustLateAndAskedAgainAtOnce", 0.5, 1.0},
                      LateCase{"LateByASecond", 1000.0, 1500.0},
                      LateCase{"AfterAPause", 0.5, 100.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The late reply is still on its way when the next request is written. The
// module answers in order, so the link marks the point with a ping: what comes
// before its echo is stale. Rows: how late the first reply is, and how many
// reads in a row time out before one gets its own answer.
struct BehindCase {
    const char* name;
    double lateByMs;
    std::size_t timeouts;
    double pauseMs = 0;  // before the read that must get its own answer
};

class RepliesBehind : public StaleReplyTest, public ::testing::WithParamInterface<BehindCase> {};

TEST_P(RepliesBehind, AreSkippedUpToTheMarkerEcho) {
    const BehindCase& c = GetParam();
    fake.answersInOrder = true;
    const std::size_t reads = c.timeouts + 1;
    fake.queueReply(Reply{kFirstSample, kCommandLimitMs + c.lateByMs});
    // The reads that time out behind it get answers too, all late.
    for (std::size_t i = 1; i < c.timeouts; ++i) fake.queueReply(Reply{kFirstSample, 1.0});
    fake.queueReply(Reply{kSecondSample, 1.0});

    for (std::size_t i = 0; i < c.timeouts; ++i) {
        FrameBuffer reply = FrameBuffer::forReply();
        ASSERT_EQ(exchange(handle, packetOf(kReadADC3), reply, kCommandLimitMs), DAQ_ErrTimeout) << i;
    }
    fake.advanceMs(c.pauseMs);
    FrameBuffer last = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), last, kCommandLimitMs), DAQ_Ok);
    EXPECT_EQ(test::toHex(held(last)), test::toHex(kSecondSample));
    EXPECT_EQ(fake.requests(), std::vector<Bytes>(reads, kReadADC3));
    EXPECT_EQ(fake.pings(), c.timeouts);  // one marker per request after a timeout

    // In step again: the next request goes out without a marker.
    fake.queueReply(Reply{kFirstSample, 1.0});
    FrameBuffer next = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), next, kCommandLimitMs), DAQ_Ok);
    EXPECT_EQ(test::toHex(held(next)), test::toHex(kFirstSample));
    EXPECT_EQ(fake.pings(), c.timeouts);
}

INSTANTIATE_TEST_SUITE_P(
    Stale, RepliesBehind,
    ::testing::Values(BehindCase{"ArrivesDuringTheNextWait", 100.0, 1},
                      BehindCase{"ArrivesAfterTheNextWaitToo", 6000.0, 2},
                      BehindCase{"ThreeWaitsBehind", 11000.0, 3},
                      // By the last read, every late frame and an owed marker
                      // echo wait in the queue and are dropped before it.
                      BehindCase{"AllInBeforeTheLastRead", 6000.0, 2, 2000.0}),
    [](const auto& info) { return std::string(info.param.name); });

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

// A module slow to echo the ping is pinged twice while opening; the second
// echo comes after the handshake has already succeeded on the first.
TEST_F(StaleReplyTest, ALeftOverPingEchoDoesNotSpoilTheFirstSetCommand) {
    fake.close(handle);
    fake.pingDelayMs = 150.0;
    DAQ_Handle h = nullptr;
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    ASSERT_EQ(fake.pings(), 2u);
    fake.advanceMs(200.0);  // the second echo is in by now
    const Bytes setConf = hex("AA 03 13 03 82");
    fake.queueReply(Reply{hex("AA 00 00 03 13 03 82"), 2.0});
    EXPECT_EQ(sendCommand(h, packetOf(setConf)), DAQ_Ok);
}

// What the receive queue held is dropped only before a request; a frame that
// arrives in pieces after the request is still assembled whole.
TEST_F(StaleReplyTest, AReplyStartedAfterTheRequestIsKept) {
    fake.queueReply(Reply{kSecondSample, 0.0, {1, 4}, 0.5});
    FrameBuffer reply = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), reply, kCommandLimitMs), DAQ_Ok);
    EXPECT_EQ(test::toHex(held(reply)), test::toHex(kSecondSample));
}

}  // namespace
}  // namespace usbdaq::link
