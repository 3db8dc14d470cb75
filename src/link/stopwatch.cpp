#include "link/stopwatch.h"

namespace usbdaq::link {

void Stopwatch::start() {
    driver::Clock& clock = driver::activeClock().current();
    clock_ = clock.isHostSteadyClock() ? nullptr : &clock;
    frequency_ = static_cast<double>(clock.ticksPerSecond());
    restart();
}

}  // namespace usbdaq::link
