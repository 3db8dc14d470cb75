// The platform backend where no real transport is built: no device is ever
// found, so DAQ_Open reports DAQ_ErrOpen.
#include "link/driver.h"
#include "link/steady_clock.h"

namespace usbdaq::driver {

namespace {

// Answers each driver call with status 2 and leaves the arguments untouched, so a caller's handle
// and byte counts keep the values they had before the call. platformBackend pairs this driver with
// a steady clock.
constexpr DriverStatus kNoDevice = 2;

class NoDeviceDriver final : public Driver {
public:
    DriverStatus open(int, DeviceHandle*) override { return kNoDevice; }
    DriverStatus close(DeviceHandle) override { return kNoDevice; }
    DriverStatus reset(DeviceHandle) override { return kNoDevice; }
    DriverStatus setLatencyTimer(DeviceHandle, std::uint8_t) override { return kNoDevice; }
    DriverStatus setBaudRate(DeviceHandle, std::uint32_t) override { return kNoDevice; }
    DriverStatus write(DeviceHandle, const std::uint8_t*, std::uint32_t, std::uint32_t*) override {
        return kNoDevice;
    }
    DriverStatus getQueueStatus(DeviceHandle, std::uint32_t*) override { return kNoDevice; }
    DriverStatus read(DeviceHandle, std::uint8_t*, std::uint32_t, std::uint32_t*) override {
        return kNoDevice;
    }
};

}  // namespace

Backend platformBackend() {
    // Statics are built on the first call and last until the program ends, so each call returns
    // the same two pointers and the caller must not delete them.
    static NoDeviceDriver driver;
    static SteadyClock clock;
    return {&driver, &clock};
}

}  // namespace usbdaq::driver
