// The golden values of tests/golden/ (made by make_golden.py, outside the
// library) through the exported functions on the fake module: every volts
// value through the four analog reads and every calibration pair through
// DAQ_ReadCalibrator, to the last bit.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/fake_module.h"
#include "support/golden_values.h"
#include "usbdaq.h"

namespace usbdaq::test {
namespace {

const golden::Functions kLinked{&DAQ_SetADCConf, &DAQ_ReadADC,  &DAQ_ReadADCEx,
                                &DAQ_ReadADCs,   &DAQ_ReadAll, &DAQ_ReadCalibrator};

const golden::GoldenValues& committed() {
    static const golden::GoldenValues values = [] {
        golden::GoldenValues read;
        std::string error;
        if (!golden::readGoldenValues(USBDAQ_GOLDEN_DIR, &read, &error)) {
            ADD_FAILURE() << error;
        }
        return read;
    }();
    return values;
}

// Runs the check on a freshly opened fake module.
std::vector<golden::PathResult> checkOnFake(const golden::GoldenValues& values) {
    FakeModule fake;
    ScopedBackend backend(fake);
    DAQ_Handle handle = nullptr;
    EXPECT_EQ(DAQ_Open(&handle), DAQ_Ok);
    if (handle == nullptr) return {};
    auto results = golden::checkGoldenValues(
        values, kLinked, handle, [&](const std::vector<std::uint8_t>& frame) { fake.queueReply(frame); });
    EXPECT_EQ(DAQ_Close(handle), DAQ_Ok);
    return results;
}

struct Expectation {
    const char* function;
    std::size_t checked;
    std::size_t wrong;
};

void expectResults(const std::vector<golden::PathResult>& results,
                   const std::vector<Expectation>& expected) {
    SCOPED_TRACE(golden::describe(results));
    ASSERT_EQ(results.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(results[i].function, expected[i].function);
        EXPECT_EQ(results[i].checked, expected[i].checked) << results[i].function;
        EXPECT_EQ(results[i].wrong, expected[i].wrong) << results[i].function;
    }
}

TEST(GoldenValues, EveryFunctionGivesTheGoldenBits) {
    const golden::GoldenValues& values = committed();
    ASSERT_FALSE(values.volts.empty());
    const auto results = checkOnFake(values);
    const std::size_t n = values.volts.size();
    expectResults(results, {{"DAQ_ReadADC", n, 0},
                            {"DAQ_ReadADCEx", n, 0},
                            {"DAQ_ReadADCs", n, 0},
                            {"DAQ_ReadAll", n, 0},
                            {"DAQ_ReadCalibrator", 2 * values.calibration.size(), 0}});
    std::printf("%s", golden::describe(results).c_str());
}

// The check is only worth its figures if it sees a single wrong bit: a few
// golden values, each function meeting one that is off in its last bit or
// its sign.
TEST(GoldenValues, AWrongBitIsReportedByEveryFunction) {
    const golden::GoldenValues& all = committed();
    ASSERT_GE(all.volts.size(), 3u);
    ASSERT_GE(all.calibration.size(), 2u);
    golden::GoldenValues some;
    some.volts.assign(all.volts.begin(), all.volts.begin() + 3);
    some.volts[1].bits ^= 1;  // last bit
    some.calibration.assign(all.calibration.begin() + 1, all.calibration.begin() + 2);
    some.calibration[0].secondBits ^= std::uint64_t{1} << 63;  // sign

    const auto results = checkOnFake(some);
    expectResults(results, {{"DAQ_ReadADC", 3, 1},
                            {"DAQ_ReadADCEx", 3, 1},
                            {"DAQ_ReadADCs", 3, 1},
                            {"DAQ_ReadAll", 3, 1},
                            {"DAQ_ReadCalibrator", 2, 1}});
}

}  // namespace
}  // namespace usbdaq::test
