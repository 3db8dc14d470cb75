// The driver operations on a tty of the kernel's FTDI serial driver (or any
// tty, such as the pseudo-terminal of usbdaq-sim, named by USBDAQ_DEVICE).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "link/driver.h"
#include "tty_discovery.h"

namespace usbdaq::driver {

class SerialDriver final : public Driver {
public:
    static constexpr DriverStatus kFailure = 4;   // bad or closed handle, bad argument
    static constexpr DriverStatus kNoDevice = 2;  // nothing to open
    static constexpr DriverStatus kInUse = 5;     // another program has the tty
    static constexpr DriverStatus kGone = kDriverGone;  // the device went away; fails for good

    // `sysClassTty` is where ttys are looked up (a test points it elsewhere).
    explicit SerialDriver(std::string sysClassTty = "/sys/class/tty")
        : sysClassTty_(std::move(sysClassTty)) {}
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

    // Opens a tty by path; the same checks and settings as open(). One user
    // at a time: the open file takes an advisory lock (flock, which every
    // program of this library honours, root too) and the tty is made
    // exclusive (TIOCEXCL, which stops other programs that are not root);
    // a tty another program has locked gives kInUse, untouched.
    DriverStatus openPath(const std::string& path, DeviceHandle* handle);

private:
    struct Port {
        int fd = -1;
        std::string ttyName;  // for its sysfs directory
        std::uint32_t generation = 0;
        bool gone = false;
        bool madeExclusive = false;  // this open set TIOCEXCL, so its close clears it
        // Bytes taken from the tty and not yet handed to the link. One system
        // call takes all the tty holds; the link's reads of at most 512 bytes
        // are then served from here, as the chip's own driver serves them
        // from its receive buffer.
        std::vector<std::uint8_t> received;
        std::size_t receivedAt = 0;   // the next byte to hand out
        std::size_t receivedEnd = 0;  // one past the last byte held
        std::size_t buffered() const { return receivedEnd - receivedAt; }
    };
    Port* find(DeviceHandle handle);
    Port* live(DeviceHandle handle);
    DriverStatus lost(Port& port);
    // Refills an empty receive buffer with what the tty holds; never blocks.
    DriverStatus fill(Port& port);

    std::string sysClassTty_;
    std::vector<Port> ports_;  // fd -1: a free slot
    std::uint32_t generation_ = 0;
};

}  // namespace usbdaq::driver
