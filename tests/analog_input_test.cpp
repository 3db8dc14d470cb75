// Analog input reads: one sample, a series, every channel; conversion to the
// last bit with the cached gain, reply checks, and partial failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "instrument/channel_cache.h"
#include "instrument_table.h"
#include "support/fake_module.h"
#include "usbdaq.h"

namespace usbdaq::test {
namespace {

// (10 / gain) * raw / 8388607 in double precision, worked out independently.
constexpr double kRaw400000Gain1 = 0x1.4000028000050p+2;   // about 5.0000006 V
constexpr double kMinusOneGain1 = -0x1.4000028000050p-20;  // -10 / 8388607
constexpr double kRaw7FFFFFGain2 = 0x1.4p+2;               // exactly 5 V
constexpr double kRaw800000Gain2 = -0x1.4000028000050p+2;  // about -5.0000006 V
// Values where another order of the same operations differs in the last bit.
constexpr double kRawDC3533Gain3 = -0x1.dd3ab10fcab78p-1;
constexpr double kRaw003039Gain7 = 0x1.138edd94d496ap-9;
constexpr double kRaw400000Gain5 = 0x1.0000020000040p+0;
constexpr double kInf = std::numeric_limits<double>::infinity();

auto readADC(unsigned channel) {
    return [=](DAQ_Handle h, Outputs& o) { return DAQ_ReadADC(h, channel, &o.volts[0]); };
}
auto readADCEx(unsigned channel, int flag, int a, int b) {
    return [=](DAQ_Handle h, Outputs& o) {
        return DAQ_ReadADCEx(h, channel, flag, a, b, &o.count, o.volts.data());
    };
}
auto readADCs() {
    return [](DAQ_Handle h, Outputs& o) { return DAQ_ReadADCs(h, o.ids.data(), o.volts.data()); };
}

const CacheEntries kCh3Gain1{{3, 0x81}};
const CacheEntries kCh5Gain1{{5, 0x81}};

TEST(AnalogInput, ReadADC) {
    const std::string req3 = "AA 02 00 03";
    runTable({
        {"half scale", readADC(3), req3, "AA 00 00 05 00 03 40 00 00", DAQ_Ok,
         {.volts = {kRaw400000Gain1}}, kCh3Gain1},
        {"zero", readADC(5), "AA 02 00 05", "AA 00 00 05 00 05 00 00 00", DAQ_Ok, {.volts = {0.0}},
         kCh5Gain1},
        {"minus one count", readADC(5), "AA 02 00 05", "AA 00 00 05 00 05 FF FF FF", DAQ_Ok,
         {.volts = {kMinusOneGain1}}, kCh5Gain1},
        {"gain 2 top", readADC(3), req3, "AA 00 00 05 00 03 7F FF FF", DAQ_Ok,
         {.volts = {kRaw7FFFFFGain2}}, {{3, 0x82}}},
        {"gain 2 bottom", readADC(3), req3, "AA 00 00 05 00 03 80 00 00", DAQ_Ok,
         {.volts = {kRaw800000Gain2}}, {{3, 0x82}}},
        {"order of operations, gain 3", readADC(3), req3, "AA 00 00 05 00 03 DC 35 33", DAQ_Ok,
         {.volts = {kRawDC3533Gain3}}, {{3, 0x83}}},
        {"order of operations, gain 7", readADC(3), req3, "AA 00 00 05 00 03 00 30 39", DAQ_Ok,
         {.volts = {kRaw003039Gain7}}, {{3, 0x87}}},
        // Bits 8 and up of a cached value are never read.
        {"gain bits above 6 ignored", readADC(3), req3, "AA 00 00 05 00 03 40 00 00", DAQ_Ok,
         {.volts = {kRaw400000Gain5}}, {{3, 0x185}}},
        // A gain of 128 was cached as enabled with gain 0: nothing reports it.
        {"gain 0", readADC(3), req3, "AA 00 00 05 00 03 40 00 00", DAQ_Ok, {.volts = {kInf}},
         {{3, 0x80}}},
        {"bytes after the sample ignored", readADC(3), req3, "AA 00 00 06 00 03 40 00 00 12",
         DAQ_Ok, {.volts = {kRaw400000Gain1}}, kCh3Gain1},
        {"0x103 sent as 3", readADC(0x103), req3, "AA 00 00 05 00 03 40 00 00", DAQ_Ok,
         {.volts = {kRaw400000Gain1}}, {{0x103, 0x81}}},

        // Cache failures send nothing.
        {"never configured", readADC(3), kNothingSent, kSilent, DAQ_ErrNotConfigured},
        {"configured as 0x103", readADC(3), kNothingSent, kSilent, DAQ_ErrNotConfigured, {},
         {{0x103, 0x81}}},
        {"disabled", readADC(3), kNothingSent, kSilent, DAQ_ErrInvalid, {}, {{3, 0x01}}},

        {"one byte short", readADC(3), req3, "AA 00 00 04 00 03 40 00", DAQ_ErrBadReply, {},
         kCh3Gain1},
        {"no channel byte", readADC(3), req3, "AA 00 00 01 00", DAQ_ErrBadReply, {}, kCh3Gain1},
        {"another command", readADC(3), req3, "AA 00 00 05 08 03 40 00 00", DAQ_ErrBadReply, {},
         kCh3Gain1},
        {"another channel", readADC(3), req3, "AA 00 00 05 00 04 40 00 00", DAQ_ErrBadReply, {},
         kCh3Gain1},
        {"timeout", readADC(3), req3, kSilent, DAQ_ErrTimeout, {}, kCh3Gain1},
        {"write fails", readADC(3), req3, kWriteFails, DAQ_ErrWrite, {}, kCh3Gain1},
    });
}

TEST(AnalogInput, ReadADCEx) {
    // Channel 2, flag 1, settings 0x020304 and 0xFFFFFF (cut to 24 bits).
    const std::string req = "AA 09 48 02 01 02 03 04 FF FF FF";
    const auto call = readADCEx(2, 5, 0x7F020304, -1);
    const CacheEntries ch2{{2, 0x81}};
    const std::string header = "48 02 00 00 00 00 00 00 00";  // 7 unread bytes after the channel
    const std::string hundred = repeat("40 00 00", 100);
    runTable({
        {"two samples", call, req, frame(header + " 40 00 00 FF FF FF"), DAQ_Ok,
         {.volts = {kRaw400000Gain1, kMinusOneGain1}, .count = 2}, ch2},
        {"flag 0, small settings", readADCEx(2, 0, 1, 0x10), "AA 09 48 02 00 00 00 01 00 00 10",
         frame(header + " 7F FF FF"), DAQ_Ok, {.volts = {0x1.4p+3}, .count = 1}, ch2},
        // Every byte of both settings in its own place, the top one of each
        // (bits 16-23) too; bits 24 and up are not sent.
        {"settings byte by byte", readADCEx(2, 1, 0x12A1B2C3, 0x34D4E5F6),
         "AA 09 48 02 01 A1 B2 C3 D4 E5 F6", frame(header + " 7F FF FF"), DAQ_Ok,
         {.volts = {0x1.4p+3}, .count = 1}, ch2},
        {"header only", call, req, frame(header), DAQ_Ok, {.count = 0}, ch2},
        {"unread bytes not examined", call, req,
         frame("48 02 11 22 33 44 55 66 77 DC 35 33"), DAQ_Ok,
         {.volts = {kRawDC3533Gain3}, .count = 1}, {{2, 0x83}}},
        {"hundred samples", call, req, frame(header + " " + hundred), DAQ_Ok,
         {.volts = std::vector<double>(100, kRaw400000Gain1), .count = 100}, ch2},
        // A partial sample at the end: the whole ones stay converted, no count.
        {"hundred and two bytes", call, req, frame(header + " " + hundred + "12 34"),
         DAQ_ErrBadReply, {.volts = std::vector<double>(100, kRaw400000Gain1)}, ch2},
        {"one byte over", call, req, frame(header + " 40 00 00 12"), DAQ_ErrBadReply,
         {.volts = {kRaw400000Gain1}}, ch2},
        // Either side of the first sample and of a sample boundary, where the
        // samples start to go to the array as they arrive.
        {"header and one byte", call, req, frame(header + " 40"), DAQ_ErrBadReply, {}, ch2},
        {"header and two bytes", call, req, frame(header + " 40 00"), DAQ_ErrBadReply, {}, ch2},
        {"two samples less one byte", call, req, frame(header + " 40 00 00 FF FF"), DAQ_ErrBadReply,
         {.volts = {kRaw400000Gain1}}, ch2},
        {"two samples and one byte", call, req, frame(header + " 40 00 00 FF FF FF 40"),
         DAQ_ErrBadReply, {.volts = {kRaw400000Gain1, kMinusOneGain1}}, ch2},
        // Past the link's 512-byte reads: a sample split between two of them.
        {"two hundred samples", call, req, frame(header + " " + repeat("40 00 00", 200)), DAQ_Ok,
         {.volts = std::vector<double>(200, kRaw400000Gain1), .count = 200}, ch2},
        {"0x103 sent as 3", readADCEx(0x103, 0, 0, 0), "AA 09 48 03 00 00 00 00 00 00 00",
         frame("48 03 00 00 00 00 00 00 00"), DAQ_Ok, {.count = 0}, {{0x103, 0x81}}},

        {"never configured", call, kNothingSent, kSilent, DAQ_ErrNotConfigured},
        {"disabled", call, kNothingSent, kSilent, DAQ_ErrInvalid, {}, {{2, 0x7F}}},

        // Header faults are DAQ_ErrInvalid here, unlike the other analog reads.
        {"header one byte short", call, req, frame("48 02 00 00 00 00 00 00"), DAQ_ErrInvalid, {},
         ch2},
        {"no channel byte", call, req, frame("48"), DAQ_ErrInvalid, {}, ch2},
        {"another command", call, req, frame("00 02 00 00 00 00 00 00 00 40 00 00"),
         DAQ_ErrInvalid, {}, ch2},
        {"another channel", call, req, frame("48 03 00 00 00 00 00 00 00 40 00 00"),
         DAQ_ErrInvalid, {}, ch2},
        {"write fails", call, req, kWriteFails, DAQ_ErrWrite, {}, ch2},
        // No time limit, but a driver that keeps failing ends the wait.
        {"device gone", call, req, kDeviceGone, DAQ_ErrLinkLost, {}, ch2},
    });
}

TEST(AnalogInput, ReadADCs) {
    const std::string req = "AA 01 28";
    const CacheEntries ch1and3{{1, 0x81}, {3, 0x82}};
    runTable({
        {"no records", readADCs(), req, "AA 00 00 01 28", DAQ_Ok, {.ids = {0}}},
        {"two channels, two gains", readADCs(), req, "AA 00 00 09 28 01 40 00 00 03 7F FF FF",
         DAQ_Ok, {.ids = {2, 1, 3}, .volts = {kRaw400000Gain1, kRaw7FFFFFGain2}}, ch1and3},
        {"channel 255 is unsigned", readADCs(), req, "AA 00 00 05 28 FF 80 00 00", DAQ_Ok,
         {.ids = {1, 255}, .volts = {kRaw800000Gain2}}, {{255, 0x82}}},
        // The entries before the failure stay; the count is not written.
        {"second channel missing", readADCs(), req, "AA 00 00 09 28 01 40 00 00 02 40 00 00",
         DAQ_ErrReplyChannel, {.ids = {kUnwritten, 1}, .volts = {kRaw400000Gain1}}, ch1and3},
        {"channel disabled", readADCs(), req, "AA 00 00 05 28 03 40 00 00", DAQ_ErrReplyChannel,
         {}, {{3, 0x02}}},
        {"configured as 0x103", readADCs(), req, "AA 00 00 05 28 03 40 00 00",
         DAQ_ErrReplyChannel, {}, {{0x103, 0x81}}},
        {"truncated record", readADCs(), req, "AA 00 00 08 28 01 40 00 00 03 7F FF",
         DAQ_ErrBadReply, {.ids = {kUnwritten, 1}, .volts = {kRaw400000Gain1}}, ch1and3},
        {"another command", readADCs(), req, "AA 00 00 05 20 01 40 00 00", DAQ_ErrBadReply, {},
         ch1and3},
        {"timeout", readADCs(), req, kSilent, DAQ_ErrTimeout},
        {"write fails", readADCs(), req, kWriteFails, DAQ_ErrWrite},
    });
}

}  // namespace
}  // namespace usbdaq::test

namespace usbdaq::test {
namespace {

// The fake module installed and open, with channel 2 enabled at gain 1.
struct FakeWithChannel2 {
    FakeWithChannel2() {
        fake.open(0, &handle);
        instrument::channelCache().clear();
        instrument::channelCache().store(2, 0x81);
    }
    ~FakeWithChannel2() { instrument::channelCache().clear(); }
    FakeModule fake;
    ScopedBackend backend{fake};
    driver::DeviceHandle handle = nullptr;
};

// The longest frame the 24-bit length allows fills DAQ_MAX_SERIES_SAMPLES
// exactly, so an array of that length is always enough.
TEST(AnalogInput, LongestSeriesFitsThePublishedLength) {
    FakeWithChannel2 module;
    FakeModule& fake = module.fake;
    const driver::DeviceHandle handle = module.handle;

    const std::uint32_t payload = 0xFFFFFF;
    Bytes reply(payload + 4u, 0x00);
    reply[0] = 0xAA;
    reply[1] = reply[2] = reply[3] = 0xFF;
    reply[4] = 0x48;
    reply[5] = 0x02;
    reply[13] = 0x40;                 // first sample 0x400000
    reply[reply.size() - 3] = 0x7F;   // last sample 0x7FFFFF
    reply[reply.size() - 2] = 0xFF;
    reply[reply.size() - 1] = 0xFF;
    fake.queueReply(reply);

    std::vector<double> volts(DAQ_MAX_SERIES_SAMPLES + 1, kUnwrittenVolts);
    int count = kUnwritten;
    EXPECT_EQ(DAQ_ReadADCEx(handle, 2, 0, 0, 0, &count, volts.data()), DAQ_Ok);
    EXPECT_EQ(count, DAQ_MAX_SERIES_SAMPLES);
    EXPECT_EQ(volts[0], kRaw400000Gain1);
    EXPECT_EQ(volts[DAQ_MAX_SERIES_SAMPLES - 1], 10.0);
    EXPECT_EQ(volts[DAQ_MAX_SERIES_SAMPLES], kUnwrittenVolts);
}

}  // namespace
}  // namespace usbdaq::test

namespace usbdaq::test {
namespace {

// A series arrives in pieces of any size, each read on its own: cut at every
// offset, and in three pieces at every pair of offsets up to the second
// sample, it gives the samples of the whole reply, converted once each.
TEST(AnalogInput, SeriesCutAnywhereGivesTheSameSamples) {
    const Bytes reply = hex("AA 00 00 18 48 02 01 00 00 05 00 00 0A 40 00 00 FF FF FF DC 35 33 7F FF FF 80 00 00");
    const std::vector<double> expected{kRaw400000Gain1, kMinusOneGain1, 10.0 * -0x23CACD / 8388607.0, 10.0,
                                       10.0 * -8388608 / 8388607.0};
    std::vector<std::vector<std::size_t>> cuts;
    for (std::size_t a = 1; a < reply.size(); ++a) cuts.push_back({a});
    for (std::size_t a = 1; a < 19; ++a) {
        for (std::size_t b = a + 1; b <= 19; ++b) cuts.push_back({a, b - a});
    }
    for (const auto& pieces : cuts) {
        SCOPED_TRACE(::testing::PrintToString(pieces));
        FakeWithChannel2 module;
        FakeModule& fake = module.fake;
        fake.queueReply(Reply{reply, 0.5, pieces, 0.5});
        std::vector<double> volts(expected.size() + 1, kUnwrittenVolts);
        int count = kUnwritten;
        EXPECT_EQ(DAQ_ReadADCEx(module.handle, 2, 1, 0, 5, &count, volts.data()), DAQ_Ok);
        EXPECT_EQ(count, 5);
        EXPECT_GE(fake.readCalls, pieces.size() + 1);
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(volts[i], expected[i]) << "sample " << i;
        EXPECT_EQ(volts[expected.size()], kUnwrittenVolts);
    }
}

// Single reads wait 5000 ms; a series waits as long as the module takes.
TEST(AnalogInput, TimeLimits) {
    const struct {
        const char* name;
        bool series;
        double delayMs;
        int status;
    } rows[] = {
        {"read just inside the limit", false, 4990, DAQ_Ok},
        {"read just past the limit", false, 5010, DAQ_ErrTimeout},
        {"series after a minute", true, 60000, DAQ_Ok},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeModule fake;
        ScopedBackend backend(fake);
        fake.pollCostMs = 1.0;
        driver::DeviceHandle handle = nullptr;
        fake.open(0, &handle);
        instrument::channelCache().clear();
        instrument::channelCache().store(2, 0x81);
        const std::string reply = row.series ? "AA 00 00 0C 48 02 00 00 00 00 00 00 00 40 00 00"
                                             : "AA 00 00 05 00 02 40 00 00";
        fake.queueReply(Reply{hex(reply), row.delayMs});
        double volts = kUnwrittenVolts;
        int count = kUnwritten;
        const int status = row.series ? DAQ_ReadADCEx(handle, 2, 0, 0, 0, &count, &volts)
                                      : DAQ_ReadADC(handle, 2, &volts);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(volts, row.status == DAQ_Ok ? kRaw400000Gain1 : kUnwrittenVolts);
        EXPECT_GE(fake.nowMs(), std::min(row.delayMs, 5000.0));
        instrument::channelCache().clear();
    }
}

}  // namespace
}  // namespace usbdaq::test
