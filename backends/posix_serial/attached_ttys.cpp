// What the device events leave attached, on any system with a discovery.
#include <utility>

#include "device_events.h"

namespace usbdaq::driver {

// Keeps a map from tty name to description, filled by one scan here and then changed by one event
// at a time. An add scans the device tree again to describe the tty; a remove is answered from the
// map alone.
AttachedTtys::AttachedTtys(std::string deviceTree) : deviceTree_(std::move(deviceTree)) {
    for (AttachedDevice& d : describeDevices(deviceTree_)) byName_[d.name] = std::move(d);
}

std::optional<DeviceEvent> AttachedTtys::onEvent(const std::string& action, const std::string& name) {
    if (action == "remove") {
        const auto it = byName_.find(name);
        if (it == byName_.end()) return std::nullopt;  // not a module's
        DeviceEvent event{DeviceEvent::Kind::Detached, std::move(it->second)};
        byName_.erase(it);
        return event;
    }
    if (action != "add") return std::nullopt;
    for (AttachedDevice& d : describeDevices(deviceTree_)) {
        if (d.name != name) continue;
        byName_[name] = d;
        return DeviceEvent{DeviceEvent::Kind::Attached, std::move(d)};
    }
    return std::nullopt;
}

std::vector<AttachedDevice> AttachedTtys::attached() const {
    std::vector<AttachedDevice> out;
    // The scan supplies the order (ttyUSB2 before ttyUSB10, which the map would reverse). A tty
    // missing from either the scan or the map is left out.
    for (const std::string& name : discoverDevices(deviceTree_)) {
        if (const auto it = byName_.find(name); it != byName_.end()) out.push_back(it->second);
    }
    return out;
}

}  // namespace usbdaq::driver
