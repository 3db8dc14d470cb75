// Raw 24-bit samples to volts. Pure code with no I/O, so benchmarks and tools
// can decode a series exactly as the library does.
#pragma once

#include <cstdint>
#include <span>

#include "instrument/double_arithmetic.h"

namespace usbdaq::instrument {

inline constexpr double kFullScaleVolts = 10.0;       // at gain 1
inline constexpr double kFullScaleCount = 8388607.0;  // 0x7FFFFF

// Three big-endian two's-complement bytes as a signed value, -8388608..8388607.
constexpr std::int32_t rawSample(const std::uint8_t* bytes) {
    const std::uint32_t u = (std::uint32_t{bytes[0]} << 16) | (std::uint32_t{bytes[1]} << 8) |
                            std::uint32_t{bytes[2]};
    return static_cast<std::int32_t>(u ^ 0x800000u) - 0x800000;
}

// (10 / gain) * raw / 8388607, in exactly this order: the result must match
// the module's own figures to the last bit. A gain of 0 gives an infinity (or
// NaN for a raw 0); nothing reports it.
constexpr double sampleToVolts(std::int32_t sample24, int gain) {
    return kFullScaleVolts / gain * sample24 / kFullScaleCount;
}

constexpr double sampleToVolts(const std::uint8_t* bytes, int gain) {
    return sampleToVolts(rawSample(bytes), gain);
}

// Converts `count` consecutive 3-byte samples into volts[0..count-1], each
// identical to sampleToVolts applied to it alone. Uses the fastest kernel
// this processor runs (chosen once, at the first call).
void decodeSeries(const std::uint8_t* samples, std::uint32_t count, int gain, double* volts);

// One way of doing decodeSeries. Every kernel performs the same IEEE double
// operations on every sample (one division of 10 by the gain for the whole
// series, then a multiplication and a division per sample), so they agree
// bit for bit; they differ only in how many samples one instruction takes.
struct DecodeKernel {
    const char* name;
    void (*decode)(const std::uint8_t* samples, std::uint32_t count, int gain, double* volts);
};

// The kernels this processor can run, the portable one first; decodeSeries
// uses the last. Tests compare them, benchmarks time them.
std::span<const DecodeKernel> decodeKernels();

}  // namespace usbdaq::instrument
