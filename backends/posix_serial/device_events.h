// Modules attached and going away, as the system tells them: the kernel's
// device events for ttys (read through libudev on Linux,
// linux_device_events.cpp), kept to the module's ttys and given with the
// chip's serial number. Not part of the library, which opens what is there
// when asked; the tool's `list --watch` and its `capture --reconnect` use it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tty_discovery.h"

namespace usbdaq::driver {

struct DeviceEvent {
    enum class Kind { Attached, Detached };
    Kind kind;
    AttachedDevice device;  // a detached one as it was when attached
};

// The module's ttys attached, kept up to date by one device event at a time.
// A tty that goes is named only by the event (its sysfs is gone by then),
// so what it was is remembered from its attachment.
class AttachedTtys {
public:
    explicit AttachedTtys(std::string deviceTree = defaultDeviceTree());
    // The kernel's "add" or "remove" of the tty `name` (other actions, and
    // ttys that are not the module's, give none).
    std::optional<DeviceEvent> onEvent(const std::string& action, const std::string& name);
    std::vector<AttachedDevice> attached() const;

private:
    std::string deviceTree_;
    std::map<std::string, AttachedDevice> byName_;
};

// The system's device events for ttys, from the moment of construction
// (attached() then holds what was there). Throws std::runtime_error when the
// events cannot be had (no netlink socket in this sandbox, for one).
class DeviceEvents {
public:
    explicit DeviceEvents(const std::string& deviceTree = defaultDeviceTree());
    ~DeviceEvents();
    DeviceEvents(const DeviceEvents&) = delete;
    DeviceEvents& operator=(const DeviceEvents&) = delete;

    // Readable when events wait: for poll().
    int fd() const;
    // The module's events that wait, in the order they came; never blocks.
    std::vector<DeviceEvent> take();
    std::vector<AttachedDevice> attached() const { return ttys_.attached(); }
    // Whose events these are: "udev" (after its rules, so links and access
    // are in place) when its daemon runs, else "kernel".
    const std::string& source() const { return source_; }

    struct Monitor;

private:
    std::string source_;
    std::unique_ptr<Monitor> monitor_;
    AttachedTtys ttys_;
};

}  // namespace usbdaq::driver
