// The modules' ttys as the system shows them: which are attached, which one
// the library opens as device 0, whether this user may open it and whether
// another program holds it; and, when opening fails, which of those is why.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace usbdaq::tool {

struct Holder {
    int pid = 0;
    std::string program;  // from /proc/PID/comm; empty when unknown
};

struct TtyEntry {
    std::string name;  // "ttyUSB0"
    std::string path;  // "/dev/ttyUSB0"
    std::string serial, vendorId, productId, manufacturer, product;
    bool deviceZero = false;
    bool present = false;  // the device node exists
    bool mayOpen = false;  // this user has read and write access
    std::string access;    // why not, when not: "needs group dialout"
    std::vector<Holder> heldBy;
};

struct Places {
    std::string sysClassTty = "/sys/class/tty";
    std::string devDir = "/dev";
};

// The ttys of the kernel's FTDI serial driver, in the library's order (the
// first is device 0 unless `setting`, the USBDAQ_DEVICE path, names another).
// Opens none of them.
std::vector<TtyEntry> listTtys(const Places& places, const std::string& setting);

// The programs other than this one that hold `path` open or locked, as far
// as /proc lets this user see.
std::vector<Holder> holdersOf(const std::string& path);
// Only the programs holding the advisory lock on `path` (the library takes
// one on the tty it opens).
std::vector<Holder> lockHoldersOf(const std::string& path);

// "PID 1234 (usbdaq)" / "PID 1234" / "another program".
std::string describeHolders(const std::vector<Holder>& holders);

// The ways out a cause names in the caller's own terms: the tool's options,
// or a package's arguments.
struct Remedies {
    std::string nameTty = "--device";
    std::string virtualModule = "--sim";
};

// `--device serial:DAQ0042`, `usbdaq.open(serial=...)`: a module named by its
// chip's USB serial number rather than by a tty number, which moves between
// plugs and boots. The serial in `name` after "serial:", or none.
std::optional<std::string> serialOfDeviceName(const std::string& name);

// The tty (a path under places.devDir) of the attached module with USB
// serial number `serial`; or, when none or several have it, `failure` in one
// line listing the serial numbers attached.
struct SerialLookup {
    std::string path;
    std::string failure;
};
SerialLookup deviceOfSerial(const Places& places, const std::string& serial);

// Why the tty `setting` names (empty: the first FTDI tty) could not be
// opened, in words with what to do, e.g. "permission denied: ...; join ...".
std::string openFailureCause(const Places& places, const std::string& setting, const Remedies& remedies = {});

}  // namespace usbdaq::tool

// The same diagnosis for programs in other languages (the Python package
// loads it from libusbdaq_diagnosis with ctypes): why the tty `device` (null
// or empty: the first FTDI tty) could not be opened, as UTF-8 text with what
// to do, in the system's usual places; `nameTty` and `virtualModule` (null:
// the tool's options) are the caller's ways to name a tty and to run on the
// virtual module. Writes at most `size` bytes, ending in a NUL, and returns
// the length of the whole text (0: nothing found that stops the open).
extern "C" __attribute__((visibility("default"))) std::size_t usbdaq_open_failure_cause(
    const char* device, const char* nameTty, const char* virtualModule, char* text, std::size_t size);

// deviceOfSerial for programs in other languages, in the system's usual
// places unless `sysClassTty` and `devDir` name others (null: the usual
// ones; a test's made-up tree): writes the tty's path to `text` and sets *found to 1, or writes the
// failure's line and sets *found to 0. Writes at most `size` bytes, ending in
// a NUL, and returns the length of the whole text.
extern "C" __attribute__((visibility("default"))) std::size_t usbdaq_device_of_serial(
    const char* serial, const char* sysClassTty, const char* devDir, int* found, char* text, std::size_t size);
