// Going on through a replug (--reconnect): which module to wait for when
// the one in use goes away, waiting for it, and opening and configuring it
// again as the run had it. Used from the capture's request thread: nothing
// here prints or throws a failure of the tool's; statuses come back instead.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "devices.h"
#include "module.h"
#include "usbdaq.h"

namespace usbdaq::tool {

// What to wait for: the chip's USB serial number, found when the run began
// (from --device serial:, or the serial of the tty it opened); without one
// (a pseudo-terminal, a chip without a serial), the same tty path.
struct ReconnectTarget {
    std::string serial;
    std::string path;  // the tty the run opened, as named
    // The node it was: a tty made again at a replug is a new one, even when
    // it has the same name by the time a failed call returns.
    unsigned long long node = 0;
    std::string described() const;
};
// For the module the run has open now (USBDAQ_DEVICE, else device 0).
ReconnectTarget reconnectTarget(const Places& places);

struct Reappeared {
    std::string path;  // its tty now, which may be another number
    std::chrono::steady_clock::time_point seenAt;
};
// Until the target is there again, `deadline` passes (none: without end) or
// `stop` says so. The kernel's attach events wake it at once where they can
// be had; it looks in sysfs every 100 ms either way.
std::optional<Reappeared> waitForModule(const ReconnectTarget& target, const Places& places,
                                        std::optional<std::chrono::steady_clock::time_point> deadline,
                                        const std::function<bool()>& stop);

// Opens the module on `path` and sends the run's analog setup again;
// DAQ_Ok and *handle, or the first failed status (the module closed again).
int reopenModule(const std::string& path, const AnalogSetup& setup, DAQ_Handle* handle);

// Whether a failed call's status says the module went away: the library's
// lost link, a request that could not be written, or any failure after
// which the target is no longer there, or is there as another node (an
// ordinary request to a module that vanished may end only at its time limit).
bool wentAway(int status, const ReconnectTarget& target, const Places& places);

// A module that went away and came back.
struct Reconnection {
    std::chrono::steady_clock::time_point goneAt;     // the failed call returned
    std::chrono::steady_clock::time_point backAt;     // its tty was there again
    std::chrono::steady_clock::time_point resumedAt;  // opened and configured: the next request goes out
    std::string tty;                                  // its tty now
};

// After a call on *handle failed as the module went away: closes it, waits
// for the target up to `limitSeconds` (none: without end) unless `stop`
// says otherwise, and opens and configures it again into *handle, trying
// again while it is not yet ready (udev still at its rules, a handshake not
// yet answered) until the limit. None, with *handle null, when it did not
// come back in time or could not be opened.
std::optional<Reconnection> reconnectModule(DAQ_Handle* handle, const ReconnectTarget& target, const Places& places,
                                            std::optional<double> limitSeconds, const AnalogSetup& setup,
                                            const std::function<bool()>& stop);

}  // namespace usbdaq::tool
