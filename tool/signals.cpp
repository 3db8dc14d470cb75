#include "signals.h"

#include <pthread.h>

#include <atomic>
#include <csignal>

namespace usbdaq::tool {

namespace {
std::atomic<int> g_signal{0};
extern "C" void onCaptureSignal(int signal) { g_signal = signal; }
}  // namespace

struct CaptureSignals::Saved {
    struct sigaction oldInt {}, oldTerm {};
};

int stopSignal() { return g_signal; }
const char* signalName(int signal) { return signal == SIGINT ? "Ctrl-C" : "SIGTERM"; }

CaptureSignals::CaptureSignals() : saved_(new Saved) {
    g_signal = 0;
    struct sigaction action {};
    action.sa_handler = onCaptureSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &saved_->oldInt);
    sigaction(SIGTERM, &action, &saved_->oldTerm);
}

CaptureSignals::~CaptureSignals() {
    sigaction(SIGINT, &saved_->oldInt, nullptr);
    sigaction(SIGTERM, &saved_->oldTerm, nullptr);
    delete saved_;
}

void blockStopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

}  // namespace usbdaq::tool
