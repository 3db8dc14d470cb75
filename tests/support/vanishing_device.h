// A device that goes away: forwards every driver call to another driver until
// the clock reaches `vanishAtMs`, then fails every call on the handle except
// close, as an unplugged module does.
#pragma once

#include <limits>

#include "link/driver.h"

namespace usbdaq::test {

class VanishingDevice final : public driver::Driver {
public:
    static constexpr driver::DriverStatus kGone = 4;

    VanishingDevice(driver::Driver& inner, driver::Clock& clock) : inner_(inner), clock_(clock) {}

    double vanishAtMs = std::numeric_limits<double>::infinity();
    bool gone() {
        return static_cast<double>(clock_.ticks()) * 1000.0 / static_cast<double>(clock_.ticksPerSecond()) >=
               vanishAtMs;
    }

    driver::DriverStatus open(int index, driver::DeviceHandle* handle) override {
        return gone() ? kGone : inner_.open(index, handle);
    }
    driver::DriverStatus close(driver::DeviceHandle handle) override { return inner_.close(handle); }
    driver::DriverStatus reset(driver::DeviceHandle handle) override {
        return gone() ? kGone : inner_.reset(handle);
    }
    driver::DriverStatus setLatencyTimer(driver::DeviceHandle handle, std::uint8_t ms) override {
        return gone() ? kGone : inner_.setLatencyTimer(handle, ms);
    }
    driver::DriverStatus setBaudRate(driver::DeviceHandle handle, std::uint32_t baud) override {
        return gone() ? kGone : inner_.setBaudRate(handle, baud);
    }
    driver::DriverStatus write(driver::DeviceHandle handle, const std::uint8_t* bytes, std::uint32_t count,
                               std::uint32_t* written) override {
        return gone() ? kGone : inner_.write(handle, bytes, count, written);
    }
    driver::DriverStatus getQueueStatus(driver::DeviceHandle handle, std::uint32_t* waiting) override {
        // The inner call still runs, so a virtual clock keeps moving.
        const driver::DriverStatus status = inner_.getQueueStatus(handle, waiting);
        return gone() ? kGone : status;
    }
    driver::DriverStatus read(driver::DeviceHandle handle, std::uint8_t* bytes, std::uint32_t count,
                              std::uint32_t* got) override {
        return gone() ? kGone : inner_.read(handle, bytes, count, got);
    }

private:
    driver::Driver& inner_;
    driver::Clock& clock_;
};

}  // namespace usbdaq::test
