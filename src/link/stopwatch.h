// Millisecond stopwatch on the active backend's monotonic counter. Every time
// limit of the link is one of these.
#pragma once

namespace usbdaq::link {

class Stopwatch {
public:
    // Reads the counter's frequency and takes the start count.
    void start();
    // Takes a new start count.
    void restart();
    double elapsedMs() const;

private:
    double frequency_ = 1.0;
    double startCount_ = 0.0;
};

}  // namespace usbdaq::link
