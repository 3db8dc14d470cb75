// The one device the link follows, and what a call with another handle gets.
#include "link/device_state.h"

#include "link/link.h"

namespace usbdaq::link {

namespace {

DeviceState g_device;
DeviceState g_otherHandle;  // the state of one call with another handle

// A handle of another backend may have the same value and means another
// device, whose clock may be gone with its backend.
void dropStaleBackend() {
    if (g_device.backend != driver::backendGeneration()) {
        g_device = DeviceState{};
        g_device.backend = driver::backendGeneration();
    }
}

bool tracks(driver::DeviceHandle handle) {
    return g_device.use == DeviceState::Use::Open && g_device.handle == handle &&
           g_device.backend == driver::backendGeneration();
}

void startTime(DeviceState& s) {
    if (!s.timeStarted) {
        s.time.start();
        s.timeStarted = true;
    }
}

}  // namespace

DeviceState& stateFor(driver::DeviceHandle handle) {
    dropStaleBackend();
    if (g_device.use == DeviceState::Use::None) {
        g_device.handle = handle;
        g_device.use = DeviceState::Use::Open;
    }
    if (!tracks(handle)) [[unlikely]] {
        g_otherHandle = DeviceState{};
        startTime(g_otherHandle);
        return g_otherHandle;
    }
    startTime(g_device);
    return g_device;
}

void deviceOpened(driver::DeviceHandle handle) {
    dropStaleBackend();
    DeviceState next;
    next.backend = g_device.backend;
    next.handle = handle;
    next.use = DeviceState::Use::Open;
    startTime(next);
    // After a close only ping echoes are owed (the closing handshake settled
    // every reply before them); the frame it was in is purged by the open.
    if (g_device.use == DeviceState::Use::Closed) {
        next.owed = g_device.owed;
        next.owed.rebase(g_device.closedAtMs);
    }
    g_device = next;
}

void deviceClosed(driver::DeviceHandle handle) {
    if (!tracks(handle)) return;
    g_device.use = DeviceState::Use::Closed;
    if (g_device.timeStarted) {
        g_device.closedAtMs = now(g_device);
        g_device.owed.expire(g_device.closedAtMs);
    }
}

void forgetOwedReplies() { g_device = DeviceState{}; }

std::uint32_t framesOwed(driver::DeviceHandle handle) {
    if (!tracks(handle)) return 0;
    DeviceState& s = g_device;
    if (s.timeStarted) s.owed.expire(now(s));
    return s.owed.framesOwed();
}

}  // namespace usbdaq::link
