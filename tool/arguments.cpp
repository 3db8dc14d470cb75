/*
 * Turns the command line into an Invocation to run, or into text to print and an exit code.
 * build() hangs the commands on a CLI11 tree and points the options at the fields of one Bound,
 * whose address they keep, so it has to stay in place through the parse. Option checks judge one
 * value at a time and return an error text, empty when the value is good. parseArguments() calls
 * prescan(), then the parser, then copies the bound Invocation and settles what several options
 * decide together: defaults, sample counts from durations, channels that must agree, files that
 * must differ. The channel, gain and address parsers run twice, first as checks with null outputs
 * and later to fill the result.
 */
#include "arguments.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include "command_tree.h"
#include "completion.h"
#include "failure.h"
#include "suggestions.h"
#include "protocol/values.h"
#include "usbdaq_sim/served_module.h"
#include "usbdaq.h"

namespace usbdaq::tool {

namespace {

using wire::kMaxGain;
// Bounds and help texts are separate: channelArg() prints 0..255 and the 24-bit options print
// 1..16777215 as literals. A change to this constant or the next has to be carried into those type
// names by hand.
constexpr int kMaxId = wire::kMaxItemId;
constexpr int kMax24Bit = static_cast<int>(wire::kMaxSetting);
constexpr std::uint32_t kMaxCaptureSamples = 10'000'000;  // 80 MB of doubles, and the CSV text of them

// The words of the two-state arguments, and names for the numbers the virtual
// module plays as waveforms (what a number means is the module's; any other
// number 0..255 goes out unchanged).
const std::map<std::string, int> kHighLow{{"0", 0}, {"1", 1}, {"off", 0}, {"on", 1}, {"low", 0}, {"high", 1}};
// Kept apart from kHighLow so that a counter's FLAG does not take high or low. The keys must be
// lower case, because named() lowers the typed word and compares it with them as they stand.
const std::map<std::string, int> kOnOff{{"0", 0}, {"1", 1}, {"off", 0}, {"on", 1}};
// A vector keeps the pairs in this order, in which waveformNumbers() prints them; a map would put
// sawtooth first.
const std::vector<std::pair<std::string, int>> kWaveforms{{"sine", 0}, {"square", 1}, {"triangle", 2}, {"sawtooth", 3}};

// "sine 0, square 1, ...", for the help.
std::string waveformNumbers() {
    std::string out;
    for (const auto& [name, number] : kWaveforms) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", name, number);
    return out;
}

std::string lower(std::string text) {
    // tolower() is undefined for negative values other than EOF, and a plain char can be negative
    // for bytes above 127, hence the cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A whole decimal number, nothing around it.
std::optional<long long> wholeNumber(const std::string& text) {
    // A long long holds any number of 18 digits, so this limit keeps stoll() below from throwing
    // on overflow. A sign counts among the 18 characters, and so do leading zeros.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
    // For a lone sign, at equals the size and all_of() would be true of the empty rest, so that
    // case is refused on its own; stoll() would throw on it. The base is ten whatever the leading
    // zeros: "010" is 10.
    if (at == text.size() || !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), ::isdigit))
        return std::nullopt;
    return std::stoll(text);
}

// A whole number in [low, high]; the message names what it is.
CLI::Validator inRange(long long low, long long high, std::string what) {
    // The bounds are captured by value because the validator stays in the option long after this
    // call has returned. It leaves the text unchanged, and an empty result tells CLI11 that the
    // value is accepted.
    return CLI::Validator(
        [low, high, what](std::string& text) -> std::string {
            auto v = wholeNumber(text);
            if (!v) return fmt::format("must be a whole number {}..{}, not '{}'", low, high, text);
            if (*v < low || *v > high) return fmt::format("must be {}..{}, not {}", low, high, *v);
            return "";
        },
        "", what);
}

// A number in [low, high]; the message calls it a number of `unit` ("seconds"), or a number.
CLI::Validator numberIn(double low, double high, std::string what, std::string unit = "seconds") {
    return CLI::Validator(
        [low, high, what, unit](std::string& text) -> std::string {
            try {
                std::size_t used = 0;
                // stod() stops at the first character it cannot use and stores how many it took:
                // for "5s" used is 1 while the size is 2, so the text is refused. It also reads
                // "inf" and "nan", which isfinite() turns away.
                double v = std::stod(text, &used);
                if (used == text.size() && std::isfinite(v) && v >= low && v <= high) return "";
            } catch (const std::exception&) {
            }
            // Reached when the test above fails, and also when stod() throws, as it does for text
            // without a number and for one too large for a double. With the default unit the
            // message reads "must be a number of seconds 0..10"; with an empty unit the words "of
            // seconds" drop out.
            return fmt::format("must be a number{} {:g}..{:g}, not '{}'", unit.empty() ? "" : " of " + unit, low,
                               high, text);
        },
        "", what);
}

CLI::Validator secondsIn(double low, double high, std::string what) { return numberIn(low, high, std::move(what)); }

// "CH=G": an analog channel and its gain. Returns an error text or "".
std::string parseGain(const std::string& text, unsigned* channel, int* gain) {
    auto eq = text.find('=');
    if (eq == std::string::npos) return fmt::format("takes CH=G, e.g. 3=2, not '{}'", text);
    // The text is cut at the first '='. "3=2" gives 3 and 2; "3=" leaves an empty right side and
    // "3=2=1" leaves "2=1", and wholeNumber() refuses both.
    auto c = wholeNumber(text.substr(0, eq));
    auto g = wholeNumber(text.substr(eq + 1));
    if (!c || !g) return fmt::format("takes CH=G with whole numbers, e.g. 3=2, not '{}'", text);
    if (*c < 0 || *c > kMaxId) return fmt::format("the channel in {} must be 0..{}", text, kMaxId);
    if (*g < 1 || *g > kMaxGain) return fmt::format("the gain in {} must be 1..{}", text, kMaxGain);
    // Null outputs make the call a mere check, which is how the --gain validator uses it. Both
    // numbers have passed by this point, so a caller's variables are untouched when an error is
    // returned.
    if (channel) *channel = static_cast<unsigned>(*c);
    if (gain) *gain = static_cast<int>(*g);
    return "";
}

// "0-7,9": channel numbers. Returns an error text or "".
std::string parseChannels(const std::string& text, std::vector<unsigned>* out) {
    // Collected here and handed to out at the very end, so a text that fails halfway leaves the
    // caller's list as it was. Order and duplicates are kept: "3,1,3" gives 3, 1, 3, and a caller
    // that minds has to sort and thin the list itself.
    std::vector<unsigned> channels;
    const std::string usage = fmt::format("takes numbers and ranges, e.g. 0-7,9, not '{}'", text);
    std::size_t at = 0;
    // The comparison is <= so that an empty last item still gets its pass: "0-7," and the empty
    // text are refused there instead of being taken quietly. For "0-7,9" the passes start at 0 and
    // 4; then at becomes 6, beyond the size of 5, and the loop ends.
    while (at <= text.size()) {
        std::size_t comma = std::min(text.find(',', at), text.size());
        std::string item = text.substr(at, comma - at);
        // The search starts at the second character so that a leading '-' stays a sign. "-3" is
        // then the number -3, refused by the range test below, and not a range without a start.
        auto dash = item.find('-', 1);
        auto first = wholeNumber(item.substr(0, dash));
        auto last = dash == std::string::npos ? first : wholeNumber(item.substr(dash + 1));
        if (!first || !last) return usage;
        // The low end is held against 0, the high end against kMaxId and the two against each
        // other, which bounds both. This has to come before the loop below: a range such as
        // 0-99999999999 is refused without being written out number by number.
        if (*first < 0 || *last > kMaxId || *first > *last)
            return fmt::format("the channels in {} must be 0..{}, ranges low-high", text, kMaxId);
        for (long long c = *first; c <= *last; ++c) channels.push_back(static_cast<unsigned>(c));
        at = comma + 1;
    }
    if (out) *out = std::move(channels);
    return "";
}

// Turns a word from `names` (any case), or a whole number up to maxNumber,
// into the number; anything else says which words there are.
CLI::Validator named(std::vector<std::pair<std::string, int>> names, int maxNumber, std::string what,
                     std::string accepted) {
    return CLI::Validator(
        [names, maxNumber, what, accepted](std::string& text) -> std::string {
            // The word is replaced in place by its digits, so "Square" becomes "1" and CLI11 then
            // converts that to the option's number. This works because the validator is attached
            // with transform(); check() is for validators that leave the text alone.
            const std::string word = lower(text);
            for (const auto& [name, number] : names) {
                if (name == word) {
                    text = std::to_string(number);
                    return "";
                }
            }
            // A number in range goes through unchanged. wholeNumber() takes a leading '+', so that
            // sign is turned down separately; text[0] exists because v has a value for nonempty
            // text alone.
            if (auto v = wholeNumber(text); v && *v >= 0 && *v <= maxNumber && text[0] != '+') return "";
            return fmt::format("must be {}, not '{}'", accepted, text);
        },
        "", what);
}

// named() wants a vector. The pairs come out in key order, which does not matter to it, since a
// map holds each word once.
std::vector<std::pair<std::string, int>> pairs(const std::map<std::string, int>& m) {
    return {m.begin(), m.end()};
}

// Options shared by the commands that read analog inputs.
struct AnalogOptions {
    // Both are kept as typed. The checks vet the texts during the parse and throw the numbers
    // away; setup() reads them again afterwards.
    std::vector<std::string> gains;
    std::string channels;
    std::optional<int> mode, rate;

    void addTo(CLI::App* app, bool withChannelList) {
        // CLI11 lets an option bound to a vector take several values in a row. Turning that off
        // holds each --gain to one value, so in `read --gain 3=2 3` the last 3 is still a CHANNEL
        // and is not tried as a second gain.
        app->add_option("--gain", gains,
                        "Configure analog channel CH with gain G (input range ±10 V / G); repeatable")
            ->type_name("CH=G")
            ->allow_extra_args(false)
            ->check(CLI::Validator([](std::string& s) { return parseGain(s, nullptr, nullptr); }, "", "gain"));
        // Capture and log pass false because they name their channels as positional arguments. The
        // text then stays empty and setup() leaves the channel list as AnalogSetup makes it.
        if (withChannelList)
            app->add_option("--channels", channels,
                            fmt::format("Analog channels to configure at gain 1, e.g. 0-7,9 (default 0-{})",
                                        kDefaultChannelCount - 1))
                ->type_name("LIST")
                ->check(CLI::Validator([](std::string& s) { return parseChannels(s, nullptr); }, "", "channels"));
        app->add_option("--mode", mode, "Send this acquisition mode first; what it means is the module's (the virtual module only keeps it)")
            ->type_name("0..255")
            ->check(inRange(0, 255, "--mode"));
        app->add_option("--rate", rate, "Send this rate first; what it means is the module's (the virtual module, and capture's "
                        "time_s, take it as samples per second)")
            ->type_name("1..16777215")
            ->check(inRange(1, kMax24Bit, "--rate"));
    }

    // To be called after a successful parse: the texts have passed the same parsers as checks, so
    // the error texts are not looked at again here. named gathers the channels spelled out by
    // either option, and so does not include channels that come from a default.
    AnalogSetup setup() const {
        AnalogSetup s;
        s.mode = mode;
        s.rate = rate;
        if (!channels.empty()) {
            parseChannels(channels, &s.channels);
            s.named.insert(s.channels.begin(), s.channels.end());
        }
        for (const auto& g : gains) {
            unsigned channel = 0;
            int gain = 1;
            parseGain(g, &channel, &gain);
            // The last --gain for a channel wins: 3=2 followed by 3=4 leaves gain 4. The channel
            // need not be in --channels to get one.
            s.gains[channel] = gain;
            s.named.insert(channel);
        }
        return s;
    }
};

constexpr const char* kConfigNote =
    "Analog channels are configured for this run before any analog read: the library keeps the\n"
    "configuration per process, so the tool enables the channels named by --channels and --gain\n"
    "(gain 1 unless --gain says otherwise) every time it runs. A channel the module does not\n"
    "report is refused with the channels it has.";

// Help without the "Excludes:" notes, which crowd out the words an option takes.
class HelpFormatter : public CLI::Formatter {
public:
    // Replaces CLI11's whole text after an option's name, so anything wanted there has to be
    // written here; what the base class would add, such as defaults, does not appear.
    std::string make_option_opts(const CLI::Option* opt) const override {
        std::string out;
        // A value that may be left out (--reconnect [SECONDS]) says so by its name.
        const bool optionalValue = opt->get_expected_min() == 0 && opt->get_expected_max() == 1;
        // The type name is shown for an option that needs a value, for a positional argument, and
        // for one whose value is optional. The last case is there for --reconnect, which expects 0
        // to 1 values and would otherwise lose its [SECONDS].
        if (opt->get_expected_min() != 0 || !opt->nonpositional() || optionalValue) {
            if (!opt->get_type_name().empty()) out += " " + opt->get_type_name();
            // The dots say that several values may follow one another, as for a list of CHANNEL.
            // --gain is a vector too but has extra values turned off, so it gets none.
            if (opt->get_expected_max() == CLI::detail::expected_max_vector_size && opt->get_allow_extra_args())
                out += " ...";
            if (opt->get_required()) out += " REQUIRED";
        }
        return out;
    }
};

// Everything CLI11 needs to outlive the parse.
struct Bound {
    Invocation inv;
    // One set for each command that reads analog inputs, since each registers its own --gain,
    // --mode and --rate. parseArguments() calls setup() on the set of the chosen command.
    AnalogOptions infoAnalog, snapAnalog, readAnalog, captureAnalog, liveAnalog, logAnalog, serveAnalog;
    std::string http = "127.0.0.1:8080";
    // Optional, so that a given -n can be told from none: without one, the default already in the
    // capture request stays.
    std::optional<std::uint32_t> samples;
    // Turned into a number of samples after the parse, because that needs --period or --rate,
    // which may stand later on the command line.
    std::optional<double> duration;
    // --reconnect [SECONDS] of capture and log: given at all, and its value if any
    std::vector<std::string> captureReconnect, logReconnect;
    std::string logChannels;
    std::optional<std::uint32_t> logReadings;
    std::optional<double> logDuration;
    bool json = false, csv = false, completion = false, helpAll = false;
};

// --reconnect [SECONDS]: a value that may be left out (then without end).
void addReconnectOption(CLI::App* command, std::vector<std::string>& value) {
    command->add_option("--reconnect", value,
                        "When the module goes away, wait up to SECONDS (without end when none is given) for the one "
                        "with the same USB serial number, open and configure it again and go on")
        ->type_name("[SECONDS]")
        ->expected(0, 1)
        ->check(CLI::Validator(
            [](std::string& text) {
                // The empty text has to be let through before the number check, which would refuse
                // it. reconnectSetting() tests for it again, so that it never reaches stod().
                if (text.empty()) return std::string();  // without a value: without end
                return secondsIn(0, 1e6, "--reconnect")(text);
            },
            "", "--reconnect"));
}

ReconnectSetting reconnectSetting(const CLI::App* command, const std::vector<std::string>& value) {
    ReconnectSetting setting;
    // The count tells whether the option was given, which the vector cannot, as it may be empty
    // either way. Without a value, seconds stays as ReconnectSetting sets it. get_option() throws
    // for a command that has no --reconnect, so this is for capture and log.
    setting.on = command->get_option("--reconnect")->count() > 0;
    if (setting.on && !value.empty() && !value.front().empty()) setting.seconds = std::stod(value.front());
    return setting;
}

struct Tree {
    CLI::App app{"usbdaq: read the inputs of a USB data-acquisition module, capture a series, drive its outputs.\n"
                 "Without a module, add --sim to use a virtual module of this run's own.",
                 "usbdaq"};
    // Tells which Command a CLI11 subcommand stands for. The keys are owned by app above, so the
    // map is of use only while that lives; leaf() in build() fills it.
    std::map<const CLI::App*, Command> leaves;
};

void build(Tree& tree, Bound& b) {
    CLI::App& app = tree.app;
    // The options write straight into b.inv during the parse. Its values are read here as well,
    // for the defaults quoted in help texts, so build() needs a fresh Bound that no parse has
    // touched.
    Invocation& inv = b.inv;
    // CLI11 copies the formatter, the fallthrough setting and the footer from parent to subcommand
    // when the subcommand is created. They must therefore be set before the first leaf() call. A
    // command that sets no footer of its own shows the exit statuses below.
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("--version", "usbdaq " USBDAQ_VERSION);
    // No subcommand at all is allowed to the parser because --bash-completion and --help-all are
    // given without one. The upper limit of one lets parseArguments() follow the first subcommand
    // of each level.
    app.require_subcommand(0, 1);
    // Lets the tool's own options stand after the command too: in `usbdaq info --json`, info does
    // not know --json and passes it up to the app.
    app.fallthrough();
    app.footer(fmt::format(
        "Exit status: 0 success, 2 bad arguments, 3 a file could not be written, {} a replay left its trace,\n"
        "1 anything else; record and replay exit with their program's status otherwise;\n"
        "a failed library call exits with {} + its status (11 no module, 14 no handshake, 15 timeout,\n"
        "19 bad reply, 114 link lost; 15 also past --timeout or a capture's own limit); a capture,\n"
        "or a wait for a module that stopped answering, ended by Ctrl-C with 130 or SIGTERM with 143.\n"
        "Run 'usbdaq COMMAND --help' for a command's options.",
        kExitDiverged, kExitStatusBase));

    auto* simFlag = app.add_flag("--sim", inv.sim,
                                 "Serve a virtual module on a pseudo-terminal for this run and use it "
                                 "(sets USBDAQ_DEVICE to its path)");
    auto* deviceOption = app.add_option("--device", inv.device,
                                        "Use the module on this tty, or serial:SERIAL for the one whose chip has "
                                        "that USB serial number, whatever its tty (sets USBDAQ_DEVICE)")
                             ->type_name("PATH|serial:SERIAL")
                             ->excludes(simFlag);
    // Excludes --device directly. This option turns --sim on only after the parse, so the
    // exclusion between --sim and --device would not see the pair.
    app.add_option("--sim-options", inv.simOptions,
                   "Options of the virtual module, e.g. \"seed=7 fault=late@ReadAll\" (implies --sim)")
        ->type_name("TEXT")
        ->excludes(deviceOption)
        ->check(CLI::Validator(
            [](std::string& text) { return sim::servedOptionsError(text); },
            "", "--sim-options"));
    app.add_option("--timeout", inv.timeoutSeconds,
                   "Give up on a request not answered within SECONDS, exit 15 (default: the library's 5 s; a "
                   "capture's, twice its expected time + 5 s; 0: no limit of the tool's)")
        ->type_name("SECONDS")
        ->check(secondsIn(0, 1e6, "--timeout"));
    auto* jsonFlag = app.add_flag("--json", b.json, "Print JSON for a script");
    app.add_flag("--csv", b.csv, "Print CSV for a script")->excludes(jsonFlag);
    // Not for a person: the build writes the completion script and the man page from these.
    app.add_flag("--bash-completion", b.completion)->group("");
    app.add_flag("--help-all", b.helpAll)->group("");
    // The empty group hides these two from the help as well; they are still parsed like the others
    // and stored in the Invocation.
    app.add_option("--sys-class-tty", inv.sysClassTty)->group("");
    app.add_option("--dev-dir", inv.devDir)->group("");

    // Adds a command that can be run and notes its Command for the lookup after the parse. dgt,
    // counter, dac and trace are mere groups and are added with add_subcommand(), so they have no
    // entry; their children do.
    auto leaf = [&](CLI::App* parent, const char* name, const char* what, Command command) {
        CLI::App* sub = parent->add_subcommand(name, what);
        tree.leaves[sub] = command;
        return sub;
    };
    auto channelArg = [](CLI::Option* o) { return o->type_name("0..255")->check(inRange(0, kMaxId, o->get_name())); };

    auto* info = leaf(&app, "info", "Open the module and say what answered", Command::Info);
    b.infoAnalog.addTo(info, true);

    auto* list = leaf(&app, "list", "The attached modules' ttys, which is device 0, and who may open them",
                      Command::List);
    list->add_flag("--watch", inv.watch,
                   "Then print a line (a JSON object with --json) each time a module is attached or goes away, "
                   "until Ctrl-C");
    list->footer("Lists the ttys of the kernel's ftdi_sio driver (in /sys/class/tty) without opening any;\n"
                 "device 0 is the one the library opens when neither --device nor USBDAQ_DEVICE names one.\n"
                 "--watch starts with a \"present\" line for each module there, then prints \"attached\" and\n"
                 "\"detached\" lines with the time (UTC), serial number and tty, from the kernel's device events.");

    auto* snapshot = leaf(&app, "snapshot", "Every input at once (DAQ_ReadAll) as a table", Command::Snapshot);
    b.snapAnalog.addTo(snapshot, true);
    snapshot->footer(kConfigNote);

    auto* read = leaf(&app, "read", "Analog inputs in volts: the channels named, or every channel", Command::Read);
    channelArg(read->add_option("CHANNEL", inv.channels,
                                "Channels to read one by one (default: every channel the module reports)"));
    b.readAnalog.addTo(read, true);
    read->footer(kConfigNote);

    CaptureRequest& capture = inv.capture;
    auto* cap = leaf(&app, "capture", "A series of one channel (DAQ_ReadADCEx) to CSV and an SVG plot",
                     Command::Capture);
    channelArg(cap->add_option("CHANNEL", capture.channel, "Analog channel to capture")->required());
    auto* samplesOption =
        cap->add_option("-n,--samples", b.samples, fmt::format("Samples to capture (default {}): the tool asks until the replies hold them",
                                             capture.samples))
            ->type_name(fmt::format("1..{}", kMaxCaptureSamples))
            ->check(inRange(1, kMaxCaptureSamples, "--samples"));
    // Shares the job of -n, so the two exclude each other. The lower bound of one microsecond
    // keeps the value above zero and equals the shortest --period.
    cap->add_option("--duration", b.duration, "Seconds of signal to capture instead of -n, counted from --period or --rate as the virtual "
                    "module reads them")
        ->type_name("SECONDS")
        ->check(secondsIn(1e-6, 1e6, "--duration"))
        ->excludes(samplesOption);
    cap->add_option("--period", capture.periodUs,
                    "Sent as each request's setting B, with flag 1 (without it flag 0 and setting B 0); the "
                    "virtual module takes it as µs between samples, and with flag 0 samples at its rate")
        ->type_name("1..16777215")
        ->check(inRange(1, kMax24Bit, "--period"));
    cap->add_option("--block", capture.blockSamples,
                    fmt::format("Samples asked for per request, sent as its setting A (default {}); the virtual module "
                                "takes it as the number of samples and does not sample between requests",
                                capture.blockSamples))
        ->type_name(fmt::format("1..{}", DAQ_MAX_SERIES_SAMPLES))
        ->check(inRange(1, DAQ_MAX_SERIES_SAMPLES, "--block"));
    cap->add_option("-o,--output", capture.csvPath,
                    "Write the samples, the capture's metadata, block times and events as they arrive: CSV with its sidecar FILE.json, "
                    "HDF5 (.h5, .hdf5) or a sigrok session (.sr), by the extension or --format; - for CSV on stdout")
        ->type_name("FILE");
    cap->add_option("--format", capture.fileFormat, "The file's format whatever its extension: csv, hdf5 or sr")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"csv", "hdf5", "h5", "sr", "sigrok"}, CLI::ignore_case));
    cap->add_option("--plot", capture.plotPath, "Draw the samples into this SVG file")->type_name("FILE");
    addReconnectOption(cap, b.captureReconnect);
    b.captureAnalog.addTo(cap, false);
    cap->footer("The CSV has the columns sample,block,time_s,volts; time_s counts from the first sample at the\n"
                "period --period or --rate gives as the virtual module reads them, and is empty without\n"
                "either. What the module makes of the flag and settings is its own. Ctrl-C, SIGTERM or a failed\n"
                "request ends the capture with every sample received so far in the files.\n"
                "Every file keeps the capture's own story: its metadata, each request's host times (UTC and\n"
                "monotonic) and the events where the series broke (block boundaries, a time-out, an unplug,\n"
                "an interruption): in the CSV's sidecar FILE.json, in HDF5 (flushed block by block) and in a\n"
                "sigrok session (a logic channel 'block' flips at each boundary). `usbdaq show FILE` prints it.\n"
                "The channel is configured for this run at gain 1 unless --gain CH=G says otherwise: the library\n"
                "keeps the configuration per process, so the tool configures it every time it runs.");

    LogRequest& logRequest = inv.log;
    auto* logCmd = leaf(&app, "log", "Every listed channel read together (DAQ_ReadADCs) at host-timed intervals, a row each, to a file",
                        Command::Log);
    logCmd->add_option("CHANNELS", b.logChannels, "Analog channels to read, e.g. 0-3,5")
        ->required()
        ->type_name("LIST")
        ->check(CLI::Validator([](std::string& s) { return parseChannels(s, nullptr); }, "", "channels"));
    logCmd->add_option("--interval", logRequest.intervalSeconds, "Seconds from one reading to the next, on the host's clock (default 1)")
        ->type_name("SECONDS")
        ->check(secondsIn(0.01, 86400.0, "--interval"));
    auto* readingsOption = logCmd->add_option("-n,--readings", b.logReadings, "Stop after this many intervals (default: until Ctrl-C)")
                               ->type_name("1..100000000")
                               ->check(inRange(1, 100'000'000, "--readings"));
    logCmd->add_option("--duration", b.logDuration, "Stop after this many seconds instead of -n")
        ->type_name("SECONDS")
        ->check(secondsIn(0.01, 1e9, "--duration"))
        ->excludes(readingsOption);
    logCmd->add_option("-o,--output", logRequest.path,
                       "The file, each row written out before the next reading: CSV with its sidecar FILE.json, HDF5 "
                       "(.h5, .hdf5) or a sigrok session (.sr, written at the end), by the extension or --format")
        ->type_name("FILE")
        ->required();
    logCmd->add_option("--format", logRequest.fileFormat, "The file's format whatever its extension: csv, hdf5 or sr")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"csv", "hdf5", "h5", "sr", "sigrok"}, CLI::ignore_case));
    addReconnectOption(logCmd, b.logReconnect);
    b.logAnalog.addTo(logCmd, false);
    logCmd->footer("A reading that ends after the next was due costs the intervals it overran: the next row's\n"
                   "'missed' column (and a missed_interval event) counts them. Ctrl-C, SIGTERM or even SIGKILL\n"
                   "leave every row so far in a CSV or HDF5 file.");

    auto* showCmd = leaf(&app, "show", "The metadata, block table and events of a saved capture or log", Command::Show);
    showCmd->add_option("FILE", inv.filePath, "A CSV (with its sidecar), HDF5 or sigrok session file")->required()->type_name("FILE");
    auto* plotCmd = leaf(&app, "plot", "Draw a saved capture or log as an SVG plot", Command::Plot);
    // The same field as for show. Commands may share a field because one parse runs one command;
    // inv.line, inv.item, inv.dacChannel and session.trace are shared in the same way.
    plotCmd->add_option("FILE", inv.filePath, "A CSV (with its sidecar), HDF5 or sigrok session file")->required()->type_name("FILE");
    plotCmd->add_option("-o,--output", inv.plotPath, "The SVG file (default: FILE with .svg for its extension)")->type_name("FILE");

    auto* liveCmd = leaf(&app, "live", "A table of every input, refreshed until Ctrl-C", Command::Live);
    liveCmd->add_option("--interval", inv.live.intervalSeconds, "Seconds between refreshes (default 0.5)")
        ->type_name("SECONDS")
        ->check(secondsIn(0.05, 3600.0, "--interval"));
    liveCmd->add_option("--count", inv.live.refreshes, "Stop after this many refreshes")
        ->type_name("1..1000000")
        ->check(inRange(1, 1'000'000, "--count"));
    b.liveAnalog.addTo(liveCmd, true);
    liveCmd->footer(kConfigNote);

    ServeRequest& serve = inv.serve;
    auto* serveCmd = leaf(&app, "serve", "A live page in the browser: strip charts, the digital lines and counters",
                          Command::Serve);
    channelArg(serveCmd->add_option("CHANNEL", serve.charted, "Analog channels to chart (default 0)"));
    // The check passes true for remoteAllowed because --allow-remote may come later on the command
    // line. It judges the form alone; parseArguments() calls the parser again with the real flag
    // and applies the loopback rule then.
    serveCmd->add_option("--http", b.http, "Listen on this address and port (default 127.0.0.1:8080; port 0: any free one)")
        ->type_name("ADDRESS:PORT")
        ->check(CLI::Validator([](std::string& s) { return parseHttpAddress(s, true, nullptr, nullptr); }, "",
                               "--http"));
    serveCmd->add_flag("--allow-remote", serve.allowRemote,
                       "Allow an --http address other than loopback; every request must then carry the token "
                       "printed with the URL");
    serveCmd->add_flag("--control", serve.control,
                       "Let the page drive the digital outputs, PWM and analog outputs (without it the page only reads)");
    serveCmd->add_option("--period", serve.periodUs,
                         "Sent as each series' setting B with flag 1 (default 1000); the virtual module takes it as µs "
                         "between samples. With --rate and no --period: flag 0, the module's rate")
        ->type_name("1..16777215")
        ->check(inRange(1, kMax24Bit, "--period"));
    // A block goes to the page as one event: 10000 samples are about 200 kB of it.
    constexpr int kMaxServeBlock = 10'000;
    serveCmd->add_option("--block", serve.blockSamples,
                         fmt::format("Samples asked for per series request (default {}); the virtual module does not "
                                     "sample between requests",
                                     serve.blockSamples))
        ->type_name(fmt::format("1..{}", kMaxServeBlock))
        ->check(inRange(1, kMaxServeBlock, "--block"));
    b.serveAnalog.addTo(serveCmd, true);
    serveCmd->footer("Prints the URL to open. Each charted channel is read as a series, block after block, and\n"
                     "every input as a snapshot between blocks. Ctrl-C ends it; the page then says the module is\n"
                     "gone. It listens on loopback only unless --allow-remote, checks every request's Host and\n"
                     "Origin, and changes nothing on the module without --control.");

    auto* dgt = app.add_subcommand("dgt", "Digital lines: read them or drive one");
    auto* dgtRead = leaf(dgt, "read", "Read one line, or every line", Command::DgtRead);
    channelArg(dgtRead->add_option("LINE", inv.item, "Line to read (default: every line)"));
    auto* dgtSet = leaf(dgt, "set", "Drive a digital output high or low", Command::DgtSet);
    channelArg(dgtSet->add_option("LINE", inv.line, "Line to drive")->required());
    // A transform, since named() rewrites the word: HIGH, on and 1 all reach inv.state as 1. The
    // FLAG of counter config and the WAVEFORM of dac wave work the same way.
    dgtSet->add_option("STATE", inv.state, "The level to drive (1 or on is high, 0 or off is low)")
        ->required()
        ->type_name("high|low")
        ->transform(named(pairs(kHighLow), 1, "STATE", "high or low (1 or 0, on or off)"));

    auto* counter = app.add_subcommand("counter", "Counters: read them or configure one");
    auto* counterRead = leaf(counter, "read", "Read one counter, or every counter", Command::CounterRead);
    channelArg(counterRead->add_option("COUNTER", inv.item, "Counter to read (default: every counter)"));
    auto* counterConf = leaf(counter, "config", "Configure a counter with a flag, on or off",
                             Command::CounterConfig);
    channelArg(counterConf->add_option("COUNTER", inv.counter, "Counter to configure")->required());
    counterConf->add_option("FLAG", inv.flag, "Sent as 1 (on) or 0 (off); the virtual module resets and starts the counter on 1 and stops it on 0")
        ->required()
        ->type_name("on|off")
        ->transform(named(pairs(kOnOff), 1, "FLAG", "on or off (1 or 0)"));

    auto* pwm = leaf(&app, "pwm", "Drive a digital output with pulse-width modulation", Command::Pwm);
    channelArg(pwm->add_option("LINE", inv.line, "Line to drive")->required());
    pwm->add_option("--period", inv.periodUs,
                    "The PWM setting sent; the virtual module takes it as the period in µs")
        ->required()
        ->type_name("1..16777215")
        ->check(inRange(1, kMax24Bit, "--period"));
    pwm->add_option("--duty", inv.duty, "Duty cycle in percent")
        ->required()
        ->type_name("1..99")
        ->check(inRange(1, 99, "--duty"));

    auto* dac = app.add_subcommand("dac", "Analog outputs: a fixed level or a waveform");
    auto* dacLevel = leaf(dac, "level", "Drive an analog output to a fixed level", Command::DacLevel);
    channelArg(dacLevel->add_option("CHANNEL", inv.dacChannel, "Analog output")->required());
    dacLevel->add_option("LEVEL", inv.level,
                         "The 16-bit code sent; its volts are the module's (the virtual module drives LEVEL × 10 / 32768 V: "
                         "16384 is +5 V, -32768 is -10 V)")
        ->required()
        ->type_name("-32768..32767")
        ->check(inRange(-32768, 32767, "LEVEL"));
    auto* dacWave = leaf(dac, "wave", "Drive an analog output with a waveform", Command::DacWave);
    channelArg(dacWave->add_option("CHANNEL", inv.dacChannel, "Analog output")->required());
    dacWave->add_option("WAVEFORM", inv.waveform,
                        fmt::format("The number sent, or a name for the virtual module's numbers: {}; what a "
                                    "number means is the module's",
                                    waveformNumbers()))
        ->required()
        ->type_name("sine|square|triangle|sawtooth|0..255")
        ->transform(named(kWaveforms, 255, "WAVEFORM", "sine, square, triangle, sawtooth or a number 0..255"));
    dacWave->add_option("--millihertz", inv.milliHertz, "The wave setting sent; the virtual module takes it as the frequency in mHz, e.g. 50000 for 50 Hz")
        ->required()
        ->type_name("1..16777215")
        ->check(inRange(1, kMax24Bit, "--millihertz"));

    auto* cal = leaf(&app, "cal", "Read the calibration pair selected by two selectors", Command::Cal);
    cal->add_option("A", inv.selectorA, "Selector A")->required()->type_name("0..255")->check(inRange(0, 255, "A"));
    cal->add_option("B", inv.selectorB, "Selector B")->required()->type_name("0..255")->check(inRange(0, 255, "B"));

    SessionArgs& session = inv.session;
    auto* record = leaf(&app, "record", "Run a program on the module through a recorder and write the session's bytes to a trace",
                        Command::Record);
    record->add_option("-o,--output", session.trace, "The trace file to write")->required()->type_name("FILE");
    // CLI11 takes what follows -- as positional, so the program's own options, such as
    // --its-options in the example below, land here and are not looked up among usbdaq's.
    record->add_option("PROGRAM", session.program, "The program and its arguments, after --")->required();
    record->footer("The module's tty (--device, USBDAQ_DEVICE or the first FTDI tty; with --sim the virtual\n"
                   "module's) is opened as the library opens it, and the program gets a pseudo-terminal in its\n"
                   "place through USBDAQ_DEVICE: every byte both ways, the program's baud rates and the module\n"
                   "going away are written to FILE with their times. Exits with the program's status.\n"
                   "Example: usbdaq record -o session.trace -- ./my-app --its-options");
    auto* replay = leaf(&app, "replay", "Serve a recorded trace to a program in the module's place", Command::Replay);
    replay->add_option("TRACE", session.trace, "The trace file, from usbdaq record")->required()->type_name("FILE");
    replay->add_option("PROGRAM", session.program,
                       "The program and its arguments, after --; without one the pseudo-terminal's path is printed "
                       "and served until SIGINT or SIGTERM");
    auto* fast = replay->add_flag("--fast", session.fast, "Send every reply at once instead of at its recorded time");
    // The recorded delays are divided by this number, so the range starts above zero. The empty
    // unit keeps the word "seconds" out of the error message.
    replay->add_option("--speed", session.speed, "Recorded delays divided by N (default 1)")
        ->type_name("N")
        ->check(numberIn(0.001, 1000, "--speed", ""))
        ->excludes(fast);
    replay->footer(fmt::format(
        "Each request the program writes is held against the next recorded one; the recorded replies\n"
        "follow it as long after as they did (scaled by --speed), and only if it was written at the\n"
        "recorded baud rate. A recorded disappearance hangs up the pseudo-terminal. The first byte that\n"
        "differs ends the replay with exit {} and one line: which request, when, the recorded bytes and\n"
        "the bytes written. Otherwise exits with the program's status.",
        kExitDiverged));
    auto* trace = app.add_subcommand("trace", "Session traces written by usbdaq record");
    auto* show = leaf(trace, "show", "A trace in the protocol's words: each request, its reply and the time it took",
                      Command::TraceShow);
    show->add_option("TRACE", session.trace, "The trace file")->required()->type_name("FILE");
    show->footer("Requests that got no reply before the next one are marked as timed out, and replies\n"
                 "that came after a later request as late. --json prints one document with every event.");
}

// Whether two output paths are one file: the same file where both exist,
// else the same place once . and .. and the links of the existing part are
// resolved.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    // Device and inode together identify a file, so two names joined by a hard link or a symbolic
    // link count as one. When either file is missing, the paths have to decide.
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    // weakly_canonical() resolves the part of a path that exists and tidies the rest, so files not
    // yet written can be compared: out.csv and ./out.csv come out equal. absolute() goes first to
    // give a bare name its directory. An error left in ea or eb makes the answer false, and the
    // caller then takes the files for different ones.
    const auto ca = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ea), ea);
    const auto cb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, eb), eb);
    return !ea && !eb && ca == cb;
}

std::string seeHelp(const std::string& path) {
    // An empty path gives `usbdaq --help`, and "dgt set" gives `usbdaq dgt set --help`.
    return fmt::format("see `usbdaq {}--help`", path.empty() ? "" : path + " ");
}

std::string helpAll(CLI::App& app) {
    std::string out;
    // A std::function, because the lambda calls itself by name to go down the tree.
    std::function<void(CLI::App*)> walk = [&](CLI::App* a) {
        for (CLI::App* s : subcommandsOf(a)) {
            // Groups such as dgt print nothing themselves; the walk goes on into them and prints
            // their commands.
            if (subcommandsOf(s).empty()) {
                // CLI11 puts the command's own name after the prefix it is given, so the prefix is
                // the path of the parent: "usbdaq" for info, "usbdaq dgt" for dgt set.
                std::string text = s->help(pathOf(s->get_parent()).empty() ? "usbdaq" : "usbdaq " + pathOf(s->get_parent()));
                out += fmt::format("usbdaq {}\n{}\n", pathOf(s), text);
            }
            walk(s);
        }
    };
    walk(&app);
    return out;
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
    // These two are matched by their text. No name is looked up, so any host name other than
    // localhost counts as not loopback.
    if (host == "localhost" || host == "::1") return true;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string parseHttpAddress(const std::string& text, bool remoteAllowed, std::string* host, unsigned* port) {
    std::string h, p;
    if (!text.empty() && text[0] == '[') {
        // For "[::1]:8080" the "]:" is found at 4, so the host is the three characters from 1,
        // "::1", and the port starts at 6. The brackets are not part of the host handed back.
        const auto close = text.find("]:");
        if (close == std::string::npos) return fmt::format("takes [ADDRESS]:PORT for IPv6, not '{}'", text);
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
        in6_addr v6{};
        if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return fmt::format("'{}' is not an IPv6 address", h);
    } else {
        // The last colon parts host and port. An IPv6 address without brackets, such as ::1:8080,
        // is therefore cut into "::1" and "8080", and the IPv4 test below refuses it with the hint
        // about brackets. A text starting with its only colon, like ":8080", has no address and is
        // refused.
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0)
            return fmt::format("takes ADDRESS:PORT, e.g. 127.0.0.1:8080, not '{}'", text);
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        in_addr v4{};
        if (h != "localhost" && inet_pton(AF_INET, h.c_str(), &v4) != 1)
            return fmt::format("'{}' is not an IPv4 address (an IPv6 one goes in brackets)", h);
    }
    const auto n = wholeNumber(p);
    // wholeNumber() would take "+80" and "-0", so a sign is refused by its character. An empty
    // port gives no number and is caught by the first test. Port 0 is in range and asks for any
    // free port.
    if (!n || *n < 0 || *n > 65535 || p[0] == '+' || p[0] == '-')
        return fmt::format("the port in {} must be 0..65535", text);
    if (!remoteAllowed && !isLoopbackHost(h))
        return fmt::format("{} is not a loopback address: add --allow-remote to serve other machines, which then "
                           "need the token printed with the URL",
                           h);
    // Written last, once the form and the loopback rule have both passed, so a failed call leaves
    // them alone. Either may be null, as in the check on --http.
    if (host) *host = h;
    if (port) *port = static_cast<unsigned>(*n);
    return "";
}

std::optional<std::string> waveformName(int waveform) {
    // Numbers without a name, such as 4, are still valid for dac wave, so a caller has to be ready
    // for no name.
    for (const auto& [name, number] : kWaveforms)
        if (number == waveform) return name;
    return std::nullopt;
}

// The stages run in a fixed order: prescan, parse, the texts that --bash-completion and --help-all
// ask for, then the checks across options. An early return carries text in out or err and leaves
// the invocation unset; the last line alone hands one back.
Parsed parseArguments(const std::vector<std::string>& args) {
    Tree tree;
    Bound b;
    build(tree, b);
    Parsed parsed;

    // Fills parsed and returns a copy of it, so a failed check can be written as one return
    // statement. The path decides whose --help the message points to.
    auto usage = [&](const std::string& what, const std::string& path) {
        parsed.exitCode = kExitUsage;
        parsed.err = fmt::format("usbdaq: bad arguments: {}; {}\n", what, seeHelp(path));
        return parsed;
    };

    std::string path;
    std::string early = prescan(tree.app, args, &path);
    // Looks through all the arguments, including those of a recorded program after --, so it can
    // be true although usbdaq itself was not asked for help. That is harmless to the result: it
    // merely puts off a complaint until after the parse.
    const bool asksForHelp = std::find_if(args.begin(), args.end(), [](const std::string& a) {
                                 return a == "-h" || a == "--help" || a == "--version" || a == "--bash-completion" ||
                                        a == "--help-all";
                             }) != args.end();
    // A complaint from prescan() normally ends it here. When help or the like seems to be asked
    // for and the complaint does not contain "unknown", it is held back, so that help can be
    // printed for a command line that is not complete. If the parse then ends without printing
    // anything, the complaint is returned further down.
    if (!early.empty() && !(asksForHelp && early.find("unknown") == std::string::npos)) return usage(early, path);

    try {
        // CLI11's parse() for a vector takes the arguments from its back, so they have to be
        // handed over in reverse. It also changes the vector, which is why args itself is not
        // passed.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        tree.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // get_subcommands() without arguments lists those met in the parse, so this goes down to
        // the deepest one typed: `usbdaq dgt set --help` ends at set, and `usbdaq dgt --help` at
        // dgt.
        CLI::App* at = &tree.app;
        while (true) {
            auto chosen = at->get_subcommands();
            if (chosen.empty()) break;
            at = chosen.front();
        }
        const std::string parent = at->get_parent() ? pathOf(at->get_parent()) : "";
        parsed.out = at == &tree.app ? at->help() : at->help(parent.empty() ? "usbdaq" : "usbdaq " + parent);
        return parsed;
    } catch (const CLI::CallForVersion& e) {
        parsed.out = std::string(e.what()) + "\n";
        return parsed;
    } catch (const CLI::ParseError& e) {
        // In CLI11 the requests for help and version are ParseErrors as well, which is why their
        // handlers stand above this one. Anything else with exit code 0 is no error either and
        // gets the general help.
        if (e.get_exit_code() == 0) {
            parsed.out = tree.app.help();
            return parsed;
        }
        return usage(reworded(e), path);
    }
    if (b.completion) {
        parsed.out = bashCompletion(tree.app);
        return parsed;
    }
    if (b.helpAll) {
        parsed.out = helpAll(tree.app);
        return parsed;
    }
    if (!early.empty()) return usage(early, path);

    // Follows the parsed subcommands from the app to the command to run, for instance app, dgt,
    // set. The map of leaves is then asked for that last one.
    const CLI::App* chosen = &tree.app;
    while (!chosen->get_subcommands().empty()) chosen = chosen->get_subcommands().front();
    Invocation inv = b.inv;
    inv.command = tree.leaves.at(chosen);
    inv.commandPath = pathOf(chosen);
    inv.format = b.json ? Format::Json : b.csv ? Format::Csv : Format::Human;
    if (!inv.simOptions.empty()) inv.sim = true;

    // These are the commands that registered analog options; the others keep the AnalogSetup an
    // Invocation starts with.
    switch (inv.command) {
        case Command::Info: inv.analog = b.infoAnalog.setup(); break;
        case Command::Snapshot: inv.analog = b.snapAnalog.setup(); break;
        case Command::Read: inv.analog = b.readAnalog.setup(); break;
        case Command::Live: inv.analog = b.liveAnalog.setup(); break;
        case Command::Capture: inv.analog = b.captureAnalog.setup(); break;
        case Command::Log: inv.analog = b.logAnalog.setup(); break;
        case Command::Serve: inv.analog = b.serveAnalog.setup(); break;
        default: break;
    }

    if (inv.command == Command::List && inv.watch && inv.format == Format::Csv)
        return usage("--watch prints lines or JSON objects as modules come and go; --csv is for one listing",
                     inv.commandPath);

    if (inv.command == Command::Serve) {
        ServeRequest& s = inv.serve;
        // The second reading of --http, now that the whole line is known: it applies the loopback
        // rule with the real --allow-remote and stores host and port.
        if (std::string error = parseHttpAddress(b.http, s.allowRemote, &s.host, &s.port); !error.empty())
            return usage("--http: " + error, inv.commandPath);
        // The default goes in before the sorting, and sorting before unique(), which drops only
        // neighbours that are equal: 3, 1, 3 becomes 1, 3.
        if (s.charted.empty()) s.charted = {0};
        std::sort(s.charted.begin(), s.charted.end());
        s.charted.erase(std::unique(s.charted.begin(), s.charted.end()), s.charted.end());
        // The default period is set here and not in the request because it depends on --rate: with
        // a rate and no --period the field stays empty, which the help describes as flag 0.
        if (!s.periodUs && !inv.analog.rate) s.periodUs = 1000;
    }

    // With no channel named, read takes every channel the module reports, so there is no list to
    // hold the gains against and the check is skipped.
    if (inv.command == Command::Read && !inv.channels.empty()) {
        // A gain for a channel that is not read would be sent and then ignored.
        for (const auto& [channel, gain] : inv.analog.gains)
            if (std::find(inv.channels.begin(), inv.channels.end(), channel) == inv.channels.end())
                return usage(fmt::format("--gain {}={} names channel {}, which is not read; name it too "
                                         "(read {} {}) or drop the --gain",
                                         channel, gain, channel, idRanges({inv.channels.begin(), inv.channels.end()}),
                                         channel),
                             inv.commandPath);
    }
    if (inv.command == Command::Capture) {
        CaptureRequest& c = inv.capture;
        for (const auto& [channel, gain] : inv.analog.gains)
            if (channel != c.channel)
                return usage(fmt::format("--gain {}={} names channel {}, but the capture is of channel {}; "
                                         "give --gain {}={}",
                                         channel, gain, channel, c.channel, c.channel, gain),
                             inv.commandPath);
        if (b.samples) c.samples = *b.samples;
        c.reconnect = reconnectSetting(chosen, b.captureReconnect);
        // Seconds per sample: --period 1000 gives 0.001 and --rate 500 gives 0.002. --period wins
        // when both are given, and with neither there is no value.
        std::optional<double> period = c.periodUs ? std::optional<double>(*c.periodUs / 1e6)
                                       : inv.analog.rate ? std::optional<double>(1.0 / *inv.analog.rate)
                                                         : std::nullopt;
        if (b.duration) {
            if (!period) return usage("--duration needs --period or --rate to know how many samples it is",
                                      inv.commandPath);
            // Rounds up so that the whole duration is covered: 0.0025 s at 0.001 s per sample is
            // 2.5, hence 3 samples. The small subtraction absorbs floating-point error, so a
            // quotient of 11.000000000000002 gives 11 and not 12.
            const double n = std::ceil(*b.duration / *period - 1e-9);
            // Compared while still a double, since converting one that does not fit into a 32-bit
            // integer is undefined. The longest duration at the shortest period, 1e6 s at 1 µs,
            // would be 1e12 samples.
            if (n > kMaxCaptureSamples)
                return usage(fmt::format("--duration {:g} s is {:.0f} samples, more than the {} a capture can hold",
                                         *b.duration, n, kMaxCaptureSamples),
                             inv.commandPath);
            c.samples = static_cast<std::uint32_t>(std::max(1.0, n));
            c.durationSeconds = b.duration;
        }
        // The check on --format accepts any case, so a lowered copy is compared; the request keeps
        // its own text.
        std::string fileFormat = c.fileFormat;
        std::transform(fileFormat.begin(), fileFormat.end(), fileFormat.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (c.csvPath == "-" && !fileFormat.empty() && fileFormat != "csv")
            return usage(fmt::format("-o - writes CSV; --format {} needs a file name", c.fileFormat), inv.commandPath);
        if (c.csvPath == "-" && inv.format == Format::Json)
            return usage("-o - and --json both write to standard output; choose one", inv.commandPath);
        if (c.plotPath == "-") return usage("--plot needs a file name; the plot cannot go to standard output",
                                            inv.commandPath);
        // Asked only when both are names of files: "-" stands for standard output, and sameFile()
        // would take it for a file called "-".
        if (!c.csvPath.empty() && c.csvPath != "-" && !c.plotPath.empty() && sameFile(c.csvPath, c.plotPath))
            return usage(fmt::format("-o {} and --plot {} name the same file; give each a file of its own",
                                     c.csvPath, c.plotPath),
                         inv.commandPath);
    }
    if (inv.command == Command::Log) {
        LogRequest& l = inv.log;
        parseChannels(b.logChannels, &l.channels);
        // Typed lists may overlap or run backwards: "3,0-3" is read as 3, 0, 1, 2, 3 and becomes
        // 0, 1, 2, 3. Each channel is then listed once and in rising order.
        std::sort(l.channels.begin(), l.channels.end());
        l.channels.erase(std::unique(l.channels.begin(), l.channels.end()), l.channels.end());
        for (const auto& [channel, gain] : inv.analog.gains)
            if (std::find(l.channels.begin(), l.channels.end(), channel) == l.channels.end())
                return usage(fmt::format("--gain {}={} names channel {}, which is not logged; name it in CHANNELS too",
                                         channel, gain, channel),
                             inv.commandPath);
        if (b.logReadings) l.readings = *b.logReadings;
        l.reconnect = reconnectSetting(chosen, b.logReconnect);
        // Rounded up like a capture's duration: 10 s at an interval of 3 s is 3.33, hence 4
        // readings, and there is at least one. -n and --duration exclude each other, so this does
        // not overwrite a count the user gave; with neither, readings stays as the request sets
        // it.
        if (b.logDuration) l.readings = static_cast<std::size_t>(std::max(1.0, std::ceil(*b.logDuration / l.intervalSeconds - 1e-9)));
        if (l.path == "-") return usage("log needs a file name: its rows are written to a file", inv.commandPath);
    }
    if (inv.command == Command::Plot && inv.plotPath.empty()) {
        // "run1.h5" gives "run1.svg" in the same directory, and a name without an extension simply
        // gains one.
        inv.plotPath = std::filesystem::path(inv.filePath).replace_extension(".svg").string();
        // A source whose name already ends in .svg would come out unchanged and the plot would be
        // written over it, so "a.svg" gives "a.svg.svg" instead.
        if (inv.plotPath == inv.filePath) inv.plotPath += ".svg";
    }
    parsed.invocation = std::move(inv);
    return parsed;
}

}  // namespace usbdaq::tool
