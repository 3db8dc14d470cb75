// Millisecond stopwatch on the active backend's monotonic counter. Every time
// limit of the link is one of these.
#pragma once

#include "link/driver.h"
#include "link/steady_clock.h"

namespace usbdaq::link {

class Stopwatch {
public:
    // Picks the clock that the active backend reads now, reads its frequency
    // and takes the start count.
    void start();
    // Takes a new start count.
    void restart() { startCount_ = now(); }
    // Called on every poll of a wait: with the host's steady clock this is
    // an inline read of it, with no call through the backend.
    double elapsedMs() const { return (now() - startCount_) * 1000.0 / frequency_; }

private:
    double now() const {
        return static_cast<double>(clock_ ? clock_->ticks() : driver::steadyTicks());
    }

    driver::Clock* clock_ = nullptr;  // null: the host's steady clock
    double frequency_ = static_cast<double>(driver::kSteadyTicksPerSecond);
    double startCount_ = 0.0;
};

}  // namespace usbdaq::link
