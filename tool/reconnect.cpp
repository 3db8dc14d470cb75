/*
 * Decides whether a failed call means the module was unplugged, waits for it to return and puts it
 * back to the run's settings. A target is taken while the module is still open, because its serial
 * and node cannot be looked up once it has gone. After a failure the caller asks wentAway, then
 * reconnectModule, which closes the handle and alternates between waiting and reopening until one
 * attempt succeeds or time runs out. Both rest on the same presence test, by serial where there is
 * one and by path otherwise. The USBDAQ_DEVICE variable is shared state: it is read for the target
 * and overwritten at each reopening.
 */
#include "reconnect.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "posix_serial/device_events.h"

namespace usbdaq::tool {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The node behind a path now (0: none): its inode and the device it is.
unsigned long long nodeOf(const std::string& path) {
    // stat follows links, so a named link gives the node of the tty behind it. Inode and device
    // number are mixed into one value meant for comparing alone: inode 2 and device 3 give
    // 2097155.
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
    return (static_cast<unsigned long long>(st.st_ino) << 20) ^ static_cast<unsigned long long>(st.st_rdev);
}

// How often sysfs is looked at while waiting, events or none.
constexpr std::chrono::milliseconds kLookEvery{100};

// With a serial the old path is not tried as a fallback, since another device may have taken that
// name meanwhile.
std::optional<std::string> presentPath(const ReconnectTarget& target, const Places& places) {
    if (!target.serial.empty()) {
        const SerialLookup lookup = deviceOfSerial(places, target.serial);
        if (!lookup.path.empty()) return lookup.path;
        return std::nullopt;
    }
    // A tty without a serial: back when it can be opened again (a path that
    // exists but refuses, as a pseudo-terminal's being set up, is not yet back).
    if (access(target.path.c_str(), R_OK | W_OK) == 0) return target.path;
    return std::nullopt;
}

}  // namespace

std::string ReconnectTarget::described() const {
    return serial.empty() ? path : fmt::format("serial {}", serial);
}

ReconnectTarget reconnectTarget(const Places& places) {
    ReconnectTarget target;
    const char* setting = std::getenv("USBDAQ_DEVICE");
    std::error_code ec;
    std::string name;
    if (setting != nullptr && *setting != '\0') {
        // If the link cannot be resolved, name stays empty and matches no listed device. The
        // target then has no serial and is waited for by this path.
        target.path = setting;
        // /dev/usbdaq-DAQ0042 and the like: the tty behind the link.
        name = fs::canonical(setting, ec).filename().string();
    }
    for (const driver::AttachedDevice& d : driver::describeDevices(places.sysClassTty)) {
        // Both must be empty: a setting that did not resolve must not be replaced by the first
        // tty.
        if (name.empty() && target.path.empty()) {  // device 0: the first tty
            target.path = (fs::path(places.devDir) / d.name).string();
            name = d.name;
        }
        if (d.name == name) {
            target.serial = d.serial;
            break;
        }
    }
    target.node = nodeOf(target.path);
    return target;
}

std::optional<Reappeared> waitForModule(const ReconnectTarget& target, const Places& places,
                                        std::optional<Clock::time_point> deadline, const std::function<bool()>& stop) {
    std::unique_ptr<driver::DeviceEvents> events;
    try {
        events = std::make_unique<driver::DeviceEvents>(places.sysClassTty);
    } catch (const std::runtime_error&) {
        // No events here (a sandbox without their socket): sysfs alone, looked at as often.
    }
    while (true) {
        // Events are taken before the look, not after: a module attached in between is either seen
        // by the look or leaves its event pending, which ends the poll at once.
        if (events) (void)events->take();  // read only to wake: sysfs says what is there
        // The look comes before the stop and deadline checks, so a module already there is
        // returned even when the time is up.
        if (auto path = presentPath(target, places)) return Reappeared{*path, Clock::now()};
        if (stop()) return std::nullopt;
        const auto now = Clock::now();
        if (deadline && now >= *deadline) return std::nullopt;
        auto wait = kLookEvery;
        // Rounded up, so 0.4 ms left waits 1 ms. Rounding down would give 0 and spin through the
        // last fraction of a millisecond.
        if (deadline) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
        if (events) {
            pollfd fd{events->fd(), POLLIN, 0};
            (void)poll(&fd, 1, static_cast<int>(wait.count()));
        } else {
            std::this_thread::sleep_for(wait);
        }
    }
}

int reopenModule(const std::string& path, const AnalogSetup& setup, DAQ_Handle* handle) {
    // DAQ_Open takes no path, so the device is chosen through the environment. The new value stays
    // set afterwards.
    setenv("USBDAQ_DEVICE", path.c_str(), 1);
    DAQ_Handle opened = nullptr;
    int status = DAQ_Open(&opened);
    if (status != DAQ_Ok) return status;
    // Mode, rate and gains are sent in this order, each only while the status is still good. A
    // mode or rate the run did not set is not sent.
    if (setup.mode) status = DAQ_SetADCMode(opened, *setup.mode);
    if (status == DAQ_Ok && setup.rate) status = DAQ_SetADCRate(opened, *setup.rate);
    for (unsigned channel : setup.allChannels()) {
        if (status != DAQ_Ok) break;
        status = DAQ_SetADCConf(opened, channel, 1, setup.gainOf(channel));
    }
    if (status != DAQ_Ok) {
        // A half-configured module is not handed out: it is closed, and *handle keeps what it held
        // before.
        DAQ_Close(opened);
        return status;
    }
    *handle = opened;
    return DAQ_Ok;
}

bool wentAway(int status, const ReconnectTarget& target, const Places& places) {
    if (status == DAQ_Ok) return false;
    if (status == DAQ_ErrLinkLost || status == DAQ_ErrWrite) return true;
    const auto now = presentPath(target, places);
    // Catches a quick replug, where the tty is back under the same name but as a new node. A
    // target node of 0 was never known, so the comparison is left out.
    return !now || (target.node != 0 && nodeOf(*now) != target.node);
}

std::optional<Reconnection> reconnectModule(DAQ_Handle* handle, const ReconnectTarget& target, const Places& places,
                                            std::optional<double> limitSeconds, const AnalogSetup& setup,
                                            const std::function<bool()>& stop) {
    Reconnection r;
    r.goneAt = Clock::now();
    if (*handle != nullptr) DAQ_Close(*handle);  // at once: its tty is gone
    *handle = nullptr;
    std::optional<Clock::time_point> deadline;
    // Counted from the loss, so the limit covers waiting and all attempts at opening together.
    if (limitSeconds)
        deadline = r.goneAt + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*limitSeconds));
    bool seen = false;
    while (true) {
        const auto back = waitForModule(target, places, deadline, stop);
        if (!back) return std::nullopt;
        // Keeps the first sighting. Later rounds after a failed opening do not move it, so the
        // time from backAt to resumedAt includes the retries.
        if (!seen) r.backAt = back->seenAt;
        seen = true;
        if (reopenModule(back->path, setup, handle) == DAQ_Ok) {
            r.resumedAt = Clock::now();
            r.tty = back->path;
            return r;
        }
        if (stop() || (deadline && Clock::now() >= *deadline)) return std::nullopt;
        // A tty that is present makes waitForModule return at once, so without this pause a module
        // not yet ready would be opened in a tight loop.
        std::this_thread::sleep_for(kLookEvery);
    }
}

}  // namespace usbdaq::tool
