// Whatever the module sends, and when it vanishes mid-reply, every function
// returns a documented status in bounded time and writes nothing past the
// caller's arrays. The arrays are heap blocks of exactly the published sizes,
// so the sanitizer build reports a write one element past them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "instrument/channel_cache.h"
#include "protocol/commands.h"
#include "link/link.h"
#include "support/fake_module.h"
#include "support/vanishing_device.h"
#include "usbdaq.h"

namespace usbdaq {
namespace {

using test::Bytes;
using test::FakeModule;
using test::hex;
using test::Reply;
using test::VanishingDevice;

constexpr int kUnwritten = 0x5EED;
constexpr double kUnwrittenVolts = -1234.5;

template <typename T>
std::unique_ptr<T[]> exactly(std::size_t n, T fill) {
    auto a = std::make_unique<T[]>(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = fill;
    return a;
}

// What a call wrote: the single value or the counts, and the first values.
struct Outcome {
    int status = -1;
    int count = kUnwritten;          // count-prefixed arrays: ids[0]; ReadADCEx: *count
    double volts = kUnwrittenVolts;  // a single value in volts
    int value = kUnwritten;          // a single integer value
    double firstVolts = kUnwrittenVolts;  // element 0 of a volts array
    int counts[3] = {kUnwritten, kUnwritten, kUnwritten};  // ReadAll
};

using Call = std::function<Outcome(DAQ_Handle)>;

// One call per exported function after open, with the published array sizes.
Call readADC(unsigned channel) {
    return [channel](DAQ_Handle h) {
        Outcome o;
        o.status = DAQ_ReadADC(h, channel, &o.volts);
        return o;
    };
}
Call readADCEx(unsigned channel, int samples) {
    return [channel, samples](DAQ_Handle h) {
        Outcome o;
        auto volts = exactly<double>(static_cast<std::size_t>(samples), kUnwrittenVolts);
        o.status = DAQ_ReadADCEx(h, channel, 1, samples, 10, &o.count, volts.get());
        if (samples > 0) o.firstVolts = volts[0];
        return o;
    };
}
Call readADCs() {
    return [](DAQ_Handle h) {
        Outcome o;
        auto ids = exactly<int>(DAQ_RECORD_IDS, kUnwritten);
        auto volts = exactly<double>(DAQ_RECORD_VALUES, kUnwrittenVolts);
        o.status = DAQ_ReadADCs(h, ids.get(), volts.get());
        o.count = ids[0];
        o.firstVolts = volts[0];
        return o;
    };
}
Call readDgt(int line) {
    return [line](DAQ_Handle h) {
        Outcome o;
        o.status = DAQ_ReadDgt(h, line, &o.value);
        return o;
    };
}
template <int(DAQ_CALL* F)(DAQ_Handle, int*, int*)>
Call readPairs() {
    return [](DAQ_Handle h) {
        Outcome o;
        auto ids = exactly<int>(DAQ_RECORD_IDS, kUnwritten);
        auto values = exactly<int>(DAQ_RECORD_VALUES, kUnwritten);
        o.status = F(h, ids.get(), values.get());
        o.count = ids[0];
        return o;
    };
}
Call readCnter(int counter) {
    return [counter](DAQ_Handle h) {
        Outcome o;
        o.status = DAQ_ReadCnter(h, counter, &o.value);
        return o;
    };
}
Call readAll() {
    return [](DAQ_Handle h) {
        Outcome o;
        auto adcIds = exactly<int>(DAQ_SNAPSHOT_IDS, kUnwritten);
        auto adcVolts = exactly<double>(DAQ_SNAPSHOT_VALUES, kUnwrittenVolts);
        auto dgtIds = exactly<int>(DAQ_SNAPSHOT_IDS, kUnwritten);
        auto dgtStates = exactly<int>(DAQ_SNAPSHOT_VALUES, kUnwritten);
        auto cntIds = exactly<int>(DAQ_SNAPSHOT_IDS, kUnwritten);
        auto cntValues = exactly<int>(DAQ_SNAPSHOT_VALUES, kUnwritten);
        o.status = DAQ_ReadAll(h, adcIds.get(), adcVolts.get(), dgtIds.get(), dgtStates.get(),
                               cntIds.get(), cntValues.get());
        o.counts[0] = adcIds[0];
        o.counts[1] = dgtIds[0];
        o.counts[2] = cntIds[0];
        o.firstVolts = adcVolts[0];
        return o;
    };
}
Call readCalibrator(int a, int b) {
    return [a, b](DAQ_Handle h) {
        Outcome o;
        double second = kUnwrittenVolts;
        o.status = DAQ_ReadCalibrator(h, a, b, &o.volts, &second);
        return o;
    };
}
template <typename F>
Call status(F f) {
    return [f](DAQ_Handle h) {
        Outcome o;
        o.status = f(h);
        return o;
    };
}

// A reply `records` records long of `size` bytes each after `code`.
std::string recordsReply(std::uint8_t code, std::uint32_t records, std::uint32_t size,
                         std::uint8_t firstByteOr = 0) {
    Bytes payload{code};
    for (std::uint32_t i = 0; i < records; ++i) {
        payload.push_back(static_cast<std::uint8_t>(firstByteOr | (i % 4)));
        payload.insert(payload.end(), size - 1, 0x01);
    }
    const auto n = static_cast<std::uint32_t>(payload.size());
    Bytes frame{wire::kSync, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                static_cast<std::uint8_t>(n)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return test::toHex(frame);
}

class HostileModule : public ::testing::Test {
protected:
    HostileModule() : device(fake), backend_(driver::installBackend({&device, &fake})) {
        fake.pollCostMs = 0.5;
        device.failedCallCostMs = 0.5;
        driver::DeviceHandle h = nullptr;
        fake.open(0, &h);
        handle = h;
        // Channels 0..3 enabled at gain 1.
        instrument::channelCache().clear();
        for (std::uint32_t c = 0; c < 4; ++c) instrument::channelCache().store(c, 0x81);
    }
    ~HostileModule() override {
        driver::installBackend(backend_);
        instrument::channelCache().clear();
    }

    // Runs `call` and checks it ended within `limitMs` plus one ping window and
    // one read window.
    Outcome runBounded(const Call& call, double limitMs) {
        const double start = fake.nowMs();
        Outcome o = call(handle);
        const double took = fake.nowMs() - start;
        EXPECT_LE(took, limitMs + link::kPingWindowMs + link::kReadWindowMs + 2 * fake.pollCostMs);
        return o;
    }

    FakeModule fake;
    VanishingDevice device;
    DAQ_Handle handle = nullptr;

private:
    driver::Backend backend_;
};

// --- what the module sends ---------------------------------------------------

struct BadReply {
    const char* name;
    Call call;
    std::string reply;  // hex, as it arrives (pieces of at most 64 bytes, 0.5 ms apart)
    int status;
    int count = kUnwritten;  // on success: the count written
};

class BadReplies : public HostileModule, public ::testing::WithParamInterface<BadReply> {};

TEST_P(BadReplies, GiveTheirDocumentedStatusInBoundedTime) {
    const BadReply& c = GetParam();
    const Bytes bytes = hex(c.reply);
    std::vector<std::size_t> pieces(bytes.size() / 64, 64);
    fake.queueReply(Reply{bytes, 0.5, pieces, 0.5});
    const Outcome o = runBounded(c.call, link::kCommandLimitMs);
    EXPECT_EQ(o.status, c.status);
    if (c.status == DAQ_Ok) {
        EXPECT_EQ(o.count, c.count);
    } else {
        // Single values and counts are written only on success.
        EXPECT_EQ(o.count, kUnwritten);
        EXPECT_EQ(o.value, kUnwritten);
        EXPECT_EQ(o.volts, kUnwrittenVolts);
    }
}

const std::string k16MiB = "AA FF FF FF 00 03 40 00 00";

INSTANTIATE_TEST_SUITE_P(
    Table, BadReplies,
    ::testing::Values(
        BadReply{"NoiseBeforeTheFrame", readDgt(3), "01 02 FF 55 00 AA 00 00 03 08 03 01", DAQ_Ok},
        BadReply{"ZeroLengthFramesBeforeTheFrame", readCnter(1),
                 "AA 00 00 00 AA 00 00 00 AA 00 00 06 10 01 FF FF FF FE", DAQ_Ok},
        BadReply{"ZeroLengthFrameOnly", readDgt(3), "AA 00 00 00", DAQ_ErrTimeout},
        BadReply{"LengthField16MiBEndsByTheLimit", readADC(3), k16MiB, DAQ_ErrTimeout},
        BadReply{"LengthField16MiBForAMultiRecordRead", readPairs<DAQ_ReadCnters>(),
                 "AA FF FF FF 38 00 00 00 00 01", DAQ_ErrTimeout},
        BadReply{"FrameThatNeverCompletes", readADC(3), "AA 00 00 05 00 03 40", DAQ_ErrTimeout},
        BadReply{"ReadADCOneByteShort", readADC(3), "AA 00 00 04 00 03 40 00", DAQ_ErrBadReply},
        BadReply{"ReadADCHeaderOnly", readADC(3), "AA 00 00 01 00", DAQ_ErrBadReply},
        BadReply{"ReadCnterOneByteShort", readCnter(1), "AA 00 00 05 10 01 FF FF FF", DAQ_ErrBadReply},
        BadReply{"ReadDgtHeaderWithoutState", readDgt(3), "AA 00 00 02 08 03", DAQ_ErrBadReply},
        BadReply{"ReadCalibrator13Bytes", readCalibrator(2, 7), "AA 00 00 09 F0 07 02 01 00 00 00 FF FF",
                 DAQ_ErrBadReply},
        BadReply{"ReadDgtsHalfARecord", readPairs<DAQ_ReadDgts>(), "AA 00 00 04 30 00 01 07",
                 DAQ_ErrBadReply},
        BadReply{"ReadAllCounterCutShort", readAll(), "AA 00 00 04 20 83 00 00", DAQ_ErrBadReply},
        BadReply{"ReadADCExSampleCutShort", readADCEx(3, 2),
                 "AA 00 00 0E 48 03 01 00 00 02 00 00 0A 40 00 00 40 00", DAQ_ErrBadReply},
        BadReply{"ReadADCWrongCommand", readADC(3), "AA 00 00 05 08 03 40 00 00", DAQ_ErrBadReply},
        BadReply{"ReadADCWrongChannel", readADC(3), "AA 00 00 05 00 04 40 00 00", DAQ_ErrBadReply},
        BadReply{"ReadADCAnsweredByAPingEcho", readADC(3), "AA 00 00 01 03", DAQ_ErrBadReply},
        BadReply{"ReadDgtWrongCommand", readDgt(3), "AA 00 00 03 10 03 01", DAQ_ErrInvalid},
        BadReply{"ReadDgtWrongLine", readDgt(3), "AA 00 00 03 08 04 01", DAQ_ErrInvalid},
        BadReply{"ReadCnterWrongCounter", readCnter(1), "AA 00 00 06 10 02 00 00 00 01", DAQ_ErrInvalid},
        BadReply{"ReadADCExWrongChannel", readADCEx(3, 1),
                 "AA 00 00 0C 48 04 01 00 00 01 00 00 0A 40 00 00", DAQ_ErrInvalid},
        BadReply{"ReadADCsWrongCommand", readADCs(), "AA 00 00 05 30 00 40 00 00", DAQ_ErrBadReply},
        BadReply{"ReadCalibratorWrongSelector", readCalibrator(2, 7),
                 "AA 00 00 0A F0 07 03 01 00 00 00 FF FF 80", DAQ_ErrBadReply},
        BadReply{"ReadAllUnknownTag", readAll(), "AA 00 00 05 20 42 01 C5 00", DAQ_ErrBadReply},
        BadReply{"ReadADCsChannelNotConfigured", readADCs(), "AA 00 00 09 28 00 40 00 00 09 40 00 00",
                 DAQ_ErrReplyChannel},
        // The arrays' bound, one below, at and one above.
        BadReply{"ReadDgts255Records", readPairs<DAQ_ReadDgts>(), recordsReply(0x30, 255, 2), DAQ_Ok, 255},
        BadReply{"ReadDgts256Records", readPairs<DAQ_ReadDgts>(), recordsReply(0x30, 256, 2), DAQ_Ok, 256},
        BadReply{"ReadDgts257Records", readPairs<DAQ_ReadDgts>(), recordsReply(0x30, 257, 2), DAQ_ErrBadReply},
        BadReply{"ReadCnters256Records", readPairs<DAQ_ReadCnters>(), recordsReply(0x38, 256, 5), DAQ_Ok, 256},
        BadReply{"ReadCnters257Records", readPairs<DAQ_ReadCnters>(), recordsReply(0x38, 257, 5),
                 DAQ_ErrBadReply},
        BadReply{"ReadADCs256Records", readADCs(), recordsReply(0x28, 256, 4), DAQ_Ok, 256},
        BadReply{"ReadADCs257Records", readADCs(), recordsReply(0x28, 257, 4), DAQ_ErrBadReply},
        BadReply{"ReadAll65DigitalRecords", readAll(), recordsReply(0x20, 65, 2, 0x40), DAQ_ErrBadReply},
        BadReply{"ReadAll65AnalogRecords", readAll(), recordsReply(0x20, 65, 4, 0x00), DAQ_ErrBadReply},
        BadReply{"ReadAll65CounterRecords", readAll(), recordsReply(0x20, 65, 5, 0x80), DAQ_ErrBadReply},
        BadReply{"SetCommandWrongEcho",
                 status([](DAQ_Handle h) { return DAQ_WriteDgtStatus(h, 4, 1); }),
                 "AA 00 00 04 0A 04 01 00", DAQ_ErrInvalid},
        BadReply{"SetCommandAnsweredByAPingEcho",
                 status([](DAQ_Handle h) { return DAQ_SetADCRate(h, 1000); }), "AA 00 00 01 03",
                 DAQ_ErrInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

// The snapshot's bound is per kind: 64 of each fits.
TEST_F(HostileModule, ReadAllTakes64RecordsOfEachKind) {
    Bytes payload{wire::kReadAll.code};
    for (std::uint8_t i = 0; i < 64; ++i) {
        payload.insert(payload.end(), {static_cast<std::uint8_t>(wire::kTagDigital | i), 1});
        payload.insert(payload.end(), {static_cast<std::uint8_t>(wire::kTagCounter | i), 0, 0, 0, i});
        payload.insert(payload.end(), {static_cast<std::uint8_t>(wire::kTagAnalog | (i % 4)), 0x40, 0, 0});
    }
    const auto n = static_cast<std::uint32_t>(payload.size());
    Bytes frame{wire::kSync, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    fake.queueReply(Reply{frame, 0.5});
    const Outcome o = runBounded(readAll(), link::kCommandLimitMs);
    ASSERT_EQ(o.status, DAQ_Ok);
    EXPECT_EQ(o.counts[0], 64);
    EXPECT_EQ(o.counts[1], 64);
    EXPECT_EQ(o.counts[2], 64);
}

// A gain of 0 divides by zero: the documented infinite result, or not-a-number
// for a zero sample; no status reports it and nothing crashes.
struct ZeroGain {
    const char* name;
    Call call;
    std::string reply;
    double volts;  // infinity, or NaN
};

class ZeroGainReads : public HostileModule, public ::testing::WithParamInterface<ZeroGain> {};

TEST_P(ZeroGainReads, GiveTheInfiniteResult) {
    for (std::uint32_t c = 0; c < 4; ++c) instrument::channelCache().store(c, 0x80);  // gain 0
    fake.queueReply(hex(GetParam().reply));
    const Outcome o = runBounded(GetParam().call, link::kCommandLimitMs);
    ASSERT_EQ(o.status, DAQ_Ok);
    const double volts = o.volts != kUnwrittenVolts ? o.volts : o.firstVolts;
    if (std::isnan(GetParam().volts)) {
        EXPECT_TRUE(std::isnan(volts)) << volts;
    } else {
        EXPECT_EQ(volts, GetParam().volts);
    }
}

constexpr double kInf = HUGE_VAL;

INSTANTIATE_TEST_SUITE_P(
    Gain0, ZeroGainReads,
    ::testing::Values(ZeroGain{"ReadADCPositive", readADC(3), "AA 00 00 05 00 03 40 00 00", kInf},
                      ZeroGain{"ReadADCNegative", readADC(3), "AA 00 00 05 00 03 FF FF FF", -kInf},
                      ZeroGain{"ReadADCZero", readADC(3), "AA 00 00 05 00 03 00 00 00", std::nan("")},
                      ZeroGain{"ReadADCEx", readADCEx(3, 1), "AA 00 00 0C 48 03 01 00 00 01 00 00 0A 00 00 01",
                               kInf},
                      ZeroGain{"ReadADCs", readADCs(), "AA 00 00 05 28 02 80 00 00", -kInf},
                      ZeroGain{"ReadAll", readAll(), "AA 00 00 05 20 01 00 00 05", kInf}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the module vanishing mid-reply ------------------------------------------

struct Unplug {
    const char* name;
    Call call;
    std::string reply;  // what the module starts to send; half of it arrives
    double limitMs;     // the wait's limit, from the vanishing
    int status;
};

class UnplugMidReply : public HostileModule, public ::testing::WithParamInterface<Unplug> {};

TEST_P(UnplugMidReply, EndsInBoundedTimeWithAFailure) {
    const Unplug& c = GetParam();
    const Bytes bytes = hex(c.reply);
    // Half at 1 ms, the rest at 40 ms; the device is gone at 20 ms.
    fake.queueReply(Reply{bytes, 1.0, {bytes.size() / 2}, 39.0});
    device.vanishAtMs = fake.nowMs() + 20.0;
    const Outcome o = runBounded(c.call, 20.0 + c.limitMs);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(o.status, DAQ_Ok);
    EXPECT_EQ(o.count, kUnwritten);
    EXPECT_EQ(o.value, kUnwritten);
    EXPECT_EQ(o.volts, kUnwrittenVolts);
}

const double kLimit = link::kCommandLimitMs;
const double kLinkLost = link::kLinkLostMs;

INSTANTIATE_TEST_SUITE_P(
    EveryFunction, UnplugMidReply,
    ::testing::Values(
        Unplug{"SetADCMode", status([](DAQ_Handle h) { return DAQ_SetADCMode(h, 1); }), "AA 00 00 02 0B 01",
               kLimit, DAQ_ErrTimeout},
        Unplug{"SetADCConf", status([](DAQ_Handle h) { return DAQ_SetADCConf(h, 3, 1, 2); }),
               "AA 00 00 03 13 03 82", kLimit, DAQ_ErrTimeout},
        Unplug{"SetADCRate", status([](DAQ_Handle h) { return DAQ_SetADCRate(h, 0x012345); }),
               "AA 00 00 04 1B 01 23 45", kLimit, DAQ_ErrTimeout},
        Unplug{"ReadADC", readADC(3), "AA 00 00 05 00 03 40 00 00", kLimit, DAQ_ErrTimeout},
        Unplug{"ReadADCEx", readADCEx(3, 2), "AA 00 00 0F 48 03 01 00 00 02 00 00 0A 40 00 00 40 00 00",
               kLinkLost, DAQ_ErrLinkLost},
        Unplug{"ReadADCs", readADCs(), "AA 00 00 09 28 00 40 00 00 01 40 00 00", kLimit, DAQ_ErrTimeout},
        Unplug{"ReadDgt", readDgt(3), "AA 00 00 03 08 03 01", kLimit, DAQ_ErrTimeout},
        Unplug{"ReadDgts", readPairs<DAQ_ReadDgts>(), "AA 00 00 05 30 00 01 07 00", kLimit, DAQ_ErrTimeout},
        Unplug{"WriteDgtStatus", status([](DAQ_Handle h) { return DAQ_WriteDgtStatus(h, 4, 1); }),
               "AA 00 00 04 0A 04 01 01", kLimit, DAQ_ErrTimeout},
        Unplug{"WriteDgtPWM", status([](DAQ_Handle h) { return DAQ_WriteDgtPWM(h, 2, 1000, 50); }),
               "AA 00 00 07 0A 02 02 00 03 E8 32", kLimit, DAQ_ErrTimeout},
        Unplug{"SetCnterConf", status([](DAQ_Handle h) { return DAQ_SetCnterConf(h, 1, 1); }),
               "AA 00 00 03 23 01 01", kLimit, DAQ_ErrTimeout},
        Unplug{"ReadCnter", readCnter(1), "AA 00 00 06 10 01 FF FF FF FE", kLimit, DAQ_ErrTimeout},
        Unplug{"ReadCnters", readPairs<DAQ_ReadCnters>(), "AA 00 00 06 38 00 00 00 00 2A", kLimit,
               DAQ_ErrTimeout},
        Unplug{"ReadAll", readAll(), "AA 00 00 0C 20 01 40 00 00 42 01 83 00 00 00 2A", kLimit, DAQ_ErrTimeout},
        Unplug{"WriteDACVolt", status([](DAQ_Handle h) { return DAQ_WriteDACVolt(h, 1, 0x1234); }),
               "AA 00 00 05 02 01 01 12 34", kLimit, DAQ_ErrTimeout},
        Unplug{"WriteDACWave", status([](DAQ_Handle h) { return DAQ_WriteDACWave(h, 0, 0x0186A0, 3); }),
               "AA 00 00 06 02 00 03 01 86 A0", kLimit, DAQ_ErrTimeout},
        Unplug{"ReadCalibrator", readCalibrator(2, 7), "AA 00 00 0A F0 07 02 01 00 00 00 FF FF 80", kLimit,
               DAQ_ErrTimeout}),
    [](const auto& info) { return std::string(info.param.name); });

// A series goes into the caller's array as it arrives: when the module
// vanishes part-way through one, the whole samples that came before are in
// the array (a failure part-way through a reply keeps what was stored), the
// rest of it and the count are untouched.
TEST_F(HostileModule, UnplugMidSeriesKeepsTheSamplesThatCame) {
    constexpr std::size_t kSamples = 10;
    constexpr std::size_t kArrived = 4;  // and one byte of the fifth
    Bytes reply = hex("AA 00 00 27 48 03 01 00 00 0A 00 00 0A");
    for (std::size_t i = 0; i < kSamples; ++i) reply.insert(reply.end(), {0x10, 0x00, static_cast<std::uint8_t>(i)});
    fake.queueReply(Reply{reply, 1.0, {13 + 3 * kArrived + 1}, 39.0});
    device.vanishAtMs = fake.nowMs() + 20.0;
    auto volts = exactly<double>(kSamples, kUnwrittenVolts);
    int count = kUnwritten;
    const double start = fake.nowMs();
    EXPECT_EQ(DAQ_ReadADCEx(handle, 3, 1, 10, 10, &count, volts.get()), DAQ_ErrLinkLost);
    EXPECT_LE(fake.nowMs() - start, 20.0 + link::kLinkLostMs + link::kReadWindowMs + 2 * fake.pollCostMs);
    EXPECT_EQ(count, kUnwritten);
    for (std::size_t i = 0; i < kSamples; ++i) {
        const double expected = i < kArrived ? 10.0 * (0x100000 + static_cast<double>(i)) / 8388607.0 : kUnwrittenVolts;
        EXPECT_EQ(volts[i], expected) << "sample " << i;
    }
}

// Open: the module vanishes while its ping echo is on the way. Both
// handshakes run out (5 s, then 1 s of baud search), the device is closed
// and the caller's handle is left alone.
TEST_F(HostileModule, OpenWhenTheModuleVanishesDuringTheHandshake) {
    fake.close(handle);
    fake.pingDelayMs = 40.0;
    device.vanishAtMs = fake.nowMs() + 20.0;
    DAQ_Handle h = reinterpret_cast<DAQ_Handle>(0x5A5A);
    const double start = fake.nowMs();
    EXPECT_EQ(DAQ_Open(&h), DAQ_ErrHandshake);
    EXPECT_LE(fake.nowMs() - start, 5000.0 + 1000.0 + 2 * link::kPingWindowMs + 1.0);
    EXPECT_EQ(h, reinterpret_cast<DAQ_Handle>(0x5A5A));
    EXPECT_FALSE(fake.isOpen());
}

// Close of a vanished module releases the device and reports success, as it
// always does for a non-null handle. Its handshake runs while the device can
// be written and its result is ignored; once the driver reports the device
// gone for good, no ping can be written and the handshake ends at once,
// instead of trying for its 5 s.
struct VanishedClose {
    const char* name;
    driver::DriverStatus failsWith;
    double tookMs;  // about
};

class CloseOfAVanishedModule : public HostileModule, public ::testing::WithParamInterface<VanishedClose> {};

TEST_P(CloseOfAVanishedModule, ReleasesTheDevice) {
    const VanishedClose& c = GetParam();
    fake.pingDelayMs = 40.0;
    device.goneStatus = c.failsWith;
    device.vanishAtMs = fake.nowMs() + 20.0;
    fake.advanceMs(30.0);
    const double start = fake.nowMs();
    const Outcome o = runBounded(status([](DAQ_Handle h) { return DAQ_Close(h); }), 5000.0);
    EXPECT_EQ(o.status, DAQ_Ok);
    EXPECT_FALSE(fake.isOpen());
    EXPECT_NEAR(fake.nowMs() - start, c.tookMs, link::kPingWindowMs);
}

INSTANTIATE_TEST_SUITE_P(
    Vanished, CloseOfAVanishedModule,
    ::testing::Values(VanishedClose{"GoneForGood", driver::kDriverGone, 0.0},
                      VanishedClose{"DriverCannotTell", 4, 5000.0}),
    [](const auto& info) { return std::string(info.param.name); });

// A module that vanishes during the close's handshake, after its ping went
// out: the first poll that the driver fails as gone for good ends the
// handshake, without waiting out the ping's window; a driver that cannot
// tell leaves the handshake to its 5 s.
class CloseWhenTheModuleVanishesDuringItsHandshake : public HostileModule,
                                                      public ::testing::WithParamInterface<VanishedClose> {};

TEST_P(CloseWhenTheModuleVanishesDuringItsHandshake, EndsItOnceTheDriverSaysSo) {
    const VanishedClose& c = GetParam();
    fake.answerPing(false);
    device.goneStatus = c.failsWith;
    device.vanishAtMs = fake.nowMs() + 20.0;
    const double start = fake.nowMs();
    const Outcome o = runBounded(status([](DAQ_Handle h) { return DAQ_Close(h); }), 5000.0);
    EXPECT_EQ(o.status, DAQ_Ok);
    EXPECT_NEAR(fake.nowMs() - start, c.tookMs, 2.0);
    EXPECT_EQ(fake.pings(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Vanished, CloseWhenTheModuleVanishesDuringItsHandshake,
    ::testing::Values(VanishedClose{"GoneForGood", driver::kDriverGone, 20.0},
                      VanishedClose{"DriverCannotTell", 4, 5000.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace usbdaq
