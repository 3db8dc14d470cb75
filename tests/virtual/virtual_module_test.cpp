// The virtual module at the byte level: requests in, reply bytes and times out.
#include "virtual_module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>

#include "protocol/commands.h"
#include "support/fake_module.h"
#include "usbdaq.h"

namespace usbdaq::virtual_module {
namespace {

using test::hex;
using test::toHex;

// A module without a baud= option answers at whatever rate it is asked, so this value matters only
// where reply times are measured or a rate is set.
constexpr std::uint32_t kBaud = 115200;

// The check is an EXPECT because ASSERT cannot be used in a function that returns a value. After a
// bad text the test is marked failed and goes on with default options.
Options parsed(std::string_view text) {
    std::string error;
    auto options = parseOptions(text, &error);
    EXPECT_TRUE(options) << error;
    return options.value_or(Options{});
}

// All reply bytes of one request, in arrival order.
Bytes joined(const std::vector<Delivery>& deliveries) {
    Bytes out;
    for (const Delivery& d : deliveries) out.insert(out.end(), d.bytes.begin(), d.bytes.end());
    return out;
}

// Drops the delivery times and keeps only the bytes; tests of timing call feed() themselves. The
// module keeps its state between calls, so a setup request and the request under test can go
// through here one after the other.
Bytes ask(VirtualModule& m, std::string_view request, double atMs = 0, std::uint32_t baud = kBaud) {
    return joined(m.feed(hex(request), atMs, baud));
}

// High byte first, in 24-bit two's complement: 838861 is 0x0CCCCD and gives "0C CC CD", and
// -8388607 gives "80 00 01". The casts drop the bits above each byte, which also handles the sign.
std::string sampleHex(std::int32_t sample) {
    return toHex({static_cast<std::uint8_t>(sample >> 16), static_cast<std::uint8_t>(sample >> 8),
                  static_cast<std::uint8_t>(sample)});
}

// A request is the sync byte AA, one length byte and the payload, which starts with the command
// code. A reply has three length bytes instead of one. The length counts the payload only, so "AA
// 00 00 05" opens a frame of 9 bytes.
TEST(VirtualModuleReplies, EveryCommandAnswersAsTheWireFormatSays) {
    struct Case {
        const char* what;
        const char* setup;  // requests sent first, replies ignored
        const char* request;
        std::string reply;
    };
    const std::int32_t oneVolt = VirtualModule::toSample(1.0, 1);
    // Pinned to a literal because the replies below are built with toSample() too; without this
    // line a wrong scale would shift both sides alike and go unnoticed.
    ASSERT_EQ(oneVolt, 838861);  // round(0.1 * 8388607)
    // In a channel config the top bit of the last byte enables the channel and the low bits hold
    // the gain, so 81 is on at gain 1 and 01 is off. The calibration request carries b before a.
    // Its reply holds the first value with 24 fraction bits and the second in 1/256 of a
    // millionth: 8.5 * 256 = 2176 = 0x880.
    const std::vector<Case> cases{
        {"ping", "", "AA 01 03", "AA 00 00 01 03"},
        {"mode", "", "AA 02 0B 05", "AA 00 00 02 0B 05"},
        {"channel config", "", "AA 03 13 03 82", "AA 00 00 03 13 03 82"},
        {"rate", "", "AA 04 1B 01 23 45", "AA 00 00 04 1B 01 23 45"},
        {"counter config", "", "AA 03 23 01 01", "AA 00 00 03 23 01 01"},
        {"digital level", "", "AA 04 0A 04 01 01", "AA 00 00 04 0A 04 01 01"},
        {"digital PWM", "", "AA 07 0A 02 02 00 03 E8 32", "AA 00 00 07 0A 02 02 00 03 E8 32"},
        {"DAC level", "", "AA 05 02 01 01 12 34", "AA 00 00 05 02 01 01 12 34"},
        {"DAC wave", "", "AA 06 02 00 03 01 86 A0", "AA 00 00 06 02 00 03 01 86 A0"},
        {"one sample, DC 1 V at gain 1", "AA 03 13 00 81", "AA 02 00 00",
         "AA 00 00 05 00 00 " + sampleHex(oneVolt)},
        {"one sample, unconfigured channel at gain 1", "", "AA 02 00 00",
         "AA 00 00 05 00 00 " + sampleHex(oneVolt)},
        {"one sample beyond the module's channels", "", "AA 02 00 40", "AA 00 00 05 00 40 00 00 00"},
        {"series of 2 at 1000 us", "AA 03 13 00 81", "AA 09 48 00 01 00 00 02 00 03 E8",
         "AA 00 00 0F 48 00 01 00 00 02 00 03 E8 " + sampleHex(oneVolt) + " " + sampleHex(oneVolt)},
        {"series of 0", "", "AA 09 48 00 01 00 00 00 00 00 01", "AA 00 00 09 48 00 01 00 00 00 00 00 01"},
        {"every enabled channel, none", "", "AA 01 28", "AA 00 00 01 28"},
        {"every enabled channel, disabled ones left out", "AA 03 13 00 81 AA 03 13 01 01",
         "AA 01 28", "AA 00 00 05 28 00 " + sampleHex(oneVolt)},
        {"digital line driven high", "AA 04 0A 04 01 01", "AA 02 08 04", "AA 00 00 03 08 04 01"},
        {"digital line beyond the module's lines", "", "AA 02 08 30", "AA 00 00 03 08 30 00"},
        {"stopped counter", "AA 03 23 02 00", "AA 02 10 02", "AA 00 00 06 10 02 00 00 00 00"},
        {"counter beyond the module's counters", "", "AA 02 10 09", "AA 00 00 06 10 09 00 00 00 00"},
        // first = 1 + (2 - 7) / 4096 = 0x00FFB000, second = (2 + 7 - 0.5) millionths = 0x000880
        {"calibration a=2 b=7", "", "AA 03 F0 07 02", "AA 00 00 0A F0 07 02 00 FF B0 00 00 08 80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new module for each case, so that no channel, line or counter set by one case shows up
        // in the reply of another.
        VirtualModule m(parsed("bytetime=off"));
        ask(m, c.setup);
        // The expected text goes through hex() and back so that both sides are spaced and cased
        // alike, and a mismatch prints as readable bytes.
        EXPECT_EQ(toHex(ask(m, c.request)), toHex(hex(c.reply)));
    }
}

// All steps share one module, and their order matters: each checks that the input before it left
// nothing behind that would spoil the next request.
TEST(VirtualModuleReplies, RequestsAreFramedLikeTheLibrarySendsThem) {
    VirtualModule m;
    EXPECT_TRUE(ask(m, "00 13 55 AA 00").empty());  // noise, then a zero-length packet: dropped
    EXPECT_TRUE(ask(m, "AA 02 77 00").empty());     // no such command: no answer
    EXPECT_TRUE(ask(m, "AA 03 00 00 00").empty());  // known code, wrong length: no answer
    EXPECT_TRUE(ask(m, "AA 02").empty());           // half a request waits for the rest
    EXPECT_EQ(toHex(ask(m, "0B 07")), "AA 00 00 02 0B 07");
    // Were these two bytes kept, the ping would be lost: its AA and 01 would complete the two-byte
    // payload, and its 03 would be left over as noise.
    ask(m, "AA 02");
    m.purge();  // the driver's reset drops the half request
    EXPECT_EQ(toHex(ask(m, "AA 01 03")), "AA 00 00 01 03");
    // The purge empties the input only; the mode set before it is still in force.
    EXPECT_EQ(m.adcMode(), 7);
}

TEST(VirtualModuleAnalog, SamplesAreScaledByTheGainAndClipped) {
    struct Case {
        double volts;
        int gain;
        std::int32_t sample;
    };
    // A sample is volts * gain / 10 * 8388607, rounded and then limited to 24 bits. 9.5 V at gain
    // 1 gives 7969176.65, so 7969177; at gain 2 it would be 19 V and stops at 0x7FFFFF. Exactly
    // -10 V is -8388607, and only a value beyond it reaches -0x800000. A gain of 0 reads as 0.
    const std::vector<Case> cases{
        {1.0, 1, 838861},   {9.5, 1, 7969177},   {9.5, 2, 0x7FFFFF},  {-2.5, 4, -8388607},
        {-2.5, 8, -0x800000}, {10.0, 1, 0x7FFFFF}, {-10.0, 1, -8388607}, {-10.01, 1, -0x800000},
        {5.0, 0, 0},        {0.0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.volts << " V at gain " << c.gain);
        EXPECT_EQ(VirtualModule::toSample(c.volts, c.gain), c.sample);
    }
    // Through the wire: channel 5 (9.5 V) clips once its gain is 2.
    VirtualModule m(parsed("bytetime=off"));
    ask(m, "AA 03 13 05 82");
    EXPECT_EQ(toHex(ask(m, "AA 02 00 05")), "AA 00 00 05 00 05 7F FF FF");
    // Configuring a channel again replaces its gain, and since clipping happens when a sample is
    // taken, the full 9.5 V is back.
    ask(m, "AA 03 13 05 81");
    EXPECT_EQ(toHex(ask(m, "AA 02 00 05")), "AA 00 00 05 00 05 " + sampleHex(7969177));
}

TEST(VirtualModuleAnalog, DefaultSignalsAreRecognisable) {
    VirtualModule m;
    EXPECT_EQ(m.inputVolts(0, 12.3), 1.0);
    EXPECT_EQ(m.inputVolts(1, 12.3), -2.5);
    EXPECT_NEAR(m.inputVolts(2, 250.0), 5.0, 1e-9);   // 1 Hz sine, 5 V, peak at a quarter second
    EXPECT_NEAR(m.inputVolts(3, 5.0), 2.0, 1e-9);     // 50 Hz sine, 2 V, peak at 5 ms
    // Half of the 20 ms period, where the sine crosses zero. The sines are compared with a
    // tolerance because their phase is computed in floating point, while the DC inputs must match
    // exactly.
    EXPECT_NEAR(m.inputVolts(3, 10.0), 0.0, 1e-9);
    EXPECT_EQ(m.inputVolts(8, 0), 0.125);
    EXPECT_EQ(m.inputVolts(15, 0), 1.0);
    EXPECT_EQ(m.inputVolts(16, 0), 0.0);  // beyond the 16 channels
    // Noise: the same value whenever asked, centred on 0 with the set spread.
    EXPECT_EQ(m.inputVolts(4, 3.0), m.inputVolts(4, 3.0));
    // With 20000 independent values of spread 0.05 the mean strays by about 0.05 / sqrt(20000) =
    // 0.00035, so a tolerance of 0.002 leaves more than five times that. The root of the mean
    // square stands for the spread because the mean is 0.
    double sum = 0, squares = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        // The values are 1 us apart, so the noise has to change from one microsecond to the next
        // for the spread to come out right.
        const double v = m.inputVolts(4, i * 0.001);
        sum += v;
        squares += v * v;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.002);
    EXPECT_NEAR(std::sqrt(squares / n), 0.05, 0.002);
    VirtualModule other(parsed("seed=2"));
    EXPECT_NE(m.inputVolts(4, 3.0), other.inputVolts(4, 3.0));
}

TEST(VirtualModuleAnalog, SignalOptionsOverrideTheDefaults) {
    // A sine takes frequency, amplitude and offset; noise takes spread and offset. Noise with
    // spread 0 is therefore a constant 0.5 V, which can be compared exactly. With channels=10 the
    // highest channel is 9, the one looped back from DAC 1.
    VirtualModule m(parsed("ch0=dc:-3.25 ch1=sine:2:4:1 ch2=noise:0:0.5 ch9=dac:1 channels=10"));
    EXPECT_EQ(m.inputVolts(0, 7), -3.25);
    // The period at 2 Hz is 500 ms, so the peak comes a quarter of it in, at 125 ms.
    EXPECT_NEAR(m.inputVolts(1, 125.0), 5.0, 1e-9);  // 1 V + 4 V at the peak of 2 Hz
    EXPECT_EQ(m.inputVolts(2, 9), 0.5);
    EXPECT_EQ(m.inputVolts(10, 0), 0.0);  // channels=10: channel 10 does not exist
    m.feed(hex("AA 05 02 01 01 C0 00"), 0, kBaud);  // DAC 1 to -16384 / 32768 * 10 = -5 V
    EXPECT_EQ(m.inputVolts(9, 1), -5.0);
}

TEST(VirtualModuleAnalog, AnalogOutputsLoopBackToInputsSixAndSeven) {
    VirtualModule m(parsed("bytetime=off"));
    ask(m, "AA 03 13 06 81");
    ask(m, "AA 05 02 00 01 40 00");  // +16384: +5 V
    EXPECT_EQ(toHex(ask(m, "AA 02 00 06")), "AA 00 00 05 00 06 " + sampleHex(VirtualModule::toSample(5.0, 1)));
    // The byte after the DAC number picks the shape, here 1 for square and below 0 for sine. The
    // wave starts at the time of the request: 250 ms later it is in its positive half, 750 ms
    // later in its negative one.
    ask(m, "AA 06 02 01 01 00 03 E8", 100.0);  // DAC 1: square wave at 1000 mHz from t = 100 ms
    EXPECT_EQ(m.inputVolts(7, 100.0 + 250.0), VirtualModule::kDacAmplitudeVolts);
    EXPECT_EQ(m.inputVolts(7, 100.0 + 750.0), -VirtualModule::kDacAmplitudeVolts);
    // Sent with time 0 so that 250 ms is a quarter of the 1 Hz period, the peak of the sine.
    ask(m, "AA 06 02 01 00 00 03 E8", 0.0);  // sine, 1 Hz, from t = 0
    EXPECT_NEAR(m.inputVolts(7, 250.0), VirtualModule::kDacAmplitudeVolts, 1e-9);
}

TEST(VirtualModuleAnalog, ModeChangeForgetsTheChannelsAndRateIsKept) {
    VirtualModule m(parsed("bytetime=off"));
    // Three requests in one write: channels 0 and 2 enabled at gain 1, and the rate set to
    // 0x0001F4 = 500.
    ask(m, "AA 03 13 00 81 AA 03 13 02 81 AA 04 1B 00 01 F4");
    EXPECT_EQ(m.adcRate(), 500u);
    // Five bytes up to and including the command code, then for each enabled channel its number
    // and three sample bytes: 5 + 2 * 4 = 13.
    EXPECT_EQ(ask(m, "AA 01 28").size(), 5u + 2 * wire::kADCRecordSize);
    ask(m, "AA 02 0B 01");
    EXPECT_EQ(m.adcMode(), 1);
    // The whole configuration is gone, not only the enable bit, so a client has to configure its
    // channels again after each mode change.
    EXPECT_FALSE(m.channelConfig(0));
    EXPECT_EQ(toHex(ask(m, "AA 01 28")), "AA 00 00 01 28");
    EXPECT_EQ(m.adcRate(), 500u);
}

TEST(VirtualModuleAnalog, SeriesTimingComesFromFlagAndSettings) {
    struct Case {
        const char* what;
        const char* request;
        std::uint32_t samples;
        double readyMs;  // when the last sample is taken
    };
    // The reply is ready after count * period: 10 samples of 500 us take 5 ms. With flag 0 the 500
    // in the request is ignored and the default rate of 1000 per second gives 10 ms.
    const std::vector<Case> cases{
        {"flag 1: settingB is the period in us", "AA 09 48 02 01 00 00 0A 00 01 F4", 10, 5.0},
        {"flag 0: the rate set, 1000 per second", "AA 09 48 02 00 00 00 0A 00 01 F4", 10, 10.0},
        {"flag 1, period 0 taken as 1 us", "AA 09 48 02 01 00 00 03 00 00 00", 3, 0.003},
        {"one sample", "AA 09 48 02 01 00 00 01 00 00 64", 1, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualModule m(parsed("bytetime=off latency=0"));
        // With no latency and no byte time, the wait for the samples is the only delay left in
        // atMs.
        const auto d = m.feed(hex(c.request), 0.0, kBaud);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].bytes.size(), wire::kSeriesSamplesOffset + 3u * c.samples);
        EXPECT_NEAR(d[0].atMs, c.readyMs, 1e-9);
        // Without the wait for the samples the same reply leaves at once.
        VirtualModule at_once(parsed("bytetime=off latency=0 sampletime=off"));
        const auto now = at_once.feed(hex(c.request), 0.0, kBaud);
        ASSERT_EQ(now.size(), 1u);
        // Leaving out the wait must not change the samples: they are still computed one period
        // apart. Channel 2 is a slow sine by default, so samples all taken at one moment would
        // give other bytes.
        EXPECT_EQ(now[0].bytes, d[0].bytes);
        EXPECT_EQ(now[0].atMs, 0.0);
    }
    // Samples follow the signal at their own times: a 50 Hz sine at 1 ms steps.
    VirtualModule m(parsed("bytetime=off"));
    ask(m, "AA 03 13 03 81");
    // 0x14 = 20 samples at 1000 us cover one whole period of the 50 Hz sine. The request goes in
    // at time 0, so sample i belongs to i ms; the first is taken at the request itself, not one
    // period later.
    const Bytes reply = ask(m, "AA 09 48 03 01 00 00 14 00 03 E8");
    for (unsigned i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const std::size_t at = wire::kSeriesSamplesOffset + 3 * i;
        EXPECT_EQ(toHex({reply[at], reply[at + 1], reply[at + 2]}),
                  sampleHex(VirtualModule::toSample(m.inputVolts(3, i * 1.0), 1)));
    }
}

TEST(VirtualModuleTiming, RepliesTakeLatencyAndTheirBytesAtTheBaudRate) {
    VirtualModule m(parsed("latency=0.5"));
    const auto ping = m.feed(hex("AA 01 03"), 10.0, 19200);
    ASSERT_EQ(ping.size(), 1u);
    // A byte takes 10 bits on the line with its start and stop bits, so the 5 bytes of the reply
    // need 50 / 19200 s = 2.604 ms and it is complete at 13.104 ms.
    EXPECT_NEAR(ping[0].atMs, 10.0 + 0.5 + 5 * 10 * 1000.0 / 19200, 1e-9);
    // Two requests in one write: the second reply waits for the first to leave.
    const auto both = m.feed(hex("AA 01 03 AA 01 03"), 20.0, 19200);
    ASSERT_EQ(both.size(), 2u);
    // The gap is the sending time alone. The latency is not added again for the second reply;
    // otherwise the gap would be 0.5 ms longer.
    EXPECT_NEAR(both[1].atMs - both[0].atMs, 5 * 10 * 1000.0 / 19200, 1e-9);
    // A long reply comes up in packets as its bytes arrive.
    const auto series = m.feed(hex("AA 09 48 00 01 00 10 00 00 00 01"), 100.0, kBaud);  // 4096 samples
    ASSERT_GT(series.size(), 2u);
    EXPECT_LT(series.front().atMs, series.back().atMs);
    // 13 bytes up to the samples and 3 * 4096 after them make 12301 bytes, more than a second at
    // 115200 baud. However the packets are divided, no byte may be lost or repeated.
    EXPECT_EQ(joined(series).size(), wire::kSeriesSamplesOffset + 3u * 4096);
}

TEST(VirtualModuleTiming, AnswersOnlyAtItsBaudRateWhenSoSet) {
    VirtualModule m(parsed("baud=57600"));
    // The two neighbours of 57600 show that the rate must match exactly. All requests go to one
    // module, so the answer at the end also shows that bytes sent at a wrong rate leave no half
    // request behind.
    for (std::uint32_t baud : {115200u, 19200u, 57599u, 57601u}) {
        SCOPED_TRACE(baud);
        EXPECT_TRUE(ask(m, "AA 01 03", 0, baud).empty());
    }
    EXPECT_EQ(toHex(ask(m, "AA 01 03", 0, 57600)), "AA 00 00 01 03");
}

TEST(VirtualModuleDigital, PwmReadsBackAndCountersCountItsRisingEdges) {
    VirtualModule m(parsed("bytetime=off"));
    // Starting from low makes the start of the PWM a rising edge, which the counts below include.
    ask(m, "AA 04 0A 00 01 00", 0.0);           // line 0 low, then
    ask(m, "AA 07 0A 00 02 00 03 E8 32", 0.0);  // 1000 us period, 50 % duty
    // At 50 % the line is high for the first 500 us of each period, so 0.2 ms is high and 0.7 ms
    // is low. The read at 1.2 ms falls 0.2 ms into the second period.
    EXPECT_EQ(m.digitalLevel(0, 0.2), 1);
    EXPECT_EQ(m.digitalLevel(0, 0.7), 0);
    EXPECT_EQ(toHex(ask(m, "AA 02 08 00", 1.2)), "AA 00 00 03 08 00 01");
    // The edge that starts the PWM, then one each millisecond.
    EXPECT_EQ(m.counterValue(0, 0.999), 1u);
    EXPECT_EQ(m.counterValue(0, 1.0), 2u);
    // Edges at 0, 1, ... 10 ms make 11 = 0x0B. The counter was never configured, so it counts from
    // the start without being told to.
    EXPECT_EQ(toHex(ask(m, "AA 02 10 00", 10.5)), "AA 00 00 06 10 00 00 00 00 0B");
    ask(m, "AA 03 23 00 00", 10.5);  // stop: the count holds
    EXPECT_EQ(m.counterValue(0, 50.0), 11u);
    ask(m, "AA 03 23 00 01", 50.5);  // clear and count again
    // Restarting the counter does not restart the PWM: its edges stay on whole milliseconds
    // counted from time 0, so the first one after 50.5 is at 51.
    EXPECT_EQ(m.counterValue(0, 50.6), 0u);
    EXPECT_EQ(m.counterValue(0, 52.0), 2u);  // edges at 51 and 52 ms
    // A fixed level: a low-to-high step is one edge, a steady level none.
    ask(m, "AA 04 0A 01 01 00", 0.0);
    // Taken as a baseline so that the check depends on the step at 2 ms and not on what the
    // counter held before.
    const auto before = m.counterValue(1, 1.0);
    ask(m, "AA 04 0A 01 01 01", 2.0);
    ask(m, "AA 04 0A 01 01 01", 3.0);
    EXPECT_EQ(m.counterValue(1, 9.0), before + 1);
}

TEST(VirtualModuleDigital, MultiRecordRepliesCoverEveryLineAndCounter) {
    VirtualModule m(parsed("bytetime=off"));
    ask(m, "AA 04 0A 03 01 01 AA 04 0A 05 01 00");
    const Bytes lines = ask(m, "AA 01 30");
    ASSERT_EQ(lines.size(), 5u + 2 * VirtualModule::kDigitalLines);
    EXPECT_EQ(lines[5 + 2 * 3], 3);
    EXPECT_EQ(lines[5 + 2 * 3 + 1], 1);
    EXPECT_EQ(lines[5 + 2 * 5 + 1], 0);
    // A counter's record is its number and a four-byte value.
    EXPECT_EQ(ask(m, "AA 01 38").size(), 5u + 5 * VirtualModule::kCounters);
}

TEST(VirtualModuleSnapshot, HoldsEveryInputInAMixedOrderFixedByTheSeed) {
    // Channels 0 and 1 are DC by default, so the seed cannot alter their samples and a difference
    // between two seeds comes from the order. Channel 2 is configured but not enabled, and must
    // not appear.
    auto snapshot = [](std::string_view options) {
        VirtualModule m(parsed(options));
        ask(m, "AA 03 13 00 81 AA 03 13 01 81 AA 03 13 02 01");
        return ask(m, "AA 01 20");
    };
    const Bytes a = snapshot("seed=3 bytetime=off");
    // Tags in order, walking the records by their kinds' lengths.
    std::vector<std::uint8_t> tags;
    // Records differ in length and only the tag tells which kind comes next, so one wrong step
    // would misread all that follow. The two top bits of a tag are the kind: 0x00 analog, 0x40
    // digital, 0x80 counter. The ASSERTs stop the walk at an unknown kind or at a record that runs
    // past the end.
    for (std::size_t o = 5; o < a.size();) {
        tags.push_back(a[o]);
        const std::uint8_t kind = a[o] & wire::kTagKindMask;
        ASSERT_NE(kind, wire::kTagInvalid);
        o += kind == wire::kTagAnalog ? wire::kADCRecordSize
             : kind == wire::kTagDigital ? wire::kDgtRecordSize : wire::kCnterRecordSize;
        ASSERT_LE(o, a.size());
    }
    std::vector<std::uint8_t> sorted = tags;
    // Sorting takes the mixing away and keeps duplicates, so the comparison finds a record that is
    // missing, repeated or unexpected. The expected tags are built in ascending order to match.
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint8_t> expected{0x00, 0x01};  // the two enabled channels
    for (std::uint8_t l = 0; l < VirtualModule::kDigitalLines; ++l) expected.push_back(0x40 | l);
    for (std::uint8_t k = 0; k < VirtualModule::kCounters; ++k) expected.push_back(0x80 | k);
    EXPECT_EQ(sorted, expected);
    // A shuffle could in principle come out sorted; the fixed seed makes the result the same on
    // each run.
    EXPECT_NE(tags, sorted) << "records should come mixed";
    EXPECT_EQ(snapshot("seed=3 bytetime=off"), a);
    EXPECT_NE(snapshot("seed=4 bytetime=off"), a);
}

TEST(VirtualModuleOptions, ParsesEveryItemAndRejectsBadOnes) {
    // Spaces, commas and semicolons all separate items. The first fault shows the full form: kind,
    // value after the colon, command after @, probability after %, and after # the one request it
    // applies to.
    const Options o = parsed(
        "seed=9, channels=20; baud=57600 latency=1.5 bytetime=off sampletime=off clock=virtual "
        "ch3=sine:50:2 "
        "fault=late:300@ReadADC%0.5#2 fault=vanish");
    EXPECT_EQ(o.seed, 9u);
    EXPECT_EQ(o.channels, 20u);
    EXPECT_EQ(o.onlyBaud, 57600u);
    EXPECT_EQ(o.latencyMs, 1.5);
    EXPECT_FALSE(o.byteTime);
    EXPECT_FALSE(o.sampleTime);
    EXPECT_TRUE(o.virtualClock);
    ASSERT_EQ(o.signals.count(3), 1u);
    EXPECT_EQ(o.signals.at(3).kind, Signal::Kind::Sine);
    ASSERT_EQ(o.faults.size(), 2u);
    EXPECT_EQ(o.faults[0].kind, FaultKind::Late);
    EXPECT_EQ(o.faults[0].value, 300.0);
    EXPECT_EQ(o.faults[0].command, "ReadADC");
    EXPECT_EQ(o.faults[0].probability, 0.5);
    EXPECT_EQ(o.faults[0].only, 2u);
    EXPECT_EQ(o.faults[1].kind, FaultKind::Vanish);

    // Each text is a single item, because the error has to quote the item as it was written. Some
    // lie just outside a limit, such as channels=65 and ch64, or have text left over after a
    // number, such as 64x.
    for (const char* bad : {"seed", "seed=x", "channels=0", "channels=65", "channels=64x", "latency=-1",
                            "bytetime=maybe", "sampletime=1", "clock=fast", "ch64=dc:1", "ch1=dc", "ch1=sine:1",
                            "ch1=dac:2", "ch1=dac:0.5", "fault=late@ReadNothing",
                            "fault=late%1.5", "fault=late#0", "fault=delay:-3", "colour=red"}) {
        SCOPED_TRACE(bad);
        std::string error;
        EXPECT_FALSE(parseOptions(bad, &error));
        EXPECT_NE(error.find(bad), std::string::npos);
    }
    // The accepted side of the same limits: 64 channels, channel 63, and probabilities of exactly
    // 0 and 1.
    EXPECT_TRUE(parseOptions("channels=64 ch63=dc:1 fault=late%1 fault=late%0"));
    EXPECT_TRUE(parseOptions(""));
}

// A fault that has no such name is refused with the names there are: every
// name the parser takes, and nothing else.
TEST(VirtualModuleOptions, UnknownFaultListsTheFaults) {
    const std::string names = faultNames();
    // After the last name find() returns npos, which min() turns into the size, and adding 2 then
    // ends the loop. For "a, bc" the names start at 0 and 3, and the next position, 7, is past the
    // size of 5. An empty list still gives one pass with an empty name, which fails the check.
    for (std::size_t at = 0; at <= names.size();) {
        const std::size_t end = std::min(names.find(", ", at), names.size());
        const std::string name = names.substr(at, end - at);
        EXPECT_TRUE(faultByName(name)) << "'" << name << "' is listed but is no fault";
        EXPECT_TRUE(parseOptions("fault=" + name + "@ReadADC")) << name;
        at = end + 2;
    }

    // The message quotes the bare name, without the command and number that follow it. Names are
    // matched with their case, so Late is unknown, and an empty name is refused in the same way.
    for (const auto& [text, name] : {std::pair{"seed=2 fault=melt", "melt"}, {"fault=garbage@ReadADC#2", "garbage"},
                                     {"fault=Late", "Late"}, {"fault=", ""}}) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(parseOptions(text, &error));
        EXPECT_EQ(error, "unknown fault '" + std::string(name) + "'; faults: " + names);
    }
}

// --- faults ------------------------------------------------------------------

struct FaultRun {
    std::vector<Delivery> deliveries;
    Bytes bytes;
    Bytes clean;  // the same request without the fault
    // Empty as long as the module has not vanished.
    std::optional<double> goneAtMs;
};

// Two modules with the same seed and setup, differing only in the fault, so that each difference
// between bytes and clean comes from it. The setup goes to the faulty module as well, and a fault
// without a command can already fire there. The clean module is asked at the same time, 1000 ms,
// because samples depend on it.
FaultRun runFault(std::string_view fault, std::string_view request, std::string_view setup = "") {
    const std::string base = "bytetime=off latency=0 seed=5 ";
    VirtualModule faulty(parsed(base + std::string(fault)));
    VirtualModule clean(parsed(base));
    ask(faulty, setup);
    ask(clean, setup);
    FaultRun run;
    run.deliveries = faulty.feed(hex(request), 1000.0, kBaud);
    run.bytes = joined(run.deliveries);
    run.clean = ask(clean, request, 1000.0);
    run.goneAtMs = faulty.goneAtMs();
    return run;
}

// Reads the three length bytes after the sync, high byte first. The frame must have at least at +
// 4 bytes. A consistent frame is 4 bytes longer than the value returned.
std::uint32_t lengthField(const Bytes& frame, std::size_t at = 0) {
    return std::uint32_t{frame[at + 1]} << 16 | std::uint32_t{frame[at + 2]} << 8 | frame[at + 3];
}

// Compares only as far as the shorter of the two reaches; a difference in size is not counted and
// needs its own check.
std::size_t differingBytes(const Bytes& a, const Bytes& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
    return n;
}

TEST(VirtualModuleFaults, EachNamedFaultChangesTheReplyAsDocumented) {
    const char* readADC = "AA 02 00 00";
    const char* setup = "AA 03 13 00 81";
    {
        auto r = runFault("fault=silence", readADC, setup);
        EXPECT_TRUE(r.deliveries.empty());
    }
    {
        auto r = runFault("fault=delay:50", readADC, setup);
        ASSERT_FALSE(r.deliveries.empty());
        EXPECT_DOUBLE_EQ(r.deliveries.front().atMs, 1050.0);
        EXPECT_EQ(r.bytes, r.clean);
    }
    {
        auto r = runFault("fault=late", readADC, setup);
        // Without a value the delay depends on the command: 5100 ms for this read, 150 ms for a
        // ping. The ping has to be named with @Ping because faults pass it over by default.
        EXPECT_DOUBLE_EQ(r.deliveries.front().atMs, 1000.0 + 5100.0);
        auto p = runFault("fault=late@Ping", "AA 01 03");
        EXPECT_DOUBLE_EQ(p.deliveries.front().atMs, 1000.0 + 150.0);
    }
    {
        auto r = runFault("fault=split:3", readADC, setup);
        ASSERT_EQ(r.deliveries.size(), 3u);
        EXPECT_DOUBLE_EQ(r.deliveries[1].atMs - r.deliveries[0].atMs, 2.0);
        EXPECT_EQ(r.bytes, r.clean);
    }
    {
        auto r = runFault("fault=noise:5", readADC, setup);
        ASSERT_EQ(r.bytes.size(), r.clean.size() + 5);
        // None of the noise may be a sync byte, or a reader could take it for the start of a frame
        // and lose the real one behind it.
        for (std::size_t i = 0; i < 5; ++i) EXPECT_NE(r.bytes[i], wire::kSync);
        EXPECT_EQ(Bytes(r.bytes.begin() + 5, r.bytes.end()), r.clean);
    }
    {
        // Counts beyond reason are bounded, not taken at their word.
        auto r = runFault("fault=noise:1e30 fault=split:1e30", readADC, setup);
        // 65536 is the cap on noise bytes, and the reply itself still follows in full.
        EXPECT_EQ(r.bytes.size(), r.clean.size() + 65536);
    }
    {
        auto r = runFault("fault=corrupt", "AA 03 13 00 81");
        ASSERT_EQ(r.bytes.size(), r.clean.size());
        EXPECT_EQ(differingBytes(r.bytes, r.clean), 1u);
        // Sync, length and code stay intact, so the frame still parses and the changed byte lies
        // in the echoed arguments. Only a reader that compares the echo can notice it.
        EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 5), Bytes(r.clean.begin(), r.clean.begin() + 5));
    }
    {
        auto r = runFault("fault=wrong-echo", "AA 04 0A 04 01 01");
        EXPECT_EQ(differingBytes(r.bytes, r.clean), 1u);
        EXPECT_EQ(faultByName("wrong-echo"), FaultKind::Corrupt);
    }
    {
        auto r = runFault("fault=wrong-command", readADC, setup);
        EXPECT_EQ(differingBytes(r.bytes, r.clean), 1u);
        // Byte 4 of a reply is the command code and byte 5 the item it names, here the channel.
        EXPECT_NE(r.bytes[4], r.clean[4]);
        auto i = runFault("fault=wrong-item", readADC, setup);
        EXPECT_EQ(differingBytes(i.bytes, i.clean), 1u);
        EXPECT_NE(i.bytes[5], i.clean[5]);
    }
    {
        auto r = runFault("fault=truncate", readADC, setup);
        ASSERT_EQ(r.bytes.size(), r.clean.size() - 1);
        // The length is lowered along with the lost byte: 8 bytes remain and the field says 4. The
        // frame looks whole and is only too short for its command, unlike the reply to a cut.
        EXPECT_EQ(lengthField(r.bytes) + 4, r.bytes.size());
    }
    {
        auto r = runFault("fault=cut", readADC, setup);
        ASSERT_LT(r.bytes.size(), r.clean.size());
        // What arrives is an unaltered beginning of the reply, so the length field promises more
        // than comes. The module itself stays, which sets this fault apart from vanish.
        EXPECT_EQ(Bytes(r.clean.begin(), r.clean.begin() + static_cast<std::ptrdiff_t>(r.bytes.size())), r.bytes);
        EXPECT_FALSE(r.goneAtMs);
    }
    {
        auto r = runFault("fault=huge-length", readADC, setup);
        // The field claims 16777215 payload bytes while the frame keeps its real size.
        EXPECT_EQ(lengthField(r.bytes), 0xFFFFFFu);
        EXPECT_EQ(r.bytes.size(), r.clean.size());
    }
    {
        // The command has to be named here: the setup request goes to the same module, which would
        // otherwise vanish on that one and leave the read unanswered.
        auto r = runFault("fault=vanish@ReadADC", readADC, setup);
        ASSERT_LT(r.bytes.size(), r.clean.size());
        EXPECT_FALSE(r.bytes.empty());
        ASSERT_TRUE(r.goneAtMs);
        EXPECT_GE(*r.goneAtMs, r.deliveries.back().atMs);
    }
}

TEST(VirtualModuleFaults, RecordFaultsBreakTheBoundsAndTheTags) {
    struct Case {
        const char* command;
        const char* request;
        std::size_t recordSize;
        std::size_t records;
    };
    // One record more than DAQ_MAX_RECORDS, the smallest reply that breaks the bound.
    const std::vector<Case> cases{
        {"ReadADCs", "AA 01 28", wire::kADCRecordSize, DAQ_MAX_RECORDS + 1},
        {"ReadDgts", "AA 01 30", wire::kDgtRecordSize, DAQ_MAX_RECORDS + 1},
        {"ReadCnters", "AA 01 38", wire::kCnterRecordSize, DAQ_MAX_RECORDS + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = runFault(std::string("fault=extra-records@") + c.command, c.request, "AA 03 13 02 81");
        EXPECT_EQ(r.bytes.size(), 5 + c.recordSize * c.records);
        // The length field covers the extra records too, so the frame is consistent and only the
        // count of records is wrong.
        EXPECT_EQ(lengthField(r.bytes) + 4, r.bytes.size());
        EXPECT_EQ(Bytes(r.bytes.begin() + 4, r.bytes.begin() + 5), Bytes(r.clean.begin() + 4, r.clean.begin() + 5));
    }
    // Copies of an enabled channel, so the library meets the bound, not a stranger.
    auto adcs = runFault("fault=extra-records@ReadADCs", "AA 01 28", "AA 03 13 02 81");
    for (std::size_t o = 5; o < adcs.bytes.size(); o += 4) ASSERT_EQ(adcs.bytes[o], 2);
    auto all = runFault("fault=extra-records@ReadAll", "AA 01 20");
    std::size_t digital = 0;
    // Digital records are counted by walking the tags, since the snapshot mixes kinds of different
    // length: 4, 2 and 5 bytes.
    for (std::size_t o = 5; o < all.bytes.size();) {
        const std::uint8_t kind = all.bytes[o] & wire::kTagKindMask;
        digital += kind == wire::kTagDigital;
        o += kind == wire::kTagAnalog ? 4 : kind == wire::kTagDigital ? 2 : 5;
    }
    EXPECT_GT(digital, std::size_t{DAQ_MAX_SNAPSHOT_RECORDS});
    auto tag = runFault("fault=bad-tag@ReadAll", "AA 01 20");
    // Byte 5 is the tag of the first record. 0xC5 has both kind bits set, which no analog, digital
    // or counter record has; the length still fits, so the tag alone gives the fault away.
    EXPECT_EQ(tag.bytes[5], 0xC5);
    EXPECT_EQ(lengthField(tag.bytes) + 4, tag.bytes.size());
}

TEST(VirtualModuleFaults, ScopeCountAndProbabilityPickTheRequests) {
    // Returns the numbers, from 1, of the requests that got no answer. It works only with silence
    // faults, where an empty reply is the sign that the fault fired.
    auto firedOn = [](std::string_view options, std::string_view request, int n) {
        VirtualModule m(parsed(std::string("bytetime=off ") + std::string(options)));
        std::vector<int> fired;
        for (int i = 1; i <= n; ++i) {
            if (ask(m, request, i).empty()) fired.push_back(i);
        }
        return fired;
    };
    EXPECT_TRUE(firedOn("fault=silence", "AA 01 03", 3).empty()) << "the ping is spared by default";
    EXPECT_EQ(firedOn("fault=silence@all", "AA 01 03", 3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(firedOn("fault=silence@Ping", "AA 01 03", 2), (std::vector<int>{1, 2}));
    EXPECT_TRUE(firedOn("fault=silence@ReadADC", "AA 02 08 00", 3).empty());
    EXPECT_EQ(firedOn("fault=silence@ReadDgt", "AA 02 08 00", 2), (std::vector<int>{1, 2}));
    EXPECT_EQ(firedOn("fault=silence#2", "AA 02 08 00", 4), (std::vector<int>{2}));
    const auto some = firedOn("seed=11 fault=silence%0.3", "AA 02 08 00", 400);
    // 400 requests at 0.3 give 120 on average with a deviation of about 9, so the limits lie more
    // than four deviations away on either side. The seed fixes the choice, as the next two checks
    // show.
    EXPECT_GT(some.size(), 80u);
    EXPECT_LT(some.size(), 160u);
    EXPECT_EQ(firedOn("seed=11 fault=silence%0.3", "AA 02 08 00", 400), some);
    EXPECT_NE(firedOn("seed=12 fault=silence%0.3", "AA 02 08 00", 400), some);
}

TEST(VirtualModuleFaults, AVanishedModuleAnswersNothingMore) {
    VirtualModule m(parsed("bytetime=off fault=vanish#2"));
    EXPECT_FALSE(ask(m, "AA 02 08 00").empty());
    EXPECT_FALSE(ask(m, "AA 02 08 00").empty());  // half of it
    EXPECT_TRUE(m.goneAtMs());
    EXPECT_TRUE(ask(m, "AA 02 08 00").empty());
    // Even the ping, which faults normally spare, gets no answer once the module is gone.
    EXPECT_TRUE(ask(m, "AA 01 03").empty());
}

// Each command of the table has its own handler: a set command is echoed, a
// read gets a data reply with its code that repeats the item it names.
TEST(VirtualModule, EveryCommandOfTheTableIsAnsweredByItsOwnKind) {
    for (const wire::Command& c : wire::kCommands) {
        SCOPED_TRACE(std::string(c.name));
        VirtualModule m(parsed("seed=1"));
        // The payload length in the table includes the code, so a command takes payloadLength - 1
        // argument bytes, and the loop below starts at 1 for that reason.
        Bytes request{wire::kSync, c.payloadLength, c.code};
        // Argument bytes 1, 2, 3, ...: item 1, a PWM duty of 7, and so on.
        for (std::uint32_t i = 1; i < c.payloadLength; ++i) request.push_back(static_cast<std::uint8_t>(i));
        const Bytes reply = joined(m.feed(request, 0, kBaud));
        ASSERT_GT(reply.size(), wire::kReplyCodeOffset);
        EXPECT_EQ(reply[wire::kReplyCodeOffset], c.code);
        if (c.reply == wire::ReplyKind::Echo) {
            EXPECT_EQ(Bytes(reply.begin() + wire::kReplyCodeOffset, reply.end()),
                      Bytes(request.begin() + wire::kRequestCodeOffset, request.end()));
        } else {
            // Checked before the iterators are formed, which would otherwise run past the end of a
            // reply that is too short. What follows the repeated arguments is data and is not
            // compared.
            ASSERT_GE(reply.size(), wire::kReplyItemOffset + c.repeatedArguments);
            EXPECT_EQ(Bytes(reply.begin() + wire::kReplyItemOffset,
                            reply.begin() + wire::kReplyItemOffset + c.repeatedArguments),
                      Bytes(request.begin() + wire::kRequestFieldsOffset,
                            request.begin() + wire::kRequestFieldsOffset + c.repeatedArguments));
        }
    }
}

// A file that cannot be opened gives an empty string and no error here; the callers then fail
// because they do not find what they search for.
std::string sourceFile(const std::string& path) {
    std::ifstream in(std::string(USBDAQ_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The table of fault names is the only list of them: the parser takes every
// name, --help and the error for an unknown one list them all, each kind has
// one name of its own, and README.md's table and the fuzz dictionary (written
// by fuzz/make_corpus.py) hold exactly the table's names.
TEST(FaultTable, EveryListOfFaultsIsTheTables) {
    std::set<std::string> names;
    std::set<FaultKind> kinds;
    for (const FaultName& f : kFaultNames) {
        SCOPED_TRACE(std::string(f.name));
        EXPECT_TRUE(names.insert(std::string(f.name)).second) << "named twice";
        EXPECT_EQ(faultByName(f.name), f.kind);
        // Two names may share a kind, as wrong-echo and corrupt do. faultName() has to give back
        // the first of them in the table, so later ones are not compared.
        if (kinds.insert(f.kind).second) {
            EXPECT_EQ(faultName(f.kind), f.name);
        }
        const Options o = parsed("fault=" + std::string(f.name) + "@all");
        ASSERT_EQ(o.faults.size(), 1u);
        EXPECT_EQ(o.faults[0].kind, f.kind);
        EXPECT_NE(optionsHelp().find(std::string(f.name)), std::string::npos);
        EXPECT_NE(faultNames().find(std::string(f.name)), std::string::npos);
    }
    // The list of kinds holds one entry per kind, so it is shorter than the table of names where
    // names share one.
    EXPECT_EQ(faultKinds().size(), kinds.size());

    // README.md: "| `NAME[:VALUE]` | effect |" rows after the "| NAME |" head.
    const std::string readme = sourceFile("simulator/model/README.md");
    const std::size_t table = readme.find("| NAME |");
    ASSERT_NE(table, std::string::npos);
    std::set<std::string> documented;
    // Group 1 is the name and group 3 the value's placeholder: a row starting "| `abc[:XY]` |"
    // gives abc and XY. Without the bracketed part group 3 is empty and has to match an empty
    // value in the table.
    const std::regex row(R"(\n\| `([a-z-]+)(\[:([A-Z]+)\])?` \|)");
    // The table ends at the first blank line, which keeps rows of later tables in the file from
    // being counted as faults.
    const std::string rest = readme.substr(table, readme.find("\n\n", table) - table);
    for (std::sregex_iterator it(rest.begin(), rest.end(), row), last; it != last; ++it) {
        const std::string name = (*it)[1].str();
        documented.insert(name);
        for (const FaultName& f : kFaultNames) {
            if (f.name == name) {
                EXPECT_EQ((*it)[3].str(), f.value) << name << "'s value in README.md";
            }
        }
    }
    // Comparing whole sets catches a fault missing from the README as well as a row for a fault
    // that does not exist.
    EXPECT_EQ(documented, names) << "README.md's table of faults";

    // The fuzz dictionary: a "name" line for each.
    std::istringstream dictionary(sourceFile("fuzz/options.dict"));
    std::set<std::string> words;
    for (std::string line; std::getline(dictionary, line);) words.insert(line);
    // The line must be the quoted name and nothing else, so a longer name that contains this one
    // does not count.
    for (const std::string& name : names) EXPECT_TRUE(words.contains('"' + name + '"')) << name;
}

}  // namespace
}  // namespace usbdaq::virtual_module
