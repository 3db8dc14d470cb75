/*
 * Holds the process-wide choice of module, then opens, configures and questions it through the
 * DAQ_ calls. The choice lives in USBDAQ_DEVICE and in the globals below, which supply messages
 * and failure diagnosis, so the setters must run before a Module is constructed. With the module
 * open, applyAnalogSetup sends the configuration and the require functions compare the ids in a
 * reading with those named. An absent id ends in a RangeFailure.
 */
#include "module.h"

#include <algorithm>
#include <iterator>
#include <cstdlib>

#include <fmt/format.h>

#include "commands.h"
#include "failure.h"

namespace usbdaq::tool {

namespace {

Places g_places;
std::string g_virtualTty;  // empty: a real module
std::string g_serial;      // --device serial:SERIAL; empty: named by its tty, or not at all
std::string g_virtualOptions;
// Upper end of the widest probe in requireAnalogChannels.
constexpr unsigned kMaxChannelNumber = wire::kMaxItemId;

// An empty USBDAQ_DEVICE counts as unset. The pointer belongs to the environment, so a later
// setenv can invalidate it: use it at once or copy it.
const char* deviceSetting() {
    const char* device = std::getenv("USBDAQ_DEVICE");
    return device != nullptr && *device != '\0' ? device : nullptr;
}

std::string ranges(const std::set<unsigned>& ids) { return idRanges({ids.begin(), ids.end()}); }

// "analog channel 99 is" / "analog channels 16-20 are", then the range there is.
[[noreturn]] void refuse(const char* one, const char* many, const std::set<unsigned>& missing,
                         const std::set<unsigned>& reported) {
    // The reported side keeps the plural word even for a single id.
    throw RangeFailure(fmt::format("{} {} {} not on this module, which reports {}", missing.size() == 1 ? one : many,
                                   ranges(missing), missing.size() == 1 ? "is" : "are",
                                   reported.empty() ? std::string("none") : fmt::format("{} {}", many, ranges(reported))));
}

// One DAQ_ReadADCs: the channels the module reports, or the failed status.
int reportedChannels(const Module& module, std::set<unsigned>* reported) {
    // ids[0] is the count and the ids start at ids[1].
    int ids[DAQ_RECORD_IDS];
    double volts[DAQ_RECORD_VALUES];
    int status = DAQ_Ok;
    {
        // The braces end the PendingWait as soon as the call returns, so it covers the wait for
        // the module and nothing after it.
        PendingWait pending("cannot ask the module which analog channels it has");
        status = DAQ_ReadADCs(module.handle(), ids, volts);
    }
    // With ids = {3, 0, 1, 2} this inserts 0, 1 and 2. It adds to the set without clearing it, and
    // a failed read leaves the set as it was.
    if (status == DAQ_Ok) reported->insert(ids + 1, ids + 1 + ids[0]);
    return status;
}

}  // namespace

void requireReported(const char* one, const char* many, const std::set<unsigned>& named,
                     const std::set<unsigned>& reported) {
    // Both inputs are sorted sets, as set_difference needs: named {2, 9} against reported {0..7}
    // leaves {9}.
    std::set<unsigned> missing;
    std::ranges::set_difference(named, reported, std::inserter(missing, missing.end()));
    if (!missing.empty()) refuse(one, many, missing, reported);
}

// The tty must not be empty, because a non-empty g_virtualTty is what onVirtualModule tests. The
// setenv replaces a device set earlier.
void useVirtualModule(const std::string& tty, const std::string& options) {
    g_virtualTty = tty;
    g_virtualOptions = options;
    setenv("USBDAQ_DEVICE", tty.c_str(), 1);
}

bool onVirtualModule() { return !g_virtualTty.empty(); }
std::string virtualModuleOptions() { return g_virtualOptions; }

DeviceIdentity deviceIdentity() {
    if (onVirtualModule()) return {g_virtualTty, {}};
    const char* setting = deviceSetting();
    for (const TtyEntry& tty : listTtys(g_places, setting ? setting : "")) {
        // With a setting the path must match it exactly; without one the entry flagged deviceZero
        // is taken.
        if (setting != nullptr ? tty.path == setting : tty.deviceZero) return {tty.path, tty.serial};
    }
    return {setting ? setting : "", {}};
}

std::string deviceDescription() {
    // Tested first because useVirtualModule also sets USBDAQ_DEVICE, and the pseudo-terminal would
    // otherwise be described as a real device.
    if (onVirtualModule()) return "virtual module on " + g_virtualTty;
    const char* device = deviceSetting();
    if (device == nullptr) return "first FTDI serial tty";
    if (!g_serial.empty()) return fmt::format("serial {} on {}", g_serial, device);
    return device;
}

void useSerial(const std::string& serial) { g_serial = serial; }

void setDevicePlaces(const Places& places) { g_places = places; }

const Places& devicePlaces() { return g_places; }

Module::Module() {
    DAQ_Handle handle = nullptr;
    const std::string what = "cannot open the module (" + deviceDescription() + ")";
    int status = DAQ_Ok;
    {
        PendingWait pending(what);  // the handshake waits for the module
        status = DAQ_Open(&handle);
    }
    const char* setting = deviceSetting();
    // Only a failed open of a real module is looked up in the system. When no cause is found,
    // check below reports the bare status.
    if (status == DAQ_ErrOpen && !onVirtualModule()) {
        std::string cause = openFailureCause(g_places, setting ? setting : "");
        if (!cause.empty()) fail(status, what, cause);
    }
    check(status, what);
    // Stored only once check has passed: a constructor that throws gets no destructor call.
    handle_ = handle;
}

// Closes whichever handle is held now, which after adopt is not the constructor's; adopt(nullptr)
// leaves nothing to close.
Module::~Module() {
    // DAQ_Close reports DAQ_Ok for any handle; a module that stopped answering
    // makes it wait for its handshake first, which is the library's business.
    if (handle_ != nullptr) DAQ_Close(handle_);
}

int AnalogSetup::gainOf(unsigned channel) const {
    auto it = gains.find(channel);
    return it == gains.end() ? kDefaultGain : it->second;
}

// channels {3, 1, 3} with a gain for 5 gives {1, 3, 5}.
std::vector<unsigned> AnalogSetup::allChannels() const {
    std::set<unsigned> all(channels.begin(), channels.end());
    for (const auto& [channel, gain] : gains) all.insert(channel);
    return {all.begin(), all.end()};
}

void applyAnalogSetup(const Module& module, const AnalogSetup& setup) {
    // The mode call must stay ahead of the channel loop, or the channels just enabled would be
    // lost. An unset mode or rate sends nothing.
    if (setup.mode) checked("cannot set the acquisition mode",
            [&] { return DAQ_SetADCMode(module.handle(), *setup.mode); });
    if (setup.rate) checked("cannot set the sample rate",
            [&] { return DAQ_SetADCRate(module.handle(), *setup.rate); });
    for (unsigned channel : setup.allChannels()) {
        int gain = setup.gainOf(channel);
        checked(fmt::format("cannot configure analog channel {} with gain {}", channel, gain),
                [&] { return DAQ_SetADCConf(module.handle(), channel, 1, gain); });
    }
}

// Expects setup to have been applied already. It may enable more channels on the module, and adds
// them to setup so that the two still agree.
void requireAnalogChannels(const Module& module, AnalogSetup& setup, const std::set<unsigned>& named) {
    if (named.empty()) return;
    std::set<unsigned> reported;
    int status = reportedChannels(module, &reported);
    // Captures by reference, so each call judges the latest reading.
    auto allThere = [&] { return std::ranges::includes(reported, named); };
    if (status == DAQ_Ok && allThere()) return;
    // DAQ_ErrReplyChannel goes on to the probing below; any other failed status ends here.
    if (status != DAQ_ErrReplyChannel) check(status, "cannot ask the module which analog channels it has");
    // Either a channel is missing, or the module still has channels enabled
    // that this run did not configure. Enabled as well, the usual channels
    // settle most cases cheaply; only to refuse a channel is every channel
    // number enabled, so that the answer tells the whole range the module has.
    for (const unsigned last : {kDefaultChannelCount - 1, unsigned{kMaxChannelNumber}}) {
        const auto configured = setup.allChannels();
        for (unsigned c = 0; c <= last; ++c) {
            // Skipping configured channels preserves their gain: one set to gain 4 would otherwise
            // fall back to the default. The second pass also skips what the first enabled.
            if (std::ranges::find(configured, c) != configured.end()) continue;
            checked(fmt::format("cannot configure analog channel {} with gain {}", c, kDefaultGain),
                    [&] { return DAQ_SetADCConf(module.handle(), c, 1, kDefaultGain); });
            setup.channels.push_back(c);
        }
        // reportedChannels only adds, so ids from the previous reading must go first.
        reported.clear();
        check(reportedChannels(module, &reported), "cannot ask the module which analog channels it has");
        if (allThere()) return;
    }
    // Reached only when a named channel is still absent after the full probe, so this throws.
    requireReported("analog channel", "analog channels", named, reported);
}

void requireDigitalLine(const Module& module, int line) {
    int ids[DAQ_RECORD_IDS], states[DAQ_RECORD_VALUES];
    checked("cannot ask the module which digital lines it has",
            [&] { return DAQ_ReadDgts(module.handle(), ids, states); });
    // Same layout as the analog reading, count first. One reading decides here, with no enabling
    // beforehand.
    const std::set<unsigned> reported(ids + 1, ids + 1 + ids[0]);
    requireReported("digital line", "digital lines", {static_cast<unsigned>(line)}, reported);
}

void requireCounter(const Module& module, int counter) {
    int ids[DAQ_RECORD_IDS], values[DAQ_RECORD_VALUES];
    checked("cannot ask the module which counters it has",
            [&] { return DAQ_ReadCnters(module.handle(), ids, values); });
    const std::set<unsigned> reported(ids + 1, ids + 1 + ids[0]);
    requireReported("counter", "counters", {static_cast<unsigned>(counter)}, reported);
}

}  // namespace usbdaq::tool
