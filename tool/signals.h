// Ctrl-C and SIGTERM for the commands that keep what they have when stopped
// (capture, log): the handler only notes the signal, and the command ends
// at its next look, with every sample or row so far in its files.
#pragma once

namespace usbdaq::tool {

// The signal that asked for the end, 0 while none did.
int stopSignal();
// "Ctrl-C" or "SIGTERM".
const char* signalName(int signal);

// Installs the handler for its lifetime; the previous handlers come back afterwards.
class CaptureSignals {
public:
    CaptureSignals();
    ~CaptureSignals();
    CaptureSignals(const CaptureSignals&) = delete;
    CaptureSignals& operator=(const CaptureSignals&) = delete;

private:
    struct Saved;
    Saved* saved_;
};

// Blocks Ctrl-C and SIGTERM on the calling thread (a worker's), so that the
// thread that installed CaptureSignals is the one they reach.
void blockStopSignals();

}  // namespace usbdaq::tool
