// DAQ_Open and DAQ_Close on every path, through the exported functions.
#include <gtest/gtest.h>

#include "instrument/channel_cache.h"
#include "link/link.h"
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

TEST_F(DeviceTest, CloseOfNullHandleTouchesNothing) {
    EXPECT_EQ(DAQ_Close(nullptr), DAQ_ErrNullHandle);
    EXPECT_TRUE(fake.calls.empty());
}

}  // namespace
}  // namespace usbdaq
