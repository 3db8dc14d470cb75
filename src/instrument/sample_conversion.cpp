#include "instrument/sample_conversion.h"

#include <array>
#include <cstddef>

#include "link/commands.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define USBDAQ_HAVE_AVX2_KERNEL 1
#include <immintrin.h>
#endif

namespace usbdaq::instrument {

namespace {

constexpr std::size_t kSampleSize = wire::kSampleSize;
static_assert(kSampleSize == 3);

void decodePortable(const std::uint8_t* samples, std::uint32_t count, int gain, double* volts) {
    // The first step of sampleToVolts does not depend on the sample; the rest
    // keeps its order, so every value matches it bit for bit.
    const double scale = kFullScaleVolts / gain;
    for (std::uint32_t i = 0; i < count; ++i) {
        volts[i] = scale * rawSample(samples + std::size_t{i} * kSampleSize) / kFullScaleCount;
    }
}

#ifdef USBDAQ_HAVE_AVX2_KERNEL

// Eight samples per step. Two 16-byte loads (at the 1st and the 5th sample)
// put four samples in each 128-bit lane; a byte shuffle moves each sample's
// three bytes, most significant last, into the top of a 32-bit lane, and an
// arithmetic shift by 8 sign-extends it. Conversion to double is exact, so
// what follows are the portable kernel's own multiplication and division,
// four doubles at a time.
__attribute__((target("avx2"))) void decodeAvx2(const std::uint8_t* samples, std::uint32_t count,
                                                int gain, double* volts) {
    const double scale = kFullScaleVolts / gain;
    const __m256d vScale = _mm256_set1_pd(scale);
    const __m256d vCount = _mm256_set1_pd(kFullScaleCount);
    const __m256i toLanes = _mm256_setr_epi8(  //
        -1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9,  //
        -1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9);
    const std::size_t bytes = std::size_t{count} * kSampleSize;
    std::size_t i = 0;
    // The second load reads 4 bytes past the step's 8th sample: steps stop
    // while those bytes are still inside the series.
    for (; i * kSampleSize + 28 <= bytes; i += 8) {
        const std::uint8_t* p = samples + i * kSampleSize;
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
        const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
        const __m256i raw = _mm256_srai_epi32(_mm256_shuffle_epi8(both, toLanes), 8);
        const __m256d low = _mm256_cvtepi32_pd(_mm256_castsi256_si128(raw));
        const __m256d high = _mm256_cvtepi32_pd(_mm256_extracti128_si256(raw, 1));
        _mm256_storeu_pd(volts + i, _mm256_div_pd(_mm256_mul_pd(vScale, low), vCount));
        _mm256_storeu_pd(volts + i + 4, _mm256_div_pd(_mm256_mul_pd(vScale, high), vCount));
    }
    for (; i < count; ++i) volts[i] = scale * rawSample(samples + i * kSampleSize) / kFullScaleCount;
}

// __builtin_cpu_supports also asks whether the system saves the 256-bit
// registers, so a processor with AVX2 under a system without it stays on
// the portable kernel.
bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif

struct KernelList {
    std::array<DecodeKernel, 2> kernels{};
    std::size_t count = 0;
};

KernelList findKernels() {
    KernelList list;
    list.kernels[list.count++] = {"portable", decodePortable};
#ifdef USBDAQ_HAVE_AVX2_KERNEL
    if (hasAvx2()) list.kernels[list.count++] = {"avx2", decodeAvx2};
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
