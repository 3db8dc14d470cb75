// Which ttys are modules: those of the kernel's FTDI serial driver, found in
// sysfs. The serial backend opens the first of them as device 0; the tool's
// `list` and its open-failure diagnosis name them the same way.
#pragma once

#include <string>
#include <vector>

namespace usbdaq::driver {

inline constexpr const char* kFtdiDriverName = "ftdi_sio";

// "ttyUSB2" before "ttyUSB10": digit runs compare as numbers.
bool naturalLess(const std::string& a, const std::string& b);

// The ttys whose kernel driver is the FTDI serial driver, by name ("ttyUSB0")
// in natural order, found under `sysClassTty`.
std::vector<std::string> discoverDevices(const std::string& sysClassTty = "/sys/class/tty");
// The sysfs file that holds a tty's latency timer.
std::string latencyTimerPath(const std::string& ttyName,
                             const std::string& sysClassTty = "/sys/class/tty");

}  // namespace usbdaq::driver
