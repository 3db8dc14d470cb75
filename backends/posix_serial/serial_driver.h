// The POSIX backend: the driver operations on a tty of the chip's kernel
// serial driver, or on any tty USBDAQ_DEVICE names (such as the pseudo-
// terminal of usbdaq-sim). The tty I/O is portable (serial_driver.cpp); which
// ttys are the module's and how the chip's latency timer is set belong to the
// platform (tty_discovery.h, linux_discovery.cpp), the part a port to another
// system replaces.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "tty_discovery.h"

namespace usbdaq::driver {

// One device at a time, as the library opens only device 0. A child made by
// fork() does not inherit it: the child's copy of the tty's descriptor is
// closed in the child as it starts (see forgetInChild).
class SerialDriver final : public Driver {
public:
    static constexpr DriverStatus kFailure = 4;   // bad or closed handle, bad argument
    static constexpr DriverStatus kNoDevice = 2;  // nothing to open
    static constexpr DriverStatus kInUse = 5;     // another program has the tty, or a device is open
    static constexpr DriverStatus kGone = kDriverGone;  // the device went away; fails for good

    // `deviceTree` is where discovery looks (a test points it elsewhere).
    explicit SerialDriver(std::string deviceTree = defaultDeviceTree());
    ~SerialDriver() override;
    SerialDriver(const SerialDriver&) = delete;
    SerialDriver& operator=(const SerialDriver&) = delete;

    // Index 0 is USBDAQ_DEVICE when it is set; otherwise index i is the i-th
    // tty of discoverDevices().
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
    // The tty's settings as the open found them are put back at close unless
    // this is called: a tty that never answered as a module is left as it was.
    void keepSettings(DeviceHandle handle) override;

    // Opens a tty by path; the same checks and settings as open(). One user
    // at a time: the open file takes an advisory lock (flock, which every
    // program of this library honours, root too) and the tty is made
    // exclusive (TIOCEXCL, which stops other programs that are not root);
    // a tty another program has locked gives kInUse, untouched. The
    // descriptor is never a standard one (0, 1, 2) and is closed on exec.
    DriverStatus openPath(const std::string& path, DeviceHandle* handle);

    // In a child made by fork(), for every driver of the process: closes the
    // child's copy of the tty's descriptor and forgets the device. Exclusive
    // use is the parent's and is left alone: the lock belongs to the open
    // file that parent and child share, and closing one of its descriptors
    // drops nothing while the parent keeps its own; once the parent closes
    // too, the tty is free for either. Called by the fork handler.
    void forgetInChild();

private:
    struct Port {
        int fd = -1;          // -1: closed
        std::string ttyName;  // for the platform's latency timer
        std::uint32_t generation = 0;
        bool gone = false;
        bool madeExclusive = false;  // this open set TIOCEXCL, so its close clears it
        termios found{};             // the settings as the open found them
        // The chip's latency timer before this open first set it, if it has one.
        std::optional<std::uint8_t> latencyFound;
        bool latencyLooked = false;
        bool keepSettings = false;   // the close leaves the link's settings in place
        // Bytes taken from the tty and not yet handed to the link. One system
        // call takes all the tty holds; the link's reads of at most 512 bytes
        // are then served from here, as the chip's own driver serves them
        // from its receive buffer.
        std::vector<std::uint8_t> received;
        std::size_t receivedAt = 0;   // the next byte to hand out
        std::size_t receivedEnd = 0;  // one past the last byte held
        std::size_t buffered() const { return receivedEnd - receivedAt; }
    };
    // Every call of a spinning wait looks its port up: inline.
    Port* find(DeviceHandle handle) { return port_.fd >= 0 && handle == portHandle_ ? &port_ : nullptr; }
    // The port of `handle` while its device is there; otherwise null, and
    // `refusal` says why: kGone for a device that went away (for good, so the
    // link stops trying at once), kFailure for a handle not open.
    Port* live(DeviceHandle handle, DriverStatus* refusal) {
        Port* p = find(handle);
        if (p && !p->gone) [[likely]] return p;
        *refusal = p ? kGone : kFailure;
        return nullptr;
    }
    DriverStatus lost(Port& port);
    // Refills an empty receive buffer with what the tty holds; never blocks.
    // One FIONREAD when nothing waits; take() reads what does.
    DriverStatus fill(Port& port);
    [[gnu::noinline]] DriverStatus take(Port& port);

    std::string deviceTree_;
    Port port_;
    DeviceHandle portHandle_ = nullptr;  // port_'s while it is open
    std::uint32_t generation_ = 0;
    // Every driver of the process, for the fork handler (serial_driver.cpp).
    SerialDriver* previousDriver_ = nullptr;
    SerialDriver* nextDriver_ = nullptr;
};

}  // namespace usbdaq::driver
