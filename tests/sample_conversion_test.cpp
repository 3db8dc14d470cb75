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

// Every 24-bit pattern, at gains where the rounding of the first step
// matters, decoded in one series against one at a time.
TEST(SampleConversion, SeriesMatchesOneByOneForEveryPattern) {
    constexpr std::uint32_t kChunk = 1u << 16;
    std::vector<std::uint8_t> bytes(kChunk * 3);
    std::vector<double> series(kChunk);
    for (int gain : {1, 3, 7, 100, 127}) {
        std::uint32_t mismatches = 0;
        for (std::uint32_t base = 0; base < (1u << 24); base += kChunk) {
            for (std::uint32_t i = 0; i < kChunk; ++i) {
                const std::uint32_t v = base + i;
                bytes[3 * i] = static_cast<std::uint8_t>(v >> 16);
                bytes[3 * i + 1] = static_cast<std::uint8_t>(v >> 8);
                bytes[3 * i + 2] = static_cast<std::uint8_t>(v);
            }
            decodeSeries(bytes.data(), kChunk, gain, series.data());
            for (std::uint32_t i = 0; i < kChunk; ++i) {
                const double one = sampleToVolts(&bytes[3 * i], gain);
                if (std::bit_cast<std::uint64_t>(one) != std::bit_cast<std::uint64_t>(series[i])) {
                    ++mismatches;
                }
            }
        }
        EXPECT_EQ(mismatches, 0u) << "gain " << gain;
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
