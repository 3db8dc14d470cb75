// Digital lines and counters: requests to the byte, reply checks of the
// single-item and multi-record reads, the PWM duty range.
#include <gtest/gtest.h>

#include "instrument_table.h"
#include "usbdaq.h"

namespace usbdaq::test {
namespace {

// Runs the digital line and counter functions through tables of exchanges with a simulated module.
// Each row pairs a call with the request bytes it must send, the reply it is given, the status
// expected and, where it matters, the outputs. The small factories below bind a call's arguments
// and return a lambda taking the handle and the shared Outputs, so calls with different signatures
// fit one row type. The two tests then hand their tables to runTable, one for lines and one for
// counters.
auto readDgt(int line) {
    return [=](DAQ_Handle h, Outputs& o) { return DAQ_ReadDgt(h, line, &o.values[0]); };
}
// The number of records goes to ids[0] and the ids follow from ids[1], while values start at index
// 0. The records 00 01 and 07 00 therefore give ids {2, 0, 7} and values {1, 0}. The count is
// written last: a reply cut inside its second record leaves ids[0] unwritten although the first
// record is already stored.
auto readDgts() {
    return [](DAQ_Handle h, Outputs& o) { return DAQ_ReadDgts(h, o.ids.data(), o.values.data()); };
}
// Any non-zero state is sent as 1, so state 5 gives a last byte of 01. The byte after the line
// number is 01 here and 02 for PWM, which shares the command byte 0A.
auto writeLevel(int line, int state) {
    return [=](DAQ_Handle h, Outputs&) { return DAQ_WriteDgtStatus(h, line, state); };
}
// The setting travels as three bytes, high byte first: 1000 is 00 03 E8, and 0x7F123456 loses its
// top byte. The duty must be 1 to 99 and is tested as a full int, so 0x132 is refused even though
// its low byte would be a valid 50.
auto writePWM(int line, int setting, int duty) {
    return [=](DAQ_Handle h, Outputs&) { return DAQ_WriteDgtPWM(h, line, setting, duty); };
}
// Only the low byte of the counter is sent, so 0x201 addresses counter 1, and any non-zero flag
// becomes 01.
auto setCnter(int counter, int flag) {
    return [=](DAQ_Handle h, Outputs&) { return DAQ_SetCnterConf(h, counter, flag); };
}
// The value is four bytes, high byte first, read as a signed 32-bit number: FF FF FF FE is -2.
auto readCnter(int counter) {
    return [=](DAQ_Handle h, Outputs& o) { return DAQ_ReadCnter(h, counter, &o.values[0]); };
}
// Same array layout as readDgts, but a record is five bytes, the id and a four-byte value. Two
// records and the command byte make the length 0B.
auto readCnters() {
    return [](DAQ_Handle h, Outputs& o) { return DAQ_ReadCnters(h, o.ids.data(), o.values.data()); };
}

// A single-line reply whose command or line byte is wrong or absent gives DAQ_ErrInvalid; one that
// matches but lacks the state gives DAQ_ErrBadReply. The multi-record read reports a wrong command
// as DAQ_ErrBadReply instead. A write succeeds only if the reply repeats its request, so one
// differing byte is DAQ_ErrInvalid.
TEST(DigitalIO, Lines) {
    // The refused duties are paired with a silent module: DAQ_ErrInvalid rather than
    // DAQ_ErrTimeout shows that no reply was waited for.
    runTable({
        {"read line high", readDgt(4), "AA 02 08 04", "AA 00 00 03 08 04 01", DAQ_Ok,
         {.values = {1}}},
        {"read line low", readDgt(4), "AA 02 08 04", "AA 00 00 03 08 04 00", DAQ_Ok,
         {.values = {0}}},
        {"any non-zero state is 1", readDgt(4), "AA 02 08 04", "AA 00 00 03 08 04 80", DAQ_Ok,
         {.values = {1}}},
        {"line low byte", readDgt(0x104), "AA 02 08 04", "AA 00 00 03 08 04 01", DAQ_Ok,
         {.values = {1}}},
        {"read line: another line", readDgt(4), "AA 02 08 04", "AA 00 00 03 08 05 01",
         DAQ_ErrInvalid},
        {"read line: another command", readDgt(4), "AA 02 08 04", "AA 00 00 03 10 04 01",
         DAQ_ErrInvalid},
        {"read line: no line byte", readDgt(4), "AA 02 08 04", "AA 00 00 01 08", DAQ_ErrInvalid},
        {"read line: no state byte", readDgt(4), "AA 02 08 04", "AA 00 00 02 08 04",
         DAQ_ErrBadReply},
        {"read line: timeout", readDgt(4), "AA 02 08 04", kSilent, DAQ_ErrTimeout},
        {"read line: write fails", readDgt(4), "AA 02 08 04", kWriteFails, DAQ_ErrWrite},

        {"read lines", readDgts(), "AA 01 30", "AA 00 00 05 30 00 01 07 00", DAQ_Ok,
         {.ids = {2, 0, 7}, .values = {1, 0}}},
        {"read lines: none", readDgts(), "AA 01 30", "AA 00 00 01 30", DAQ_Ok, {.ids = {0}}},
        {"read lines: line 255, state 0x40", readDgts(), "AA 01 30", "AA 00 00 03 30 FF 40",
         DAQ_Ok, {.ids = {1, 255}, .values = {1}}},
        {"read lines: truncated", readDgts(), "AA 01 30", "AA 00 00 04 30 00 01 07",
         DAQ_ErrBadReply, {.ids = {kUnwritten, 0}, .values = {1}}},
        {"read lines: another command", readDgts(), "AA 01 30", "AA 00 00 03 38 00 01",
         DAQ_ErrBadReply},
        {"read lines: timeout", readDgts(), "AA 01 30", kSilent, DAQ_ErrTimeout},
        {"read lines: write fails", readDgts(), "AA 01 30", kWriteFails, DAQ_ErrWrite},

        {"level high", writeLevel(4, 5), "AA 04 0A 04 01 01", kEcho, DAQ_Ok},
        {"level low", writeLevel(4, 0), "AA 04 0A 04 01 00", kEcho, DAQ_Ok},
        {"level: not echoed", writeLevel(4, 1), "AA 04 0A 04 01 01", "AA 00 00 04 0A 04 01 00",
         DAQ_ErrInvalid},
        {"level: timeout", writeLevel(4, 1), "AA 04 0A 04 01 01", kSilent, DAQ_ErrTimeout},
        {"level: write fails", writeLevel(4, 1), "AA 04 0A 04 01 01", kWriteFails, DAQ_ErrWrite},

        {"pwm", writePWM(2, 1000, 50), "AA 07 0A 02 02 00 03 E8 32", kEcho, DAQ_Ok},
        {"pwm setting cut to 24 bits", writePWM(2, 0x7F123456, 50), "AA 07 0A 02 02 12 34 56 32",
         kEcho, DAQ_Ok},
        {"pwm duty 1", writePWM(2, 1000, 1), "AA 07 0A 02 02 00 03 E8 01", kEcho, DAQ_Ok},
        {"pwm duty 99", writePWM(2, 1000, 99), "AA 07 0A 02 02 00 03 E8 63", kEcho, DAQ_Ok},
        {"pwm duty 0", writePWM(2, 1000, 0), kNothingSent, kSilent, DAQ_ErrInvalid},
        {"pwm duty 100", writePWM(2, 1000, 100), kNothingSent, kSilent, DAQ_ErrInvalid},
        {"pwm duty -1", writePWM(2, 1000, -1), kNothingSent, kSilent, DAQ_ErrInvalid},
        {"pwm duty 0x132", writePWM(2, 1000, 0x132), kNothingSent, kSilent, DAQ_ErrInvalid},
        {"pwm: not echoed", writePWM(2, 1000, 50), "AA 07 0A 02 02 00 03 E8 32",
         "AA 00 00 07 0A 02 02 00 03 E8 33", DAQ_ErrInvalid},
        {"pwm: timeout", writePWM(2, 1000, 50), "AA 07 0A 02 02 00 03 E8 32", kSilent,
         DAQ_ErrTimeout},
    });
}

// The error statuses divide as they do for lines. A complete single read has length 06: command,
// counter and four value bytes. With 05 the counter still matches, so the short value is
// DAQ_ErrBadReply, not DAQ_ErrInvalid.
TEST(DigitalIO, Counters) {
    runTable({
        {"configure on", setCnter(1, 7), "AA 03 23 01 01", kEcho, DAQ_Ok},
        {"configure off", setCnter(0x201, 0), "AA 03 23 01 00", kEcho, DAQ_Ok},
        {"configure: not echoed", setCnter(1, 1), "AA 03 23 01 01", "AA 00 00 03 23 01 00",
         DAQ_ErrInvalid},
        {"configure: timeout", setCnter(1, 1), "AA 03 23 01 01", kSilent, DAQ_ErrTimeout},
        {"configure: write fails", setCnter(1, 1), "AA 03 23 01 01", kWriteFails, DAQ_ErrWrite},

        {"read -2", readCnter(1), "AA 02 10 01", "AA 00 00 06 10 01 FF FF FF FE", DAQ_Ok,
         {.values = {-2}}},
        {"read big-endian", readCnter(1), "AA 02 10 01", "AA 00 00 06 10 01 12 34 56 78", DAQ_Ok,
         {.values = {0x12345678}}},
        {"read top bit", readCnter(1), "AA 02 10 01", "AA 00 00 06 10 01 80 00 00 00", DAQ_Ok,
         {.values = {INT32_MIN}}},
        {"read: another counter", readCnter(1), "AA 02 10 01", "AA 00 00 06 10 02 00 00 00 01",
         DAQ_ErrInvalid},
        {"read: another command", readCnter(1), "AA 02 10 01", "AA 00 00 06 08 01 00 00 00 01",
         DAQ_ErrInvalid},
        {"read: no counter byte", readCnter(1), "AA 02 10 01", "AA 00 00 01 10", DAQ_ErrInvalid},
        {"read: value one byte short", readCnter(1), "AA 02 10 01", "AA 00 00 05 10 01 00 00 01",
         DAQ_ErrBadReply},
        {"read: timeout", readCnter(1), "AA 02 10 01", kSilent, DAQ_ErrTimeout},
        {"read: write fails", readCnter(1), "AA 02 10 01", kWriteFails, DAQ_ErrWrite},

        {"read all", readCnters(), "AA 01 38", "AA 00 00 0B 38 03 00 00 00 2A 00 FF FF FF FF",
         DAQ_Ok, {.ids = {2, 3, 0}, .values = {42, -1}}},
        {"read all: none", readCnters(), "AA 01 38", "AA 00 00 01 38", DAQ_Ok, {.ids = {0}}},
        {"read all: truncated", readCnters(), "AA 01 38", "AA 00 00 0A 38 03 00 00 00 2A 00 FF FF FF",
         DAQ_ErrBadReply, {.ids = {kUnwritten, 3}, .values = {42}}},
        {"read all: another command", readCnters(), "AA 01 38", "AA 00 00 06 30 03 00 00 00 2A",
         DAQ_ErrBadReply},
        {"read all: timeout", readCnters(), "AA 01 38", kSilent, DAQ_ErrTimeout},
        {"read all: write fails", readCnters(), "AA 01 38", kWriteFails, DAQ_ErrWrite},
    });
}

}  // namespace
}  // namespace usbdaq::test
