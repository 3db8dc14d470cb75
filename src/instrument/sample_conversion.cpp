#include "instrument/sample_conversion.h"

#include "protocol/commands.h"

namespace usbdaq::instrument {

void decodeSeries(const std::uint8_t* samples, std::uint32_t count, int gain, double* volts) {
    // The first step of sampleToVolts does not depend on the sample; the rest
    // keeps its order, so every value matches it bit for bit.
    const double scale = wire::kFullScaleVolts / gain;
    for (std::uint32_t i = 0; i < count; ++i) {
        volts[i] = scale * rawSample(samples + std::size_t{i} * wire::kSampleSize) / wire::kSampleMax;
    }
}

}  // namespace usbdaq::instrument
