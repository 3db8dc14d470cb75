#include "link/stopwatch.h"

#include "link/driver.h"

namespace usbdaq::link {

void Stopwatch::start() {
    frequency_ = static_cast<double>(driver::activeClock().ticksPerSecond());
    restart();
}

void Stopwatch::restart() { startCount_ = static_cast<double>(driver::activeClock().ticks()); }

double Stopwatch::elapsedMs() const {
    const double now = static_cast<double>(driver::activeClock().ticks());
    return (now - startCount_) * 1000.0 / frequency_;
}

}  // namespace usbdaq::link
