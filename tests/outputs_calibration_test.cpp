// Analog outputs and the calibration read: requests to the byte, the echo
// rule, and the fixed-point decoding of both calibration values.
#include <gtest/gtest.h>

#include "instrument_table.h"
#include "usbdaq.h"

namespace usbdaq::test {
namespace {

// The lambda captures both arguments by value, so a table row can run it after this function has
// returned; the call has no outputs, so that parameter stays unnamed. Arguments go in uncut: the
// rows expect channel 0x102 to leave as 02 and level -1 as FF FF.
auto dacVolt(int channel, int level) {
    return [=](DAQ_Handle h, Outputs&) { return DAQ_WriteDACVolt(h, channel, level); };
}
// The argument order differs from the wire order: the request carries channel, waveform, then the
// setting as three bytes, high byte first. Channel 0x101, setting 0x7F0186A0 and waveform 0x203
// therefore give 01 03 01 86 A0.
auto dacWave(int channel, int setting, int waveform) {
    return [=](DAQ_Handle h, Outputs&) { return DAQ_WriteDACWave(h, channel, setting, waveform); };
}
// First value into volts[0], second into `second`.
auto calibrator(int a, int b) {
    // Here `a` is selectorA and `b` selectorB, the reverse of their order in the request and the
    // reply.
    return [=](DAQ_Handle h, Outputs& o) { return DAQ_ReadCalibrator(h, a, b, &o.volts[0], &o.second); };
}

// Second-value field FF FF 38 is -200/256 millionths. Multiplying by the
// double nearest 10^-6 gives this; dividing by 10^6 would give ...2dp-21.
constexpr double kMinus200Over256Micro = -0x1.a36e2eb1c432cp-21;

// In a calibration reply the first value is four signed bytes with 24 fraction bits, and the
// second is three signed bytes with 8 fraction bits, in millionths. FF 80 00 00 is -2^23 / 2^24 =
// -0.5; FF FF 80 is -128/256 = -0.5 millionths. Both values end at byte 14, so 13 bytes are
// refused and a 15th is ignored.
TEST(OutputsCalibration, Table) {
    // The row with selectors 0x302 and 0x407 shares this request, because their low bytes are also
    // 02 and 07.
    const std::string req = "AA 03 F0 07 02";  // selectorB 7 first, then selectorA 2
    // The status for a wrong answer depends on the kind of call: an output command whose echo
    // differs in one byte gives DAQ_ErrInvalid, while a calibration reply with a wrong code,
    // selector or length gives DAQ_ErrBadReply.
    runTable({
        {"dac level", dacVolt(1, 0x1234), "AA 05 02 01 01 12 34", kEcho, DAQ_Ok},
        {"dac level cut to 16 bits", dacVolt(1, 0xAB1234), "AA 05 02 01 01 12 34", kEcho, DAQ_Ok},
        {"dac channel low byte", dacVolt(0x102, -1), "AA 05 02 02 01 FF FF", kEcho, DAQ_Ok},
        {"dac level: not echoed", dacVolt(1, 0x1234), "AA 05 02 01 01 12 34",
         "AA 00 00 05 02 01 01 12 35", DAQ_ErrInvalid},
        {"dac level: timeout", dacVolt(1, 0x1234), "AA 05 02 01 01 12 34", kSilent, DAQ_ErrTimeout},
        {"dac level: write fails", dacVolt(1, 0), "AA 05 02 01 01 00 00", kWriteFails,
         DAQ_ErrWrite},

        {"dac wave", dacWave(0, 0x0186A0, 3), "AA 06 02 00 03 01 86 A0", kEcho, DAQ_Ok},
        {"dac wave cut", dacWave(0x101, 0x7F0186A0, 0x203), "AA 06 02 01 03 01 86 A0", kEcho,
         DAQ_Ok},
        {"dac wave: not echoed", dacWave(0, 0x0186A0, 3), "AA 06 02 00 03 01 86 A0",
         "AA 00 00 06 02 00 01 01 86 A0", DAQ_ErrInvalid},
        {"dac wave: timeout", dacWave(0, 1, 3), "AA 06 02 00 03 00 00 01", kSilent, DAQ_ErrTimeout},
        {"dac wave: write fails", dacWave(0, 1, 3), "AA 06 02 00 03 00 00 01", kWriteFails,
         DAQ_ErrWrite},

        {"calibration 1.0 and -0.5e-6", calibrator(2, 7), req,
         "AA 00 00 0A F0 07 02 01 00 00 00 FF FF 80", DAQ_Ok,
         {.volts = {1.0}, .second = -0.5 * 0.000001}},
        {"first -0.5", calibrator(2, 7), req, "AA 00 00 0A F0 07 02 FF 80 00 00 00 00 00", DAQ_Ok,
         {.volts = {-0.5}, .second = 0.0}},
        {"first smallest step", calibrator(2, 7), req, "AA 00 00 0A F0 07 02 00 00 00 01 00 01 00",
         DAQ_Ok, {.volts = {0x1p-24}, .second = 0.000001}},
        {"first most negative", calibrator(2, 7), req, "AA 00 00 0A F0 07 02 80 00 00 00 7F FF FF",
         DAQ_Ok, {.volts = {-128.0}, .second = (32767 + 255 / 256.0) * 0.000001}},
        {"second multiplied by 1e-6", calibrator(2, 7), req,
         "AA 00 00 0A F0 07 02 00 00 00 00 FF FF 38", DAQ_Ok,
         {.volts = {0.0}, .second = kMinus200Over256Micro}},
        {"bytes after the values ignored", calibrator(2, 7), req,
         "AA 00 00 0B F0 07 02 01 00 00 00 FF FF 80 99", DAQ_Ok,
         {.volts = {1.0}, .second = -0.5 * 0.000001}},
        {"selectors cut to a byte", calibrator(0x302, 0x407), req,
         "AA 00 00 0A F0 07 02 01 00 00 00 00 00 00", DAQ_Ok, {.volts = {1.0}, .second = 0.0}},
        {"13 bytes", calibrator(2, 7), req, "AA 00 00 09 F0 07 02 01 00 00 00 FF FF",
         DAQ_ErrBadReply},
        {"selectorB differs", calibrator(2, 7), req, "AA 00 00 0A F0 08 02 01 00 00 00 FF FF 80",
         DAQ_ErrBadReply},
        {"selectorA differs", calibrator(2, 7), req, "AA 00 00 0A F0 07 03 01 00 00 00 FF FF 80",
         DAQ_ErrBadReply},
        // Selectors swapped: the reply must repeat B first.
        {"selectors swapped", calibrator(2, 7), req, "AA 00 00 0A F0 02 07 01 00 00 00 FF FF 80",
         DAQ_ErrBadReply},
        {"another command", calibrator(2, 7), req, "AA 00 00 0A 20 07 02 01 00 00 00 FF FF 80",
         DAQ_ErrBadReply},
        {"header only", calibrator(2, 7), req, "AA 00 00 02 F0 07", DAQ_ErrBadReply},
        {"timeout", calibrator(2, 7), req, kSilent, DAQ_ErrTimeout},
        {"write fails", calibrator(2, 7), req, kWriteFails, DAQ_ErrWrite},
    });
}

// The quotient -200/256 = -0.78125 is exact in binary, so only the last step rounds. Dividing by
// the exact 1e6 rounds once; multiplying uses a factor that was itself already rounded.
TEST(OutputsCalibration, SecondValueIsNotADivision) {
    // Guards the fixture above: the two roundings really differ here.
    EXPECT_NE(-200 / 256.0 * 0.000001, -200 / 256.0 / 1e6);
    // The comparison must be exact, since the two results differ only in the last digit and a
    // tolerance would accept either.
    EXPECT_EQ(-200 / 256.0 * 0.000001, kMinus200Over256Micro);
}

}  // namespace
}  // namespace usbdaq::test
