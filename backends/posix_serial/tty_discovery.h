// The platform's part of the POSIX backend: which ttys are the module's, what
// USB device each belongs to, and how the chip's latency timer is set
// (linux_discovery.cpp on Linux), the part a port to another system replaces.
// The tool's `list` and its open-failure diagnosis name the same ttys, so it
// compiles this part in too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace usbdaq::driver {

// A sysfs or procfs attribute's value: its first line, without the line's
// end or trailing blanks; empty when it cannot be read.
std::string readAttribute(const std::string& file);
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
// A module's tty and what the USB device behind it says of itself; a field
// the device does not give is empty.
struct AttachedDevice {
    std::string name;  // "ttyUSB0"
    std::string serial, vendorId, productId, manufacturer, product;
};
// discoverDevices' ttys, in its order, each with its USB device's attributes.
std::vector<AttachedDevice> describeDevices(const std::string& deviceTree = defaultDeviceTree());
// The ttys in `attached` whose chip reports exactly `serial` (the USB
// serial number, as `usbdaq list` shows it). More than one: chips that share
// a serial number (some are sold so), which no serial can tell apart.
// The same on every system, so defined here.
inline std::vector<AttachedDevice> withSerial(const std::vector<AttachedDevice>& attached,
                                              const std::string& serial) {
    std::vector<AttachedDevice> matching;
    if (serial.empty()) return matching;  // a chip without a serial number is not named by one
    std::ranges::copy_if(attached, std::back_inserter(matching),
                         [&](const AttachedDevice& d) { return d.serial == serial; });
    return matching;
}
// Sets the latency timer of the chip behind tty `ttyName`. A tty without one
// (not the chip's) has nothing to set: true. False when it could not be set.
bool setChipLatencyTimer(const std::string& deviceTree, const std::string& ttyName,
                         std::uint8_t milliseconds);
// The latency timer of the chip behind tty `ttyName` as it is now, so that a
// close can put it back; none for a tty without one, or one that cannot be read.
std::optional<std::uint8_t> chipLatencyTimer(const std::string& deviceTree, const std::string& ttyName);

}  // namespace usbdaq::driver
