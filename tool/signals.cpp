/*
 * Keeps the last stop signal in a process-wide atomic that the handler sets and stopSignal()
 * reads. Constructing StopSignals resets that state and installs the handler; destroying it
 * restores the saved actions, so nested objects must end in reverse order.
 */
#include "signals.h"

#include <pthread.h>

#include <atomic>

#include "failure.h"

namespace usbdaq::tool {

namespace {

std::atomic<int> g_signal{0};
std::atomic<bool> g_endsTheRun{false};

extern "C" void onStopSignal(int signal) {
    g_signal = signal;
    if (g_endsTheRun) stopWaiting(signal);
}

}  // namespace

StopSignals::StopSignals(DuringAWait duringAWait) {
    // Reset before the handlers go in, so a signal arriving straight after isn't wiped.
    g_signal = 0;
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

int stopSignal() { return g_signal; }
const char* signalName(int signal) { return signal == SIGINT ? "Ctrl-C" : "SIGTERM"; }

void blockStopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

}  // namespace usbdaq::tool
