// The request layouts of the command table: each request built from its
// fields' values is the packet written out by hand here, and the trace reads
// the same fields back, as the words below (what `usbdaq-sim --trace` has
// always printed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/commands.h"
#include "trace.h"

namespace usbdaq {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads space-separated hex numbers until extraction fails, normally at the end of the text: "AA
// 02" gives the bytes 0xAA and 0x02. The spaces matter, since "AA02" would be read as one number
// and cut to its low byte, 0x02.
Bytes fromHex(const std::string& hex) {
    std::istringstream in(hex);
    Bytes out;
    for (unsigned byte = 0; in >> std::hex >> byte;) out.push_back(static_cast<std::uint8_t>(byte));
    return out;
}

// The command is a template argument taken by reference, so it must be an object with static
// storage, while the field values are deduced from the call.
template <const wire::Command& C, typename... Values>
std::function<Bytes()> built(Values... values) {
    // Captured by copy, because the closure runs after this call and its parameters have ended.
    return [=] {
        const auto packet = wire::buildRequest<C>(values...);
        // Copying into a vector gives requests of different lengths the one type a row can hold.
        return Bytes(packet.begin(), packet.end());
    };
}

struct Row {
    std::function<Bytes()> build;
    std::string packet;  // hex, by hand
    std::string trace;
};

TEST(RequestLayouts, EveryRequestIsBuiltAndTracedByItsFields) {
    // In each packet the second byte counts the bytes after it, and wide fields go high byte
    // first: level -2 is FF FE, and 100000 is 01 86 A0. Two commands can share their third byte,
    // as WriteDACVolt and WriteDACWave share 02, so the trace needs more than that byte to tell
    // them apart.
    const std::vector<Row> rows = {
        {built<wire::kReadADC>(3), "AA 02 00 03", "ReadADC channel 3"},
        {built<wire::kWriteDACVolt>(1, wire::kDACOutputLevel, -2), "AA 05 02 01 01 FF FE",
         "WriteDACVolt channel 1 level -2"},
        {built<wire::kWriteDACWave>(2, 3, 0x0186A0), "AA 06 02 02 03 01 86 A0",
         "WriteDACWave channel 2 waveform 3 at 100000 mHz"},
        {built<wire::kPing>(), "AA 01 03", "Ping"},
        {built<wire::kReadDgt>(4), "AA 02 08 04", "ReadDgt line 4"},
        {built<wire::kWriteDgtStatus>(5, wire::kDgtOutputLevel, 1), "AA 04 0A 05 01 01",
         "WriteDgtStatus line 5 level 1"},
        {built<wire::kWriteDgtPWM>(6, wire::kDgtOutputPWM, 0x0003E8, 25), "AA 07 0A 06 02 00 03 E8 19",
         "WriteDgtPWM line 6 period 1000 us duty 25 %"},
        {built<wire::kSetADCMode>(7), "AA 02 0B 07", "SetADCMode mode 7"},
        {built<wire::kReadCnter>(8), "AA 02 10 08", "ReadCnter counter 8"},
        {built<wire::kSetADCConf>(3, 0x82), "AA 03 13 03 82", "SetADCConf channel 3 on gain 2"},
        {built<wire::kSetADCConf>(3, 0x05), "AA 03 13 03 05", "SetADCConf channel 3 off gain 5"},
        // A field takes the low bytes of its value.
        {built<wire::kSetADCRate>(0x7F123456), "AA 04 1B 12 34 56", "SetADCRate rate 1193046"},
        {built<wire::kReadAll>(), "AA 01 20", "ReadAll"},
        {built<wire::kSetCnterConf>(9, 1), "AA 03 23 09 01", "SetCnterConf counter 9 flag 1"},
        {built<wire::kReadADCs>(), "AA 01 28", "ReadADCs"},
        {built<wire::kReadDgts>(), "AA 01 30", "ReadDgts"},
        {built<wire::kReadCnters>(), "AA 01 38", "ReadCnters"},
        {built<wire::kReadADCEx>(2, 1, 0x020304, 0xFFFFFF), "AA 09 48 02 01 02 03 04 FF FF FF",
         "ReadADCEx channel 2 flag 1 settingA 131844 settingB 16777215"},
        {built<wire::kReadCalibrator>(0x11, 0x22), "AA 03 F0 11 22", "ReadCalibrator selectorB 17 selectorA 34"},
    };
    std::vector<std::string> seen;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.trace);
        const Bytes packet = fromHex(row.packet);
        EXPECT_EQ(row.build(), packet);
        // The trace is given the handwritten packet, not the built one, so an error in building
        // cannot hide one in tracing.
        EXPECT_EQ(sim::describeRequest(packet.data(), packet.size()), row.trace);
        // A trace without a space, such as "Ping", makes find return npos, and substr then keeps
        // the whole text.
        seen.push_back(row.trace.substr(0, row.trace.find(' ')));
    }
    // Every command of the table has its row.
    for (const wire::Command& c : wire::kCommands) {
        // This relies on each trace starting with the command's exact name; several rows for one
        // command, as for SetADCConf, do no harm.
        EXPECT_NE(std::find(seen.begin(), seen.end(), std::string(c.name)), seen.end()) << c.name;
    }
}

}  // namespace
}  // namespace usbdaq
