/*
 * Settles once between inline and backend clock reads, so each later reading only tests a pointer.
 */
#include "link/stopwatch.h"

namespace usbdaq::link {

void Stopwatch::start() {
    driver::Clock& clock = driver::activeClock().current();
    if (clock.readInline()) {
        clock_ = nullptr;
        frequency_ = static_cast<double>(driver::kSteadyTicksPerSecond);
    } else {
        clock_ = &clock;
        frequency_ = static_cast<double>(clock.ticksPerSecond());
    }
    // Comes last: the start count is read through clock_.
    restart();
}

}  // namespace usbdaq::link
