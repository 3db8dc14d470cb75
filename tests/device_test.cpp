// DAQ_Open and DAQ_Close on every path, through the exported functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "instrument/channel_cache.h"
#include "link/link.h"
#include "support/fake_forwarder.h"
#include "support/fake_module.h"
#include "usbdaq.h"

namespace usbdaq {
namespace {

using test::FakeModule;
using test::Op;

class DeviceTest : public ::testing::Test {
protected:
    DeviceTest() : backend_(fake) {}
    FakeModule fake;
    DAQ_Handle const kUntouched = reinterpret_cast<DAQ_Handle>(0x5A5A);

private:
    test::ScopedBackend backend_;
};

TEST_F(DeviceTest, NoModuleGivesOpenErrorAndLeavesTheHandleAlone) {
    fake.deviceAttached = false;
    DAQ_Handle h = kUntouched;
    EXPECT_EQ(DAQ_Open(&h), DAQ_ErrOpen);
    EXPECT_EQ(h, kUntouched);
    EXPECT_EQ(fake.count(Op::Write), 0u);
}

TEST_F(DeviceTest, OpenResetsSetsLatencyAndPingsOnce) {
    DAQ_Handle h = nullptr;
    EXPECT_EQ(DAQ_Open(&h), DAQ_Ok);
    EXPECT_EQ(h, fake.handle());
    ASSERT_EQ(fake.calls.size(), 4u);
    EXPECT_EQ(fake.calls[0].op, Op::Open);
    EXPECT_EQ(fake.calls[0].arg, 0u);
    EXPECT_EQ(fake.calls[1].op, Op::Reset);
    EXPECT_EQ(fake.calls[2].op, Op::SetLatencyTimer);
    EXPECT_EQ(fake.calls[2].arg, 2u);
    EXPECT_EQ(fake.pings(), 1u);
    EXPECT_EQ(fake.count(Op::SetBaudRate), 0u);
    EXPECT_TRUE(fake.isOpen());
}

TEST_F(DeviceTest, OpenIgnoresResetAndLatencyFailures) {
    fake.failOp(Op::Reset);
    fake.failOp(Op::SetLatencyTimer);
    DAQ_Handle h = nullptr;
    EXPECT_EQ(DAQ_Open(&h), DAQ_Ok);
}

TEST_F(DeviceTest, OpenFindsAModuleLeftAtAnotherBaudRate) {
    fake.answerPingOnlyAtBaud(19200);
    DAQ_Handle h = nullptr;
    EXPECT_EQ(DAQ_Open(&h), DAQ_Ok);
    EXPECT_EQ(fake.baud(), 19200u);
    EXPECT_GE(fake.nowMs(), 5000.0);
    EXPECT_LT(fake.nowMs(), 5000.0 + link::kPingWindowMs + 150.0);
}

TEST_F(DeviceTest, SilentModuleGivesHandshakeErrorAfterSixSecondsAndIsClosed) {
    fake.answerPing(false);
    DAQ_Handle h = kUntouched;
    EXPECT_EQ(DAQ_Open(&h), DAQ_ErrHandshake);
    EXPECT_EQ(h, kUntouched);
    EXPECT_FALSE(fake.isOpen());
    EXPECT_EQ(fake.calls.back().op, Op::Close);
    EXPECT_GE(fake.nowMs(), 6000.0);
    EXPECT_LE(fake.nowMs(), 6000.0 + 2 * link::kPingWindowMs);
}

TEST_F(DeviceTest, OpenForgetsEveryChannelWhateverTheOutcome) {
    for (bool attached : {true, false}) {
        instrument::channelCache().store(3, 0x81);
        fake.deviceAttached = attached;
        DAQ_Handle h = nullptr;
        DAQ_Open(&h);
        EXPECT_FALSE(instrument::lookupChannel(3).has_value());
    }
}

TEST_F(DeviceTest, CloseHandshakesClosesAndKeepsTheCache) {
    DAQ_Handle h = nullptr;
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    instrument::channelCache().store(3, 0x81);
    fake.calls.clear();
    EXPECT_EQ(DAQ_Close(h), DAQ_Ok);
    EXPECT_EQ(fake.pings(), 1u);
    EXPECT_EQ(fake.calls.back().op, Op::Close);
    EXPECT_FALSE(fake.isOpen());
    EXPECT_TRUE(instrument::lookupChannel(3).has_value());
    instrument::channelCache().clear();
}

TEST_F(DeviceTest, CloseOfASilentModuleTakesFiveSecondsAndSucceeds) {
    DAQ_Handle h = nullptr;
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    fake.answerPing(false);
    fake.failOp(Op::Close);
    const double start = fake.nowMs();
    EXPECT_EQ(DAQ_Close(h), DAQ_Ok);
    EXPECT_GE(fake.nowMs() - start, 5000.0);
    EXPECT_LE(fake.nowMs() - start, 5000.0 + link::kPingWindowMs + 1.0);
}

// The open pings for 5000 ms at the rate it finds, then 1000 ms cycling the
// baud table; the close pings for 5000 ms. A ping window is 100 ms, so a
// silent module gets exactly 50 + 10 pings at the open and 50 at the close,
// and a module that answers only the last ping a limit allows is found by it.
struct PingBudget {
    const char* name;
    bool close;               // else the open
    std::size_t answeredPing; // the one ping the module echoes (0: none)
    int status;
    std::size_t pings;
    std::size_t baudCalls;
};

class HandshakePings : public DeviceTest, public ::testing::WithParamInterface<PingBudget> {};

TEST_P(HandshakePings, AreExactlyWhatTheLimitsAllow) {
    const PingBudget& c = GetParam();
    DAQ_Handle h = nullptr;
    if (c.close) {
        ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
        fake.advanceMs(2 * link::kLateReplyMs);
        fake.calls.clear();
    }
    std::size_t pinged = 0;
    fake.pingEchoAfterMs = [&]() -> std::optional<double> {
        if (++pinged == c.answeredPing) return 1.0;
        return std::nullopt;
    };
    const double start = fake.nowMs();
    EXPECT_EQ(c.close ? DAQ_Close(h) : DAQ_Open(&h), c.status);
    EXPECT_EQ(fake.pings(), c.pings);
    EXPECT_EQ(fake.count(Op::SetBaudRate), c.baudCalls);
    if (c.answeredPing == 0) {
        EXPECT_NEAR(fake.nowMs() - start, 100.0 * static_cast<double>(c.pings), 1.0);
    } else {
        EXPECT_NEAR(fake.nowMs() - start, 100.0 * static_cast<double>(c.pings - 1) + 1.0, 1.0);
    }
    if (!c.close && c.status == DAQ_Ok) DAQ_Close(h);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, HandshakePings,
    ::testing::Values(PingBudget{"OpenOfASilentModule", false, 0, DAQ_ErrHandshake, 60, 10},
                      PingBudget{"OpenAnsweredAtTheLastPlainPing", false, 50, DAQ_Ok, 50, 0},
                      PingBudget{"OpenAnsweredAtTheFirstSearchPing", false, 51, DAQ_Ok, 51, 1},
                      PingBudget{"OpenAnsweredAtTheLastSearchPing", false, 60, DAQ_Ok, 60, 10},
                      PingBudget{"CloseOfASilentModule", true, 0, DAQ_Ok, 50, 0},
                      PingBudget{"CloseAnsweredAtTheLastPing", true, 50, DAQ_Ok, 50, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The driver is told to keep its settings (the rate found) only once a module
// has answered, for the handle it answered on; a device that never answered
// gets its own settings back at the close.
class SettingsWatch final : public test::FakeForwarder {
public:
    using FakeForwarder::FakeForwarder;
    void keepSettings(driver::DeviceHandle handle) override { kept.push_back(handle); }
    std::vector<driver::DeviceHandle> kept;
};

TEST(DeviceSettings, AreKeptOnlyForAModuleThatAnswered) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers);
        FakeModule fake;
        SettingsWatch watch(fake);
        const driver::Backend previous = driver::installBackend({&watch, &fake});
        fake.answerPing(answers);
        DAQ_Handle h = nullptr;
        EXPECT_EQ(DAQ_Open(&h), answers ? DAQ_Ok : DAQ_ErrHandshake);
        EXPECT_EQ(watch.kept, answers ? std::vector<driver::DeviceHandle>{fake.handle()}
                                      : std::vector<driver::DeviceHandle>{});
        if (answers) {
            EXPECT_EQ(DAQ_Close(h), DAQ_Ok);
        }
        EXPECT_EQ(watch.kept.size(), answers ? 1u : 0u) << "the close asks nothing of the kind";
        driver::installBackend(previous);
    }
}

TEST_F(DeviceTest, CloseOfNullHandleTouchesNothing) {
    EXPECT_EQ(DAQ_Close(nullptr), DAQ_ErrNullHandle);
    EXPECT_TRUE(fake.calls.empty());
}

// Bytes left over from an earlier program's traffic come with the first
// echoes: a stray sync byte, part of a frame's header, or the rest of a
// series that a killed capture left the module sending. Taken for the start
// of a frame, each announces a length that swallows every echo after it. A
// ping's window starts with a fresh parser, so the open succeeds at the first
// ping after the stray bytes end, with no baud search.
struct StrayBytes {
    const char* name;
    test::Bytes bytes;   // each piece
    double everyMs;      // between pieces, from the first ping on
    double forMs;        // how long they come (0: one piece)
    double openWithinMs;
};

class StrayBytesAtOpen : public DeviceTest, public ::testing::WithParamInterface<StrayBytes> {};

TEST_P(StrayBytesAtOpen, CostTheOpenOnlyThePingsTheyCover) {
    const StrayBytes& c = GetParam();
    constexpr double kEchoMs = 1.0;
    const double start = fake.nowMs();
    const double strayEnd = start + c.forMs + kEchoMs / 2;
    for (double at = kEchoMs / 2; at <= c.forMs + kEchoMs / 2; at += c.everyMs) fake.inject(c.bytes, at);
    // The module answers in order: the echoes of pings written while it
    // still sends come after the stray bytes.
    fake.pingEchoAfterMs = [&]() -> std::optional<double> {
        return std::max(kEchoMs, strayEnd - fake.nowMs() + kEchoMs);
    };
    DAQ_Handle h = nullptr;
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    const double took = fake.nowMs() - start;
    std::printf("    [%s] open took %.1f ms, %zu pings\n", c.name, took, fake.pings());
    EXPECT_LE(took, c.openWithinMs);
    EXPECT_EQ(fake.count(Op::SetBaudRate), 0u) << "no baud search";
    DAQ_Close(h);
}

INSTANTIATE_TEST_SUITE_P(
    Stray, StrayBytesAtOpen,
    ::testing::Values(
        StrayBytes{"ALoneSyncByte", {0xAA}, 1.0, 0.0, link::kPingWindowMs + 2.0},
        StrayBytes{"PartOfAFrameHeader", {0xAA, 0x00, 0x01}, 1.0, 0.0, link::kPingWindowMs + 2.0},
        // Samples 0xAA55AA: every sync byte among them announces 5.6 MB.
        StrayBytes{"AKilledCaptureStreamingOnFor2s",
                   {0xAA, 0x55, 0xAA, 0xAA, 0x55, 0xAA, 0xAA, 0x55, 0xAA, 0xAA, 0x55, 0xAA},
                   1.0, 2000.0, 2000.0 + 2 * link::kPingWindowMs + 2.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace usbdaq
