// The virtual module's option text (USBDAQ_SIM_OPTIONS, usbdaq-sim, the
// tool's --sim-options) on arbitrary bytes.
//
// Input: the text. Items are separated as the parser separates them and
// judged one at a time, for the parser applies each item on its own:
// - a text that is refused names its first bad item (or, for an unknown
//   fault, that fault's name and the list of faults), and that item is
//   refused alone while every item before it is accepted alone;
// - a text that is accepted has every item accepted alone, options within
//   their ranges, and reads back the same from the harness's own rendering
//   of those options (seed, every field, every fault in order).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "virtual_module.h"

namespace vm = usbdaq::virtual_module;

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "options: %s in '%.*s'\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

constexpr std::string_view kSeparators = " \t\n,;";

std::vector<std::string_view> itemsOf(std::string_view text) {
    std::vector<std::string_view> items;
    for (std::size_t at = 0;;) {
        const std::size_t start = text.find_first_not_of(kSeparators, at);
        if (start == std::string_view::npos) return items;
        const std::size_t end = text.find_first_of(kSeparators, start);
        items.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return items;
        at = end;
    }
}

std::string number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);  // reads back to the same double
    return buf;
}

// The options as items of the text, written from their meaning.
std::string render(const vm::Options& o) {
    std::string t = "seed=" + std::to_string(o.seed);
    t += " channels=" + std::to_string(o.channels);
    t += " baud=" + std::to_string(o.onlyBaud);
    t += " latency=" + number(o.latencyMs);
    t += o.byteTime ? " bytetime=on" : " bytetime=off";
    t += o.virtualClock ? " clock=virtual" : " clock=real";
    for (const auto& [channel, s] : o.signals) {
        t += " ch" + std::to_string(channel) + "=";
        switch (s.kind) {
            case vm::Signal::Kind::Dc: t += "dc:" + number(s.volts); break;
            case vm::Signal::Kind::Sine:
                t += "sine:" + number(s.frequencyHz) + ":" + number(s.volts) + ":" + number(s.offsetVolts);
                break;
            case vm::Signal::Kind::Noise: t += "noise:" + number(s.volts) + ":" + number(s.offsetVolts); break;
            case vm::Signal::Kind::Dac: t += "dac:" + std::to_string(s.dacChannel); break;
        }
    }
    for (const vm::Fault& f : o.faults) {
        t += " fault=";
        t += vm::faultName(f.kind);
        if (f.value) t += ":" + number(*f.value);
        if (f.command) t += "@" + *f.command;
        t += "%" + number(f.probability);
        if (f.only != 0) t += "#" + std::to_string(f.only);
    }
    return t;
}

bool sameSignal(const vm::Signal& a, const vm::Signal& b) {
    return a.kind == b.kind && a.volts == b.volts && a.frequencyHz == b.frequencyHz &&
           a.offsetVolts == b.offsetVolts && a.dacChannel == b.dacChannel;
}

bool sameFault(const vm::Fault& a, const vm::Fault& b) {
    return a.kind == b.kind && a.value == b.value && a.command == b.command &&
           a.probability == b.probability && a.only == b.only;
}

bool same(const vm::Options& a, const vm::Options& b) {
    if (a.seed != b.seed || a.channels != b.channels || a.onlyBaud != b.onlyBaud ||
        a.latencyMs != b.latencyMs || a.byteTime != b.byteTime || a.virtualClock != b.virtualClock ||
        a.signals.size() != b.signals.size() || a.faults.size() != b.faults.size()) {
        return false;
    }
    for (auto i = a.signals.begin(), j = b.signals.begin(); i != a.signals.end(); ++i, ++j) {
        if (i->first != j->first || !sameSignal(i->second, j->second)) return false;
    }
    for (std::size_t i = 0; i < a.faults.size(); ++i) {
        if (!sameFault(a.faults[i], b.faults[i])) return false;
    }
    return true;
}

void checkRanges(const vm::Options& o, std::string_view text) {
    if (o.channels < 1 || o.channels > vm::VirtualModule::kMaxChannels) fail("channels out of range", text);
    if (!(o.latencyMs >= 0) || !std::isfinite(o.latencyMs)) fail("latency negative or not finite", text);
    for (const auto& [channel, s] : o.signals) {
        if (channel >= vm::VirtualModule::kMaxChannels) fail("signal on a channel past the last", text);
        if (!std::isfinite(s.volts) || !std::isfinite(s.frequencyHz) || !std::isfinite(s.offsetVolts)) {
            fail("signal value not finite", text);
        }
        if (s.kind == vm::Signal::Kind::Dac && s.dacChannel >= vm::VirtualModule::kDacChannels) {
            fail("signal from an analog output that does not exist", text);
        }
    }
    for (const vm::Fault& f : o.faults) {
        if (f.value && !(*f.value >= 0 && std::isfinite(*f.value))) fail("fault value negative or not finite", text);
        if (!(f.probability >= 0 && f.probability <= 1)) fail("fault probability outside 0..1", text);
        if (f.command && f.command->empty()) fail("fault limited to an empty command name", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t length) {
    const std::string_view text(reinterpret_cast<const char*>(input), length);
    std::string error;
    const auto options = vm::parseOptions(text, &error);
    const auto items = itemsOf(text);

    if (!options) {
        const std::string_view prefix = "bad virtual module option '";
        const std::string_view unknown = "unknown fault '";
        std::string_view blamed;
        if (error.compare(0, unknown.size(), unknown) == 0) {
            // Named by its fault: the first item of that fault's name, which is no fault's.
            // A name holds no separator, so no "; " either; it may hold quotes.
            const std::size_t nameEnd = error.find("'; faults: ", unknown.size());
            const std::string name = error.substr(unknown.size(), nameEnd - unknown.size());
            if (nameEnd == std::string::npos || error.substr(nameEnd) != "'; faults: " + vm::faultNames()) {
                fail("an unknown fault refused without the list of faults", text);
            }
            if (vm::faultByName(name)) fail("a known fault called unknown", text);
            for (std::string_view item : items) {
                const std::string head = "fault=" + name;
                if (item.substr(0, head.size()) == head &&
                    (item.size() == head.size() || std::string_view(":@%#").find(item[head.size()]) != std::string_view::npos)) {
                    blamed = item;
                    break;
                }
            }
            if (blamed.empty()) fail("the unknown fault is in no item of the text", text);
        } else {
            if (error.size() < prefix.size() + 1 || error.compare(0, prefix.size(), prefix) != 0 || error.back() != '\'') {
                fail("refused without naming an item", text);
            }
            blamed = std::string_view(error).substr(prefix.size(), error.size() - prefix.size() - 1);
        }
        std::size_t i = 0;
        while (i < items.size() && items[i] != blamed) {
            if (!vm::parseOptions(items[i])) fail("an item before the one named is refused alone", text);
            ++i;
        }
        if (i == items.size()) fail("the item named is not in the text", text);
        if (vm::parseOptions(blamed)) fail("the item named is accepted alone", text);
        return 0;
    }

    checkRanges(*options, text);
    for (std::string_view item : items) {
        if (!vm::parseOptions(item)) fail("an item of an accepted text is refused alone", text);
    }
    const std::string rendered = render(*options);
    const auto again = vm::parseOptions(rendered, &error);
    if (!again) fail(("the rendered options are refused: " + error).c_str(), text);
    if (!same(*options, *again)) fail(("the rendered options read back differently: " + rendered).c_str(), text);
    return 0;
}
