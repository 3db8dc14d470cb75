// A driver in front of the fake module: every call goes to the fake unless a
// subclass puts something of its own in the way (a device that vanishes, a
// clock that jumps, a watchdog). Each one overrides only what it changes.
#pragma once

#include "support/fake_module.h"

namespace usbdaq::test {

class FakeForwarder : public driver::Driver {
public:
    explicit FakeForwarder(FakeModule& fake) : fake_(fake) {}

    driver::DriverStatus open(int index, driver::DeviceHandle* handle) override { return fake_.open(index, handle); }
    driver::DriverStatus close(driver::DeviceHandle handle) override { return fake_.close(handle); }
    driver::DriverStatus reset(driver::DeviceHandle handle) override { return fake_.reset(handle); }
    driver::DriverStatus setLatencyTimer(driver::DeviceHandle handle, std::uint8_t ms) override {
        return fake_.setLatencyTimer(handle, ms);
    }
    driver::DriverStatus setBaudRate(driver::DeviceHandle handle, std::uint32_t baud) override {
        return fake_.setBaudRate(handle, baud);
    }
    driver::DriverStatus write(driver::DeviceHandle handle, const std::uint8_t* bytes, std::uint32_t count,
                               std::uint32_t* written) override {
        return fake_.write(handle, bytes, count, written);
    }
    driver::DriverStatus getQueueStatus(driver::DeviceHandle handle, std::uint32_t* waiting) override {
        return fake_.getQueueStatus(handle, waiting);
    }
    driver::DriverStatus read(driver::DeviceHandle handle, std::uint8_t* bytes, std::uint32_t count,
                              std::uint32_t* got) override {
        return fake_.read(handle, bytes, count, got);
    }

protected:
    FakeModule& fake_;
};

}  // namespace usbdaq::test
