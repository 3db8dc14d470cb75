// The Linux part of the POSIX backend: the module's ttys are those whose
// kernel driver is the chip's (ftdi_sio), found in sysfs, with their USB
// device above them there, and the chip's latency timer is a sysfs file
// beside them.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "tty_discovery.h"

namespace usbdaq::driver {

namespace fs = std::filesystem;

namespace {

// Finds ttys by the name their driver link points to, then climbs from each tty's device to the
// USB directory that holds its identity. describeDevices joins the two steps, and its order is
// that of discoverDevices, so an index means the same tty in both while the tree is unchanged. The
// latency timer functions work on one tty by name and need no scan first.
constexpr const char* kFtdiDriverName = "ftdi_sio";

// Orders names with runs of digits compared as numbers: for ttyUSB2 and ttyUSB10 the runs are 2
// and 10, and the shorter run is the smaller number. Runs are never converted to integers, so
// their length cannot overflow.
bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            const std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            // A run of zeros has no other digit, so the search gives npos; the min turns that into
            // the run's length and substr yields an empty string instead of throwing.
            const std::string ta = na.substr(std::min(na.find_first_not_of('0'), na.size()));
            const std::string tb = nb.substr(std::min(nb.find_first_not_of('0'), nb.size()));
            if (ta.size() != tb.size()) return ta.size() < tb.size();
            if (ta != tb) return ta < tb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name has ended: the one with nothing left sorts first, and names that end together, such
    // as a01 and a1, are equal.
    return a.size() - i < b.size() - j;
}


}  // namespace

// A file that is missing or unreadable gives an empty string, the same as an empty attribute.
std::string readAttribute(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::string defaultDeviceTree() { return "/sys/class/tty"; }

const char* chipDriverName() { return kFtdiDriverName; }

std::vector<std::string> discoverDevices(const std::string& deviceTree) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a tree that cannot be opened gives an empty list rather than an
    // exception.
    for (const auto& entry : fs::directory_iterator(deviceTree, ec)) {
        const fs::path driver = entry.path() / "device" / "driver";
        std::error_code linkError;
        const fs::path target = fs::read_symlink(driver, linkError);
        if (!linkError && target.filename() == kFtdiDriverName) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

namespace {

// The first directory above the tty's device that has a vendor id (the
// interface is between them).
fs::path usbDirectoryOf(const fs::path& ttyDir) {
    std::error_code ec;
    // Links are resolved first, so that the parents walked below are those of the real device and
    // not of the class directory.
    fs::path at = fs::canonical(ttyDir / "device", ec);
    if (ec) return {};
    for (int up = 0; up < 5 && !at.empty() && at != at.root_path(); ++up, at = at.parent_path())
        if (fs::exists(at / "idVendor", ec)) return at;
    return {};
}

}  // namespace

UsbDevice usbDeviceOf(const std::string& deviceTree, const std::string& ttyName) {
    UsbDevice device;
    const fs::path usb = usbDirectoryOf(fs::path(deviceTree) / ttyName);
    if (usb.empty()) return device;
    device.serial = readAttribute(usb / "serial");
    device.vendorId = readAttribute(usb / "idVendor");
    device.productId = readAttribute(usb / "idProduct");
    device.manufacturer = readAttribute(usb / "manufacturer");
    device.product = readAttribute(usb / "product");
    return device;
}

std::vector<AttachedDevice> describeDevices(const std::string& deviceTree) {
    std::vector<AttachedDevice> found;
    for (const std::string& name : discoverDevices(deviceTree)) {
        const UsbDevice usb = usbDeviceOf(deviceTree, name);
        found.push_back({name, usb.serial, usb.vendorId, usb.productId, usb.manufacturer, usb.product});
    }
    return found;
}

fs::path latencyTimerFile(const std::string& deviceTree, const std::string& ttyName) {
    return fs::path(deviceTree) / ttyName / "device" / "latency_timer";
}

bool setChipLatencyTimer(const std::string& deviceTree, const std::string& ttyName,
                         std::uint8_t milliseconds) {
    const fs::path path = latencyTimerFile(deviceTree, ttyName);
    std::error_code ec;
    if (!fs::exists(path, ec)) return true;  // not an FTDI tty: nothing to set
    std::ofstream file(path);
    // Widened because a uint8_t would be streamed as a character: 16 must go out as the digits 16.
    file << unsigned{milliseconds} << '\n';
    // Pushes the value to the file now, so that a refused write shows in the stream's state
    // returned below.
    file.flush();
    return static_cast<bool>(file);
}

std::optional<std::uint8_t> chipLatencyTimer(const std::string& deviceTree, const std::string& ttyName) {
    std::ifstream file(latencyTimerFile(deviceTree, ttyName));
    unsigned milliseconds = 0;
    // The range is checked before the cast, which would turn 300 into 44. No value also covers a
    // missing file, and the driver's close then restores no timer.
    if (!(file >> milliseconds) || milliseconds > 255) return std::nullopt;
    return static_cast<std::uint8_t>(milliseconds);
}

}  // namespace usbdaq::driver
