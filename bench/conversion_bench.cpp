// Sample conversion: the series decode of one million 3-byte samples into
// volts, against a plain loop that only sign-extends the same samples into
// doubles. Before timing anything, the decode is checked bit for bit against
// the one-sample conversion and against the formula written out here, for
// every 24-bit sample and a range of gains; the result is reported in the
// benchmark context as bit_exact.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/series_frame.h"
#include "instrument/sample_conversion.h"

namespace {

constexpr std::uint32_t kSeriesSamples = 1'000'000;
constexpr int kGain = 1;

std::int32_t signExtend24(const std::uint8_t* b) {
    const std::int32_t raw = (std::int32_t{b[0]} << 16) | (std::int32_t{b[1]} << 8) | b[2];
    return (raw ^ 0x800000) - 0x800000;
}

// Volts as the module's data sheet defines them, step by step in double.
double formulaVolts(std::int32_t raw, int gain) {
    const double scale = 10.0 / gain;
    const double scaled = scale * raw;
    return scaled / 8388607.0;
}

bool sameBits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Every 24-bit pattern, one block of samples at a time.
bool decodeIsBitExact() {
    constexpr std::uint32_t kBlock = 1u << 20;
    constexpr std::uint32_t kAllSamples = 1u << 24;
    const int gains[] = {0, 1, 2, 3, 5, 7, 10, 64, 127};
    std::vector<std::uint8_t> bytes(std::size_t{kBlock} * usbdaq::wire::kSampleSize);
    std::vector<double> volts(kBlock);
    for (std::uint32_t first = 0; first < kAllSamples; first += kBlock) {
        for (std::uint32_t i = 0; i < kBlock; ++i) {
            const std::uint32_t s = first + i;
            bytes[3 * i] = static_cast<std::uint8_t>(s >> 16);
            bytes[3 * i + 1] = static_cast<std::uint8_t>(s >> 8);
            bytes[3 * i + 2] = static_cast<std::uint8_t>(s);
        }
        for (const int gain : gains) {
            usbdaq::instrument::decodeSeries(bytes.data(), kBlock, gain, volts.data());
            for (std::uint32_t i = 0; i < kBlock; ++i) {
                const std::int32_t raw = signExtend24(&bytes[3 * i]);
                const double one = usbdaq::instrument::sampleToVolts(raw, gain);
                if (!sameBits(volts[i], one) || !sameBits(volts[i], formulaVolts(raw, gain))) {
                    std::fprintf(stderr, "decode differs at sample 0x%06X gain %d: %.17g, one by one %.17g\n",
                                 first + i, gain, volts[i], one);
                    return false;
                }
            }
        }
    }
    return true;
}

const std::vector<std::uint8_t>& samples() {
    static const std::vector<std::uint8_t> bytes = usbdaq::bench::seriesSamples(kSeriesSamples);
    return bytes;
}

void DecodeSeries(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = samples();
    const auto volts = std::make_unique_for_overwrite<double[]>(kSeriesSamples);
    for (auto _ : state) {
        usbdaq::instrument::decodeSeries(bytes.data(), kSeriesSamples, kGain, volts.get());
        benchmark::DoNotOptimize(volts.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kSeriesSamples);
}

void SignExtendSeries(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = samples();
    const auto values = std::make_unique_for_overwrite<double[]>(kSeriesSamples);
    for (auto _ : state) {
        const std::uint8_t* b = bytes.data();
        double* out = values.get();
        for (std::uint32_t i = 0; i < kSeriesSamples; ++i, b += usbdaq::wire::kSampleSize) {
            out[i] = signExtend24(b);
        }
        benchmark::DoNotOptimize(values.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kSeriesSamples);
}

}  // namespace

BENCHMARK(DecodeSeries)->Unit(benchmark::kMicrosecond);
BENCHMARK(SignExtendSeries)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("bit_exact", decodeIsBitExact() ? "yes" : "no");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
