// The kernel's device events for ttys through libudev: udev's own, sent once
// its rules have run, when its daemon runs; the kernel's, else (a container,
// a minimal system), whose tty is already in sysfs and /dev when they come.
#include <libudev.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <utility>

#include "device_events.h"

namespace usbdaq::driver {

namespace {

// Where udev's daemon listens while it runs.
constexpr const char* kUdevControl = "/run/udev/control";

}  // namespace

struct DeviceEvents::Monitor {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    ~Monitor() {
        if (monitor != nullptr) udev_monitor_unref(monitor);
        if (context != nullptr) udev_unref(context);
    }
};

namespace {

// Listens before the scan, so that nothing attached between the two is missed.
std::unique_ptr<DeviceEvents::Monitor> listen(std::string* source) {
    auto m = std::make_unique<DeviceEvents::Monitor>();
    m->context = udev_new();
    if (m->context == nullptr) throw std::runtime_error("cannot read the system's device events: udev_new failed");
    *source = access(kUdevControl, F_OK) == 0 ? "udev" : "kernel";
    m->monitor = udev_monitor_new_from_netlink(m->context, source->c_str());
    if (m->monitor == nullptr)
        throw std::runtime_error("cannot read the system's device events: no netlink socket for them here");
    udev_monitor_filter_add_match_subsystem_devtype(m->monitor, "tty", nullptr);
    if (const int error = udev_monitor_enable_receiving(m->monitor); error < 0)
        throw std::runtime_error("cannot read the system's device events: " +
                                 std::error_code(-error, std::generic_category()).message());
    return m;
}

}  // namespace

DeviceEvents::DeviceEvents(const std::string& deviceTree) : monitor_(listen(&source_)), ttys_(deviceTree) {}

DeviceEvents::~DeviceEvents() = default;

int DeviceEvents::fd() const { return udev_monitor_get_fd(monitor_->monitor); }

std::vector<DeviceEvent> DeviceEvents::take() {
    std::vector<DeviceEvent> events;
    // The monitor's socket does not block: null when nothing waits.
    while (udev_device* device = udev_monitor_receive_device(monitor_->monitor)) {
        const char* action = udev_device_get_action(device);
        const char* name = udev_device_get_sysname(device);
        if (action != nullptr && name != nullptr) {
            if (auto event = ttys_.onEvent(action, name)) events.push_back(std::move(*event));
        }
        udev_device_unref(device);
    }
    return events;
}

}  // namespace usbdaq::driver
