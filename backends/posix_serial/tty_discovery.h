// The platform's part of the POSIX backend: which ttys are the module's, what
// USB device each belongs to, and how the chip's latency timer is set
// (linux_discovery.cpp on Linux), the part a port to another system replaces.
// The tool's `list` and its open-failure diagnosis name the same ttys, so it
// compiles this part in too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace usbdaq::driver {

// Where discovery looks unless told otherwise (/sys/class/tty on Linux).
std::string defaultDeviceTree();
// What discovery looks for, for messages: the chip's kernel driver ("ftdi_sio").
const char* chipDriverName();
// The module's ttys by name ("ttyUSB0"), each opened as /dev/<name>, in
// natural order (ttyUSB2 before ttyUSB10), as found under `deviceTree`.
std::vector<std::string> discoverDevices(const std::string& deviceTree = defaultDeviceTree());
// The USB device behind tty `ttyName`, as the system describes it; a field
// the system does not give (or a tty on no USB device) is empty.
struct UsbDevice {
    std::string serial;
    std::string vendorId;   // four hex digits, "0403"
    std::string productId;
    std::string manufacturer;
    std::string product;
};
UsbDevice usbDeviceOf(const std::string& deviceTree, const std::string& ttyName);
// Sets the latency timer of the chip behind tty `ttyName`. A tty without one
// (not the chip's) has nothing to set: true. False when it could not be set.
bool setChipLatencyTimer(const std::string& deviceTree, const std::string& ttyName,
                         std::uint8_t milliseconds);
// The latency timer of the chip behind tty `ttyName` as it is now, so that a
// close can put it back; none for a tty without one, or one that cannot be read.
std::optional<std::uint8_t> chipLatencyTimer(const std::string& deviceTree, const std::string& ttyName);

}  // namespace usbdaq::driver
