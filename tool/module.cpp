#include "module.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "failure.h"

namespace usbdaq::tool {

namespace {
std::string g_virtualTty;  // empty: a real module
}  // namespace

void useVirtualModule(const std::string& tty) {
    g_virtualTty = tty;
    setenv("USBDAQ_DEVICE", tty.c_str(), 1);
}

bool onVirtualModule() { return !g_virtualTty.empty(); }

std::string deviceDescription() {
    if (onVirtualModule()) return "virtual module on " + g_virtualTty;
    const char* device = std::getenv("USBDAQ_DEVICE");
    if (device == nullptr || *device == '\0') return "first FTDI serial tty";
    return device;
}

Module::Module() {
    DAQ_Handle handle = nullptr;
    check(DAQ_Open(&handle), "cannot open the module (" + deviceDescription() + ")");
    handle_ = handle;
}

Module::~Module() {
    // DAQ_Close reports DAQ_Ok for any handle; a module that stopped answering
    // makes it wait for its handshake first, which is the library's business.
    if (handle_ != nullptr) DAQ_Close(handle_);
}

int AnalogSetup::gainOf(unsigned channel) const {
    auto it = gains.find(channel);
    return it == gains.end() ? kDefaultGain : it->second;
}

std::vector<unsigned> AnalogSetup::allChannels() const {
    std::set<unsigned> all(channels.begin(), channels.end());
    for (const auto& [channel, gain] : gains) all.insert(channel);
    return {all.begin(), all.end()};
}

void applyAnalogSetup(const Module& module, const AnalogSetup& setup) {
    if (setup.mode) check(DAQ_SetADCMode(module.handle(), *setup.mode), "cannot set the acquisition mode");
    if (setup.rate) check(DAQ_SetADCRate(module.handle(), *setup.rate), "cannot set the sample rate");
    for (unsigned channel : setup.allChannels()) {
        int gain = setup.gainOf(channel);
        check(DAQ_SetADCConf(module.handle(), channel, 1, gain),
              fmt::format("cannot configure analog channel {} with gain {}", channel, gain));
    }
}

}  // namespace usbdaq::tool
