// In-process figures, each against its reference in rotating rounds
// (bench/harness.h):
//
//   usbdaq_inprocess_bench parse ROUNDS
//       a one-million-sample series frame fed to the reply parser in the
//       link's 512-byte receive chunks, against memcpy of the same bytes in
//       the same chunks. Both write into a buffer allocated for the turn, as
//       the parser's reply buffer is for each transaction. That the parser
//       reassembled the frame is checked once, before any timing.
//   usbdaq_inprocess_bench conversion SAMPLES ROUNDS
//       the series decode of SAMPLES 3-byte samples into volts (as the
//       library runs it, and each kernel alone), against loops that only
//       sign-extend the same samples into doubles: a vectorised one (the
//       same shuffle as the AVX2 kernel, without the arithmetic) and a plain
//       one. Every case writes a warm array of its own. That the decode is
//       exact is the tests' business (sample_conversion_exhaustive_test);
//       here it is checked against the one-sample conversion once, on the
//       bench's samples, before any timing.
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
#include "instrument/sample_conversion.h"
#include "link/frame.h"
#include "link/link.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define USBDAQ_BENCH_AVX2 1
#include <immintrin.h>
#endif

namespace {

using usbdaq::bench::Case;
using usbdaq::link::FrameBuffer;
using usbdaq::link::kReceiveChunkSize;

constexpr std::uint32_t kSeriesSamples = 1'000'000;
constexpr int kGain = 3;  // 10/3 rounds, so nothing about the arithmetic is trivial
constexpr int kParsesPerTurn = 10;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "usbdaq_inprocess_bench: %s\n", what.c_str());
    std::exit(1);
}

// Keeps the compiler from dropping work whose result is otherwise unused.
template <typename T>
void keep(T* p) {
    asm volatile("" : : "r"(p) : "memory");
}

// The C library's memcpy, as the parser calls it: with a size it can bound
// the compiler would put an inline copy of its own here instead.
void* (*volatile libraryMemcpy)(void*, const void*, std::size_t) = std::memcpy;

bool parse(const std::vector<std::uint8_t>& bytes, FrameBuffer& reply) {
    const auto total = static_cast<std::uint32_t>(bytes.size());
    std::uint32_t accumulator = 0;
    for (std::uint32_t at = 0; at < total; at += kReceiveChunkSize) {
        const std::uint32_t n = std::min(kReceiveChunkSize, total - at);
        if (usbdaq::link::feedReplyParser(reply, accumulator, bytes.data() + at, n)) return true;
    }
    return false;
}

int parseFigure(int rounds) {
    const std::vector<std::uint8_t> bytes = usbdaq::bench::seriesFrame(kSeriesSamples, 3);
    const auto total = static_cast<std::uint32_t>(bytes.size());
    {
        FrameBuffer reply = FrameBuffer::forReply();
        if (!parse(bytes, reply) || reply.size != total || std::memcmp(reply.data.get(), bytes.data(), total) != 0)
            fail("the parser did not reassemble the frame");
    }
    const std::vector<Case> cases{
        {"parser", [&] {
             for (int i = 0; i < kParsesPerTurn; ++i) {
                 FrameBuffer reply = FrameBuffer::forReply();
                 if (!parse(bytes, reply)) fail("frame not complete");
                 keep(reply.data.get());
             }
             return NAN;
         }},
        {"memcpy", [&] {
             for (int i = 0; i < kParsesPerTurn; ++i) {
                 const auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(total);
                 for (std::uint32_t at = 0; at < total; at += kReceiveChunkSize) {
                     libraryMemcpy(copy.get() + at, bytes.data() + at, std::min(kReceiveChunkSize, total - at));
                     keep(copy.get());  // one call per chunk, as the parser gets
                 }
             }
             return NAN;
         }},
    };
    usbdaq::bench::measure("parse", double{kParsesPerTurn} * total, rounds, cases);
    return 0;
}

std::int32_t signExtend24(const std::uint8_t* b) {
    const std::int32_t raw = (std::int32_t{b[0]} << 16) | (std::int32_t{b[1]} << 8) | b[2];
    return (raw ^ 0x800000) - 0x800000;
}

// Kept scalar so that it is the plain loop whatever the optimiser would do.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
void signExtendPlain(const std::uint8_t* b, std::uint32_t count, double* out) {
    for (std::uint32_t i = 0; i < count; ++i, b += 3) out[i] = signExtend24(b);
}

#ifdef USBDAQ_BENCH_AVX2
__attribute__((target("avx2"))) void signExtendAvx2(const std::uint8_t* samples, std::uint32_t count,
                                                    double* out) {
    const __m256i toLanes = _mm256_setr_epi8(  //
        -1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9,  //
        -1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9);
    const std::size_t bytes = std::size_t{count} * 3;
    std::size_t i = 0;
    for (; i * 3 + 28 <= bytes; i += 8) {
        const std::uint8_t* p = samples + i * 3;
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
        const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
        const __m256i raw = _mm256_srai_epi32(_mm256_shuffle_epi8(both, toLanes), 8);
        _mm256_storeu_pd(out + i, _mm256_cvtepi32_pd(_mm256_castsi256_si128(raw)));
        _mm256_storeu_pd(out + i + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(raw, 1)));
    }
    for (; i < count; ++i) out[i] = signExtend24(samples + i * 3);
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
#ifdef USBDAQ_BENCH_AVX2
    if (hasAvx2()) {
        double* mine = array();
        cases.push_back({"sign-extend-vector", repeat([&, mine] {
                             signExtendAvx2(bytes.data(), samples, mine);
                             keep(mine);
                         })});
    }
#endif
    double* plain = array();
    cases.push_back({"sign-extend-plain", repeat([&, plain] {
                         signExtendPlain(bytes.data(), samples, plain);
                         keep(plain);
                     })});
    usbdaq::bench::measure("conversion", double(passes) * samples, rounds, cases,
                           ", \"chosen_kernel\": \"" + chosen + "\", \"samples\": " + std::to_string(samples));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 3 ? argv[1] : "";
    if (mode == "parse" && argc == 3 && std::atoi(argv[2]) > 0) return parseFigure(std::atoi(argv[2]));
    if (mode == "conversion" && argc == 4 && std::atol(argv[2]) > 0 && std::atoi(argv[3]) > 0)
        return conversionFigure(static_cast<std::uint32_t>(std::atol(argv[2])), std::atoi(argv[3]));
    std::fprintf(stderr,
                 "usage: usbdaq_inprocess_bench parse ROUNDS\n"
                 "       usbdaq_inprocess_bench conversion SAMPLES ROUNDS\n");
    return 2;
}
