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
    // Starts on the clock that `other` reads, without looking it up again.
    void startOnClockOf(const Stopwatch& other) {
        clock_ = other.clock_;
        frequency_ = other.frequency_;
        restart();
    }
    // Takes a new start count.
    void restart() { startCount_ = now(); }
    // Called by the polls of a wait: with the host's steady clock this is
    // an inline read of it, with no call through the backend.
    double elapsedMs() const { return msBetween(startCount_, now()); }

    // One reading of the clock, for a wait that uses it more than once, and
    // what the elapsed time was at that reading.
    double now() const {
        return static_cast<double>(clock_ ? clock_->ticks() : driver::steadyTicks());
    }
    // The host's steady clock, rather than one a test put in its place.
    bool readsHostClock() const { return clock_ == nullptr; }
    double elapsedMsAt(double reading) const { return msBetween(startCount_, reading); }
    // Milliseconds from one reading to a later one.
    double msBetween(double from, double to) const { return (to - from) * 1000.0 / frequency_; }

private:
    driver::Clock* clock_ = nullptr;  // null: the host's steady clock
    double frequency_ = static_cast<double>(driver::kSteadyTicksPerSecond);
    double startCount_ = 0.0;
};

}  // namespace usbdaq::link
