// The series read the pty benchmarks make: the request bytes for the raw
// client and the same DAQ_ReadADCEx call for the library, built from one
// place so that both ask the module for exactly the same reply.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/commands.h"
#include "usbdaq.h"

namespace usbdaq::bench {

// How the module is asked for a series of n samples: settingA is the count,
// and with flag 0 the samples are taken at the module's sample rate, which
// the benchmarks set to its fastest so that acquiring them takes least time.
inline constexpr int kFastestRate = 0xFFFFFF;

struct SeriesSettings {
    int flag;
    int settingA;
    int settingB;
};

inline SeriesSettings seriesSettings(std::uint32_t samples) {
    return {0, static_cast<int>(samples), 0};
}

inline std::vector<std::uint8_t> seriesRequest(unsigned channel, std::uint32_t samples) {
    const SeriesSettings s = seriesSettings(samples);
    const auto a = static_cast<std::uint32_t>(s.settingA);
    const auto b = static_cast<std::uint32_t>(s.settingB);
    const auto packet = wire::buildRequest<wire::kReadADCEx>(channel, s.flag != 0 ? 1 : 0, a, b);
    return {packet.begin(), packet.end()};
}

inline int readSeries(DAQ_Handle handle, unsigned channel, std::uint32_t samples, int* count,
                      double* volts) {
    const SeriesSettings s = seriesSettings(samples);
    return DAQ_ReadADCEx(handle, channel, s.flag, s.settingA, s.settingB, count, volts);
}

}  // namespace usbdaq::bench
