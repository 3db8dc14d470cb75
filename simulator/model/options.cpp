// The option text of the virtual module (USBDAQ_SIM_OPTIONS, usbdaq-sim).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "protocol/commands.h"
#include "virtual_module.h"

namespace usbdaq::virtual_module {

namespace {

// Option text is cut into items at blanks, commas and semicolons, each item is split at its first
// '=', and the key decides which parser reads the value into an Options that starts from its
// defaults. The first bad item ends the parse and no partial result is returned. A repeated key
// overwrites the earlier value, except that faults add up. Fault lookup, the error text for an
// unknown fault and the help all read one name table, so they agree.
std::optional<double> toNumber(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be used up, so "5ms" fails, as does empty text. from_chars also accepts
    // "inf" and "nan", which the last test turns away.
    if (ec != std::errc{} || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Decimal digits alone pass: a sign, a fraction or a value beyond 64 bits gives nullopt. Narrower
// limits are the caller's to check.
std::optional<std::uint64_t> toUnsigned(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// Returns at least one part, even for empty text, so a caller may read parts[0] unasked.
// Neighbouring separators give an empty part: "a::b" is "a", "", "b". The parts are views into the
// text and must not outlive it.
std::vector<std::string_view> splitOn(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        // For the last part `at` is npos and the count is huge; substr cuts it to what is left.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Names are compared exactly, case included. "all" is accepted although it is no command, because
// applyFaults gives it a meaning.
bool knownCommand(std::string_view name) {
    if (name == "all") return true;
    return std::any_of(wire::kCommands.begin(), wire::kCommands.end(),
                       [&](const wire::Command& c) { return c.name == name; });
}

// dc:V | sine:HZ:AMPLITUDE[:OFFSET] | noise:SIGMA[:OFFSET] | dac:N
std::optional<Signal> parseSignal(std::string_view text) {
    const auto parts = splitOn(text, ':');
    std::vector<double> numbers;
    // Everything after the kind has to be a number, whatever the kind, so an empty part as in
    // "sine:50::1" fails here.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        auto n = toNumber(parts[i]);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    Signal s;
    if (parts[0] == "dc" && numbers.size() == 1) {
        s.kind = Signal::Kind::Dc;
        s.volts = numbers[0];
    } else if (parts[0] == "sine" && (numbers.size() == 2 || numbers.size() == 3)) {
        // "sine:50:2:0.5" becomes 50 Hz with an amplitude of 2 V around 0.5 V. Without the third
        // number the offset keeps its default.
        s.kind = Signal::Kind::Sine;
        s.frequencyHz = numbers[0];
        s.volts = numbers[1];
        if (numbers.size() == 3) s.offsetVolts = numbers[2];
    } else if (parts[0] == "noise" && (numbers.size() == 1 || numbers.size() == 2)) {
        s.kind = Signal::Kind::Noise;
        // For noise, `volts` holds the standard deviation that inputVolts scales its draw by.
        s.volts = numbers[0];
        if (numbers.size() == 2) s.offsetVolts = numbers[1];
    } else if (parts[0] == "dac" && numbers.size() == 1 && numbers[0] >= 0 &&
               numbers[0] < VirtualModule::kDacChannels && numbers[0] == std::floor(numbers[0])) {
        s.kind = Signal::Kind::Dac;
        // The condition has already refused negative, fractional and too large numbers, so the
        // cast loses nothing: "dac:0.5" never gets here.
        s.dacChannel = static_cast<unsigned>(numbers[0]);
    } else {
        return std::nullopt;
    }
    return s;
}

// NAME[:VALUE][@COMMAND][%PROBABILITY][#N], modifiers in any order. A name
// that is no fault's is worth its own message: the list to choose from.
std::optional<Fault> parseFault(std::string_view text, std::string* why) {
    // Without modifiers this is npos, which makes the whole text the name and skips the loop
    // below.
    const std::size_t nameEnd = text.find_first_of(":@%#");
    auto kind = faultByName(text.substr(0, nameEnd));
    if (!kind) {
        *why = "unknown fault '" + std::string(text.substr(0, nameEnd)) + "'; faults: " + faultNames();
        return std::nullopt;
    }
    Fault fault;
    fault.kind = *kind;
    std::size_t at = nameEnd;
    // Each round reads one mark and the text up to the next. "X:20@ReadADC#2" has its marks at 1,
    // 4 and 12, giving "20", "ReadADC" and "2"; the last search finds npos and ends the loop. A
    // repeated mark overwrites the earlier one.
    while (at != std::string_view::npos) {
        const char mark = text[at];
        const std::size_t next = text.find_first_of(":@%#", at + 1);
        const std::string_view arg = text.substr(at + 1, next == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : next - at - 1);
        if (mark == ':') {
            auto v = toNumber(arg);
            // A plain return leaves *why empty, and parseOptions then quotes the whole item
            // instead.
            if (!v || *v < 0) return std::nullopt;
            fault.value = *v;
        } else if (mark == '@') {
            if (!knownCommand(arg)) return std::nullopt;
            fault.command = std::string(arg);
        } else if (mark == '%') {
            auto p = toNumber(arg);
            if (!p || *p < 0 || *p > 1) return std::nullopt;
            fault.probability = *p;
        } else {
            auto n = toUnsigned(arg);
            // Zero is refused because `only` equal to 0 tells applyFaults that there is no such
            // limit.
            if (!n || *n == 0 || *n > UINT32_MAX) return std::nullopt;
            fault.only = static_cast<std::uint32_t>(*n);
        }
        at = next;
    }
    return fault;
}

// False for a bad item; *why then says more than that, where it can.
bool applyItem(Options& options, std::string_view item, std::string* why) {
    // Splits at the first '='; an item without one is bad, as there are no bare flags.
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);

    if (key == "seed") {
        auto n = toUnsigned(value);
        if (!n) return false;
        options.seed = *n;
    } else if (key == "channels") {
        auto n = toUnsigned(value);
        if (!n || *n < 1 || *n > VirtualModule::kMaxChannels) return false;
        options.channels = static_cast<unsigned>(*n);
    } else if (key == "baud") {
        auto n = toUnsigned(value);
        // Zero is accepted and means any rate, since feed compares rates only when onlyBaud is not
        // 0.
        if (!n || *n > UINT32_MAX) return false;
        options.onlyBaud = static_cast<std::uint32_t>(*n);
    } else if (key == "latency") {
        auto ms = toNumber(value);
        if (!ms || *ms < 0) return false;
        options.latencyMs = *ms;
    } else if (key == "bytetime") {
        if (value != "on" && value != "off") return false;
        options.byteTime = value == "on";
    } else if (key == "sampletime") {
        if (value != "on" && value != "off") return false;
        options.sampleTime = value == "on";
    } else if (key == "clock") {
        if (value != "virtual" && value != "real") return false;
        options.virtualClock = value == "virtual";
    } else if (key == "fault") {
        auto fault = parseFault(value, why);
        if (!fault) return false;
        // Repeats are kept, and each entry gets its own match count, so one fault can be asked for
        // with different commands or values.
        options.faults.push_back(*fault);
    } else if (key.size() > 2 && key.substr(0, 2) == "ch") {
        // "channels" also begins with "ch" and has to be tested before this branch.
        auto channel = toUnsigned(key.substr(2));
        auto signal = parseSignal(value);
        // Checked against the largest possible channel count, not the chosen one, so that chN may
        // come before channels=N in the text. A signal set beyond the chosen count is kept, but
        // inputVolts reads 0 there.
        if (!channel || *channel >= VirtualModule::kMaxChannels || !signal) return false;
        options.signals[static_cast<unsigned>(*channel)] = *signal;
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::optional<FaultKind> faultByName(std::string_view name) {
    for (const FaultName& f : kFaultNames) {
        if (f.name == name) return f.kind;
    }
    return std::nullopt;
}

// Where several names share a kind, the first in the table is the one reported.
const char* faultName(FaultKind kind) {
    for (const FaultName& f : kFaultNames) {
        if (f.kind == kind) return f.name.data();
    }
    return "?";
}

// Lists each kind once, in table order, even if it has more than one name.
std::vector<FaultKind> faultKinds() {
    std::vector<FaultKind> kinds;
    for (const FaultName& f : kFaultNames) {
        if (std::find(kinds.begin(), kinds.end(), f.kind) == kinds.end()) kinds.push_back(f.kind);
    }
    return kinds;
}

// Empty text, or nothing but separators, gives the defaults. `error` may be null and is written
// only on failure.
std::optional<Options> parseOptions(std::string_view text, std::string* error) {
    Options options;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t\n,;", at);
        if (start == std::string_view::npos) break;
        const std::size_t end = text.find_first_of(" \t\n,;", start);
        // At the end of the text `end` is npos: the item runs to the end, and `at` then stops the
        // loop.
        const std::string_view item = text.substr(start, end - start);
        std::string why;
        if (!applyItem(options, item, &why)) {
            if (error) *error = why.empty() ? "bad virtual module option '" + std::string(item) + "'" : why;
            return std::nullopt;
        }
        at = end;
    }
    return options;
}

std::string faultNames() {
    std::string names;
    for (const FaultName& f : kFaultNames) names += (names.empty() ? "" : ", ") + std::string(f.name);
    return names;
}

// The option lines are fixed text; the fault part is built word by word, so a new name in the
// table wraps by itself.
std::string optionsHelp() {
    // The fault names, from their table, wrapped under the item's column.
    constexpr std::size_t kColumn = 22, kWidth = 92;
    std::string faults = std::string(kColumn, ' ') + "NAME one of";
    std::size_t lineStart = 0;
    const std::string words = faultNames() + "; @COMMAND limits it to one command (e.g. ReadADC, Ping, all);"
                              " %P fires with probability P; #N fires on the N-th matching request only";
    for (std::size_t at = 0; at < words.size();) {
        // The last word has no space after it, so npos is brought back to the length.
        const std::size_t end = std::min(words.find(' ', at), words.size());
        const std::string word = words.substr(at, end - at);
        // The 1 is the space before the word. A line of 88 characters takes a word of 3 letters,
        // reaching 92, but one of 4 starts a new line.
        if (faults.size() - lineStart + 1 + word.size() > kWidth) {
            faults += "\n" + std::string(kColumn, ' ');
            // Points just past the line break, so the indent counts towards the width.
            lineStart = faults.size() - kColumn;
        } else {
            faults += ' ';
        }
        faults += word;
        at = end + 1;
    }
    return "  seed=N              seed of noise, snapshot order, fault draws (default 1)\n"
           "  channels=N          analog inputs 0..N-1, 1 to 64 (default 16)\n"
           "  baud=RATE           answer only at this baud rate (default: any)\n"
           "  latency=MS          time from request to first reply byte (default 0.2)\n"
           "  bytetime=on|off     replies take 10 bit times per byte (default on)\n"
           "  sampletime=on|off   a series waits for its samples' periods (default on)\n"
           "  clock=virtual|real  in-process only: time moves when polled (default real)\n"
           "  chN=dc:V            input N at a DC level\n"
           "  chN=sine:HZ:AMP[:OFFSET]  input N a sine\n"
           "  chN=noise:SIGMA[:OFFSET]  input N Gaussian noise\n"
           "  chN=dac:M           input N wired to analog output M (0 or 1)\n"
           "  fault=NAME[:VALUE][@COMMAND][%P][#N]\n" +
           faults + "\n";
}

}  // namespace usbdaq::virtual_module
