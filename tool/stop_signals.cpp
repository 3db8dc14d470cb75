/*
 * Notes SIGINT or SIGTERM in an atomic for received() to poll, and ends a watched wait at once if
 * the constructor was told to.
 */
#include "stop_signals.h"

#include <atomic>
#include <csignal>

#include "failure.h"

namespace usbdaq::tool {

namespace {

std::atomic<int> g_received{0};
std::atomic<bool> g_endsTheRun{false};

extern "C" void onStopSignal(int signal) {
    g_received = signal;
    if (g_endsTheRun) stopWaiting(signal);
}

}  // namespace

StopSignals::StopSignals(DuringAWait duringAWait) {
    // Both values are set before sigaction, since the handler may run as soon as it is installed.
    g_received = 0;
    g_endsTheRun = duringAWait == DuringAWait::EndTheRun;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
}

int StopSignals::received() { return g_received; }

}  // namespace usbdaq::tool
