#include "fake_udev.h"

#include <dlfcn.h>
#include <libudev.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <utility>
#include <vector>

// The opaque types of libudev, as this stand-in has them.
struct udev {};
struct udev_monitor {
    std::vector<std::string> subsystems;  // none: every event, as libudev without a filter
    int fd = -1;
};
struct udev_device {
    usbdaq::test::udev::Event event;
};

namespace usbdaq::test::udev {
namespace {

Setup g_setup;
std::deque<Event> g_queue;
std::string g_openedFor;
int g_fd = -1;
std::size_t g_held = 0;

}  // namespace

void reset(Setup setup) {
    g_setup = setup;
    g_queue.clear();
    g_openedFor.clear();
}

void send(Event event) { g_queue.push_back(std::move(event)); }
std::string openedFor() { return g_openedFor; }
int monitorFd() { return g_fd; }
std::size_t held() { return g_held; }

}  // namespace usbdaq::test::udev

namespace fake = usbdaq::test::udev;

extern "C" {

struct udev* udev_new(void) {
    if (fake::g_setup.contextFails) return nullptr;
    ++fake::g_held;
    return new udev;
}

struct udev* udev_unref(struct udev* context) {
    if (context != nullptr) {
        delete context;
        --fake::g_held;
    }
    return nullptr;
}

// Like libudev's: the context is not needed, the name must be one of the two.
struct udev_monitor* udev_monitor_new_from_netlink(struct udev*, const char* name) {
    if (name == nullptr || (std::strcmp(name, "udev") != 0 && std::strcmp(name, "kernel") != 0)) return nullptr;
    fake::g_openedFor = name;
    if (fake::g_setup.netlinkFails) return nullptr;
    ++fake::g_held;
    auto* monitor = new udev_monitor;
    // A descriptor of its own, so that its number is the monitor's alone.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) == 0) {
        ::close(pair[1]);
        monitor->fd = pair[0];
    }
    fake::g_fd = monitor->fd;
    return monitor;
}

struct udev_monitor* udev_monitor_unref(struct udev_monitor* monitor) {
    if (monitor != nullptr) {
        if (monitor->fd >= 0) ::close(monitor->fd);
        delete monitor;
        --fake::g_held;
    }
    return nullptr;
}

int udev_monitor_filter_add_match_subsystem_devtype(struct udev_monitor* monitor, const char* subsystem,
                                                    const char*) {
    if (monitor == nullptr || subsystem == nullptr) return -EINVAL;
    monitor->subsystems.emplace_back(subsystem);
    return 0;
}

int udev_monitor_enable_receiving(struct udev_monitor* monitor) {
    if (monitor == nullptr) return -EINVAL;
    return -fake::g_setup.enableError;
}

int udev_monitor_get_fd(struct udev_monitor* monitor) { return monitor == nullptr ? -EINVAL : monitor->fd; }

// The next event the filter lets through; null when none waits (the
// socket does not block).
struct udev_device* udev_monitor_receive_device(struct udev_monitor* monitor) {
    while (monitor != nullptr && !fake::g_queue.empty()) {
        fake::Event event = std::move(fake::g_queue.front());
        fake::g_queue.pop_front();
        bool wanted = monitor->subsystems.empty();
        for (const std::string& s : monitor->subsystems) wanted = wanted || s == event.subsystem;
        if (!wanted) continue;
        ++fake::g_held;
        return new udev_device{std::move(event)};
    }
    return nullptr;
}

const char* udev_device_get_action(struct udev_device* device) {
    return device != nullptr && device->event.action ? device->event.action->c_str() : nullptr;
}

const char* udev_device_get_sysname(struct udev_device* device) {
    return device != nullptr && device->event.name ? device->event.name->c_str() : nullptr;
}

struct udev_device* udev_device_unref(struct udev_device* device) {
    if (device != nullptr) {
        delete device;
        --fake::g_held;
    }
    return nullptr;
}

// Whether udev's daemon runs is whether its control socket exists; every
// other path is the C library's.
int access(const char* path, int mode) noexcept {
    static const auto libc = reinterpret_cast<int (*)(const char*, int)>(dlsym(RTLD_NEXT, "access"));
    if (std::strcmp(path, "/run/udev/control") == 0) {
        if (fake::g_setup.daemonRuns) return 0;
        errno = ENOENT;
        return -1;
    }
    return libc(path, mode);
}

}  // extern "C"
