#include "instrument/sample_conversion.h"

#include <array>
#include <cstddef>

#include "protocol/commands.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define USBDAQ_HAVE_AVX2_KERNEL 1
#include <immintrin.h>
#endif

namespace usbdaq::instrument {

namespace {

constexpr std::size_t kSampleSize = wire::kSampleSize;
static_assert(kSampleSize == 3);

// The first step of sampleToVolts does not depend on the sample; the rest
// keeps its order, so every value matches it bit for bit.
void decodeOneByOne(const std::uint8_t* samples, std::size_t first, std::uint32_t count,
                    double scale, double* volts) {
    for (std::size_t i = first; i < count; ++i) {
        volts[i] = scale * rawSample(samples + i * kSampleSize) / wire::kSampleMax;
    }
}

void decodePortable(const std::uint8_t* samples, std::uint32_t count, int gain, double* volts) {
    decodeOneByOne(samples, 0, count, wire::kFullScaleVolts / gain, volts);
}

#ifdef USBDAQ_HAVE_AVX2_KERNEL

// Four samples as four doubles, exactly. One 16-byte load per 128-bit lane
// (at the 1st and the 3rd sample) and a byte shuffle put each sample's three
// bytes, least significant first, in the low bytes of a 64-bit lane. Flipping
// the top bit of the 24 and adding the exponent of 2^52 makes the double
// 2^52 + 2^23 + raw, and subtracting 2^52 + 2^23 leaves raw: both steps are
// exact, so this is the conversion of raw to double, in fewer instructions
// than a sign extension and an integer conversion. Reads 22 bytes from p.
__attribute__((target("avx2"), always_inline)) inline __m256d loadFour(const std::uint8_t* p) {
    const __m256i toLanes = _mm256_setr_epi8(  //
        2, 1, 0, -1, -1, -1, -1, -1, 5, 4, 3, -1, -1, -1, -1, -1,  //
        2, 1, 0, -1, -1, -1, -1, -1, 5, 4, 3, -1, -1, -1, -1, -1);
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 6));
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    const __m256i biased = _mm256_xor_si256(_mm256_shuffle_epi8(both, toLanes),
                                            _mm256_set1_epi64x(0x4330000000800000));
    return _mm256_sub_pd(_mm256_castsi256_pd(biased), _mm256_set1_pd(0x1p52 + 0x1p23));
}

// The vector kernels take eight samples per step, in two groups of four.
// The second group's load reads 22 bytes from its 1st sample, 10 past the
// step's 8th sample: steps stop while those bytes are still inside the
// series. Returns how many samples the steps cover; the rest go one at a time.
std::size_t steppedSamples(std::uint32_t count) {
    const std::size_t bytes = std::size_t{count} * kSampleSize;
    return bytes < 34 ? 0 : ((bytes - 34) / (8 * kSampleSize) + 1) * 8;
}

// The portable kernel's own multiplication and division, four at a time.
__attribute__((target("avx2"))) void decodeAvx2(const std::uint8_t* samples, std::uint32_t count,
                                                int gain, double* volts) {
    const double scale = wire::kFullScaleVolts / gain;
    const __m256d vScale = _mm256_set1_pd(scale);
    const __m256d divisor = _mm256_set1_pd(wire::kSampleMax);
    const std::size_t stepped = steppedSamples(count);
    for (std::size_t i = 0; i < stepped; i += 8) {
        const std::uint8_t* p = samples + i * kSampleSize;
        _mm256_storeu_pd(volts + i, _mm256_div_pd(_mm256_mul_pd(vScale, loadFour(p)), divisor));
        _mm256_storeu_pd(volts + i + 4, _mm256_div_pd(_mm256_mul_pd(vScale, loadFour(p + 12)), divisor));
    }
    decodeOneByOne(samples, stepped, count, scale, volts);
}

// x / 8388607 as a multiplication by the reciprocal r and one correction:
// q = x * r, e = x - q * 8388607 (exact, in one fused step), then q + e * r
// rounded once. A division takes several times as long as a fused
// multiply-add.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d divideByMax(__m256d x) {
    const __m256d reciprocal = _mm256_set1_pd(1.0 / wire::kSampleMax);
    const __m256d q = _mm256_mul_pd(x, reciprocal);
    const __m256d e = _mm256_fnmadd_pd(q, _mm256_set1_pd(wire::kSampleMax), x);
    return _mm256_fmadd_pd(e, reciprocal, q);
}

// As decodeAvx2, with divideByMax for the division. That it rounds to the
// quotient itself holds for every x a series can produce: there are
// finitely many (2^24 raw values times gains 1 to 127), and the exhaustive
// test compares every one with the division, so that test is the proof.
// Gain 0 (and any gain the configuration byte cannot hold) stays with the
// division: an infinite x would turn the correction into NaN.
__attribute__((target("avx2,fma"))) void decodeAvx2Fma(const std::uint8_t* samples,
                                                       std::uint32_t count, int gain,
                                                       double* volts) {
    if (gain < 1 || gain > 127) {
        decodeAvx2(samples, count, gain, volts);
        return;
    }
    const double scale = wire::kFullScaleVolts / gain;
    const __m256d vScale = _mm256_set1_pd(scale);
    const std::size_t stepped = steppedSamples(count);
    for (std::size_t i = 0; i < stepped; i += 8) {
        const std::uint8_t* p = samples + i * kSampleSize;
        _mm256_storeu_pd(volts + i, divideByMax(_mm256_mul_pd(vScale, loadFour(p))));
        _mm256_storeu_pd(volts + i + 4, divideByMax(_mm256_mul_pd(vScale, loadFour(p + 12))));
    }
    decodeOneByOne(samples, stepped, count, scale, volts);
}

// __builtin_cpu_supports also asks whether the system saves the 256-bit
// registers, so a processor with AVX2 under a system without it stays on
// the portable kernel.
bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool hasFma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma");
}

#endif

struct KernelList {
    std::array<DecodeKernel, 3> kernels{};
    std::size_t count = 0;
};

KernelList findKernels() {
    KernelList list;
    list.kernels[list.count++] = {"portable", decodePortable};
#ifdef USBDAQ_HAVE_AVX2_KERNEL
    if (hasAvx2()) list.kernels[list.count++] = {"avx2", decodeAvx2};
    if (hasAvx2() && hasFma()) list.kernels[list.count++] = {"avx2-fma", decodeAvx2Fma};
#endif
    return list;
}

const KernelList& kernels() {
    static const KernelList list = findKernels();
    return list;
}

}  // namespace

std::span<const DecodeKernel> decodeKernels() {
    const KernelList& list = kernels();
    return {list.kernels.data(), list.count};
}

void decodeSeries(const std::uint8_t* samples, std::uint32_t count, int gain, double* volts) {
    static const auto decode = kernels().kernels[kernels().count - 1].decode;
    decode(samples, count, gain, volts);
}

}  // namespace usbdaq::instrument
