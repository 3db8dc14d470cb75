// The virtual module as a driver, in-process: the eight driver operations
// over the model, one device at index 0. Tests that link the library's core
// install it as the backend; the Windows stand-in for the chip's driver DLL
// answers through it. The shipped library never holds it.
#pragma once

#include <chrono>
#include <deque>

#include "driver/driver.h"
#include "virtual_module.h"

namespace usbdaq::driver {

class VirtualDriver final : public Driver, public Clock {
public:
    static constexpr DriverStatus kFailure = 4;
    // Virtual time an empty poll lets pass, at most.
    static constexpr double kIdlePollMs = 0.5;

    explicit VirtualDriver(virtual_module::Options options);

    DriverStatus open(int index, DeviceHandle* handle) override;
    DriverStatus close(DeviceHandle handle) override;
    DriverStatus reset(DeviceHandle handle) override;
    DriverStatus setLatencyTimer(DeviceHandle handle, std::uint8_t milliseconds) override;
    DriverStatus setBaudRate(DeviceHandle handle, std::uint32_t baud) override;
    DriverStatus write(DeviceHandle handle, const std::uint8_t* bytes, std::uint32_t count,
                       std::uint32_t* written) override;
    DriverStatus getQueueStatus(DeviceHandle handle, std::uint32_t* waiting) override;
    DriverStatus read(DeviceHandle handle, std::uint8_t* bytes, std::uint32_t count,
                      std::uint32_t* got) override;

    // Real time since construction, or virtual time with clock=virtual.
    std::int64_t ticksPerSecond() override { return 1'000'000'000; }
    std::int64_t ticks() override;
    double nowMs();
    bool virtualClock() const { return module_.options().virtualClock; }

    bool owns(DeviceHandle handle) const { return open_ && handle == handle_; }
    bool isOpen() const { return open_; }
    std::uint32_t baud() const { return baud_; }
    // When the module got the last write: the moment it measured for it.
    double lastWriteMs() const { return lastWriteMs_; }
    // The module's truth, for tests.
    virtual_module::VirtualModule& module() { return module_; }

private:
    // kDriverOk, kFailure for a handle not open, or kDriverGone after a vanish.
    DriverStatus usable(DeviceHandle handle);
    bool gone();
    void deliverDue();
    void pass(double ms);

    virtual_module::VirtualModule module_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::int64_t virtualNs_ = 0;
    bool open_ = false;
    DeviceHandle handle_ = nullptr;
    std::uintptr_t opens_ = 0;
    std::uint32_t baud_ = 0;
    double lastWriteMs_ = 0;
    std::deque<virtual_module::Delivery> inFlight_;
    std::deque<std::uint8_t> received_;
};

}  // namespace usbdaq::driver
