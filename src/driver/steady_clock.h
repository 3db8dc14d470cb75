// The monotonic counter of a host that has std::chrono's steady clock.
#pragma once

#include <chrono>
#include <cstdint>
#if defined(__linux__)
#include <time.h>
#endif

#include "driver/driver.h"

namespace usbdaq::driver {

inline constexpr std::int64_t kSteadyTicksPerSecond = 1'000'000'000;

// Read by every spinning wait, many times a millisecond. On Linux the steady
// clock is CLOCK_MONOTONIC, read here directly rather than through the C++
// library's out-of-line call.
inline std::int64_t steadyTicks() {
#if defined(__linux__)
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * kSteadyTicksPerSecond + now.tv_nsec;
#else
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

class SteadyClock final : public Clock {
public:
    SteadyClock() : Clock(true) {}
    std::int64_t ticksPerSecond() override { return kSteadyTicksPerSecond; }
    std::int64_t ticks() override { return steadyTicks(); }
};

}  // namespace usbdaq::driver
