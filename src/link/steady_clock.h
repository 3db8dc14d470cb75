// The monotonic counter of a host that has std::chrono's steady clock.
#pragma once

#include <chrono>

#include "link/driver.h"

namespace usbdaq::driver {

class SteadyClock final : public Clock {
public:
    std::int64_t ticksPerSecond() override { return 1'000'000'000; }
    std::int64_t ticks() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace usbdaq::driver
