// The list command: the attached modules' ttys, without opening any.
#include <cstdlib>

#include <fmt/format.h>

#include "commands.h"
#include "posix_serial/tty_discovery.h"

namespace usbdaq::tool {

void runList(Format format, const Places& places) {
    const char* settingText = std::getenv("USBDAQ_DEVICE");
    const std::string setting = settingText ? settingText : "";
    const bool named = !setting.empty() && !onVirtualModule();
    const auto ttys = listTtys(places, named ? setting : "");

    std::string deviceZero;
    if (onVirtualModule()) deviceZero = "the " + deviceDescription() + " (--sim)";
    else if (named) deviceZero = setting + " (USBDAQ_DEVICE)";
    else if (!ttys.empty()) deviceZero = ttys.front().path;

    auto usbId = [](const TtyEntry& e) {
        return e.vendorId.empty() ? std::string() : fmt::format("{}:{}", e.vendorId, e.productId);
    };
    auto description = [](const TtyEntry& e) {
        if (e.manufacturer.empty()) return e.product;
        return e.product.empty() ? e.manufacturer : e.manufacturer + " " + e.product;
    };
    auto held = [](const TtyEntry& e) { return e.heldBy.empty() ? std::string("no") : describeHolders(e.heldBy); };

    switch (format) {
        case Format::Json: {
            Json modules = Json::array();
            for (const TtyEntry& e : ttys) {
                Json holders = Json::array();
                for (const Holder& h : e.heldBy)
                    holders.push_back({{"pid", h.pid}, {"program", h.program.empty() ? Json(nullptr) : Json(h.program)}});
                modules.push_back({{"tty", e.path},
                                   {"device_0", e.deviceZero},
                                   {"serial", e.serial},
                                   {"vendor_id", e.vendorId},
                                   {"product_id", e.productId},
                                   {"manufacturer", e.manufacturer},
                                   {"product", e.product},
                                   {"may_open", e.mayOpen},
                                   {"held_by", holders}});
            }
            emitJson({{"device_0", deviceZero.empty() ? Json(nullptr) : Json(deviceZero)}, {"modules", modules}});
            return;
        }
        case Format::Csv: {
            Table t({"tty", "device_0", "serial", "usb_id", "description", "may_open", "held_by"});
            for (const TtyEntry& e : ttys)
                t.add({e.path, e.deviceZero ? "yes" : "no", e.serial, usbId(e), description(e),
                       e.mayOpen ? "yes" : "no", e.heldBy.empty() ? "" : describeHolders(e.heldBy)});
            emit(t.csv());
            return;
        }
        case Format::Human: {
            if (ttys.empty()) {
                emit(fmt::format("no module attached: no tty of the {} driver in {}{}\n", driver::chipDriverName(),
                                 places.sysClassTty,
                                 deviceZero.empty() ? "" : fmt::format("\ndevice 0 is {}", deviceZero)));
                return;
            }
            Table t({"tty", "device", "serial", "usb id", "description", "may open", "held by another program"},
                    {0, 1, 2, 3, 4, 5, 6});
            for (const TtyEntry& e : ttys)
                t.add({e.path, e.deviceZero ? "0" : "", e.serial, usbId(e), description(e),
                       e.mayOpen ? "yes" : "no: " + e.access, held(e)});
            std::string text = t.render();
            if (named) text += fmt::format("device 0 is {}\n", deviceZero);
            // The library opens one module, device 0; the others are reached by name.
            if (ttys.size() > 1)
                text += fmt::format("{} modules attached: name one with --device serial:SERIAL (the tool, one "
                                    "process per module) or usbdaq.open(serial=..., process=True) (Python)\n",
                                    ttys.size());
            emit(text);
            return;
        }
    }
}

}  // namespace usbdaq::tool
