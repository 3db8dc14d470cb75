// Raw samples to volts: sign extension, the order of operations, and every
// series kernel agreeing bit for bit with the one-sample conversion at every
// length. The comparison over all 2^24 samples at every gain is in
// sample_conversion_exhaustive_test.cpp.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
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

// Every kernel against one sample at a time, for every length up to a few
// vector steps and at every offset in the buffer, with the series ending at
// the very end of its own allocation: a kernel that reads one byte past its
// last sample is caught by the sanitizers and memcheck, one that writes past
// volts[count - 1] by the guard values.
TEST(SampleConversion, EveryKernelMatchesOneByOneAtEveryLength) {
    constexpr std::uint32_t kLongest = 41;
    const int gains[] = {1, 3, 7, 127};
    for (const DecodeKernel& kernel : decodeKernels()) {
        for (std::uint32_t count = 0; count <= kLongest; ++count) {
            for (std::uint32_t skip = 0; skip < 3; ++skip) {
                SCOPED_TRACE(testing::Message() << kernel.name << ", " << count << " samples, "
                                                << skip << " bytes in");
                const std::size_t size = skip + std::size_t{count} * 3;
                const auto bytes = std::make_unique<std::uint8_t[]>(size);
                for (std::size_t i = 0; i < size; ++i) {
                    bytes[i] = static_cast<std::uint8_t>(i * 0x9E + (i >> 2) * 0x35 + 0x7F);
                }
                const std::uint8_t* samples = bytes.get() + skip;
                for (const int gain : gains) {
                    std::vector<double> volts(count + 2, -42.0);
                    kernel.decode(samples, count, gain, volts.data() + 1);
                    EXPECT_EQ(volts.front(), -42.0);
                    EXPECT_EQ(volts.back(), -42.0);
                    for (std::uint32_t i = 0; i < count; ++i) {
                        EXPECT_EQ(std::bit_cast<std::uint64_t>(volts[i + 1]),
                                  std::bit_cast<std::uint64_t>(sampleToVolts(samples + 3 * i, gain)))
                            << "sample " << i << " gain " << gain;
                    }
                }
            }
        }
    }
}

// decodeSeries and every kernel agree on the samples where the order of the
// operations shows (the table above), gain 0 included.
TEST(SampleConversion, EveryKernelKeepsTheOrderOfOperations) {
    const std::uint8_t bytes[] = {0xDC, 0x35, 0x33, 0x00, 0x30, 0x39, 0x12, 0x34, 0x56,
                                  0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x7F, 0xFF, 0xFF};
    constexpr std::uint32_t kCount = sizeof bytes / 3;
    for (const int gain : {0, 1, 3, 7}) {
        double expected[kCount];
        for (std::uint32_t i = 0; i < kCount; ++i) expected[i] = sampleToVolts(bytes + 3 * i, gain);
        double got[kCount];
        decodeSeries(bytes, kCount, gain, got);
        EXPECT_EQ(std::memcmp(got, expected, sizeof got), 0) << "decodeSeries, gain " << gain;
        for (const DecodeKernel& kernel : decodeKernels()) {
            kernel.decode(bytes, kCount, gain, got);
            EXPECT_EQ(std::memcmp(got, expected, sizeof got), 0) << kernel.name << ", gain " << gain;
        }
    }
}

// A processor with AVX2 gets the AVX2 kernel, and decodeSeries uses it: a
// detection that fails quietly would leave every series on the slow path.
TEST(SampleConversion, FastestKernelIsChosen) {
    const std::span<const DecodeKernel> kernels = decodeKernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_STREQ(kernels.front().name, "portable");
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        ASSERT_EQ(kernels.size(), 2u);
        EXPECT_STREQ(kernels.back().name, "avx2");
    } else {
        EXPECT_EQ(kernels.size(), 1u);
    }
#endif
}

}  // namespace
}  // namespace usbdaq::instrument
