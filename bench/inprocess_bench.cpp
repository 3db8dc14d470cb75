// In-process figures, each against its reference in rotating rounds
// (bench/harness.h):
//
//   usbdaq_inprocess_bench series ROUNDS
//       the path a series takes in the library: DAQ_ReadADCEx of one million
//       samples from a module in this process that hands over a prepared
//       frame in whatever reads the link asks for (512 bytes), the samples
//       converted into the caller's array as they come; against a bare
//       receiver of the same bytes from the same module: the same request,
//       then FIONREAD-style queue checks and 512-byte reads into one buffer,
//       then one decodeSeries of its samples (and, beside it, the same
//       receiver without the decode: the bytes alone). Every case writes
//       warm memory of its own; that the volts agree is checked once, before
//       any timing.
//   usbdaq_inprocess_bench conversion SAMPLES ROUNDS
//       the series decode of SAMPLES 3-byte samples into volts (as the
//       library runs it, and each kernel alone), against the floor of any
//       conversion: each sample sign-extended into a double and multiplied
//       once, in a vectorised loop (a byte shuffle, an arithmetic shift, an
//       integer-to-double conversion and a multiply) and a plain one. Every
//       case writes a warm array of its own. That the decode is exact is
//       the tests' business (sample_conversion_exhaustive_test); here it is
//       checked against the one-sample conversion once, on the bench's
//       samples, before any timing.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/series_frame.h"
#include "bench/series_request.h"
#include "instrument/sample_conversion.h"
#include "driver/driver.h"
#include "link/link.h"
#include "tests/support/canned_module.h"
#include "usbdaq.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define USBDAQ_BENCH_AVX2 1
#include <immintrin.h>
#endif

namespace {

using usbdaq::bench::Case;
using usbdaq::link::kReceiveChunkSize;
namespace driver = usbdaq::driver;

constexpr std::uint32_t kSeriesSamples = 1'000'000;
constexpr unsigned kSeriesChannel = 3;
constexpr int kGain = 3;  // 10/3 rounds, so nothing about the arithmetic is trivial
constexpr int kSeriesPerTurn = 10;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "usbdaq_inprocess_bench: %s\n", what.c_str());
    std::exit(1);
}

// Keeps the compiler from dropping work whose result is otherwise unused.
template <typename T>
void keep(T* p) {
    asm volatile("" : : "r"(p) : "memory");
}

// What a client without the library would at least do for a series: write
// the request, take the reply's bytes as they wait into one buffer, in reads
// of the link's chunk size, and (when `decode`) convert its samples at once.
void bareReceive(driver::Driver& module, driver::DeviceHandle handle, const std::vector<std::uint8_t>& request,
                 std::uint8_t* frame, std::uint32_t frameBytes, double* volts, bool decode) {
    std::uint32_t written = 0;
    if (module.write(handle, request.data(), static_cast<std::uint32_t>(request.size()), &written) != 0)
        fail("bare write failed");
    for (std::uint32_t done = 0; done < frameBytes;) {
        std::uint32_t waiting = 0;
        if (module.getQueueStatus(handle, &waiting) != 0) fail("bare queue check failed");
        if (waiting == 0) continue;
        std::uint32_t got = 0;
        if (module.read(handle, frame + done, std::min({waiting, kReceiveChunkSize, frameBytes - done}), &got) != 0)
            fail("bare read failed");
        done += got;
    }
    if (decode) usbdaq::instrument::decodeSeries(frame + usbdaq::wire::kSeriesSamplesOffset, kSeriesSamples, kGain, volts);
}

int seriesFigure(int rounds) {
    const std::vector<std::uint8_t> bytes = usbdaq::bench::seriesFrame(kSeriesSamples, kSeriesChannel);
    const auto frameBytes = static_cast<std::uint32_t>(bytes.size());
    usbdaq::test::CannedModule module;
    usbdaq::test::CannedBackend backend(module);
    module.answer(usbdaq::wire::kReadADCEx.code, bytes.data(), frameBytes);
    DAQ_Handle handle = nullptr;
    if (DAQ_Open(&handle) != DAQ_Ok || DAQ_SetADCConf(handle, kSeriesChannel, 1, kGain) != DAQ_Ok)
        fail("the in-process module did not open");
    const std::vector<std::uint8_t> request = usbdaq::bench::seriesRequest(kSeriesChannel, kSeriesSamples);
    std::vector<double> library(kSeriesSamples, 0.0), bare(kSeriesSamples, 0.0);
    std::vector<std::uint8_t> frame(frameBytes, 0), bytesOnly(frameBytes, 0);
    auto readSeries = [&] {
        int count = -1;
        if (usbdaq::bench::readSeries(handle, kSeriesChannel, kSeriesSamples, &count, library.data()) != DAQ_Ok ||
            count != static_cast<int>(kSeriesSamples))
            fail("DAQ_ReadADCEx failed");
    };
    readSeries();
    bareReceive(module, &module, request, frame.data(), frameBytes, bare.data(), true);
    if (std::memcmp(library.data(), bare.data(), kSeriesSamples * sizeof(double)) != 0)
        fail("the library's series differs from the bare receiver's");
    const std::vector<Case> cases{
        {"library", [&] {
             for (int i = 0; i < kSeriesPerTurn; ++i) {
                 readSeries();
                 keep(library.data());
             }
             return NAN;
         }},
        {"bare-receive-decode", [&] {
             for (int i = 0; i < kSeriesPerTurn; ++i) {
                 bareReceive(module, &module, request, frame.data(), frameBytes, bare.data(), true);
                 keep(bare.data());
             }
             return NAN;
         }},
        {"bare-receive-bytes", [&] {
             for (int i = 0; i < kSeriesPerTurn; ++i) {
                 bareReceive(module, &module, request, bytesOnly.data(), frameBytes, nullptr, false);
                 keep(bytesOnly.data());
             }
             return NAN;
         }},
    };
    usbdaq::bench::measure("series", double{kSeriesPerTurn} * kSeriesSamples, rounds, cases,
                           ", \"frame_bytes\": " + std::to_string(frameBytes));
    DAQ_Close(handle);
    return 0;
}

std::int32_t signExtend24(const std::uint8_t* b) {
    const std::int32_t raw = (std::int32_t{b[0]} << 16) | (std::int32_t{b[1]} << 8) | b[2];
    return (raw ^ 0x800000) - 0x800000;
}

// The floor of any conversion to volts: each sample sign-extended into a
// double and multiplied once, by (10 / gain) / 8388607 worked out before the
// loop. (Not the library's rounding, which divides; the least work.)
// Kept scalar so that it is the plain loop whatever the optimiser would do.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
void floorPlain(const std::uint8_t* b, std::uint32_t count, double factor, double* out) {
    for (std::uint32_t i = 0; i < count; ++i, b += 3) out[i] = signExtend24(b) * factor;
}

#ifdef USBDAQ_BENCH_AVX2
// The same eight samples at a time: a byte shuffle, an arithmetic shift, an
// integer-to-double conversion and one multiply.
__attribute__((target("avx2"))) void floorAvx2(const std::uint8_t* samples, std::uint32_t count, double factor,
                                               double* out) {
    const __m256i toLanes = _mm256_setr_epi8(  //
        -1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9,  //
        -1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9);
    const __m256d vFactor = _mm256_set1_pd(factor);
    const std::size_t bytes = std::size_t{count} * 3;
    std::size_t i = 0;
    for (; i * 3 + 28 <= bytes; i += 8) {
        const std::uint8_t* p = samples + i * 3;
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
        const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
        const __m256i raw = _mm256_srai_epi32(_mm256_shuffle_epi8(both, toLanes), 8);
        _mm256_storeu_pd(out + i, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(raw)), vFactor));
        _mm256_storeu_pd(out + i + 4, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(raw, 1)), vFactor));
    }
    for (; i < count; ++i) out[i] = signExtend24(samples + i * 3) * factor;
}

bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

int conversionFigure(std::uint32_t samples, int rounds) {
    // About 20 million samples per turn, whatever the series length.
    const int passes = static_cast<int>(std::max<std::uint32_t>(1, 20'000'000 / samples));
    const std::vector<std::uint8_t> bytes = usbdaq::bench::seriesSamples(samples);
    {
        std::vector<double> volts(samples);
        usbdaq::instrument::decodeSeries(bytes.data(), samples, kGain, volts.data());
        for (std::uint32_t i = 0; i < samples; ++i) {
            const double one = usbdaq::instrument::sampleToVolts(&bytes[3 * i], kGain);
            if (std::bit_cast<std::uint64_t>(one) != std::bit_cast<std::uint64_t>(volts[i]))
                fail("the series decode differs from the one-sample conversion at sample " + std::to_string(i));
        }
    }
    // One warm output array per case: every case writes memory it has
    // written before, none gains from another's.
    std::vector<std::vector<double>> outputs;
    auto array = [&] {
        outputs.emplace_back(samples, 0.0);
        return outputs.back().data();
    };
    outputs.reserve(8);
    auto repeat = [passes](auto&& work) {
        return [work, passes] {
            for (int i = 0; i < passes; ++i) work();
            return NAN;
        };
    };
    std::vector<Case> cases;
    double* out = array();
    cases.push_back({"decodeSeries", repeat([&, out] {
                         usbdaq::instrument::decodeSeries(bytes.data(), samples, kGain, out);
                         keep(out);
                     })});
    std::string chosen;
    for (const usbdaq::instrument::DecodeKernel& kernel : usbdaq::instrument::decodeKernels()) {
        double* mine = array();
        const auto decode = kernel.decode;
        cases.push_back({std::string("kernel-") + kernel.name, repeat([&, mine, decode] {
                             decode(bytes.data(), samples, kGain, mine);
                             keep(mine);
                         })});
        chosen = kernel.name;
    }
    const double factor = usbdaq::wire::kFullScaleVolts / kGain / usbdaq::wire::kSampleMax;
#ifdef USBDAQ_BENCH_AVX2
    if (hasAvx2()) {
        double* mine = array();
        cases.push_back({"floor-vector", repeat([&, mine, factor] {
                             floorAvx2(bytes.data(), samples, factor, mine);
                             keep(mine);
                         })});
    }
#endif
    double* plain = array();
    cases.push_back({"floor-plain", repeat([&, plain, factor] {
                         floorPlain(bytes.data(), samples, factor, plain);
                         keep(plain);
                     })});
    usbdaq::bench::measure("conversion", double(passes) * samples, rounds, cases,
                           ", \"chosen_kernel\": \"" + chosen + "\", \"samples\": " + std::to_string(samples));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 3 ? argv[1] : "";
    if (mode == "series" && argc == 3 && std::atoi(argv[2]) > 0) return seriesFigure(std::atoi(argv[2]));
    if (mode == "conversion" && argc == 4 && std::atol(argv[2]) > 0 && std::atoi(argv[3]) > 0)
        return conversionFigure(static_cast<std::uint32_t>(std::atol(argv[2])), std::atoi(argv[3]));
    std::fprintf(stderr,
                 "usage: usbdaq_inprocess_bench series ROUNDS\n"
                 "       usbdaq_inprocess_bench conversion SAMPLES ROUNDS\n");
    return 2;
}
