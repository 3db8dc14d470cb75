// Ctrl-C and SIGTERM for the commands that run until stopped (live, capture,
// log): while a StopSignals lives, the handler notes the signal for the
// command to look at between its steps and, where the command asks, a
// watched wait for the module (failure.h) ends at once with 128 + the
// signal. The previous handlers come back when it goes.
#pragma once

#include <csignal>

namespace usbdaq::tool {

class StopSignals {
public:
    enum class DuringAWait {
        EndTheRun,          // the live view: a stop while the module is not answering ends the run
        LeaveToTheCommand,  // capture and log: they finish their files first, with what they kept
    };

    explicit StopSignals(DuringAWait duringAWait);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction oldInt_ {}, oldTerm_ {};
};

// The signal that asked for the end (SIGINT or SIGTERM), 0 while none did.
int stopSignal();
// "Ctrl-C" or "SIGTERM".
const char* signalName(int signal);

// Blocks Ctrl-C and SIGTERM on the calling thread (a worker's), so that the
// thread that installed StopSignals is the one they reach.
void blockStopSignals();

}  // namespace usbdaq::tool
