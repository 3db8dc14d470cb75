// DAQ_Open and DAQ_Close.
#include "api/boundary.h"
#include "instrument/channel_cache.h"
#include "driver/driver.h"
#include "link/link.h"

using usbdaq::driver::activeDriver;
using usbdaq::driver::DeviceHandle;
using usbdaq::driver::kDriverOk;

namespace {

constexpr int kDeviceIndex = 0;  // only the first module on the bus is used
constexpr std::uint8_t kLatencyTimerMs = 2;
constexpr std::uint32_t kOpenHandshakeMs = 5000;
constexpr std::uint32_t kBaudSearchMs = 1000;
constexpr std::uint32_t kCloseHandshakeMs = 5000;

// Closes the device on every way out unless released.
class OpenedDevice {
public:
    explicit OpenedDevice(DeviceHandle handle) : handle_(handle) {}
    ~OpenedDevice() {
        if (handle_ != nullptr) activeDriver().close(handle_);
    }
    OpenedDevice(const OpenedDevice&) = delete;
    OpenedDevice& operator=(const OpenedDevice&) = delete;
    DeviceHandle get() const { return handle_; }
    DeviceHandle release() {
        DeviceHandle h = handle_;
        handle_ = nullptr;
        return h;
    }

private:
    DeviceHandle handle_;
};

}  // namespace

extern "C" DAQ_API int DAQ_CALL DAQ_Open(DAQ_Handle* handleOut) {
    return usbdaq::api::guarded([&] {
        usbdaq::instrument::channelCache().clear();
        DeviceHandle raw = nullptr;
        if (activeDriver().open(kDeviceIndex, &raw) != kDriverOk) return DAQ_ErrOpen;
        OpenedDevice device(raw);
        // The link follows this handle from here on; the echoes that a
        // closing handshake just before left owed may still come.
        usbdaq::link::deviceOpened(raw);
        activeDriver().reset(device.get());
        activeDriver().setLatencyTimer(device.get(), kLatencyTimerMs);
        // Plain first; a module left at another baud rate is searched for after.
        if (usbdaq::link::handshake(device.get(), kOpenHandshakeMs, false) == DAQ_Ok ||
            usbdaq::link::handshake(device.get(), kBaudSearchMs, true) == DAQ_Ok) {
            // A module answered: its close keeps the rate found. On every
            // other way out the tty gets back the settings the open found.
            activeDriver().keepSettings(device.get());
            *handleOut = device.release();
            return DAQ_Ok;
        }
        usbdaq::link::deviceClosed(raw);
        return DAQ_ErrHandshake;
    });
}

extern "C" DAQ_API int DAQ_CALL DAQ_Close(DAQ_Handle handle) {
    return usbdaq::api::guarded([&] {
        if (handle == nullptr) return DAQ_ErrNullHandle;
        OpenedDevice device(handle);  // closed however the handshake ends
        usbdaq::link::handshake(handle, kCloseHandshakeMs, false);
        // Only the open device's close ends its tracking; what it still owes
        // waits for the next open. Closing any other handle value changes
        // nothing the link knows.
        usbdaq::link::deviceClosed(handle);
        return DAQ_Ok;
    });
}
