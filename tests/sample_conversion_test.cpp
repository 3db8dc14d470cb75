// Raw samples to volts: sign extension, the order of operations, and the
// series decode agreeing bit for bit with the one-sample conversion.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "instrument/sample_conversion.h"

namespace usbdaq::instrument {
namespace {

struct Case {
    std::uint8_t bytes[3];
    int gain;
    std::int32_t raw;
    double volts;  // (10 / gain) * raw / 8388607, worked out independently
};

TEST(SampleConversion, Table) {
    const Case cases[] = {
        {{0x00, 0x00, 0x00}, 1, 0, 0.0},
        {{0x00, 0x00, 0x01}, 1, 1, 0x1.4000028000050p-20},
        {{0xFF, 0xFF, 0xFF}, 1, -1, -0x1.4000028000050p-20},
        {{0x40, 0x00, 0x00}, 1, 0x400000, 0x1.4000028000050p+2},
        {{0x7F, 0xFF, 0xFF}, 1, 8388607, 10.0},
        {{0x7F, 0xFF, 0xFF}, 2, 8388607, 5.0},
        {{0x80, 0x00, 0x00}, 2, -8388608, -0x1.4000028000050p+2},
        {{0x80, 0x00, 0x01}, 1, -8388607, -10.0},
        {{0x7F, 0xFF, 0xFF}, 127, 8388607, 10.0 / 127},
        // Here other orders of the same operations round differently.
        {{0xDC, 0x35, 0x33}, 3, -2345677, -0x1.dd3ab10fcab78p-1},
        {{0x00, 0x30, 0x39}, 7, 12345, 0x1.138edd94d496ap-9},
        {{0x00, 0x30, 0x39}, 1, 12345, 0x1.e23a03c474079p-7},
        {{0x12, 0x34, 0x56}, 3, 0x123456, 0x1.e573a3cae7479p-2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "raw " << c.raw << " gain " << c.gain);
        EXPECT_EQ(rawSample(c.bytes), c.raw);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(sampleToVolts(c.bytes, c.gain)),
                  std::bit_cast<std::uint64_t>(c.volts));
    }
}

TEST(SampleConversion, GainZeroIsUnreported) {
    const std::uint8_t positive[3] = {0x00, 0x00, 0x01};
    const std::uint8_t negative[3] = {0xFF, 0xFF, 0xFF};
    const std::uint8_t zero[3] = {0, 0, 0};
    EXPECT_EQ(sampleToVolts(positive, 0), INFINITY);
    EXPECT_EQ(sampleToVolts(negative, 0), -INFINITY);
    EXPECT_TRUE(std::isnan(sampleToVolts(zero, 0)));
}

// The series decode against one sample at a time: every 24-bit pattern at
// gain 3 (whose 10/3 rounds), and a prime stride through them at other gains.
TEST(SampleConversion, SeriesMatchesOneByOne) {
    constexpr std::uint32_t kChunk = 1u << 16;
    std::vector<std::uint8_t> bytes(kChunk * 3);
    std::vector<double> series(kChunk);
    const struct {
        int gain;
        std::uint32_t stride;
    } runs[] = {{3, 1}, {1, 257}, {7, 257}, {100, 257}, {127, 257}};
    for (const auto& run : runs) {
        std::uint32_t mismatches = 0;
        std::uint32_t checked = 0;
        std::uint32_t next = 0;
        while (next < (1u << 24)) {
            std::uint32_t n = 0;
            for (; n < kChunk && next < (1u << 24); ++n, next += run.stride) {
                bytes[3 * n] = static_cast<std::uint8_t>(next >> 16);
                bytes[3 * n + 1] = static_cast<std::uint8_t>(next >> 8);
                bytes[3 * n + 2] = static_cast<std::uint8_t>(next);
            }
            decodeSeries(bytes.data(), n, run.gain, series.data());
            for (std::uint32_t i = 0; i < n; ++i) {
                const double one = sampleToVolts(&bytes[3 * i], run.gain);
                if (std::bit_cast<std::uint64_t>(one) != std::bit_cast<std::uint64_t>(series[i])) {
                    ++mismatches;
                }
            }
            checked += n;
        }
        EXPECT_EQ(mismatches, 0u) << "gain " << run.gain;
        EXPECT_EQ(checked, ((1u << 24) + run.stride - 1) / run.stride) << "gain " << run.gain;
    }
}

TEST(SampleConversion, SeriesWritesExactlyCount) {
    const std::uint8_t bytes[6] = {0x40, 0x00, 0x00, 0x7F, 0xFF, 0xFF};
    double volts[3] = {-1, -1, -1};
    decodeSeries(bytes, 2, 2, volts);
    EXPECT_EQ(volts[0], sampleToVolts(bytes, 2));
    EXPECT_EQ(volts[1], 5.0);
    EXPECT_EQ(volts[2], -1);
    decodeSeries(bytes, 0, 2, volts + 2);
    EXPECT_EQ(volts[2], -1);
}

}  // namespace
}  // namespace usbdaq::instrument
