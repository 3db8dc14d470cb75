// A stand-in for libudev, for the device events' own code
// (linux_device_events.cpp): the test program defines the libudev functions
// that code calls, so a test decides what the system's device events are,
// whether the monitor can be had at all, and whether udev's daemon runs (the
// check of its control socket goes to the stand-in too). It counts what is
// still held, so that a test sees every context, monitor and device given
// back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace usbdaq::test::udev {

// One device the monitor receives; a missing action or name is one libudev
// gives as null.
struct Event {
    std::string subsystem;
    std::optional<std::string> action;
    std::optional<std::string> name;
};

struct Setup {
    bool contextFails = false;          // udev_new gives null
    bool netlinkFails = false;          // udev_monitor_new_from_netlink gives null
    int enableError = 0;                // udev_monitor_enable_receiving gives -enableError
    bool daemonRuns = false;            // its control socket exists
};

// Resets everything: what the next monitor meets, no events waiting.
void reset(Setup setup);
// Queued for the monitor, received in order.
void send(Event event);
// The event source the last monitor was opened for ("udev", "kernel", ...).
std::string openedFor();
// The descriptor the monitor gives for poll().
int monitorFd();
// Contexts, monitors and received devices not given back yet.
std::size_t held();

}  // namespace usbdaq::test::udev
