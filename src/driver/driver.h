// The seam between the link and whatever carries its bytes: the USB-serial
// chip's driver DLL, a serial tty (the module's, or a pseudo-terminal the
// simulator serves), or a test's fake or in-process virtual module. The link
// and the C boundary call only these operations and never know which
// implementation is installed. It has a folder of its own because it is
// neither the link's nor a backend's: backends/ implements it, src/link/ and
// src/api/ call it, and nothing here includes anything above it.
// docs/architecture.md states the contract.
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

// Every operation returns kDriverOk on success and any other value for a
// failure; the library tells no failure from another except kDriverGone.
// An implementation must accept any handle value, including ones it never
// issued or already closed, and fail for them rather than crash. A device
// that has gone away fails every call on its handle from then on, except
// close: with kDriverGone, every time, where the driver can tell, so that a
// wait or handshake stops at once.
//
// Each operation below says what a failure of it means and what the library
// does with one, so that a backend knows which failures matter.
class Driver {
public:
    virtual ~Driver() = default;

    // Opens the index-th device and stores its handle. May block briefly.
    // Failure: no such device, or it cannot be had (in use, no permission);
    // *handle is not read and DAQ_Open returns DAQ_ErrOpen.
    virtual DriverStatus open(int index, DeviceHandle* handle) = 0;
    // Releases the handle; it is invalid afterwards whatever is returned.
    // Failure: nothing the library can act on; it is ignored.
    virtual DriverStatus close(DeviceHandle handle) = 0;
    // Purges both directions' buffers. Does not block.
    // Failure: ignored by the open; the handshake after it finds out whether
    // the device answers.
    virtual DriverStatus reset(DeviceHandle handle) = 0;
    // How long the chip holds a short packet before sending it up, in ms.
    // Failure: ignored, as for reset; replies then only come later.
    virtual DriverStatus setLatencyTimer(DeviceHandle handle, std::uint8_t milliseconds) = 0;
    // Failure: the open's baud search skips that rate; kDriverGone ends the
    // search, which then fails.
    virtual DriverStatus setBaudRate(DeviceHandle handle, std::uint32_t baud) = 0;
    // Queues `count` bytes; *written receives how many were taken. May block
    // until the bytes are handed to the device.
    // Failure, or fewer bytes taken than `count`: the request was not sent;
    // the call returns DAQ_ErrWrite, and a handshake pings again (kDriverGone
    // ends the handshake: no echo can come).
    virtual DriverStatus write(DeviceHandle handle, const std::uint8_t* bytes,
                               std::uint32_t count, std::uint32_t* written) = 0;
    // *waiting receives how many bytes can be read now. Never blocks.
    // Failure: nothing is read this poll. A wait with a limit goes on
    // polling until it runs out (DAQ_ErrTimeout); one without a limit gives
    // up on a driver that has failed for the link's kLinkLostMs
    // (DAQ_ErrLinkLost). A handshake stops at once on kDriverGone.
    virtual DriverStatus getQueueStatus(DeviceHandle handle, std::uint32_t* waiting) = 0;
    // Reads up to `count` bytes that are already waiting; *got receives how many
    // (0..count; more is taken as count). Never blocks.
    // Failure: as for getQueueStatus; the bytes of this read are lost.
    virtual DriverStatus read(DeviceHandle handle, std::uint8_t* bytes, std::uint32_t count,
                              std::uint32_t* got) = 0;
    // Says that the device answered as a module, so that its close keeps the
    // settings the link made (the baud rate found, for the next open). A close
    // without it puts back the settings the open found: a device that never
    // answered (another program's tty, tried by a failed open) is left as it
    // was. A driver with no settings of its own to put back ignores it.
    // Cannot fail.
    virtual void keepSettings(DeviceHandle) {}
};

// The monotonic high-resolution counter that every time limit reads.
//
// A wait reads its clock one of two ways. The host's steady clock
// (SteadyClock, the POSIX backend's) is read inline, with no virtual call,
// and a poll loop reads it only every few polls, as it moves on its own. Any
// other clock is read through the backend: the Windows backend's performance
// counter, and a test's or the in-process virtual module's clock, whose time
// may move only as it is polled; such a clock is read after every poll.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t ticksPerSecond() = 0;
    virtual std::int64_t ticks() = 0;
    // The clock that a wait starting now reads: this one, or the one that it
    // hands its calls to. A stopwatch asks once, when it starts, so that the
    // reads of a spinning wait do not go through every layer each time.
    virtual Clock& current() { return *this; }
    // Set only by SteadyClock: a stopwatch reads it inline.
    bool readInline() const { return readInline_; }

protected:
    Clock() = default;
    explicit Clock(bool readInline) : readInline_(readInline) {}

private:
    bool readInline_ = false;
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
