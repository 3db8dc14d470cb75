// Serves the virtual module on a pseudo-terminal: the library's serial
// backend opens the slave side as it would the module's tty.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "virtual_module.h"

namespace usbdaq::sim {

class PtyServer {
public:
    PtyServer(virtual_module::Options options, bool trace);
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // Creates the pseudo-terminal; false, with the reason in *error, on failure.
    bool start(std::string* error);
    const std::string& path() const { return path_; }
    // Makes `link` a symbolic link to the pseudo-terminal, as a device
    // manager names a module by its serial number; the link goes before the
    // tty does, so that nothing reaches through it a later tty that takes
    // the same number. False, with the reason in *error, on failure.
    bool makeLink(const std::string& link, std::string* error);
    // Serves until `stop` is set or the module vanishes. `wakeFd` (or -1) is
    // a pipe that whoever sets `stop` writes to: a signal handler, or the
    // thread that owns a ServedModule.
    void serve(const std::atomic<bool>& stop, int wakeFd);
    bool vanished() const { return vanished_; }
    // Removes the link, then closes the pseudo-terminal: the library sees
    // its device go away.
    void hangUp();

private:
    double nowMs() const;
    void receive();
    void traceRequests(double now, const std::uint8_t* bytes, std::size_t n, std::uint32_t baud) const;
    void sendDue();
    std::uint32_t lineBaud() const;
    bool hasOtherUsers() const;
    void endExclusiveUseOfGoneUsers();

    virtual_module::VirtualModule module_;
    bool trace_;
    int master_ = -1;
    int slave_ = -1;  // kept open so the tty keeps its settings between users
    // Exclusive use (TIOCEXCL) belongs to the tty, which our slave_ keeps
    // alive: a user that dies without clearing it would leave every later
    // user that is not root refused. The kernel counts the tty's users but
    // tells no one: the closes of the slave's node are watched here (-1
    // where the system cannot), and each one looks for the users left.
    int userWatch_ = -1;
    std::string path_;
    std::string link_;
    std::int64_t startNs_ = 0;
    std::deque<virtual_module::Delivery> inFlight_;
    std::deque<std::uint8_t> outgoing_;  // due, not yet taken by the tty
    std::uint64_t faultsSeen_ = 0;
    bool vanished_ = false;
};

// How long the server sleeps, at nowMs, before it next has something to do:
// until kWakeUpMarginMs before dueMs (the next reply due, or the module's
// vanishing), or kIdleSleepMs with nothing due; any request ends the sleep
// too. A sleeping thread wakes up tens of microseconds late on a busy
// machine, so the last stretch before a reply is due is spent polling
// without sleeping (0 here), and the reply leaves at its time to within a
// poll, a microsecond or two.
inline constexpr double kIdleSleepMs = 100.0;
inline constexpr double kWakeUpMarginMs = 0.1;
timespec sleepBefore(std::optional<double> dueMs, double nowMs);

// The option text for a module on a pseudo-terminal: the model's items, and
// real time only, since the host keeps its own clock (clock=virtual is for a
// module in the host's process). nullopt, and the reason in *error, if bad.
std::optional<virtual_module::Options> ptyOptions(std::string_view text, std::string* error);

// The stop flag is set from signal handlers.
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace usbdaq::sim
