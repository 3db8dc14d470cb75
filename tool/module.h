// The open module for one run of the tool, the analog configuration the run
// applies before reading (the library keeps it per process, so every run
// configures again), and the checks that what a run names is on the module.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devices.h"
#include "protocol/values.h"
#include "usbdaq.h"

namespace usbdaq::tool {

// Where DAQ_Open looks, from the USBDAQ_DEVICE setting, in words.
std::string deviceDescription();
// --device serial:SERIAL named the module by its USB serial number, which
// the run's messages give with the tty.
void useSerial(const std::string& serial);
// Where a failed open is diagnosed (tests point it at a made-up sysfs).
void setDevicePlaces(const Places& places);
const Places& devicePlaces();

// --sim: this run serves its own virtual module on the pseudo-terminal at
// `tty` and points the library at it; `options` are its --sim-options.
void useVirtualModule(const std::string& tty, const std::string& options = {});
bool onVirtualModule();
std::string virtualModuleOptions();

// The tty DAQ_Open opens and, for a module's, its USB serial number (empty
// where unknown: a virtual module, or a tty the system does not list).
struct DeviceIdentity {
    std::string path;
    std::string serial;
};
DeviceIdentity deviceIdentity();

// Opens the module on construction and closes it on destruction. A failed
// open says why: no such file, permission denied, not a tty, in use, none attached.
class Module {
public:
    Module();
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    DAQ_Handle handle() const { return handle_; }
    // The module opened again in this one's place (--reconnect) after this
    // one's handle was closed; null when none could be.
    void adopt(DAQ_Handle handle) { handle_ = handle; }

private:
    DAQ_Handle handle_ = nullptr;
};

inline constexpr int kDefaultGain = 1;

struct AnalogSetup {
    std::optional<int> mode;               // DAQ_SetADCMode first: it forgets every channel
    std::optional<int> rate;               // DAQ_SetADCRate
    std::vector<unsigned> channels;        // enabled at their gain (kDefaultGain unless in gains)
    std::map<unsigned, int> gains;         // --gain CH=G; these channels are enabled too
    std::set<unsigned> named;              // the channels the user named (--channels, --gain)

    int gainOf(unsigned channel) const;
    // channels and the channels named in gains, in ascending order, once each.
    std::vector<unsigned> allChannels() const;
};

// Sends mode, rate and every channel's configuration.
void applyAnalogSetup(const Module& module, const AnalogSetup& setup);

// Refuse, with the range the module reports, a channel, line or counter it
// does not have (a RangeFailure). One multi-record read of that kind asks it.
void requireAnalogChannels(const Module& module, AnalogSetup& setup, const std::set<unsigned>& named);
void requireDigitalLine(const Module& module, int line);
void requireCounter(const Module& module, int counter);
// Throws the RangeFailure for the ids in `named` missing from `reported`.
void requireReported(const char* one, const char* many, const std::set<unsigned>& named,
                     const std::set<unsigned>& reported);

}  // namespace usbdaq::tool
