// Serves the virtual module on a pseudo-terminal: the library's serial
// backend opens the slave side as it would the module's tty.
#pragma once

#include <csignal>
#include <cstdint>
#include <deque>
#include <string>

#include "virtual_module.h"

namespace usbdaq::sim {

class PtyServer {
public:
    PtyServer(virtual_module::Options options, bool trace);
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // Creates the pseudo-terminal; false (with a message on stderr) on failure.
    bool start();
    const std::string& path() const { return path_; }
    // Serves until `stop` becomes non-zero or the module vanishes. `wakeFd`
    // (or -1) is a pipe that a signal handler writes to.
    void serve(volatile std::sig_atomic_t& stop, int wakeFd);
    bool vanished() const { return vanished_; }
    // Closes the pseudo-terminal: the library sees its device go away.
    void hangUp();

private:
    double nowMs() const;
    void receive();
    void traceRequests(double now, const std::uint8_t* bytes, std::size_t n, std::uint32_t baud) const;
    void sendDue();
    std::uint32_t lineBaud() const;

    virtual_module::VirtualModule module_;
    bool trace_;
    int master_ = -1;
    int slave_ = -1;  // kept open so the tty keeps its settings between users
    std::string path_;
    std::int64_t startNs_ = 0;
    std::deque<virtual_module::Delivery> inFlight_;
    std::deque<std::uint8_t> outgoing_;  // due, not yet taken by the tty
    std::uint64_t faultsSeen_ = 0;
    bool vanished_ = false;
};

}  // namespace usbdaq::sim
