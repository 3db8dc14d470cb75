// The open module for one run of the tool, and the analog configuration the
// run applies before reading (the library keeps it per process, so every run
// configures again).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/values.h"
#include "usbdaq.h"

namespace usbdaq::tool {

// Where DAQ_Open looks, from the USBDAQ_DEVICE setting, in words.
std::string deviceDescription();

// --sim: this run serves its own virtual module on the pseudo-terminal at
// `tty` and points the library at it.
void useVirtualModule(const std::string& tty);
bool onVirtualModule();

// Opens the module on construction and closes it on destruction.
class Module {
public:
    Module();
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    DAQ_Handle handle() const { return handle_; }

private:
    DAQ_Handle handle_ = nullptr;
};

inline constexpr int kDefaultGain = 1;

struct AnalogSetup {
    std::optional<int> mode;               // DAQ_SetADCMode first: it forgets every channel
    std::optional<int> rate;               // DAQ_SetADCRate
    std::vector<unsigned> channels;        // enabled at their gain (kDefaultGain unless in gains)
    std::map<unsigned, int> gains;         // --gain CH=G; these channels are enabled too

    int gainOf(unsigned channel) const;
    // channels and the channels named in gains, in ascending order, once each.
    std::vector<unsigned> allChannels() const;
};

// Sends mode, rate and every channel's configuration.
void applyAnalogSetup(const Module& module, const AnalogSetup& setup);

}  // namespace usbdaq::tool
