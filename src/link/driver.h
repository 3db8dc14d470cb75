// The seam between the link and whatever carries its bytes: the USB-serial
// chip's driver DLL, a serial tty (the module's, or a pseudo-terminal the
// simulator serves), or a test's fake or in-process virtual module. The link
// calls only these operations and never knows which implementation is
// installed. docs/architecture.md states the contract.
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
// call on its handle from then on, except close: with kDriverGone, every time,
// where the driver can tell, so that a wait or handshake stops at once.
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
    // Says that the device answered as a module, so that its close keeps the
    // settings the link made (the baud rate found, for the next open). A close
    // without it puts back the settings the open found: a device that never
    // answered (another program's tty, tried by a failed open) is left as it
    // was. A driver with no settings of its own to put back ignores it.
    virtual void keepSettings(DeviceHandle) {}
    // The driver that serves `handle`: this one, or the one that it hands the
    // handle's calls to. The link asks once per transaction, so that the polls
    // of a spinning wait do not go through every layer each time.
    virtual Driver& serving(DeviceHandle) { return *this; }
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

// The process has one active backend: the platform's own (defined by the
// backend the library is built with) until a test installs another. Returns
// the one it replaced.
Backend installBackend(Backend backend);
Backend platformBackend();

namespace detail {
// Read on every transaction, so kept where an inline read finds them. The
// platform's backend is put in place on first use.
extern Backend g_backend;
extern std::uint64_t g_generation;
}  // namespace detail
void installPlatformBackend();

inline Backend activeBackend() {
    if (detail::g_backend.driver == nullptr) [[unlikely]] installPlatformBackend();
    return detail::g_backend;
}
// Counts the installs: what a layer above learnt of a device belongs to the
// backend active when it learnt it, and is stale once this has moved on. The
// seam itself calls nothing above it.
inline std::uint64_t backendGeneration() { return detail::g_generation; }

inline Driver& activeDriver() { return *activeBackend().driver; }
inline Clock& activeClock() { return *activeBackend().clock; }

}  // namespace usbdaq::driver
