// The golden values of tests/golden/ (made by make_golden.py, outside the
// library), read from their files, and a check of every one of them, bit for
// bit, through the exported functions that convert samples and calibration
// fields. The check is given the functions and a way to script the module's
// next answer, so one check serves the library linked in on Linux and
// usbdaq.dll loaded under Wine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "usbdaq.h"

namespace usbdaq::golden {

struct VoltsValue {
    int gain;            // 1..127
    std::uint32_t raw;   // the sample's three wire bytes, 0x000000..0xFFFFFF
    std::uint64_t bits;  // the double's bits
};

struct CalibrationValue {
    std::uint32_t first;   // the first field's four wire bytes
    std::uint32_t second;  // the second field's three wire bytes
    std::uint64_t firstBits;
    std::uint64_t secondBits;
};

struct GoldenValues {
    std::vector<VoltsValue> volts;
    std::vector<CalibrationValue> calibration;
};

inline constexpr const char* kVoltsFile = "sample_volts.txt";
inline constexpr const char* kCalibrationFile = "calibration.txt";

// Reads both files from `dir` (ending in a separator or not). On a missing
// file or a malformed line, returns false with *error naming file and line.
bool readGoldenValues(const std::string& dir, GoldenValues* out, std::string* error);

// The exported functions the check calls, however the caller bound them.
struct Functions {
    int(DAQ_CALL* setADCConf)(DAQ_Handle, unsigned int, int, int);
    int(DAQ_CALL* readADC)(DAQ_Handle, unsigned int, double*);
    int(DAQ_CALL* readADCEx)(DAQ_Handle, unsigned int, int, int, int, int*, double*);
    int(DAQ_CALL* readADCs)(DAQ_Handle, int*, double*);
    int(DAQ_CALL* readAll)(DAQ_Handle, int*, double*, int*, int*, int*, int*);
    int(DAQ_CALL* readCalibrator)(DAQ_Handle, int, int, double*, double*);
};

// Makes `frame` the module's answer to the next request other than a ping.
using AnswerNext = std::function<void(const std::vector<std::uint8_t>& frame)>;

// What one function gave: how many golden values it was compared with, how
// many of them differed (or failed to be read at all), the first few
// differences described.
struct PathResult {
    std::string function;
    std::size_t checked = 0;
    std::size_t wrong = 0;
    std::vector<std::string> firstFailures;
};

// Every volts value through DAQ_ReadADC, DAQ_ReadADCEx, DAQ_ReadADCs and
// DAQ_ReadAll, and every calibration pair through DAQ_ReadCalibrator, on an
// open module whose answers `answer` scripts. Channels are configured as it
// goes (the channel configuration is left changed).
std::vector<PathResult> checkGoldenValues(const GoldenValues& golden, const Functions& f,
                                          DAQ_Handle handle, const AnswerNext& answer);

// One line per function, e.g. "DAQ_ReadADC: 33147 values, 0 wrong", and the
// first few failures recorded.
std::string describe(const std::vector<PathResult>& results);

}  // namespace usbdaq::golden
