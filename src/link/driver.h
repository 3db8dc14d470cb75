// The seam between the link and whatever carries its bytes: the USB-serial
// chip's driver on a real machine, a serial tty, the virtual module, or a
// test's fake. The link calls only these operations and never knows which
// implementation is installed.
#pragma once

#include <cstdint>

namespace usbdaq::driver {

using DeviceHandle = void*;    // opaque to the link; the library's DAQ_Handle
using DriverStatus = std::uint32_t;
inline constexpr DriverStatus kDriverOk = 0;  // any other value is a failure
// A failure that says the device went away: every later call on the handle
// fails too, except close. A driver that cannot tell returns another failure.
// Outside the range of the chip driver's own statuses.
inline constexpr DriverStatus kDriverGone = 0xFFFFFF00u;

// Every operation returns kDriverOk on success. An implementation must accept
// any handle value, including ones it never issued or already closed, and
// fail for them rather than crash. A device that has gone away fails every
// call on its handle from then on, except close (with kDriverGone, where the
// driver can tell).
class Driver {
public:
    virtual ~Driver() = default;

    // Opens the index-th device and stores its handle. May block briefly.
    virtual DriverStatus open(int index, DeviceHandle* handle) = 0;
    // Releases the handle; it is invalid afterwards whatever is returned.
    virtual DriverStatus close(DeviceHandle handle) = 0;
    // Purges both directions' buffers. Does not block.
    virtual DriverStatus reset(DeviceHandle handle) = 0;
    // How long the chip holds a short packet before sending it up, in ms.
    virtual DriverStatus setLatencyTimer(DeviceHandle handle, std::uint8_t milliseconds) = 0;
    virtual DriverStatus setBaudRate(DeviceHandle handle, std::uint32_t baud) = 0;
    // Queues `count` bytes; *written receives how many were taken. May block
    // until the bytes are handed to the device.
    virtual DriverStatus write(DeviceHandle handle, const std::uint8_t* bytes,
                               std::uint32_t count, std::uint32_t* written) = 0;
    // *waiting receives how many bytes can be read now. Never blocks.
    virtual DriverStatus getQueueStatus(DeviceHandle handle, std::uint32_t* waiting) = 0;
    // Reads up to `count` bytes that are already waiting; *got receives how many
    // (0..count). Never blocks.
    virtual DriverStatus read(DeviceHandle handle, std::uint8_t* bytes, std::uint32_t count,
                              std::uint32_t* got) = 0;
};

// The monotonic high-resolution counter that every time limit reads.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t ticksPerSecond() = 0;
    virtual std::int64_t ticks() = 0;
    // The clock that a wait starting now reads: this one, or the one that it
    // hands its calls to. A stopwatch asks once, when it starts, so that the
    // reads of a spinning wait do not go through every layer each time.
    virtual Clock& current() { return *this; }
    // Set only by SteadyClock: the host's steady clock, which a stopwatch
    // reads inline, without a virtual call.
    bool isHostSteadyClock() const { return hostSteady_; }

protected:
    Clock() = default;
    explicit Clock(bool hostSteady) : hostSteady_(hostSteady) {}

private:
    bool hostSteady_ = false;
};

struct Backend {
    Driver* driver;
    Clock* clock;
};

// The process has one active backend; the platform's own until a test or the
// virtual module installs another. Returns the one it replaced.
Backend installBackend(Backend backend);
Backend activeBackend();
Backend platformBackend();

inline Driver& activeDriver() { return *activeBackend().driver; }
inline Clock& activeClock() { return *activeBackend().clock; }

}  // namespace usbdaq::driver
