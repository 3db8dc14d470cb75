// Every C function through the shared library, as an application loads it,
// against usbdaq-sim's pseudo-terminal through the serial backend, as it
// would reach a module's tty. usbdaq-sim's `run` names the tty in
// USBDAQ_DEVICE and its options in USBDAQ_SIM_OPTIONS, so the test builds the
// same model and knows what the module measures; the library reads only the
// first. The argument --device=X sets USBDAQ_DEVICE for a run without a
// module, so that the command alone says what it tests (and a wrapper such as
// valgrind needs no environment).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "instrument/sample_conversion.h"
#include "usbdaq.h"
#include "virtual_module.h"

namespace {

using usbdaq::instrument::sampleToVolts;
using usbdaq::virtual_module::FaultKind;
using usbdaq::virtual_module::VirtualModule;

usbdaq::virtual_module::Options moduleOptions() {
    const char* text = std::getenv("USBDAQ_SIM_OPTIONS");
    auto options = usbdaq::virtual_module::parseOptions(text ? text : "");
    return options.value_or(usbdaq::virtual_module::Options{});
}

const VirtualModule& truth() {
    static const VirtualModule model(moduleOptions());
    return model;
}

// The volts the library must report for a DC input read at `gain`.
double dcVolts(unsigned channel, int gain) {
    return sampleToVolts(VirtualModule::toSample(truth().inputVolts(channel, 0), gain), gain);
}

bool hasFault(FaultKind kind, const std::string& command) {
    const auto& faults = truth().options().faults;
    return std::any_of(faults.begin(), faults.end(),
                       [&](const auto& f) { return f.kind == kind && f.command == command; });
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr double kLsb = 10.0 / 8388607;

// The calibration pair is a fixed function of its selectors
// (simulator/model/README.md): a request that went through whole.
bool calibrationAnswers(DAQ_Handle h) {
    double first = 0, second = 0;
    return DAQ_ReadCalibrator(h, 2, 7, &first, &second) == DAQ_Ok && first == 1.0 - 5.0 / 4096 &&
           second == 8.5 * 0.000001;
}

class Functions : public testing::Test {
protected:
    void SetUp() override {
        if (truth().options().onlyBaud != 0 || !truth().options().faults.empty()) {
            GTEST_SKIP() << "the module is set up for another test";
        }
        ASSERT_EQ(DAQ_Open(&h), DAQ_Ok) << "USBDAQ_DEVICE=" << std::getenv("USBDAQ_DEVICE");
        // The module keeps the channels an earlier test enabled, while the
        // library forgot them at open: a mode change clears both sides.
        ASSERT_EQ(DAQ_SetADCMode(h, 0), DAQ_Ok);
    }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(DAQ_Close(h), DAQ_Ok);
        }
    }
    DAQ_Handle h = nullptr;
};

TEST_F(Functions, AnalogConfigurationAndReads) {
    struct Case {
        unsigned channel;
        int gain;
    };
    const std::vector<Case> dc{{0, 1}, {1, 4}, {5, 2}, {8, 1}, {15, 8}};
    for (const Case& c : dc) {
        SCOPED_TRACE(c.channel);
        ASSERT_EQ(DAQ_SetADCConf(h, c.channel, 1, c.gain), DAQ_Ok);
        double v = 0;
        ASSERT_EQ(DAQ_ReadADC(h, c.channel, &v), DAQ_Ok);
        EXPECT_EQ(v, dcVolts(c.channel, c.gain));
    }
    double v = 0;
    ASSERT_EQ(DAQ_ReadADC(h, 5, &v), DAQ_Ok);
    EXPECT_EQ(v, 5.0) << "9.5 V clips at gain 2";

    ASSERT_EQ(DAQ_SetADCConf(h, 3, 1, 1), DAQ_Ok);  // 50 Hz, 2 V sine
    ASSERT_EQ(DAQ_ReadADC(h, 3, &v), DAQ_Ok);
    EXPECT_LE(std::abs(v), 2.0 + kLsb);

    int channels[DAQ_RECORD_IDS] = {};
    double volts[DAQ_RECORD_VALUES] = {};
    ASSERT_EQ(DAQ_ReadADCs(h, channels, volts), DAQ_Ok);
    ASSERT_EQ(channels[0], 6);
    const int ids[] = {0, 1, 3, 5, 8, 15};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(channels[i + 1], ids[i]);
    EXPECT_EQ(volts[0], dcVolts(0, 1));
    EXPECT_EQ(volts[5], dcVolts(15, 8));

    ASSERT_EQ(DAQ_SetADCConf(h, 0, 0, 1), DAQ_Ok);
    EXPECT_EQ(DAQ_ReadADC(h, 0, &v), DAQ_ErrInvalid);
    ASSERT_EQ(DAQ_SetADCMode(h, 1), DAQ_Ok);
    EXPECT_EQ(DAQ_ReadADC(h, 1, &v), DAQ_ErrNotConfigured);
    ASSERT_EQ(DAQ_ReadADCs(h, channels, volts), DAQ_Ok);
    EXPECT_EQ(channels[0], 0) << "the module forgot its channels too";
}

TEST_F(Functions, SeriesOfASineAtTheRequestedPeriod) {
    ASSERT_EQ(DAQ_SetADCConf(h, 3, 1, 1), DAQ_Ok);
    std::vector<double> volts(61, -99.0);
    int count = 0;
    ASSERT_EQ(DAQ_ReadADCEx(h, 3, 1, 60, 1000, &count, volts.data()), DAQ_Ok);
    ASSERT_EQ(count, 60);
    EXPECT_EQ(volts[60], -99.0);
    // 1 ms steps of a 50 Hz sine: it repeats every 20 samples and spans +-2 V.
    for (int i = 0; i + 20 < count; ++i) EXPECT_NEAR(volts[i], volts[i + 20], 4 * kLsb) << i;
    EXPECT_GT(*std::max_element(volts.begin(), volts.begin() + 60), 1.8);
    EXPECT_LT(*std::min_element(volts.begin(), volts.begin() + 60), -1.8);

    // Flag 0: the rate set with DAQ_SetADCRate (here 4000 per second), on a DC input.
    ASSERT_EQ(DAQ_SetADCRate(h, 4000), DAQ_Ok);
    ASSERT_EQ(DAQ_SetADCConf(h, 9, 1, 2), DAQ_Ok);
    ASSERT_EQ(DAQ_ReadADCEx(h, 9, 0, 8, 0, &count, volts.data()), DAQ_Ok);
    ASSERT_EQ(count, 8);
    for (int i = 0; i < count; ++i) EXPECT_EQ(volts[i], dcVolts(9, 2));
    ASSERT_EQ(DAQ_ReadADCEx(h, 9, 1, 0, 5, &count, volts.data()), DAQ_Ok);
    EXPECT_EQ(count, 0);
}

TEST_F(Functions, OutputsDigitalLinesAndCounters) {
    ASSERT_EQ(DAQ_SetADCConf(h, 6, 1, 1), DAQ_Ok);
    ASSERT_EQ(DAQ_WriteDACVolt(h, 0, 16384), DAQ_Ok);
    double v = 0;
    ASSERT_EQ(DAQ_ReadADC(h, 6, &v), DAQ_Ok);
    EXPECT_EQ(v, sampleToVolts(VirtualModule::toSample(5.0, 1), 1));
    ASSERT_EQ(DAQ_WriteDACWave(h, 0, 1000, 1), DAQ_Ok);  // 1 Hz square: +5 V for half a second
    ASSERT_EQ(DAQ_ReadADC(h, 6, &v), DAQ_Ok);
    EXPECT_NEAR(std::abs(v), VirtualModule::kDacAmplitudeVolts, 2 * kLsb);

    int state = -1;
    for (int level : {1, 0}) {
        ASSERT_EQ(DAQ_WriteDgtStatus(h, 12, level), DAQ_Ok);
        ASSERT_EQ(DAQ_ReadDgt(h, 12, &state), DAQ_Ok);
        EXPECT_EQ(state, level);
    }
    ASSERT_EQ(DAQ_WriteDgtStatus(h, 13, 1), DAQ_Ok);
    int lines[DAQ_RECORD_IDS] = {}, states[DAQ_RECORD_VALUES] = {};
    ASSERT_EQ(DAQ_ReadDgts(h, lines, states), DAQ_Ok);
    ASSERT_EQ(lines[0], 16);
    EXPECT_EQ(lines[13], 12);
    EXPECT_EQ(states[12], 0);
    EXPECT_EQ(states[13], 1);

    // Counter 2 counts the rising edges of PWM on line 2: one per millisecond.
    ASSERT_EQ(DAQ_WriteDgtStatus(h, 2, 0), DAQ_Ok);
    ASSERT_EQ(DAQ_SetCnterConf(h, 2, 1), DAQ_Ok);
    ASSERT_EQ(DAQ_WriteDgtPWM(h, 2, 1000, 50), DAQ_Ok);
    int before = 0, after = 0, count = 0;
    ASSERT_EQ(DAQ_ReadCnter(h, 2, &before), DAQ_Ok);
    std::vector<double> series(100);
    ASSERT_EQ(DAQ_SetADCConf(h, 0, 1, 1), DAQ_Ok);
    ASSERT_EQ(DAQ_ReadADCEx(h, 0, 1, 100, 1000, &count, series.data()), DAQ_Ok);  // 100 ms
    ASSERT_EQ(DAQ_ReadCnter(h, 2, &after), DAQ_Ok);
    EXPECT_GE(after - before, 100);
    EXPECT_LT(after - before, 1000);
    ASSERT_EQ(DAQ_SetCnterConf(h, 2, 0), DAQ_Ok);
    int counters[DAQ_RECORD_IDS] = {}, values[DAQ_RECORD_VALUES] = {};
    ASSERT_EQ(DAQ_ReadCnters(h, counters, values), DAQ_Ok);
    ASSERT_EQ(counters[0], 4);
    const int held = values[2];
    ASSERT_EQ(DAQ_ReadADCEx(h, 0, 1, 20, 1000, &count, series.data()), DAQ_Ok);
    ASSERT_EQ(DAQ_ReadCnter(h, 2, &after), DAQ_Ok);
    EXPECT_EQ(after, held) << "a stopped counter holds";
    EXPECT_EQ(DAQ_WriteDgtPWM(h, 2, 1000, 0), DAQ_ErrInvalid);
}

TEST_F(Functions, SnapshotAndCalibration) {
    ASSERT_EQ(DAQ_SetADCConf(h, 0, 1, 1), DAQ_Ok);
    ASSERT_EQ(DAQ_SetADCConf(h, 11, 1, 4), DAQ_Ok);
    ASSERT_EQ(DAQ_WriteDgtStatus(h, 4, 1), DAQ_Ok);
    int adcIds[DAQ_SNAPSHOT_IDS], dgtIds[DAQ_SNAPSHOT_IDS], cntIds[DAQ_SNAPSHOT_IDS];
    double adcVolts[DAQ_SNAPSHOT_VALUES];
    int dgtStates[DAQ_SNAPSHOT_VALUES], cntValues[DAQ_SNAPSHOT_VALUES];
    ASSERT_EQ(DAQ_ReadAll(h, adcIds, adcVolts, dgtIds, dgtStates, cntIds, cntValues), DAQ_Ok);
    ASSERT_EQ(adcIds[0], 2);
    ASSERT_EQ(dgtIds[0], 16);
    ASSERT_EQ(cntIds[0], 4);
    for (int i = 0; i < 2; ++i) {
        const bool first = adcIds[i + 1] == 0;
        EXPECT_TRUE(first || adcIds[i + 1] == 11);
        EXPECT_EQ(adcVolts[i], first ? dcVolts(0, 1) : dcVolts(11, 4));
    }
    for (int i = 0; i < 16; ++i) {
        if (dgtIds[i + 1] == 4) {
            EXPECT_EQ(dgtStates[i], 1);
        }
    }

    double first = 0, second = 0;
    ASSERT_EQ(DAQ_ReadCalibrator(h, 2, 7, &first, &second), DAQ_Ok);
    EXPECT_EQ(first, 1.0 - 5.0 / 4096);
    EXPECT_EQ(second, 8.5 * 0.000001);
}

TEST_F(Functions, GarbageAndClosedHandlesFailWithoutACrash) {
    double first = 0, second = 0;
    EXPECT_EQ(DAQ_ReadCalibrator(reinterpret_cast<DAQ_Handle>(0x1234), 0, 0, &first, &second), DAQ_ErrWrite);
    EXPECT_EQ(DAQ_ReadCalibrator(nullptr, 0, 0, &first, &second), DAQ_ErrWrite);
    int state = 0;
    EXPECT_EQ(DAQ_ReadDgt(nullptr, 0, &state), DAQ_ErrNullHandle);
    ASSERT_EQ(DAQ_Close(h), DAQ_Ok);
    const DAQ_Handle closed = h;
    h = nullptr;
    EXPECT_EQ(DAQ_ReadDgt(closed, 0, &state), DAQ_ErrWrite);
    EXPECT_EQ(DAQ_WriteDgtStatus(closed, 0, 1), DAQ_ErrWrite);
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);  // the module is still there for a new open
    EXPECT_EQ(DAQ_ReadDgt(h, 0, &state), DAQ_Ok);
}

// A child made by fork() while the module is open does not keep it: the
// parent closes and opens again while the child lives, and the child opens a
// module of its own once the parent has closed.
TEST_F(Functions, AForkedChildDoesNotKeepTheModule) {
    int ready[2], parentClosed[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(parentClosed), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // each step that fails a bit of the exit status
        char c = 0;
        int faults = ::write(ready[1], "r", 1) == 1 && ::read(parentClosed[0], &c, 1) == 1 ? 0 : 1;
        DAQ_Handle own = nullptr;
        if (DAQ_Open(&own) != DAQ_Ok) {
            faults |= 2;
        } else {
            if (!calibrationAnswers(own)) faults |= 4;
            if (DAQ_Close(own) != DAQ_Ok) faults |= 8;
        }
        _exit(faults);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_TRUE(calibrationAnswers(h)) << "the parent's module after the fork";
    ASSERT_EQ(DAQ_Close(h), DAQ_Ok);
    h = nullptr;
    EXPECT_EQ(DAQ_Open(&h), DAQ_Ok) << "opened again while the child lives";
    if (h != nullptr) {
        EXPECT_TRUE(calibrationAnswers(h));
        EXPECT_EQ(DAQ_Close(h), DAQ_Ok);
        h = nullptr;
    }
    ASSERT_EQ(::write(parentClosed[1], "c", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "faults in the child (bits): 1 the pipe, 2 its own DAQ_Open failed, "
                                         "4 its request failed, 8 its DAQ_Close failed";
    for (int fd : {ready[0], ready[1], parentClosed[0], parentClosed[1]}) ::close(fd);
}

TEST_F(Functions, OpenWithoutADeviceFailsAndLeavesTheHandleAlone) {
    const std::string device = std::getenv("USBDAQ_DEVICE");
    for (const char* setting : {"/nonexistent/tty", "/dev/null", "sim"}) {
        SCOPED_TRACE(setting);
        setenv("USBDAQ_DEVICE", setting, 1);
        DAQ_Handle other = reinterpret_cast<DAQ_Handle>(0x5A5A);
        EXPECT_EQ(DAQ_Open(&other), DAQ_ErrOpen);
        EXPECT_EQ(other, reinterpret_cast<DAQ_Handle>(0x5A5A));
    }
    setenv("USBDAQ_DEVICE", device.c_str(), 1);
    int state = 0;
    EXPECT_EQ(DAQ_ReadDgt(h, 0, &state), DAQ_Ok) << "the open module is not disturbed";
}

// Run against a module that answers only at 57600 baud.
TEST(BaudSearch, OpenFindsTheModulesRate) {
    if (truth().options().onlyBaud != 57600) GTEST_SKIP() << "needs baud=57600";
    DAQ_Handle h = nullptr;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    // 5 s at the rate the tty had, then a ping window at 115200 and 19200 each.
    EXPECT_GE(secondsSince(start), 5.2);
    EXPECT_LT(secondsSince(start), 7.0);
    double first = 0, second = 0;
    EXPECT_EQ(DAQ_ReadCalibrator(h, 0, 0, &first, &second), DAQ_Ok);
    EXPECT_EQ(first, 1.0);
    EXPECT_EQ(DAQ_Close(h), DAQ_Ok);
}

// Run against a module that vanishes during the series read.
TEST(Unplug, AnUnlimitedWaitEndsSoonAfterTheModuleVanishes) {
    if (!hasFault(FaultKind::Vanish, "ReadADCEx")) GTEST_SKIP() << "needs fault=vanish@ReadADCEx";
    DAQ_Handle h = nullptr;
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    ASSERT_EQ(DAQ_SetADCConf(h, 0, 1, 1), DAQ_Ok);
    std::vector<double> volts(200);
    int count = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DAQ_ReadADCEx(h, 0, 1, 200, 100, &count, volts.data()), DAQ_ErrLinkLost);
    EXPECT_EQ(count, -1);
    EXPECT_LT(secondsSince(start), 3.0);
    // Gone for good: every later call fails at once, and so does the close's
    // handshake, which cannot write its first ping.
    double v = 0;
    EXPECT_EQ(DAQ_ReadADC(h, 0, &v), DAQ_ErrWrite);
    EXPECT_EQ(DAQ_ReadADCEx(h, 0, 1, 1, 1, &count, volts.data()), DAQ_ErrWrite);
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_EQ(DAQ_Close(h), DAQ_Ok);
    EXPECT_LT(secondsSince(closing), 0.1);
}

// Run against a module that vanishes at the first ping: the handshake ends at
// the next ping it cannot write, and the baud search at its first rate,
// instead of trying for 5 s and then 1 s.
TEST(UnplugAtOpen, TheHandshakesEndSoonAfterTheModuleVanishes) {
    if (!hasFault(FaultKind::Vanish, "Ping")) GTEST_SKIP() << "needs fault=vanish@Ping";
    DAQ_Handle h = reinterpret_cast<DAQ_Handle>(0x5A5A);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DAQ_Open(&h), DAQ_ErrHandshake);
    EXPECT_LT(secondsSince(start), 0.5);
    EXPECT_EQ(h, reinterpret_cast<DAQ_Handle>(0x5A5A));
}

// Run without a module. The library has no virtual module of its own: the
// setting names a tty and nothing else, so "sim" is a path that does not
// exist, whatever the simulator's settings say.
TEST(NoModule, TheSettingSimOpensNothing) {
    ASSERT_STREQ(std::getenv("USBDAQ_DEVICE"), "sim");
    setenv("USBDAQ_SIM_OPTIONS", "ch0=dc:1.25", 1);
    DAQ_Handle h = reinterpret_cast<DAQ_Handle>(0x5A5A);
    EXPECT_EQ(DAQ_Open(&h), DAQ_ErrOpen);
    EXPECT_EQ(h, reinterpret_cast<DAQ_Handle>(0x5A5A));
    EXPECT_EQ(DAQ_SetADCConf(h, 0, 1, 1), DAQ_ErrWrite) << "no device behind any handle";
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kDeviceFlag = "--device=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kDeviceFlag, std::strlen(kDeviceFlag)) == 0) {
            setenv("USBDAQ_DEVICE", argv[i] + std::strlen(kDeviceFlag), 1);
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
