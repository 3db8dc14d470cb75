// The monotonic counter of a host that has std::chrono's steady clock.
#pragma once

#include <chrono>
#include <cstdint>

#include "link/driver.h"

namespace usbdaq::driver {

inline constexpr std::int64_t kSteadyTicksPerSecond = 1'000'000'000;

inline std::int64_t steadyTicks() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class SteadyClock final : public Clock {
public:
    SteadyClock() : Clock(true) {}
    std::int64_t ticksPerSecond() override { return kSteadyTicksPerSecond; }
    std::int64_t ticks() override { return steadyTicks(); }
};

}  // namespace usbdaq::driver
