// Every series kernel against the conversion written out step by step, for
// every one of the 2^24 raw samples at every gain the configuration byte can
// hold (0 to 127): about 2.1 billion values per kernel, compared bit for bit.
// Runs in the plain build only (it is labelled "exhaustive"); under memcheck
// it would take hours, and the kernels' memory use is checked by the unit
// tests at every length instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "instrument/sample_conversion.h"

namespace usbdaq::instrument {
namespace {

constexpr std::uint32_t kAllSamples = 1u << 24;
constexpr std::uint32_t kBlock = 1u << 16;
constexpr int kGains = 128;

// (10 / gain) * raw / 8388607 in double, one rounding step at a time.
double stepByStep(std::int32_t raw, int gain) {
    const double perGain = 10.0 / gain;
    const double scaled = perGain * static_cast<double>(raw);
    return scaled / 8388607.0;
}

struct Mismatch {
    std::uint64_t count = 0;
    std::uint32_t pattern = 0;
    int gain = 0;
    double got = 0;
    double want = 0;
};

// Checks the blocks first, first + stride, ... of one kernel.
Mismatch checkBlocks(const DecodeKernel& kernel, std::uint32_t first, std::uint32_t stride) {
    Mismatch found;
    std::vector<std::uint8_t> bytes(std::size_t{kBlock} * 3);
    std::vector<double> got(kBlock);
    std::vector<double> want(kBlock);
    for (std::uint32_t block = first; block * kBlock < kAllSamples; block += stride) {
        const std::uint32_t base = block * kBlock;
        for (std::uint32_t i = 0; i < kBlock; ++i) {
            const std::uint32_t pattern = base + i;
            bytes[3 * i] = static_cast<std::uint8_t>(pattern >> 16);
            bytes[3 * i + 1] = static_cast<std::uint8_t>(pattern >> 8);
            bytes[3 * i + 2] = static_cast<std::uint8_t>(pattern);
        }
        for (int gain = 0; gain < kGains; ++gain) {
            for (std::uint32_t i = 0; i < kBlock; ++i) {
                // The pattern read as 24-bit two's complement.
                const std::uint32_t pattern = base + i;
                const auto raw = static_cast<std::int32_t>(pattern << 8) >> 8;
                want[i] = stepByStep(raw, gain);
            }
            kernel.decode(bytes.data(), kBlock, gain, got.data());
            for (std::uint32_t i = 0; i < kBlock; ++i) {
                if (std::bit_cast<std::uint64_t>(got[i]) == std::bit_cast<std::uint64_t>(want[i])) {
                    continue;
                }
                if (found.count++ == 0) found = {1, base + i, gain, got[i], want[i]};
            }
        }
    }
    return found;
}

TEST(SampleConversionExhaustive, EveryKernelEverySampleEveryGain) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 32u);
    for (const DecodeKernel& kernel : decodeKernels()) {
        std::vector<Mismatch> results(threads);
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] { results[t] = checkBlocks(kernel, t, threads); });
        }
        for (std::thread& w : workers) w.join();
        std::uint64_t mismatches = 0;
        for (const Mismatch& m : results) {
            mismatches += m.count;
            if (m.count != 0) {
                ADD_FAILURE() << kernel.name << ": raw pattern 0x" << std::hex << m.pattern << std::dec
                              << " at gain " << m.gain << " gives " << m.got << ", step by step "
                              << m.want;
            }
        }
        EXPECT_EQ(mismatches, 0u) << kernel.name;
        std::printf("kernel %s: %llu values compared, %llu differ\n", kernel.name,
                    static_cast<unsigned long long>(std::uint64_t{kAllSamples} * kGains),
                    static_cast<unsigned long long>(mismatches));
    }
}

}  // namespace
}  // namespace usbdaq::instrument
