// The virtual module on a pseudo-terminal, served from a thread of this
// process for as long as the object lives: a program that wants a module of
// its own (the tool's --sim) points the library's USBDAQ_DEVICE at path().
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "pty_server.h"

namespace usbdaq::sim {

class ServedModule {
public:
    // Serving starts at once. Throws std::runtime_error when there is no
    // pseudo-terminal to be had.
    explicit ServedModule(virtual_module::Options options);
    // Stops serving and closes the pseudo-terminal: a device still open on it
    // is gone from then on, so close the module first.
    ~ServedModule();
    ServedModule(const ServedModule&) = delete;
    ServedModule& operator=(const ServedModule&) = delete;

    const std::string& path() const { return server_.path(); }

private:
    PtyServer server_;
    std::atomic<bool> stop_{false};
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace usbdaq::sim
