// Millisecond stopwatch on the active backend's monotonic counter. Every time
// limit of the link is one of these.
#pragma once

#include "driver/driver.h"
#include "driver/steady_clock.h"

namespace usbdaq::link {

class Stopwatch {
public:
    // Picks the clock that the active backend reads now, reads its frequency
    // and takes the start count.
    void start();
    // Starts on the clock that `other` reads, without looking it up again.
    void startOnClockOf(const Stopwatch& other) {
        clock_ = other.clock_;
        frequency_ = other.frequency_;
        restart();
    }
    // Takes a new start count.
    void restart() { startCount_ = now(); }
    // Called by the polls of a wait: on the host's steady clock an inline
    // read of it, on any other a call through the backend.
    double elapsedMs() const { return msBetween(startCount_, now()); }

    // One reading of the clock, for a wait that uses it more than once, and
    // what the elapsed time was at that reading.
    double now() const {
        return static_cast<double>(clock_ ? clock_->ticks() : driver::steadyTicks());
    }
    // Reads the host's steady clock inline, rather than a clock through the
    // backend (the Windows performance counter, a test's virtual clock).
    bool readsInline() const { return clock_ == nullptr; }
    double elapsedMsAt(double reading) const { return msBetween(startCount_, reading); }
    // Milliseconds from one reading to a later one.
    double msBetween(double from, double to) const { return (to - from) * 1000.0 / frequency_; }

private:
    driver::Clock* clock_ = nullptr;  // null: the host's steady clock, read inline
    double frequency_ = static_cast<double>(driver::kSteadyTicksPerSecond);
    double startCount_ = 0.0;
};

}  // namespace usbdaq::link
