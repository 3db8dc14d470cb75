// Ctrl-C and SIGTERM while a command that runs until stopped (live, capture)
// is at work: the signal is kept for the command to look at between its
// steps and, where the command asks, a watched wait for the module
// (failure.h) ends at once with 128 + the signal. The previous handlers come
// back when the object goes.
#pragma once

#include <csignal>

namespace usbdaq::tool {

class StopSignals {
public:
    enum class DuringAWait {
        EndTheRun,          // the live view: a stop while the module is not answering ends the run
        LeaveToTheCommand,  // capture: it finishes its files first, and says what it kept
    };

    explicit StopSignals(DuringAWait duringAWait);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal that came (SIGINT or SIGTERM), or 0 while none has.
    static int received();

private:
    struct sigaction oldInt_ {}, oldTerm_ {};
};

}  // namespace usbdaq::tool
