// Every read function's reply decoding, through the fake module on its
// virtual clock. The caller's arrays are heap blocks of exactly the published
// sizes, so a write one element past them is an AddressSanitizer report.
//
// Input: byte 0 picks the function, byte 1 which of analog channels 0..3 are
// configured (bits 0..3) and enabled (bits 4..7), byte 2 their gain (0 and
// bit 7 included), byte 3 the channel, line, counter or selector asked for,
// byte 4 seeds how the reply is cut into pieces, byte 5 when the device
// vanishes (255: never), byte 6 how late the reply starts; the rest is the
// reply stream, its length claims cut to what it can fill unless it starts
// with the tag of length_fields.h. Each call must end within its limit plus
// one ping window and one read window, return one of its documented
// statuses, and leave single values and counts alone on failure.
//
// The fake module skips idle time: a wait jumps to the next arrival, to the
// device vanishing or to the link's limit, instead of polling 1 ms at a time.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

#include "instrument/channel_cache.h"
#include "length_fields.h"
#include "link/link.h"
#include "support/fake_module.h"
#include "support/vanishing_device.h"
#include "usbdaq.h"

namespace {

using usbdaq::test::Bytes;
using usbdaq::test::FakeModule;
using usbdaq::test::Reply;
using usbdaq::test::VanishingDevice;

[[noreturn]] void fail(const char* function, const char* what, int status) {
    std::fprintf(stderr, "%s: %s (status %d)\n", function, what, status);
    std::abort();
}

bool oneOf(int status, std::initializer_list<int> allowed) {
    for (int s : allowed) {
        if (s == status) return true;
    }
    return false;
}

constexpr int kSentinel = 0x5EED5EED;
constexpr double kSentinelVolts = -12345.678;

template <typename T>
std::unique_ptr<T[]> filled(std::size_t n, T value) {
    auto a = std::make_unique_for_overwrite<T[]>(n);  // exactly n: one past is a redzone
    for (std::size_t i = 0; i < n; ++i) a[i] = value;
    return a;
}

double* seriesArray() {  // the largest series the wire can carry, allocated once
    static const std::unique_ptr<double[]> volts =
        std::make_unique_for_overwrite<double[]>(DAQ_MAX_SERIES_SAMPLES);
    return volts.get();
}

struct Pairs {
    std::unique_ptr<int[]> ids;
    std::unique_ptr<int[]> ints;
    std::unique_ptr<double[]> volts;
    explicit Pairs(std::size_t records)
        : ids(filled(records + 1, kSentinel)),
          ints(filled(records, kSentinel)),
          volts(filled(records, kSentinelVolts)) {}
};

// A count written on success lies within its bound; on failure it is not written.
void checkCount(const char* fn, int status, int count, int bound) {
    if (status == DAQ_Ok && (count < 0 || count > bound)) fail(fn, "count out of bounds", status);
    if (status != DAQ_Ok && count != kSentinel) fail(fn, "count written on failure", status);
}

void checkStates(const char* fn, int status, const Pairs& p) {
    if (status != DAQ_Ok) return;
    for (int i = 0; i < p.ids[0]; ++i) {
        if (p.ints[static_cast<std::size_t>(i)] != 0 && p.ints[static_cast<std::size_t>(i)] != 1) {
            fail(fn, "digital state neither 0 nor 1", status);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t length) {
    if (length < 7) return 0;
    const int function = input[0] % 9;
    const std::uint8_t configured = input[1] & 0x0F;
    const std::uint8_t enabled = input[1] >> 4;
    const int gain = input[2];
    const std::uint8_t item = input[3];
    std::uint32_t seed = 0x9E3779B9u ^ input[4];
    const std::uint8_t* reply = input + 7;
    std::size_t replyLength = length - 7;
    const bool tagged = usbdaq::fuzz::takeAsTheyComeTag(reply, replyLength);
    Bytes stream(reply, reply + replyLength);
    if (!tagged) usbdaq::fuzz::cutLengthFields(stream);

    FakeModule fake;
    fake.pollCostMs = 1.0;
    fake.skipIdleTime = true;
    VanishingDevice device(fake);
    device.failedCallCostMs = fake.pollCostMs;
    usbdaq::driver::Backend previous = usbdaq::driver::installBackend({&device, &fake});
    usbdaq::driver::DeviceHandle raw = nullptr;
    fake.open(0, &raw);
    DAQ_Handle h = raw;

    usbdaq::instrument::channelCache().clear();
    for (std::uint32_t c = 0; c < 4; ++c) {
        if (configured >> c & 1) {
            usbdaq::instrument::channelCache().store(c, gain | ((enabled >> c & 1) ? 0x80 : 0));
        }
    }

    // The reply, cut into pieces 0.5 ms apart.
    std::vector<std::size_t> pieces;
    for (std::size_t left = stream.size(); left > 0;) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        const std::size_t piece = std::min<std::size_t>(left, 1 + seed % 600);
        pieces.push_back(piece);
        left -= piece;
    }
    const double delayMs = input[6] * 25.0;
    const double lastPieceMs = delayMs + 0.5 * static_cast<double>(pieces.size());
    fake.queueReply(Reply{stream, delayMs, pieces, 0.5});
    // Without a time limit only the device vanishing ends a wait for a frame
    // that never completes.
    if (input[5] != 255) {
        device.vanishAtMs = input[5] * 25.0;
    } else if (function == 1) {
        device.vanishAtMs = lastPieceMs + 100.0;
    }
    // Where the link's clock matters: its limit after the request, the device
    // going, and an unlimited wait giving up on it.
    if (function != 1) fake.wakeAfterWriteMs.push_back(usbdaq::link::kCommandLimitMs);
    if (std::isfinite(device.vanishAtMs)) {
        fake.wakeAt(device.vanishAtMs);
        fake.wakeAt(device.vanishAtMs + usbdaq::link::kLinkLostMs);
    }

    const double start = fake.nowMs();
    int status = 0;
    const char* fn = "?";
    double limitMs = usbdaq::link::kCommandLimitMs;
    switch (function) {
        case 0: {
            fn = "DAQ_ReadADC";
            double v = kSentinelVolts;
            status = DAQ_ReadADC(h, item & 3, &v);
            if (!oneOf(status, {0, 2, 5, 7, 8, 9})) fail(fn, "undocumented status", status);
            if (status != 0 && v != kSentinelVolts) fail(fn, "value written on failure", status);
            break;
        }
        case 1: {
            fn = "DAQ_ReadADCEx";
            int count = kSentinel;
            status = DAQ_ReadADCEx(h, item & 3, 1, 100, 200, &count, seriesArray());
            if (!oneOf(status, {0, 2, 7, 8, 9, DAQ_ErrLinkLost})) fail(fn, "undocumented status", status);
            checkCount(fn, status, count, DAQ_MAX_SERIES_SAMPLES);
            limitMs = device.vanishAtMs - start + usbdaq::link::kLinkLostMs;
            break;
        }
        case 2: {
            fn = "DAQ_ReadADCs";
            Pairs p(DAQ_RECORD_VALUES);
            status = DAQ_ReadADCs(h, p.ids.get(), p.volts.get());
            if (!oneOf(status, {0, 2, 5, 9, 102})) fail(fn, "undocumented status", status);
            checkCount(fn, status, p.ids[0], DAQ_MAX_RECORDS);
            break;
        }
        case 3: {
            fn = "DAQ_ReadDgt";
            int state = kSentinel;
            status = DAQ_ReadDgt(h, item, &state);
            if (!oneOf(status, {0, 2, 5, 7, 9})) fail(fn, "undocumented status", status);
            if (status == 0 && state != 0 && state != 1) fail(fn, "state neither 0 nor 1", status);
            if (status != 0 && state != kSentinel) fail(fn, "state written on failure", status);
            break;
        }
        case 4: {
            fn = "DAQ_ReadDgts";
            Pairs p(DAQ_RECORD_VALUES);
            status = DAQ_ReadDgts(h, p.ids.get(), p.ints.get());
            if (!oneOf(status, {0, 2, 5, 9})) fail(fn, "undocumented status", status);
            checkCount(fn, status, p.ids[0], DAQ_MAX_RECORDS);
            checkStates(fn, status, p);
            break;
        }
        case 5: {
            fn = "DAQ_ReadCnter";
            int value = kSentinel;
            status = DAQ_ReadCnter(h, item, &value);
            if (!oneOf(status, {0, 2, 5, 7, 9})) fail(fn, "undocumented status", status);
            if (status != 0 && value != kSentinel) fail(fn, "value written on failure", status);
            break;
        }
        case 6: {
            fn = "DAQ_ReadCnters";
            Pairs p(DAQ_RECORD_VALUES);
            status = DAQ_ReadCnters(h, p.ids.get(), p.ints.get());
            if (!oneOf(status, {0, 2, 5, 9})) fail(fn, "undocumented status", status);
            checkCount(fn, status, p.ids[0], DAQ_MAX_RECORDS);
            break;
        }
        case 7: {
            fn = "DAQ_ReadAll";
            Pairs adc(DAQ_SNAPSHOT_VALUES), dgt(DAQ_SNAPSHOT_VALUES), cnt(DAQ_SNAPSHOT_VALUES);
            status = DAQ_ReadAll(h, adc.ids.get(), adc.volts.get(), dgt.ids.get(), dgt.ints.get(),
                                 cnt.ids.get(), cnt.ints.get());
            if (!oneOf(status, {0, 2, 5, 9, 102})) fail(fn, "undocumented status", status);
            checkCount(fn, status, adc.ids[0], DAQ_MAX_SNAPSHOT_RECORDS);
            checkCount(fn, status, dgt.ids[0], DAQ_MAX_SNAPSHOT_RECORDS);
            checkCount(fn, status, cnt.ids[0], DAQ_MAX_SNAPSHOT_RECORDS);
            checkStates(fn, status, dgt);
            break;
        }
        default: {
            fn = "DAQ_ReadCalibrator";
            double first = kSentinelVolts;
            double second = kSentinelVolts;
            status = DAQ_ReadCalibrator(h, item, item ^ 0x5A, &first, &second);
            if (!oneOf(status, {0, 2, 5, 9})) fail(fn, "undocumented status", status);
            if (status != 0 && (first != kSentinelVolts || second != kSentinelVolts)) {
                fail(fn, "value written on failure", status);
            }
            if (status == 0 && (!std::isfinite(first) || !std::isfinite(second))) {
                fail(fn, "fixed-point value not finite", status);
            }
            break;
        }
    }
    // Every wait ends by its limit, late by at most one ping window and one
    // read window (and the poll that noticed).
    const double tookMs = fake.nowMs() - start;
    const double slackMs = usbdaq::link::kPingWindowMs + usbdaq::link::kReadWindowMs + 3 * fake.pollCostMs;
    if (getenv("DBG")) { fprintf(stderr, "took %f limit %f start %f\n", tookMs, limitMs, start); for (auto& c : fake.calls) fprintf(stderr, "%s %f %s\n", usbdaq::test::opName(c.op), c.atMs, usbdaq::test::toHex(c.bytes).c_str()); }
    if (tookMs > limitMs + slackMs) fail(fn, "wait ran past its limit", status);

    usbdaq::driver::installBackend(previous);
    return 0;
}
