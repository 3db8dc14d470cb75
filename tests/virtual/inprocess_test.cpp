// Every C function against the virtual module in-process, on virtual time:
// values checked against what the model measured at the moment of each
// request, and every named fault met by the status the library must give.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "instrument/sample_conversion.h"
#include "driver/driver.h"
#include "usbdaq.h"
#include "virtual_driver.h"

namespace usbdaq {
namespace {

using driver::DeviceHandle;
using driver::DriverStatus;
using virtual_module::VirtualModule;

// The prefix puts every module built here on virtual time, so a five-second timeout costs the test
// no real wait. Text that does not parse is reported with the parser's own message as a non-fatal
// failure, and the test goes on with default options; look at that message first when later checks
// in the same test fail too.
virtual_module::Options optionsFrom(const std::string& text) {
    std::string error;
    auto options = virtual_module::parseOptions("clock=virtual " + text, &error);
    EXPECT_TRUE(options) << error;
    return options.value_or(virtual_module::Options{});
}

// One virtual module installed as the process's backend for a test.
struct Bench {
    // The same object is given as both halves of the backend, driver and clock, so the library's
    // waits run on the time the module itself keeps. installBackend returns what was installed
    // before, which is kept for the destructor.
    explicit Bench(const std::string& options = "")
        : module(optionsFrom(options)), previous(driver::installBackend({&module, &module})) {}
    // The destructor's body runs before the members are destroyed, so the library has stopped
    // pointing at `module` by the time it goes.
    ~Bench() { driver::installBackend(previous); }
    // A copy would put `previous` back a second time, while the installed pointers would still
    // refer to the original's module.
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // The model behind the driver, asked directly and not through the link, so a test can compare
    // a reply with the state that should have produced it.
    VirtualModule& truth() { return module.module(); }
    // What the library must report for `channel` measured at `atMs`.
    double volts(unsigned channel, double atMs, int gain) {
        // The model's raw sample goes through sampleToVolts, so tests can compare doubles for
        // equality. A mistake in that conversion could pass unseen here, which is why some tests
        // also check against literal voltages.
        return instrument::sampleToVolts(truth().sample(channel, atMs), gain);
    }

    // Must stay declared before `previous`: members are initialised in this order, and
    // initialising `previous` installs pointers to this object.
    driver::VirtualDriver module;
    driver::Backend previous;
};

// googletest builds a new fixture for each test, so each starts with a new module and clock. The
// Bench member exists before SetUp opens the handle and is destroyed only after TearDown has
// closed it.
class InProcess : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(DAQ_Open(&h), DAQ_Ok); }
    void TearDown() override {
        // A test that closes the handle itself sets `h` to null, so that it is not closed twice.
        if (h) {
            EXPECT_EQ(DAQ_Close(h), DAQ_Ok);
        }
    }
    Bench bench;
    DAQ_Handle h = nullptr;
};

TEST_F(InProcess, AnalogInputsReadWhatTheModuleMeasures) {
    struct Case {
        unsigned channel;
        int gain;
    };
    // DC 1 V; -2.5 V at gain 4 (full scale); 9.5 V clipped at gain 2; a sine; noise; a DC at gain 8.
    const std::vector<Case> cases{{0, 1}, {1, 4}, {5, 2}, {3, 1}, {4, 1}, {12, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        ASSERT_EQ(DAQ_SetADCConf(h, c.channel, 1, c.gain), DAQ_Ok);
        // The model keeps the setting as one byte: the top bit says the channel is enabled, the
        // low seven hold the gain. Channel 1 at gain 4 gives 0x84.
        EXPECT_EQ(bench.truth().channelConfig(c.channel), 0x80 | c.gain);
        double v = 0;
        ASSERT_EQ(DAQ_ReadADC(h, c.channel, &v), DAQ_Ok);
        // lastWriteMs is read after the call, so it is the moment the read request went out, not
        // the configuration before it. The sine and the noise have to be compared at exactly that
        // time.
        EXPECT_EQ(v, bench.volts(c.channel, bench.module.lastWriteMs(), c.gain));
    }
    double v = 0;
    // Channels 5 and 1 were set up earlier in the loop and others after them, so this also shows
    // that one channel's gain survives the setting of another. The literal voltages do not depend
    // on bench.volts.
    ASSERT_EQ(DAQ_ReadADC(h, 5, &v), DAQ_Ok);
    EXPECT_EQ(v, 5.0);  // clipped at +10 V / 2
    ASSERT_EQ(DAQ_ReadADC(h, 1, &v), DAQ_Ok);
    EXPECT_EQ(v, -2.5);

    // Every enabled channel, in channel order, each at the request's moment.
    int channels[DAQ_RECORD_IDS] = {};
    // Element 0 of the id array is the count and the ids follow from element 1, while the values
    // start at 0. So channels[i + 1] belongs to volts[i].
    double volts[DAQ_RECORD_VALUES] = {};
    ASSERT_EQ(DAQ_ReadADCs(h, channels, volts), DAQ_Ok);
    ASSERT_EQ(channels[0], 6);
    // Taken once for all six channels, because one request measured them all.
    const double at = bench.module.lastWriteMs();
    const int expectedIds[] = {0, 1, 3, 4, 5, 12};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(channels[i + 1], expectedIds[i]);
        // The mask takes off the enable bit: 0x84 & 0x7F is gain 4 again.
        const int gain = *bench.truth().channelConfig(static_cast<unsigned>(expectedIds[i])) & 0x7F;
        EXPECT_EQ(volts[i], bench.volts(static_cast<unsigned>(expectedIds[i]), at, gain));
    }

    // Disabled, then the mode change forgets every channel on both sides.
    ASSERT_EQ(DAQ_SetADCConf(h, 0, 0, 1), DAQ_Ok);
    // A channel that was switched off and one that the mode change has forgotten give different
    // statuses: ErrInvalid here, ErrNotConfigured for channel 1 below.
    EXPECT_EQ(DAQ_ReadADC(h, 0, &v), DAQ_ErrInvalid);
    ASSERT_EQ(DAQ_SetADCMode(h, 2), DAQ_Ok);
    EXPECT_EQ(bench.truth().adcMode(), 2);
    EXPECT_FALSE(bench.truth().channelConfig(1));
    EXPECT_EQ(DAQ_ReadADC(h, 1, &v), DAQ_ErrNotConfigured);
    // With no channel enabled the call still succeeds, and reports a count of 0.
    ASSERT_EQ(DAQ_ReadADCs(h, channels, volts), DAQ_Ok);
    EXPECT_EQ(channels[0], 0);
}

TEST_F(InProcess, SeriesFollowFlagSettingsAndRate) {
    ASSERT_EQ(DAQ_SetADCConf(h, 3, 1, 1), DAQ_Ok);
    ASSERT_EQ(DAQ_SetADCRate(h, 500), DAQ_Ok);
    EXPECT_EQ(bench.truth().adcRate(), 500u);
    struct Case {
        int flag, settingA, settingB;
        double periodMs;
    };
    // With flag 1, settingB is the period in microseconds: 250 gives 0.25 ms. With flag 0 the rate
    // set above decides, 500 per second giving 2 ms, and the 12345 must have no effect. The last
    // case asks for no samples at all.
    const std::vector<Case> cases{{1, 100, 1000, 1.0}, {0, 40, 12345, 2.0}, {1, 1, 250, 0.25}, {1, 0, 10, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flag " << c.flag << " A " << c.settingA);
        // One element more than asked for, filled with -99: it shows a write past the end, and
        // keeps the buffer non-empty for the case of 0 samples.
        std::vector<double> volts(static_cast<std::size_t>(c.settingA) + 1, -99.0);
        int count = -1;
        const double before = bench.module.nowMs();
        ASSERT_EQ(DAQ_ReadADCEx(h, 3, c.flag, c.settingA, c.settingB, &count, volts.data()), DAQ_Ok);
        ASSERT_EQ(count, c.settingA);
        const double sent = bench.module.lastWriteMs();
        // The reply cannot come before the last sample is taken.
        EXPECT_GE(bench.module.nowMs() - before, c.periodMs * c.settingA);
        // Sample times are built in whole nanoseconds and only then turned back into milliseconds,
        // since the equality check below leaves no room for rounding that adds up. At 0.25 ms,
        // sample 3 is taken 750000 ns after the start.
        const std::int64_t startNs = std::llround(sent * 1e6);
        for (int i = 0; i < count; ++i) {
            const double atMs = static_cast<double>(startNs + std::llround(c.periodMs * 1e6) * i) / 1e6;
            ASSERT_EQ(volts[static_cast<std::size_t>(i)], bench.volts(3, atMs, 1)) << "sample " << i;
        }
        // The element behind the last sample must be untouched. For the case of 0 samples this is
        // element 0.
        EXPECT_EQ(volts[static_cast<std::size_t>(c.settingA)], -99.0);
    }
}

TEST_F(InProcess, AnalogOutputsLoopBack) {
    ASSERT_EQ(DAQ_SetADCConf(h, 6, 1, 1), DAQ_Ok);
    ASSERT_EQ(DAQ_SetADCConf(h, 7, 1, 1), DAQ_Ok);
    double v = 0;
    // Full scale is 32768 for 10 V, so 16384 is 5 V and -8192 is -2.5 V. The tolerance of 10 /
    // 8388607, about 1.2 microvolts, allows for the rounding to steps on the way out and back.
    ASSERT_EQ(DAQ_WriteDACVolt(h, 0, 16384), DAQ_Ok);
    ASSERT_EQ(DAQ_ReadADC(h, 6, &v), DAQ_Ok);
    EXPECT_NEAR(v, 5.0, 10.0 / 8388607);
    ASSERT_EQ(DAQ_WriteDACVolt(h, 0, -8192), DAQ_Ok);  // low 16 bits: -2.5 V
    ASSERT_EQ(DAQ_ReadADC(h, 6, &v), DAQ_Ok);
    EXPECT_NEAR(v, -2.5, 10.0 / 8388607);
    ASSERT_EQ(DAQ_WriteDACWave(h, 1, 1000, 1), DAQ_Ok);  // 1 Hz square, starts high
    ASSERT_EQ(DAQ_ReadADC(h, 7, &v), DAQ_Ok);
    // The first check compares with the model at the moment of the request; the second makes sure
    // that this moment lay in the high part of the wave.
    EXPECT_EQ(v, bench.volts(7, bench.module.lastWriteMs(), 1));
    EXPECT_NEAR(v, VirtualModule::kDacAmplitudeVolts, 1e-6);
}

TEST_F(InProcess, DigitalLinesAndCountersReadBack) {
    int state = -1;
    // 7 stands for any level other than 0: it must read back as 1, not as 7.
    for (int level : {1, 0, 7}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(DAQ_WriteDgtStatus(h, 9, level), DAQ_Ok);
        ASSERT_EQ(DAQ_ReadDgt(h, 9, &state), DAQ_Ok);
        EXPECT_EQ(state, level != 0);
    }
    // Counter 0 counts the rising edges of PWM on line 0: 1 ms period.
    ASSERT_EQ(DAQ_WriteDgtStatus(h, 0, 0), DAQ_Ok);
    // The line is put low and the counter started before the PWM, so no edge of the PWM comes
    // before the counting.
    ASSERT_EQ(DAQ_SetCnterConf(h, 0, 1), DAQ_Ok);
    ASSERT_EQ(DAQ_WriteDgtPWM(h, 0, 1000, 30), DAQ_Ok);
    int value = -1;
    ASSERT_EQ(DAQ_ReadCnter(h, 0, &value), DAQ_Ok);
    // The C function gives the count as an int; the cast compares it as the unsigned number the
    // model keeps, so a count above the int range would still match.
    EXPECT_EQ(static_cast<std::uint32_t>(value), bench.truth().counterValue(0, bench.module.lastWriteMs()));
    // Without this, a counter that stood at 0 on both sides would pass the comparison above.
    EXPECT_GE(value, 1);
    int series = 0;
    std::vector<double> unused(50);
    ASSERT_EQ(DAQ_SetADCConf(h, 0, 1, 1), DAQ_Ok);
    // The series serves only to let virtual time pass: 50 samples 1000 us apart. With one rising
    // edge per millisecond, the counter must gain at least 50.
    ASSERT_EQ(DAQ_ReadADCEx(h, 0, 1, 50, 1000, &series, unused.data()), DAQ_Ok);  // 50 ms pass
    int later = -1;
    ASSERT_EQ(DAQ_ReadCnter(h, 0, &later), DAQ_Ok);
    EXPECT_GE(later - value, 50);
    EXPECT_EQ(static_cast<std::uint32_t>(later), bench.truth().counterValue(0, bench.module.lastWriteMs()));
    ASSERT_EQ(DAQ_SetCnterConf(h, 0, 0), DAQ_Ok);  // stopped: holds
    // Different start values, so that two reads that wrote nothing could not pass as equal.
    int held1 = -1, held2 = -2;
    ASSERT_EQ(DAQ_ReadCnter(h, 0, &held1), DAQ_Ok);
    ASSERT_EQ(DAQ_ReadADCEx(h, 0, 1, 20, 1000, &series, unused.data()), DAQ_Ok);
    ASSERT_EQ(DAQ_ReadCnter(h, 0, &held2), DAQ_Ok);
    EXPECT_EQ(held1, held2);
    EXPECT_FALSE(bench.truth().counterRunning(0));

    int lines[DAQ_RECORD_IDS] = {}, states[DAQ_RECORD_VALUES] = {};
    ASSERT_EQ(DAQ_ReadDgts(h, lines, states), DAQ_Ok);
    ASSERT_EQ(lines[0], static_cast<int>(VirtualModule::kDigitalLines));
    for (int i = 0; i < lines[0]; ++i) {
        EXPECT_EQ(lines[i + 1], i);
        EXPECT_EQ(states[i], bench.truth().digitalLevel(static_cast<unsigned>(i), bench.module.lastWriteMs()));
    }
    int counters[DAQ_RECORD_IDS] = {}, values[DAQ_RECORD_VALUES] = {};
    ASSERT_EQ(DAQ_ReadCnters(h, counters, values), DAQ_Ok);
    ASSERT_EQ(counters[0], static_cast<int>(VirtualModule::kCounters));
    for (int i = 0; i < counters[0]; ++i) {
        EXPECT_EQ(counters[i + 1], i);
        EXPECT_EQ(static_cast<std::uint32_t>(values[i]),
                  bench.truth().counterValue(static_cast<unsigned>(i), bench.module.lastWriteMs()));
    }
    // Both ends of the duty range are refused; 30 was accepted above.
    EXPECT_EQ(DAQ_WriteDgtPWM(h, 1, 1000, 0), DAQ_ErrInvalid);
    EXPECT_EQ(DAQ_WriteDgtPWM(h, 1, 1000, 100), DAQ_ErrInvalid);
}

TEST_F(InProcess, SnapshotSortsTheMixedRecords) {
    ASSERT_EQ(DAQ_SetADCConf(h, 0, 1, 1), DAQ_Ok);
    ASSERT_EQ(DAQ_SetADCConf(h, 2, 1, 2), DAQ_Ok);
    ASSERT_EQ(DAQ_SetADCConf(h, 8, 1, 1), DAQ_Ok);
    int adcIds[DAQ_SNAPSHOT_IDS], dgtIds[DAQ_SNAPSHOT_IDS], cntIds[DAQ_SNAPSHOT_IDS];
    double adcVolts[DAQ_SNAPSHOT_VALUES];
    int dgtStates[DAQ_SNAPSHOT_VALUES], cntValues[DAQ_SNAPSHOT_VALUES];
    ASSERT_EQ(DAQ_ReadAll(h, adcIds, adcVolts, dgtIds, dgtStates, cntIds, cntValues), DAQ_Ok);
    // One request measured all three kinds of record, so one time holds for all of them.
    const double at = bench.module.lastWriteMs();
    ASSERT_EQ(adcIds[0], 3);
    ASSERT_EQ(dgtIds[0], static_cast<int>(VirtualModule::kDigitalLines));
    ASSERT_EQ(cntIds[0], static_cast<int>(VirtualModule::kCounters));
    // The order of the records is not assumed: each value is checked by the id it came with. A
    // count of 3 together with three different ids in the set also rules out a channel reported
    // twice.
    std::set<int> seen;
    for (int i = 0; i < adcIds[0]; ++i) {
        const auto c = static_cast<unsigned>(adcIds[i + 1]);
        seen.insert(adcIds[i + 1]);
        EXPECT_EQ(adcVolts[i], bench.volts(c, at, *bench.truth().channelConfig(c) & 0x7F)) << c;
    }
    EXPECT_EQ(seen, (std::set<int>{0, 2, 8}));
    for (int i = 0; i < dgtIds[0]; ++i) {
        EXPECT_EQ(dgtStates[i], bench.truth().digitalLevel(static_cast<unsigned>(dgtIds[i + 1]), at));
    }
    for (int i = 0; i < cntIds[0]; ++i) {
        EXPECT_EQ(static_cast<std::uint32_t>(cntValues[i]),
                  bench.truth().counterValue(static_cast<unsigned>(cntIds[i + 1]), at));
    }
}

TEST_F(InProcess, CalibrationValuesDecodeExactly) {
    struct Case {
        int a, b;
    };
    for (const Case& c : std::vector<Case>{{2, 7}, {0, 0}, {255, 0}, {0, 255}, {0x102, 0x203}}) {
        SCOPED_TRACE(testing::Message() << c.a << "," << c.b);
        double first = 0, second = 0;
        ASSERT_EQ(DAQ_ReadCalibrator(h, c.a, c.b, &first, &second), DAQ_Ok);
        // Only the low byte of each argument counts. 0x102 and 0x203 act as 2 and 3, so the first
        // value is 1 - 1/4096 and the second is 4.5 * 0.000001.
        const auto a = static_cast<std::uint8_t>(c.a), b = static_cast<std::uint8_t>(c.b);
        EXPECT_EQ(first, 1.0 + (int{a} - int{b}) / 4096.0);
        EXPECT_EQ(second, (int{a} + int{b} - 0.5) * 0.000001);
    }
}

TEST_F(InProcess, HandlesAreChecked) {
    double first = 0, second = 0;
    // Values that no open gave out, here a made-up one, null and all bits set, must end in a
    // status and not be followed as pointers.
    EXPECT_EQ(DAQ_ReadCalibrator(reinterpret_cast<DAQ_Handle>(0x1234), 0, 0, &first, &second), DAQ_ErrWrite);
    EXPECT_EQ(DAQ_ReadCalibrator(nullptr, 0, 0, &first, &second), DAQ_ErrWrite);
    int state = 0;
    EXPECT_EQ(DAQ_ReadDgt(reinterpret_cast<DAQ_Handle>(~std::uintptr_t{0}), 0, &state), DAQ_ErrWrite);
    ASSERT_EQ(DAQ_Close(h), DAQ_Ok);
    // Kept for the checks below, while `h` becomes null so that TearDown does not close it again.
    const DAQ_Handle closed = h;
    h = nullptr;
    EXPECT_EQ(DAQ_ReadDgt(closed, 0, &state), DAQ_ErrWrite);
    EXPECT_EQ(DAQ_ReadCalibrator(closed, 0, 0, &first, &second), DAQ_ErrWrite);
    // A second open gets a new handle; the old one stays dead.
    DAQ_Handle again = nullptr;
    ASSERT_EQ(DAQ_Open(&again), DAQ_Ok);
    // If the value were used again, a caller still holding the old handle would reach the new
    // connection unnoticed.
    EXPECT_NE(again, closed);
    EXPECT_EQ(DAQ_ReadDgt(closed, 0, &state), DAQ_ErrWrite);
    EXPECT_EQ(DAQ_ReadDgt(again, 0, &state), DAQ_Ok);
    EXPECT_EQ(DAQ_Close(again), DAQ_Ok);
}

// --- faults ------------------------------------------------------------------

using Call = std::function<int(DAQ_Handle)>;

// This and the functions below give each request the one signature the fault table needs. Their
// outputs are dropped, as only the status matters there. Both readADC and readSeries need channel
// 0 configured beforehand.
int readADC(DAQ_Handle h) {
    double v;
    return DAQ_ReadADC(h, 0, &v);
}
// 20 samples 100 us apart take 2 ms, which is why the table allows its prompt replies 10 ms and
// not 5.
int readSeries(DAQ_Handle h) {
    int count;
    std::vector<double> v(20);
    return DAQ_ReadADCEx(h, 0, 1, 20, 100, &count, v.data());
}
int readADCs(DAQ_Handle h) {
    int ids[DAQ_RECORD_IDS];
    double v[DAQ_RECORD_VALUES];
    return DAQ_ReadADCs(h, ids, v);
}
int readDgt(DAQ_Handle h) {
    int s;
    return DAQ_ReadDgt(h, 3, &s);
}
int readDgts(DAQ_Handle h) {
    int ids[DAQ_RECORD_IDS], s[DAQ_RECORD_VALUES];
    return DAQ_ReadDgts(h, ids, s);
}
int readCnter(DAQ_Handle h) {
    int v;
    return DAQ_ReadCnter(h, 1, &v);
}
int readCnters(DAQ_Handle h) {
    int ids[DAQ_RECORD_IDS], v[DAQ_RECORD_VALUES];
    return DAQ_ReadCnters(h, ids, v);
}
int readAll(DAQ_Handle h) {
    int a[DAQ_SNAPSHOT_IDS], d[DAQ_SNAPSHOT_IDS], c[DAQ_SNAPSHOT_IDS];
    double av[DAQ_SNAPSHOT_VALUES];
    int dv[DAQ_SNAPSHOT_VALUES], cv[DAQ_SNAPSHOT_VALUES];
    return DAQ_ReadAll(h, a, av, d, dv, c, cv);
}
int readCalibrator(DAQ_Handle h) {
    double a, b;
    return DAQ_ReadCalibrator(h, 1, 2, &a, &b);
}
int setRate(DAQ_Handle h) { return DAQ_SetADCRate(h, 2000); }

TEST(InProcessFaults, EachFaultEndsInTheStatusTheLibraryMustGive) {
    struct Case {
        const char* options;
        Call call;
        int status;
        double maxMs;  // virtual time the call may take
    };
    // A limit of 5010 is the 5 s reply timeout and a little room; a delay of 4000 ms stays inside
    // it and succeeds. The same fault may give different statuses: wrong-command is ErrBadReply
    // for ReadADC but ErrInvalid for ReadDgt. Each row therefore fixes one function's own answer
    // and cannot be inferred from another.
    const std::vector<Case> cases{
        {"", readADC, DAQ_Ok, 5},
        {"fault=silence@ReadADC", readADC, DAQ_ErrTimeout, 5010},
        {"fault=late@ReadDgt", readDgt, DAQ_ErrTimeout, 5010},
        {"fault=delay:4000@ReadDgt", readDgt, DAQ_Ok, 4010},
        {"fault=split:5@ReadAll", readAll, DAQ_Ok, 20},
        {"fault=noise:9@ReadCnter", readCnter, DAQ_Ok, 5},
        {"fault=corrupt@SetADCRate", setRate, DAQ_ErrInvalid, 5},
        {"fault=wrong-echo@SetADCRate", setRate, DAQ_ErrInvalid, 5},
        {"fault=wrong-command@ReadADC", readADC, DAQ_ErrBadReply, 5},
        {"fault=wrong-command@ReadDgt", readDgt, DAQ_ErrInvalid, 5},
        {"fault=wrong-item@ReadCnter", readCnter, DAQ_ErrInvalid, 5},
        {"fault=wrong-item@ReadCalibrator", readCalibrator, DAQ_ErrBadReply, 5},
        {"fault=wrong-command@ReadADCEx", readSeries, DAQ_ErrInvalid, 10},
        {"fault=truncate@ReadADC", readADC, DAQ_ErrBadReply, 5},
        {"fault=truncate@ReadADCEx", readSeries, DAQ_ErrBadReply, 10},
        {"fault=truncate@ReadCnter", readCnter, DAQ_ErrBadReply, 5},
        {"fault=cut@ReadDgt", readDgt, DAQ_ErrTimeout, 5010},
        {"fault=huge-length@ReadDgts", readDgts, DAQ_ErrTimeout, 5010},
        {"fault=extra-records@ReadADCs", readADCs, DAQ_ErrBadReply, 200},  // 1 kB at 115200 baud
        {"fault=extra-records@ReadDgts", readDgts, DAQ_ErrBadReply, 200},
        {"fault=extra-records@ReadCnters", readCnters, DAQ_ErrBadReply, 200},
        {"fault=extra-records@ReadAll", readAll, DAQ_ErrBadReply, 200},
        {"fault=bad-tag@ReadAll", readAll, DAQ_ErrBadReply, 20},
        {"fault=vanish@ReadADC", readADC, DAQ_ErrTimeout, 5010},
        // The unlimited wait ends about a second after the device went away.
        {"fault=vanish@ReadADCEx", readSeries, DAQ_ErrLinkLost, 1100},
        {"fault=silence@ReadDgt#2", readDgt, DAQ_Ok, 5},  // only the second read is hit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // A new module for each case: its clock, its count of requests hit by the fault and its
        // channels all start over.
        Bench bench(c.options);
        DAQ_Handle h = nullptr;
        ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
        // Needed by the calls that read channel 0. No fault in the table names this command or the
        // ping, so the setup itself goes through undisturbed.
        ASSERT_EQ(DAQ_SetADCConf(h, 0, 1, 1), DAQ_Ok);
        const double start = bench.module.nowMs();
        EXPECT_EQ(c.call(h), c.status);
        EXPECT_LE(bench.module.nowMs() - start, c.maxMs);
        // Closing after the module has vanished is left to the two tests that follow.
        if (!bench.truth().goneAtMs()) {
            EXPECT_EQ(DAQ_Close(h), DAQ_Ok);
        }
    }
}

TEST(InProcessFaults, HalfTheReplyArrivesBeforeTheModuleIsGone) {
    Bench bench("fault=vanish@ReadDgt");
    DAQ_Handle h = nullptr;
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    const std::uint8_t request[] = {0xAA, 0x02, 0x08, 0x03};
    std::uint32_t n = 0;
    // Written straight to the driver instead of through DAQ_ReadDgt, so that the reply's bytes can
    // be seen as they arrive, before the library judges them.
    ASSERT_EQ(bench.module.write(h, request, sizeof request, &n), driver::kDriverOk);
    std::vector<std::uint8_t> got;
    // The loop is meant to end when the driver reports a failure; the limit only keeps the test
    // from hanging if it does not. Either of the two calls may be the first to fail, and a read
    // that got nothing adds nothing.
    for (int polls = 0; polls < 100000; ++polls) {
        std::uint32_t waiting = 0;
        if (bench.module.getQueueStatus(h, &waiting) != driver::kDriverOk) break;
        std::uint8_t buf[16];
        if (bench.module.read(h, buf, sizeof buf, &n) != driver::kDriverOk) break;
        got.insert(got.end(), buf, buf + n);
    }
    // Half of 7 bytes, rounded down: what was sent before the loss must still be delivered.
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0xAA, 0x00, 0x00}));  // 3 of the 7 bytes
    EXPECT_TRUE(bench.truth().goneAtMs());
    EXPECT_EQ(DAQ_Close(h), DAQ_Ok);
}

TEST(InProcessFaults, AVanishedModuleFailsEveryCallAfterwardsAndCannotBeReopened) {
    Bench bench("fault=vanish@ReadADCEx");
    DAQ_Handle h = nullptr;
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    ASSERT_EQ(DAQ_SetADCConf(h, 0, 1, 1), DAQ_Ok);
    // This call sets off the fault: its request still goes out, so it ends in ErrLinkLost. The
    // later ones already fail in sending and give ErrWrite.
    ASSERT_EQ(readSeries(h), DAQ_ErrLinkLost);
    EXPECT_EQ(readSeries(h), DAQ_ErrWrite);
    EXPECT_EQ(readDgt(h), DAQ_ErrWrite);
    EXPECT_EQ(DAQ_SetADCRate(h, 1), DAQ_ErrWrite);
    // The close must still succeed, so that the caller can let go of the handle although the
    // device is gone.
    EXPECT_EQ(DAQ_Close(h), DAQ_Ok);
    DAQ_Handle again = nullptr;
    EXPECT_EQ(DAQ_Open(&again), DAQ_ErrOpen);
    EXPECT_EQ(again, nullptr);
}

TEST(InProcessOpen, HandshakeFindsAModuleThatAnswersOnlyAt57600) {
    Bench bench("baud=57600");
    DAQ_Handle h = nullptr;
    ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
    EXPECT_EQ(bench.module.baud(), 57600u);
    // 5 s at the untouched rate, then 115200 and 19200 for a ping window each.
    EXPECT_GE(bench.module.nowMs(), 5200.0);
    // The lower bound allows 100 ms for each of the two failed windows after the 5 s. The upper
    // one would be passed if the search went on for two more of them.
    EXPECT_LT(bench.module.nowMs(), 5400.0);
    int state = 0;
    // A request after the handshake shows that the link really works at the rate it found.
    EXPECT_EQ(DAQ_ReadDgt(h, 0, &state), DAQ_Ok);
    EXPECT_EQ(DAQ_Close(h), DAQ_Ok);
}

TEST(InProcessOpen, OpenFailsAgainstASilentModuleAndALateFirstEchoIsSurvived) {
    {
        // Without a number the fault hits every ping; the `#1` in the second block limits it to
        // the first.
        Bench bench("fault=silence@Ping");
        DAQ_Handle h = nullptr;
        EXPECT_EQ(DAQ_Open(&h), DAQ_ErrHandshake);
        EXPECT_EQ(h, nullptr);
        // An open that fails in the handshake has already opened the driver, and must close it
        // again.
        EXPECT_FALSE(bench.module.isOpen());
        EXPECT_GE(bench.module.nowMs(), 6000.0);
    }
    {
        // The first echo misses its window; the repeated ping is answered.
        Bench bench("fault=late@Ping#1");
        DAQ_Handle h = nullptr;
        ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
        EXPECT_GT(bench.module.nowMs(), 100.0);
        EXPECT_LT(bench.module.nowMs(), 400.0);
        EXPECT_EQ(DAQ_Close(h), DAQ_Ok);
    }
}

// A backend that serves a fresh module at each open, as a simulator serving
// a module anew after its options change does: the old module, its clock
// with it, is gone before the new one comes, and the new module's first
// handle has the value of the old one's. Installed once, so nothing tells the
// link that another device is behind the handle but the open itself.
class ServedAnew final : public driver::Driver, public driver::Clock {
public:
    explicit ServedAnew(std::vector<std::string> options) : options_(std::move(options)) {}

    DriverStatus open(int index, DeviceHandle* handle) override {
        // Out of options, the open fails before anything is changed: the last module stays in
        // place and is not counted again.
        if (next_ == options_.size()) return driver::VirtualDriver::kFailure;
        // The old module has to go first. Assigning the new one alone would build it while the old
        // one still existed.
        module_.reset();
        module_ = std::make_unique<driver::VirtualDriver>(optionsFrom(options_[next_++]));
        return module_->open(index, handle);
    }
    // Closing leaves the module in place, so its clock can still be read until the next open
    // replaces it.
    DriverStatus close(DeviceHandle h) override { return on([&](auto& m) { return m.close(h); }); }
    DriverStatus reset(DeviceHandle h) override { return on([&](auto& m) { return m.reset(h); }); }
    DriverStatus setLatencyTimer(DeviceHandle h, std::uint8_t ms) override {
        return on([&](auto& m) { return m.setLatencyTimer(h, ms); });
    }
    DriverStatus setBaudRate(DeviceHandle h, std::uint32_t baud) override {
        return on([&](auto& m) { return m.setBaudRate(h, baud); });
    }
    DriverStatus write(DeviceHandle h, const std::uint8_t* b, std::uint32_t n, std::uint32_t* written) override {
        return on([&](auto& m) { return m.write(h, b, n, written); });
    }
    DriverStatus getQueueStatus(DeviceHandle h, std::uint32_t* waiting) override {
        return on([&](auto& m) { return m.getQueueStatus(h, waiting); });
    }
    DriverStatus read(DeviceHandle h, std::uint8_t* b, std::uint32_t n, std::uint32_t* got) override {
        return on([&](auto& m) { return m.read(h, b, n, got); });
    }

    // The serving module's own (virtual) time; a wait reads its clock direct.
    std::int64_t ticksPerSecond() override { return 1'000'000'000; }
    // Each module's virtual time starts anew, so this value can jump back from one open to the
    // next. Before the first open it stands at 0.
    std::int64_t ticks() override { return module_ ? module_->ticks() : 0; }
    // The reference belongs to the module now serving and is dead after the next open. Code that
    // kept it across an open would read a destroyed clock.
    Clock& current() override { return module_ ? module_->current() : *this; }

    // Counts the modules built, including one whose own open then failed.
    std::size_t served() const { return next_; }

private:
    // Every driver call but open goes through here, so that one made before the first open gives a
    // failure instead of following a null pointer.
    template <typename Call>
    DriverStatus on(Call&& call) {
        return module_ ? call(*module_) : driver::VirtualDriver::kFailure;
    }

    std::vector<std::string> options_;
    std::size_t next_ = 0;
    std::unique_ptr<driver::VirtualDriver> module_;
};

TEST(InProcessOpen, AModuleServedAnewAfterItsOptionsChangeStartsAfresh) {
    // Nothing the link learnt of the old module may mislead it on the new
    // one: what the old one still owed at its close is carried over only for
    // the time it had left, and the new device's waits read its own clock.
    ServedAnew backend({"", "seed=7", "seed=8 fault=late@Ping#1"});
    const driver::Backend previous = driver::installBackend({&backend, &backend});
    DAQ_Handle first = nullptr;
    // Each round takes the next option string. The last one also makes the first echo late, so the
    // handshake has to cope with that right after a change of module.
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        DAQ_Handle h = nullptr;
        ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
        if (i == 0) first = h;
        EXPECT_EQ(h, first);  // the same value each time: only the open tells them apart
        int state = -1;
        EXPECT_EQ(DAQ_ReadDgt(h, 0, &state), DAQ_Ok);
        EXPECT_EQ(DAQ_Close(h), DAQ_Ok);
    }
    // One module per DAQ_Open: the library did not open the driver a second time within any of the
    // three.
    EXPECT_EQ(backend.served(), 3u);
    driver::installBackend(previous);
}

}  // namespace
}  // namespace usbdaq
