// The reading commands: info, snapshot, read and live.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "commands.h"
#include "failure.h"
#include "signals.h"

namespace usbdaq::tool {

namespace {

// Runs the commands that read the module's inputs and print them as JSON, CSV or text. Each opens
// a Module, applies the analog setup and only then reads, since the setup decides which channels
// and gains are configured. All but runRead get their values through readSnapshot, whose sorted
// lists feed the table, JSON and live layouts; runRead uses the analog calls directly. Failed
// reads throw through checked(), except in moduleInfoJson, which puts the status in its answer.
struct Snapshot {
    std::vector<std::pair<int, double>> analog;
    std::vector<std::pair<int, int>> digital;
    std::vector<std::pair<int, int>> counters;
};

// One DAQ_ReadAll, sorted by id: the module reports in no fixed order.
// *status receives a failed call's status; without it a failure is thrown.
Snapshot readSnapshot(const Module& module, int* status = nullptr) {
    int adcIds[DAQ_SNAPSHOT_IDS], dgtIds[DAQ_SNAPSHOT_IDS], cnterIds[DAQ_SNAPSHOT_IDS];
    double volts[DAQ_SNAPSHOT_VALUES];
    int states[DAQ_SNAPSHOT_VALUES], values[DAQ_SNAPSHOT_VALUES];
    // Both branches below make this same call; they differ only in what a failure does.
    auto call = [&] { return DAQ_ReadAll(module.handle(), adcIds, volts, dgtIds, states, cnterIds, values); };
    Snapshot s;
    if (status != nullptr) {
        // checked() would print and throw, so the wait is marked by hand here. The user's time
        // limit still applies: passing it ends the whole run, even for a caller that asked for the
        // status.
        PendingWait pending("cannot read the snapshot of every input");
        if ((*status = call()) != DAQ_Ok) return s;
    } else {
        checked("cannot read the snapshot of every input", call);
    }
    // Element 0 of an id array is the count, so ids start at 1 but values at 0. With ids 2, 5, 3
    // and volts 1.5, 0.2, channel 5 has 1.5 V and channel 3 has 0.2 V; sorting then puts channel 3
    // first.
    for (int i = 0; i < adcIds[0]; ++i) s.analog.emplace_back(adcIds[i + 1], volts[i]);
    for (int i = 0; i < dgtIds[0]; ++i) s.digital.emplace_back(dgtIds[i + 1], states[i]);
    for (int i = 0; i < cnterIds[0]; ++i) s.counters.emplace_back(cnterIds[i + 1], values[i]);
    std::ranges::sort(s.analog);
    std::ranges::sort(s.digital);
    std::ranges::sort(s.counters);
    return s;
}

const char* levelName(int state) { return state != 0 ? "high" : "low"; }

// Counters are 32-bit values with their bits unchanged; shown unsigned.
std::uint32_t counterBits(int value) { return static_cast<std::uint32_t>(value); }

// CSV keeps digital states as numbers for programs to read, where the text table says high or low.
Table snapshotTable(const Snapshot& s, Format format) {
    Table t({"input", "id", "value"}, {0, 2});
    for (auto [id, v] : s.analog) t.add({"analog", fmt::format("{}", id), format == Format::Csv ? exactNumber(v) : humanVolts(v)});
    for (auto [id, v] : s.digital) t.add({"digital", fmt::format("{}", id), format == Format::Csv ? fmt::format("{}", v) : levelName(v)});
    // A count above 2147483647 arrives as a negative int: -1 is shown as 4294967295.
    for (auto [id, v] : s.counters) t.add({"counter", fmt::format("{}", id), fmt::format("{}", counterBits(v))});
    return t;
}

Json snapshotJson(const Snapshot& s) {
    Json analog = Json::array(), digital = Json::array(), counters = Json::array();
    for (auto [id, v] : s.analog) analog.push_back({{"channel", id}, {"volts", jsonNumber(v)}});
    for (auto [id, v] : s.digital) digital.push_back({{"line", id}, {"state", v}});
    for (auto [id, v] : s.counters) counters.push_back({{"counter", id}, {"value", counterBits(v)}});
    return {{"analog", analog}, {"digital", digital}, {"counters", counters}};
}

// Works on a copy and fills only an empty channel list. The defaults are not added to `named`, so
// they do not become channels the user asked for by name.
AnalogSetup withDefaults(const AnalogSetup& analog) {
    AnalogSetup setup = analog;
    if (setup.channels.empty()) setup.channels = defaultChannels();
    return setup;
}

// Takes any list of pairs with the id first and keeps its order, so ids from a snapshot come out
// ascending.
std::vector<int> idsOf(const auto& records) {
    std::vector<int> ids;
    for (const auto& r : records) ids.push_back(r.first);
    return ids;
}

}  // namespace

Json moduleInfoJson(const Module& module) {
    // A record is worth more than this answer: a module that will not give
    // it is noted, and the capture goes on.
    int status = DAQ_Ok;
    Snapshot s = readSnapshot(module, &status);
    // The status stands in place of the three lists, so a reader of this record must look for
    // status_code before expecting them.
    if (status != DAQ_Ok) return {{"status_code", status}};
    return {{"analog_channels", idsOf(s.analog)}, {"digital_lines", idsOf(s.digital)}, {"counters", idsOf(s.counters)}};
}

void runInfo(Format format, const AnalogSetup& analog) {
    const std::string device = deviceDescription();
    Module module;
    AnalogSetup setup = withDefaults(analog);
    applyAnalogSetup(module, setup);
    Snapshot s = readSnapshot(module);
    auto adc = idsOf(s.analog), dgt = idsOf(s.digital), cnt = idsOf(s.counters);
    switch (format) {
        case Format::Json:
            // The handshake value is a constant: a failed readSnapshot has already thrown, so this
            // point is reached only after the module has replied.
            emitJson({{"device", device},
                      {"handshake", true},
                      {"analog_channels", adc},
                      {"digital_lines", dgt},
                      {"counters", cnt}});
            break;
        case Format::Csv: {
            Table t({"field", "value"});
            t.add({"device", device});
            t.add({"handshake", "ok"});
            t.add({"analog_channels", idRanges(adc)});
            t.add({"digital_lines", idRanges(dgt)});
            t.add({"counters", idRanges(cnt)});
            emit(t.csv());
            break;
        }
        case Format::Human: {
            Table t({"", ""}, {0, 1});
            t.add({"device", device});
            t.add({"module", "opened; answered the handshake"});
            // The first number counts what the module reported, the last what the setup holds; the
            // two can differ.
            t.add({"analog", fmt::format("{} channels reported ({}) of {} configured", adc.size(),
                                         idRanges(adc), setup.allChannels().size())});
            t.add({"digital", fmt::format("{} lines ({})", dgt.size(), idRanges(dgt))});
            t.add({"counters", fmt::format("{} ({})", cnt.size(), idRanges(cnt))});
            std::string text = t.render();
            // If there were no line break, npos + 1 would wrap to 0 and the whole text would be
            // kept.
            emit(text.substr(text.find('\n') + 1));  // no header line
            break;
        }
    }
}

void runSnapshot(Format format, const AnalogSetup& analog) {
    Module module;
    AnalogSetup setup = withDefaults(analog);
    applyAnalogSetup(module, setup);
    // Comes before the read and the output, and passes only the channels named in the setup, not
    // the defaults filled in above.
    requireAnalogChannels(module, setup, setup.named);
    Snapshot s = readSnapshot(module);
    switch (format) {
        case Format::Json: emitJson(snapshotJson(s)); break;
        case Format::Csv: emit(snapshotTable(s, format).csv()); break;
        case Format::Human: emit(snapshotTable(s, format).render()); break;
    }
}

void runRead(Format format, const AnalogSetup& analog, const std::vector<unsigned>& channels) {
    Module module;
    AnalogSetup setup = analog;
    // Channels asked for join those of the setup, so their inputs are configured before they are
    // read. The defaults come in only when no channel is asked for.
    if (!channels.empty()) setup.channels.insert(setup.channels.end(), channels.begin(), channels.end());
    else setup = withDefaults(analog);
    applyAnalogSetup(module, setup);
    // A set merges repeats: 2 named in the setup and 2, 5 asked for give 2 and 5.
    std::set<unsigned> named = setup.named;
    named.insert(channels.begin(), channels.end());
    // Reading every channel asks the module which it has anyway.
    if (!channels.empty()) requireAnalogChannels(module, setup, named);

    std::vector<std::pair<unsigned, double>> readings;
    if (!channels.empty()) {
        // One request per channel, in the order given. A channel listed twice is read twice and
        // gets two rows, and the readings are taken one after another, not at one instant.
        for (unsigned channel : channels) {
            double volts = 0.0;
            checked(fmt::format("cannot read analog channel {}", channel),
                    [&] { return DAQ_ReadADC(module.handle(), channel, &volts); });
            readings.emplace_back(channel, volts);
        }
    } else {
        // Same layout as in readSnapshot, with the count in front of the ids. These readings are
        // not sorted; they stay in the module's order.
        int ids[DAQ_RECORD_IDS];
        double volts[DAQ_RECORD_VALUES];
        checked("cannot read every analog channel", [&] { return DAQ_ReadADCs(module.handle(), ids, volts); });
        for (int i = 0; i < ids[0]; ++i) readings.emplace_back(static_cast<unsigned>(ids[i + 1]), volts[i]);
    }

    // The reply itself shows which channels exist, so the named ones are checked against it
    // without another request, and before anything is printed.
    if (channels.empty()) {
        std::set<unsigned> reported;
        for (const auto& r : readings) reported.insert(r.first);
        requireReported("analog channel", "analog channels", named, reported);
    }
    if (format == Format::Json) {
        Json items = Json::array();
        for (auto [channel, volts] : readings)
            items.push_back({{"channel", channel}, {"gain", setup.gainOf(channel)}, {"volts", jsonNumber(volts)}});
        emitJson({{"analog", items}});
        return;
    }
    Table t({"channel", "gain", "range", "volts"});
    for (auto [channel, volts] : readings) {
        int gain = setup.gainOf(channel);
        // The input range shrinks as the gain grows: a gain of 2 halves the full scale.
        t.add({fmt::format("{}", channel), fmt::format("{}", gain), fmt::format("±{:g} V", wire::kFullScaleVolts / gain),
               format == Format::Csv ? exactNumber(volts) : humanVolts(volts)});
    }
    emit(format == Format::Csv ? t.csv() : t.render());
}

namespace {

// Hides the cursor while the table redraws in place; shows it again however the view ends.
class TerminalScreen {
public:
    // When inactive, nothing is written, so piped output holds no escape sequences.
    explicit TerminalScreen(bool active) : active_(active) {
        if (!active_) return;
        std::fputs("\x1b[?25l", stdout);
        // An abandoned wait leaves through _Exit, which runs no destructors, so the note is then
        // what brings the cursor back. Only the pointer is stored, which is why the text is a
        // static constant.
        setAbandonNote(kShowCursor);
    }
    ~TerminalScreen() {
        if (active_) {
            setAbandonNote(nullptr);
            std::fputs(kShowCursor, stdout);
            // Pushes the escape out now, so the cursor does not stay hidden while the module is
            // being closed.
            std::fflush(stdout);
        }
    }
    TerminalScreen(const TerminalScreen&) = delete;
    TerminalScreen& operator=(const TerminalScreen&) = delete;

private:
    static constexpr const char* kShowCursor = "\x1b[?25h";
    bool active_;
};

// The three kinds side by side, so sixteen channels fit a small terminal.
std::string liveLayout(const Snapshot& s) {
    Table analog({"channel", "volts"}), digital({"line", "state"}, {1}), counters({"counter", "value"});
    for (auto [id, v] : s.analog) analog.add({fmt::format("{}", id), humanVolts(v)});
    for (auto [id, v] : s.digital) digital.add({fmt::format("{}", id), levelName(v)});
    for (auto [id, v] : s.counters) counters.add({fmt::format("{}", id), fmt::format("{}", counterBits(v))});
    // Splits a rendered table at its line breaks; text after the last break would be dropped.
    auto lines = [](const Table& t) {
        std::vector<std::string> out;
        std::string text = t.render();
        for (std::size_t at = 0, next; (next = text.find('\n', at)) != std::string::npos; at = next + 1)
            out.push_back(text.substr(at, next - at));
        return out;
    };
    std::vector<std::vector<std::string>> columns{lines(analog), lines(digital), lines(counters)};
    std::vector<std::size_t> widths;
    std::size_t rows = 0;
    for (const auto& column : columns) {
        std::size_t w = 0;
        for (const auto& l : column) w = std::max(w, l.size());
        widths.push_back(w);
        rows = std::max(rows, column.size());
    }
    std::string out;
    for (std::size_t r = 0; r < rows; ++r) {
        std::string line;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            // A column with fewer lines gets empty cells, so the columns to its right stay in
            // place.
            std::string cell = r < columns[c].size() ? columns[c][r] : "";
            // The width is the longest line of the column, so the subtraction cannot go below
            // zero. A 5-character cell in a 7-wide column gets 2 + 6 spaces; the last column gets
            // no gap.
            line += cell + std::string(widths[c] - cell.size() + (c + 1 < columns.size() ? 6 : 0), ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + '\n';
    }
    return out;
}

}  // namespace

void runLive(Format format, const AnalogSetup& analog, const LiveRequest& request) {
    Module module;
    AnalogSetup setup = withDefaults(analog);
    applyAnalogSetup(module, setup);
    requireAnalogChannels(module, setup, setup.named);
    // Ctrl-C and SIGTERM end the live view between refreshes, or at once with
    // 128 + the signal when they come while the module is not answering.
    const StopSignals signals(StopSignals::DuringAWait::EndTheRun);
    // Text sent to a file or pipe is not redrawn; its frames follow one another.
    const bool redraw = format == Format::Human && stdoutIsTerminal();
    // Declared after the module and the signals, so it is destroyed before them and the cursor
    // returns before the module is closed.
    TerminalScreen screen(redraw);
    // The steady clock keeps times and pacing unaffected by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    const auto interval = std::chrono::duration<double>(request.intervalSeconds);
    const std::string device = deviceDescription();
    // Written once for the whole run. Its columns after time_s must match those of snapshotTable,
    // whose own header is cut from each refresh below.
    if (format == Format::Csv) emit("time_s,input,id,value\n");

    // Counting from 1 lets `refresh` serve both as the number shown and as the multiplier for the
    // next due time.
    for (unsigned refresh = 1; stopSignal() == 0; ++refresh) {
        Snapshot s = readSnapshot(module);
        // Taken once the reply is in, so the time includes the wait for the module.
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        switch (format) {
            case Format::Json:
            {
                // Rounds to milliseconds: 1.23456 becomes 1.235.
                Json frame{{"time_s", std::round(t * 1000.0) / 1000.0}};
                frame.update(snapshotJson(s));
                emitJson(frame);
            }
                break;
            case Format::Csv: {
                std::string rows = snapshotTable(s, format).csv();
                rows.erase(0, rows.find('\n') + 1);
                std::string out;
                // Puts the time before each row: at 2 s, "digital,3,1" becomes
                // "2.000,digital,3,1". Splitting at line breaks works because the fields are
                // numbers and fixed words.
                for (std::size_t at = 0, next; (next = rows.find('\n', at)) != std::string::npos; at = next + 1)
                    out += fmt::format("{:.3f},{}\n", t, rows.substr(at, next - at));
                emit(out);
                break;
            }
            case Format::Human: {
                std::string head = fmt::format("usbdaq live: {}  t={:.1f} s  refresh {}{}\n\n", device, t, refresh,
                                               redraw ? "  (Ctrl-C to stop)" : "");
                // Home and clear, then the whole table: no flicker of a half-drawn table.
                emit((redraw ? "\x1b[H\x1b[2J" : (refresh > 1 ? "\n" : "")) + head + liveLayout(s));
                break;
            }
        }
        // Tested before the wait, so the last refresh ends the command without a final pause. Even
        // a limit of 0 shows one frame.
        if (request.refreshes && refresh >= *request.refreshes) break;
        // Counted from the start rather than from the last frame, so delays do not add up: at 0.5
        // s, the wait after refresh 3 ends 1.5 s after the start. If a read overruns that time,
        // the next one begins at once.
        const auto due = start + interval * refresh;
        // Sleeps in short steps so that a stop signal is noticed quickly even with a long
        // interval.
        while (stopSignal() == 0 && std::chrono::steady_clock::now() < due)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace usbdaq::tool
