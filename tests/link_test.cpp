// Link transactions on the fake module's virtual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "link/link.h"
#include "support/fake_forwarder.h"
#include "support/fake_module.h"
#include "support/opened_fake.h"
#include "usbdaq.h"

namespace usbdaq::link {
namespace {

using test::Bytes;
using test::FakeModule;
using test::hex;
using test::Op;
using test::Reply;

using test::held;
using test::packetOf;

using LinkTest = test::OpenedFake;

const Bytes kReadADC3 = hex("AA 02 00 03");
const Bytes kADCReply = hex("AA 00 00 05 00 03 40 00 00");

TEST_F(LinkTest, ExchangeWritesTheRequestAndReturnsTheFrame) {
    fake.queueReply(kADCReply);
    FrameBuffer reply = FrameBuffer::forReply();
    EXPECT_EQ(exchange(handle, packetOf(kReadADC3), reply, 5000), DAQ_Ok);
    EXPECT_EQ(fake.writes(), std::vector<Bytes>{kReadADC3});
    EXPECT_EQ(held(reply), kADCReply);
}

TEST_F(LinkTest, ExchangeAssemblesAReplyArrivingInPiecesAcrossPolls) {
    fake.queueReply(Reply{kADCReply, 1.0, {2, 3}, 20.0});
    FrameBuffer reply = FrameBuffer::forReply();
    EXPECT_EQ(exchange(handle, packetOf(kReadADC3), reply, 5000), DAQ_Ok);
    EXPECT_EQ(held(reply), kADCReply);
    EXPECT_GE(fake.nowMs(), 41.0);
}

TEST_F(LinkTest, ExchangeTimesOutAtItsLimit) {
    fake.queueReply(Reply{kADCReply, 5000.5});
    FrameBuffer reply = FrameBuffer::forReply();
    EXPECT_EQ(exchange(handle, packetOf(kReadADC3), reply, 5000), DAQ_ErrTimeout);
    EXPECT_GE(fake.nowMs(), 5000.0);
    EXPECT_LT(fake.nowMs(), 5000.1);
}

TEST_F(LinkTest, ExchangeWithoutLimitWaitsAsLongAsTheReplyTakes) {
    fake.queueReply(Reply{kADCReply, 60'000.0});
    FrameBuffer reply = FrameBuffer::forReply();
    fake.pollCostMs = 1.0;
    EXPECT_EQ(exchange(handle, packetOf(kReadADC3), reply, 0), DAQ_Ok);
    EXPECT_GE(fake.nowMs(), 60'000.0);
}

struct WriteFault {
    const char* name;
    bool failWrite;
    bool shortWrite;
};

class ExchangeWriteFaults : public LinkTest, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(ExchangeWriteFaults, GiveWriteError) {
    if (GetParam().failWrite) fake.failOp(Op::Write);
    fake.shortWrites = GetParam().shortWrite;
    fake.queueReply(kADCReply);
    FrameBuffer reply = FrameBuffer::forReply();
    EXPECT_EQ(exchange(handle, packetOf(kReadADC3), reply, 5000), DAQ_ErrWrite);
    EXPECT_EQ(exchange(handle, packetOf(kReadADC3), reply, 0), DAQ_ErrWrite);
    EXPECT_EQ(sendCommand(handle, packetOf(hex("AA 02 0B 01"))), DAQ_ErrWrite);
    // One look at the receive queue before each write, for stale bytes; no
    // wait for a reply after a failed write.
    EXPECT_EQ(fake.pollCalls, 3u);
}

INSTANTIATE_TEST_SUITE_P(Faults, ExchangeWriteFaults,
                         ::testing::Values(WriteFault{"Failed", true, false},
                                           WriteFault{"Short", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, ReadAndQueueErrorsEndInTheTimeout) {
    fake.failOp(Op::Read, FakeModule::kFailure, 3);
    fake.failOp(Op::GetQueueStatus, FakeModule::kFailure, 3);
    fake.queueReply(kADCReply);
    FrameBuffer reply = FrameBuffer::forReply();
    EXPECT_EQ(exchange(handle, packetOf(kReadADC3), reply, 5000), DAQ_Ok);

    fake.failOp(Op::Read);
    fake.queueReply(kADCReply);
    FrameBuffer second = FrameBuffer::forReply();
    EXPECT_EQ(exchange(handle, packetOf(kReadADC3), second, 5000), DAQ_ErrTimeout);
}

TEST_F(LinkTest, UnlimitedWaitEndsWhenTheDriverKeepsFailing) {
    fake.queueReply(Reply{kADCReply, 10'000.0});
    fake.failOp(Op::GetQueueStatus);
    FrameBuffer reply = FrameBuffer::forReply();
    const double start = fake.nowMs();
    EXPECT_EQ(exchange(handle, packetOf(kReadADC3), reply, 0), DAQ_ErrLinkLost);
    EXPECT_GE(fake.nowMs() - start, kLinkLostMs);
    EXPECT_LT(fake.nowMs() - start, kLinkLostMs + 1.0);
}

// The reply of a wait that ended is owed for a while, and the same request
// again first waits for it; a driver that fails (the module unplugged) can
// deliver nothing, so the next call fails at once instead of after that wait.
TEST_F(LinkTest, AfterTheLinkIsLostTheNextCallFailsAtOnce) {
    fake.queueReply(Reply{kADCReply, 10'000.0});
    fake.failOp(Op::GetQueueStatus);
    FrameBuffer reply = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), reply, 0), DAQ_ErrLinkLost);
    fake.failOp(Op::Write);
    const double start = fake.nowMs();
    FrameBuffer again = FrameBuffer::forReply();
    EXPECT_EQ(exchange(handle, packetOf(kReadADC3), again, 0), DAQ_ErrWrite);
    EXPECT_LT(fake.nowMs() - start, 10.0);
}

TEST_F(LinkTest, UnlimitedWaitRidesOutBriefDriverFailures) {
    fake.pollCostMs = 100.0;
    fake.failOp(Op::Read, FakeModule::kFailure, 8);  // 800 ms of failing reads
    fake.queueReply(kADCReply);
    FrameBuffer reply = FrameBuffer::forReply();
    EXPECT_EQ(exchange(handle, packetOf(kReadADC3), reply, 0), DAQ_Ok);
}

TEST_F(LinkTest, PollStopsReadingWhenTheReadWindowRunsOut) {
    // Reads at 0, 2 and 4 ms, the window shut at 6; at 0 and 2.5, shut at
    // 5.0 exactly.
    for (const auto& [cost, reads] : {std::pair{2.0, 3u}, std::pair{2.5, 2u}}) {
        SCOPED_TRACE(cost);
        fake.readCostMs = cost;
        fake.readCalls = 0;
        Bytes big = hex("AA 00 10 00");
        big.resize(0x1004, 0x11);
        fake.inject(big);
        FrameBuffer reply = FrameBuffer::forReply();
        std::uint32_t acc = 0;
        EXPECT_EQ(pollReply(handle, reply, acc), PollBusy);
        EXPECT_EQ(fake.readCalls, reads);
        EXPECT_EQ(reply.size, reads * 512u);
        ASSERT_EQ(fake.reset(handle), driver::kDriverOk);
    }
}

// Reads are at most 512 bytes each: a frame of 1300 bytes that waits whole
// takes reads of 512, 512 and 276.
TEST_F(LinkTest, ReadsTakeAtMost512BytesEach) {
    Bytes frame = hex("AA 00 05 10");
    frame.resize(1300, 0x22);
    fake.inject(frame);
    FrameBuffer reply = FrameBuffer::forReply();
    std::uint32_t acc = 0;
    ASSERT_EQ(pollReply(handle, reply, acc), PollComplete);
    EXPECT_EQ(fake.largestRead, 512u);
    EXPECT_EQ(fake.readCalls, 3u);
    EXPECT_EQ(held(reply), frame);
}

// A driver that reports more bytes than it gave: only the bytes asked for
// are parsed. The chunk is first filled with FF, so bytes past the real ones
// would complete the frame with FFs.
TEST_F(LinkTest, AnOverReportedReadCountIsCutToTheBytesAskedFor) {
    Bytes filler = hex("AA 00 00 0C 20");
    filler.resize(16, 0xFF);
    fake.queueReply(filler);
    FrameBuffer first = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(hex("AA 01 20")), first, 5000), DAQ_Ok);

    fake.overReportReadsBy = 100;
    fake.queueReply(Reply{kADCReply, 1.0, {4}, 1.0});  // the header, then the rest
    FrameBuffer reply = FrameBuffer::forReply();
    ASSERT_EQ(exchange(handle, packetOf(kReadADC3), reply, 5000), DAQ_Ok);
    EXPECT_EQ(test::toHex(held(reply)), test::toHex(kADCReply));
}

TEST_F(LinkTest, PollResults) {
    FrameBuffer reply = FrameBuffer::forReply();
    std::uint32_t acc = 0;
    EXPECT_EQ(pollReply(handle, reply, acc), PollNoData);
    fake.inject(hex("AA 00 00 05 00"));
    EXPECT_EQ(pollReply(handle, reply, acc), PollIncomplete);
    fake.inject(hex("03 40 00 00 AA AA"));
    EXPECT_EQ(pollReply(handle, reply, acc), PollComplete);
    EXPECT_EQ(fake.bytesWaiting(), 0u);  // the chunk's tail went with the chunk
    fake.inject(hex("AA"));
    fake.failOp(Op::Read, FakeModule::kFailure, 1);
    EXPECT_EQ(pollReply(handle, reply, acc), PollReadError);
    fake.failOp(Op::GetQueueStatus, FakeModule::kFailure, 1);
    EXPECT_EQ(pollReply(handle, reply, acc), PollQueueError);
}

TEST_F(LinkTest, SendCommandNeedsTheEcho) {
    const Bytes request = hex("AA 04 0A 04 01 01");
    fake.queueReply(hex("AA 00 00 04 0A 04 01 01"));
    EXPECT_EQ(sendCommand(handle, packetOf(request)), DAQ_Ok);
    fake.queueReply(hex("AA 00 00 04 0A 04 01 00"));
    EXPECT_EQ(sendCommand(handle, packetOf(request)), DAQ_ErrInvalid);
    fake.queueReply(hex("AA 00 00 01 0A"));
    EXPECT_EQ(sendCommand(handle, packetOf(request)), DAQ_ErrInvalid);
}

TEST_F(LinkTest, SendCommandAnsweredAfterSixSecondsTimesOut) {
    fake.queueReply(Reply{hex("AA 00 00 02 0B 01"), 6000.0});
    EXPECT_EQ(sendCommand(handle, packetOf(hex("AA 02 0B 01"))), DAQ_ErrTimeout);
    EXPECT_NEAR(fake.nowMs(), 5000.0, 0.1);
}

TEST_F(LinkTest, HandshakeEchoedAtOnceSendsOnePingAndLeavesTheBaudAlone) {
    EXPECT_EQ(handshake(handle, 5000, false), DAQ_Ok);
    EXPECT_EQ(fake.pings(), 1u);
    EXPECT_EQ(fake.count(Op::SetBaudRate), 0u);
}

TEST_F(LinkTest, HandshakeCyclesTheBaudTableUntilTheModuleAnswers) {
    fake.answerPingOnlyAtBaud(57600);
    EXPECT_EQ(handshake(handle, 1000, true), DAQ_Ok);
    std::vector<std::string> seen;
    for (const auto& c : fake.calls) {
        seen.push_back(std::string(test::opName(c.op)) + " " +
                       (c.op == Op::Write ? test::toHex(c.bytes) : std::to_string(c.arg)));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"baud 115200", "write AA 01 03", "baud 19200",
                                              "write AA 01 03", "baud 57600", "write AA 01 03"}));
    // Each unanswered ping waits out its 100 ms window.
    EXPECT_NEAR(fake.calls[2].atMs - fake.calls[1].atMs, kPingWindowMs, 0.1);
    EXPECT_NEAR(fake.calls[4].atMs - fake.calls[3].atMs, kPingWindowMs, 0.1);
}

TEST_F(LinkTest, HandshakeWithoutCyclingNeverTouchesTheBaud) {
    fake.answerPingOnlyAtBaud(57600);
    EXPECT_EQ(handshake(handle, 1000, false), DAQ_ErrTimeout);
    EXPECT_EQ(fake.count(Op::SetBaudRate), 0u);
    EXPECT_EQ(fake.pings(), 10u);
}

TEST_F(LinkTest, SilentModuleEndsAfterTheLimitAtMostOneWindowLate) {
    fake.answerPing(false);
    fake.pollCostMs = 0.3;  // a limit that falls inside a ping window
    for (std::uint32_t limit : {1000u, 5000u, 250u}) {
        const double start = fake.nowMs();
        EXPECT_EQ(handshake(handle, limit, true), DAQ_ErrTimeout);
        const double took = fake.nowMs() - start;
        EXPECT_GE(took, limit);
        EXPECT_LE(took, limit + kPingWindowMs + 1.0);
    }
}

// The handshake looks at its limit only before each ping: it ends at the end
// of the window in which the limit passed, and an echo inside that window is
// still taken.
struct LimitCase {
    const char* name;
    std::uint32_t limitMs;
    std::optional<double> echoDelayMs;  // none: the module never echoes
    int status;
    std::size_t pings;
    double endsAtMs;
};

class HandshakeLimit : public LinkTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(HandshakeLimit, IsLookedAtOnlyBeforeEachPing) {
    const LimitCase& c = GetParam();
    fake.answerPing(c.echoDelayMs.has_value());
    fake.pingDelayMs = c.echoDelayMs.value_or(0);
    EXPECT_EQ(handshake(handle, c.limitMs, false), c.status);
    EXPECT_EQ(fake.pings(), c.pings);
    EXPECT_NEAR(fake.nowMs(), c.endsAtMs, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, HandshakeLimit,
    ::testing::Values(LimitCase{"EchoAfterTheLimitInsideTheLastWindow", 150, 180.0, DAQ_Ok, 2, 180.0},
                      LimitCase{"SilentEndsAtTheWindowAfterTheLimit", 250, std::nullopt, DAQ_ErrTimeout, 3, 300.0},
                      LimitCase{"SilentLimitOnAWindowsEnd", 200, std::nullopt, DAQ_ErrTimeout, 2, 200.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, HandshakeRetriesAfterFailedWritesAndBaudCalls) {
    fake.failOp(Op::Write, FakeModule::kFailure, 2);
    fake.failOp(Op::SetBaudRate, FakeModule::kFailure, 1);
    EXPECT_EQ(handshake(handle, 1000, true), DAQ_Ok);
    // baud 115200 fails; 19200 and 57600 are set but their pings are not
    // written; 115200 again and its ping goes out.
    ASSERT_EQ(fake.count(Op::SetBaudRate), 4u);
    EXPECT_EQ(fake.baud(), 115200u);
}

TEST_F(LinkTest, HandshakeSkipsOtherFramesAndKeepsWaiting) {
    fake.inject(hex("AA 00 00 02 28 00"));
    fake.pingDelayMs = 10.0;
    EXPECT_EQ(handshake(handle, 5000, false), DAQ_Ok);
    EXPECT_EQ(fake.pings(), 1u);
}

// The fake's time read by a counter of another frequency: the performance
// counter of another system, or a clock that ticks slowly.
class CounterClock final : public driver::Clock {
public:
    CounterClock(FakeModule& fake, std::int64_t hz) : fake_(fake), hz_(hz) {}
    std::int64_t ticksPerSecond() override { return hz_; }
    std::int64_t ticks() override {
        return static_cast<std::int64_t>(fake_.nowMs() * static_cast<double>(hz_) / 1000.0);
    }

private:
    FakeModule& fake_;
    std::int64_t hz_;
};

// Installs a driver and a clock of a test's own for one scope.
class ScopedDriverAndClock {
public:
    ScopedDriverAndClock(driver::Driver& driver, driver::Clock& clock)
        : previous_(driver::installBackend({&driver, &clock})) {}
    ~ScopedDriverAndClock() { driver::installBackend(previous_); }
    ScopedDriverAndClock(const ScopedDriverAndClock&) = delete;
    ScopedDriverAndClock& operator=(const ScopedDriverAndClock&) = delete;

private:
    driver::Backend previous_;
};

// Every limit is in milliseconds whatever the clock's frequency: 10 MHz (a
// common performance counter), 3.579545 MHz (an old timer chip's), 1 kHz,
// and the nanoseconds of the host's steady clock.
TEST(LinkClock, LimitsAreMillisecondsOnAClockOfAnyFrequency) {
    for (const std::int64_t hz : {std::int64_t{10'000'000}, std::int64_t{3'579'545}, std::int64_t{1000},
                                  std::int64_t{1'000'000'000}}) {
        SCOPED_TRACE(hz);
        FakeModule fake;
        CounterClock clock(fake, hz);
        ScopedDriverAndClock backend(fake, clock);
        driver::DeviceHandle handle = nullptr;
        fake.open(0, &handle);
        const double tick = 1000.0 / static_cast<double>(hz);  // ms

        FrameBuffer reply = FrameBuffer::forReply();
        double start = fake.nowMs();
        EXPECT_EQ(exchange(handle, packetOf(kReadADC3), reply, 5000), DAQ_ErrTimeout);
        EXPECT_NEAR(fake.nowMs() - start, 5000.0, 0.1 + tick);

        // The reply owed by the wait above is forgotten after its own time.
        EXPECT_EQ(framesOwed(handle), 1u);
        fake.advanceMs(kLateReplyMs + 2 * tick);
        EXPECT_EQ(framesOwed(handle), 0u);

        fake.answerPing(false);
        start = fake.nowMs();
        EXPECT_EQ(handshake(handle, 250, false), DAQ_ErrTimeout);
        EXPECT_EQ(fake.pings(), 3u);
        EXPECT_NEAR(fake.nowMs() - start, 300.0, 0.1 + 3 * tick);

        fake.failOp(Op::GetQueueStatus);
        start = fake.nowMs();
        EXPECT_EQ(exchange(handle, packetOf(hex("AA 02 00 05")), reply, 0), DAQ_ErrLinkLost);
        EXPECT_NEAR(fake.nowMs() - start, 1000.0, 0.1 + tick);  // the link-lost limit: one second
    }
}

// A driver that fails its queue-status call for `failMs` out of every
// `periodMs` of the fake's time, starting at `fromMs`: brief failures with
// good polls between them.
class FlakyQueue final : public test::FakeForwarder {
public:
    FlakyQueue(FakeModule& fake, double fromMs, double failMs, double periodMs)
        : FakeForwarder(fake), fromMs_(fromMs), failMs_(failMs), periodMs_(periodMs) {}
    driver::DriverStatus getQueueStatus(driver::DeviceHandle handle, std::uint32_t* waiting) override {
        const double t = fake_.nowMs() - fromMs_;
        if (t >= 0 && std::fmod(t, periodMs_) < failMs_) {
            ++failures;
            fake_.advanceMs(fake_.pollCostMs);
            return FakeModule::kFailure;
        }
        return fake_.getQueueStatus(handle, waiting);
    }
    std::size_t failures = 0;

private:
    double fromMs_, failMs_, periodMs_;
};

// An unlimited wait (a series) gives up only after the driver has failed
// for kLinkLostMs without a break: failures of 900 ms with a working poll
// between them, five seconds of them in all, are ridden out, and a failure
// that lasts the whole limit is not.
TEST(LinkUnlimitedWait, ScatteredBriefFailuresDoNotAddUpToTheLimit) {
    struct Row {
        const char* name;
        double failMs, periodMs;
        int status;
    };
    // The limit is one second.
    for (const Row& row : {Row{"900 of every 1000 ms", 900.0, 1000.0, DAQ_Ok},
                           Row{"999 of every 1000 ms", 999.0, 1000.0, DAQ_Ok},
                           Row{"a little longer than the limit", 1001.0, 1200.0, DAQ_ErrLinkLost}}) {
        SCOPED_TRACE(row.name);
        FakeModule fake;
        FlakyQueue flaky(fake, 1.0, row.failMs, row.periodMs);
        ScopedDriverAndClock backend(flaky, fake);
        driver::DeviceHandle handle = nullptr;
        fake.open(0, &handle);
        fake.pollCostMs = 0.5;
        fake.queueReply(Reply{kADCReply, 5000.0});
        FrameBuffer reply = FrameBuffer::forReply();
        EXPECT_EQ(exchange(handle, packetOf(kReadADC3), reply, 0), row.status);
        EXPECT_GT(flaky.failures, 0u);
        if (row.status == DAQ_Ok) {
            EXPECT_EQ(held(reply), kADCReply);
            EXPECT_GE(fake.nowMs(), 5000.0);
        } else {
            EXPECT_NEAR(fake.nowMs(), 1.0 + 1000.0, 1.0);
        }
    }
}

// What the link learnt of a device belongs to the backend it learnt it on: a
// module installed after another, even at the same address and so with the
// same handle value, starts in step and gets no marker ping before its first
// request.
TEST(LinkBackends, ATimeoutOnOneBackendIsNotTheNextBackendsBusiness) {
    std::optional<FakeModule> fake(std::in_place);
    driver::DeviceHandle first = nullptr;
    FrameBuffer reply = FrameBuffer::forReply();
    {
        test::ScopedBackend backend(*fake);
        fake->open(0, &first);
        EXPECT_EQ(exchange(first, packetOf(kReadADC3), reply, 100), DAQ_ErrTimeout);
    }
    fake.emplace();
    ASSERT_EQ(fake->handle(), first);
    test::ScopedBackend backend(*fake);
    driver::DeviceHandle second = nullptr;
    fake->open(0, &second);
    fake->queueReply(kADCReply);
    reply = FrameBuffer::forReply();
    EXPECT_EQ(exchange(second, packetOf(kReadADC3), reply, 5000), DAQ_Ok);
    EXPECT_EQ(fake->writes(), std::vector<Bytes>{kReadADC3});
    EXPECT_EQ(held(reply), kADCReply);
}

}  // namespace
}  // namespace usbdaq::link
