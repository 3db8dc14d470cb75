// A device that goes away: forwards every driver call to the fake module until
// its virtual clock reaches `vanishAtMs`, then fails every call on the handle
// except close with `goneStatus`, as an unplugged module does (a driver that
// cannot tell it is gone for good fails with another status). A failed call
// costs a little virtual time, as a real one does, so loops that retry still
// see time pass (and a failed poll skips idle time as an empty one does, when
// the fake is told to).
#pragma once

#include <limits>

#include "support/fake_forwarder.h"

namespace usbdaq::test {

class VanishingDevice final : public FakeForwarder {
public:
    explicit VanishingDevice(FakeModule& fake) : FakeForwarder(fake) {}

    double vanishAtMs = std::numeric_limits<double>::infinity();
    double failedCallCostMs = 0.01;
    driver::DriverStatus goneStatus = driver::kDriverGone;

    driver::DriverStatus open(int index, driver::DeviceHandle* handle) override {
        return gone() ? failed() : fake_.open(index, handle);
    }
    driver::DriverStatus reset(driver::DeviceHandle handle) override {
        return gone() ? failed() : fake_.reset(handle);
    }
    driver::DriverStatus setLatencyTimer(driver::DeviceHandle handle, std::uint8_t ms) override {
        return gone() ? failed() : fake_.setLatencyTimer(handle, ms);
    }
    driver::DriverStatus setBaudRate(driver::DeviceHandle handle, std::uint32_t baud) override {
        return gone() ? failed() : fake_.setBaudRate(handle, baud);
    }
    driver::DriverStatus write(driver::DeviceHandle handle, const std::uint8_t* bytes, std::uint32_t count,
                               std::uint32_t* written) override {
        return gone() ? failed() : fake_.write(handle, bytes, count, written);
    }
    driver::DriverStatus getQueueStatus(driver::DeviceHandle handle, std::uint32_t* waiting) override {
        return gone() ? failedPoll() : fake_.getQueueStatus(handle, waiting);
    }
    driver::DriverStatus read(driver::DeviceHandle handle, std::uint8_t* bytes, std::uint32_t count,
                              std::uint32_t* got) override {
        return gone() ? failedPoll() : fake_.read(handle, bytes, count, got);
    }

private:
    bool gone() const { return fake_.nowMs() >= vanishAtMs; }
    driver::DriverStatus failed() {
        fake_.advanceMs(failedCallCostMs);
        return goneStatus;
    }
    driver::DriverStatus failedPoll() {
        fake_.pollFailed(failedCallCostMs);
        return goneStatus;
    }
};

}  // namespace usbdaq::test
