// usbdaq: the command-line tool over the library, for a person with a module
// (or none: --sim) and for scripts (--json, --csv).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "commands.h"
#include "failure.h"
#include "served_module.h"

using namespace usbdaq::tool;

namespace {

using usbdaq::wire::kMaxGain;
using usbdaq::wire::kMaxItemId;
constexpr int kMaxSetting = static_cast<int>(usbdaq::wire::kMaxSetting);
constexpr int kMaxCaptureSamples = 10'000'000;  // 80 MB of doubles, and the CSV text of them

// "CH=G": an analog channel and its gain. Returns an error text or "".
std::string parseGain(const std::string& text, unsigned* channel, int* gain) {
    auto eq = text.find('=');
    if (eq == std::string::npos) return "expected CH=G, e.g. 3=2";
    try {
        std::size_t used = 0;
        long c = std::stol(text.substr(0, eq), &used);
        if (used != eq || c < 0 || c > kMaxItemId) return fmt::format("channel must be 0..{}", kMaxItemId);
        std::string g = text.substr(eq + 1);
        long v = std::stol(g, &used);
        if (used != g.size() || v < 1 || v > kMaxGain) return fmt::format("gain must be 1..{}", kMaxGain);
        if (channel) *channel = static_cast<unsigned>(c);
        if (gain) *gain = static_cast<int>(v);
    } catch (const std::exception&) {
        return "expected CH=G with whole numbers, e.g. 3=2";
    }
    return "";
}

// "0-7,9": channel numbers. Returns an error text or "".
std::string parseChannels(const std::string& text, std::vector<unsigned>* out) {
    std::vector<unsigned> channels;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t comma = std::min(text.find(',', at), text.size());
        std::string item = text.substr(at, comma - at);
        auto dash = item.find('-');
        try {
            std::size_t used = 0;
            long first = std::stol(item.substr(0, dash), &used);
            if (used != std::min(dash, item.size())) return "expected numbers and ranges, e.g. 0-7,9";
            long last = first;
            if (dash != std::string::npos) {
                std::string rest = item.substr(dash + 1);
                last = std::stol(rest, &used);
                if (used != rest.size()) return "expected numbers and ranges, e.g. 0-7,9";
            }
            if (first < 0 || last > kMaxItemId || first > last)
                return fmt::format("channels must be 0..{}, ranges low-high", kMaxItemId);
            for (long c = first; c <= last; ++c) channels.push_back(static_cast<unsigned>(c));
        } catch (const std::exception&) {
            return "expected numbers and ranges, e.g. 0-7,9";
        }
        at = comma + 1;
    }
    if (out) *out = std::move(channels);
    return "";
}

const std::map<std::string, int> kOnOff{{"0", 0}, {"1", 1}, {"off", 0}, {"on", 1}, {"low", 0}, {"high", 1}};
// The waveform numbers the module knows; any other number 0..255 goes out unchanged.
const std::map<std::string, int> kWaveforms{{"sine", 0}, {"square", 1}, {"triangle", 2}, {"sawtooth", 3}};

// Turns a name from `names` (any case), or a whole number up to maxNumber, into
// the number; anything else is a usage error that says what is accepted.
CLI::Validator named(const std::map<std::string, int>& names, int maxNumber, std::string accepted) {
    return CLI::Validator(
        [&names, maxNumber, accepted](std::string& text) -> std::string {
            std::string lower;
            for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (auto it = names.find(lower); it != names.end()) {
                text = std::to_string(it->second);
                return "";
            }
            if (!text.empty() && text.size() <= 3 && std::all_of(text.begin(), text.end(), ::isdigit) &&
                std::stoi(text) <= maxNumber)
                return "";
            return fmt::format("expected {}, not '{}'", accepted, text);
        },
        "", "named");
}

// Options shared by the commands that read analog inputs.
struct AnalogOptions {
    std::vector<std::string> gains;
    std::string channels;
    std::optional<int> mode, rate;

    void addTo(CLI::App* app, bool withChannelList) {
        app->add_option("--gain", gains,
                        "Configure analog channel CH with gain G (input range ±10 V / G); repeatable")
            ->type_name("CH=G")
            ->check(CLI::Validator([](std::string& s) { return parseGain(s, nullptr, nullptr); }, "", "gain"));
        if (withChannelList)
            app->add_option("--channels", channels,
                            fmt::format("Analog channels to configure at gain 1, e.g. 0-7,9 (default 0-{})",
                                        kDefaultChannelCount - 1))
                ->type_name("LIST")
                ->check(CLI::Validator([](std::string& s) { return parseChannels(s, nullptr); }, "", "channels"));
        app->add_option("--mode", mode, "Set the acquisition mode first (0..255; the module's meaning)")
            ->check(CLI::Range(0, 255));
        app->add_option("--rate", rate, "Set the sample rate first (samples per second, 1..16777215)")
            ->check(CLI::Range(1, kMaxSetting));
    }

    AnalogSetup setup() const {
        AnalogSetup s;
        s.mode = mode;
        s.rate = rate;
        if (!channels.empty()) parseChannels(channels, &s.channels);
        for (const auto& g : gains) {
            unsigned channel = 0;
            int gain = 1;
            parseGain(g, &channel, &gain);
            s.gains[channel] = gain;
        }
        return s;
    }
};

constexpr const char* kConfigNote =
    "Analog channels are configured for this run before any analog read: the library keeps the\n"
    "configuration per process, so the tool enables the channels named by --channels and --gain\n"
    "(gain 1 unless --gain says otherwise) every time it runs.";

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"usbdaq: read the inputs of a USB data-acquisition module, capture a series, drive its outputs.\n"
                 "Without a module, add --sim to use a virtual module of this run's own.",
                 "usbdaq"};
    app.set_version_flag("--version", "usbdaq " USBDAQ_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(fmt::format(
        "Exit status: 0 success, 2 bad arguments, 3 a file could not be written, 1 anything else;\n"
        "a failed library call exits with {} + its status (11 no module, 14 no handshake, 15 timeout,\n"
        "19 bad reply, 114 link lost). Run 'usbdaq COMMAND --help' for a command's options.",
        kExitStatusBase));

    bool sim = false, json = false, csv = false;
    std::string device, simOptions;
    auto* simFlag = app.add_flag("--sim", sim,
                                 "Serve a virtual module on a pseudo-terminal for this run and use it "
                                 "(sets USBDAQ_DEVICE to its path)");
    auto* deviceOption = app.add_option("--device", device, "Use the module on this tty (sets USBDAQ_DEVICE)")
                             ->type_name("PATH")
                             ->excludes(simFlag);
    app.add_option("--sim-options", simOptions,
                   "Options of the virtual module, e.g. \"seed=7 fault=late@ReadAll\" (implies --sim)")
        ->type_name("TEXT")
        ->excludes(deviceOption)
        ->check([](const std::string& text) {
            std::string error;
            return usbdaq::sim::ptyOptions(text, &error) ? std::string() : error;
        });
    auto* jsonFlag = app.add_flag("--json", json, "Print JSON for a script");
    app.add_flag("--csv", csv, "Print CSV for a script")->excludes(jsonFlag);

    AnalogOptions infoAnalog, snapAnalog, readAnalog, captureAnalog, liveAnalog;

    auto* info = app.add_subcommand("info", "Open the module and say what answered");
    infoAnalog.addTo(info, true);

    auto* snapshot = app.add_subcommand("snapshot", "Every input at once (DAQ_ReadAll) as a table");
    snapAnalog.addTo(snapshot, true);
    snapshot->footer(kConfigNote);

    std::vector<unsigned> readChannels;
    auto* read = app.add_subcommand("read", "Analog inputs in volts: the channels named, or every channel");
    read->add_option("CHANNEL", readChannels, "Channels to read one by one (default: every channel the module reports)")
        ->check(CLI::Range(0, kMaxItemId));
    readAnalog.addTo(read, true);
    read->footer(kConfigNote);

    CaptureRequest capture;
    auto* cap = app.add_subcommand("capture", "A series of one channel (DAQ_ReadADCEx) to CSV and an SVG plot");
    cap->add_option("CHANNEL", capture.channel, "Analog channel to capture")->required()->check(CLI::Range(0, kMaxItemId));
    cap->add_option("-n,--samples", capture.samples, "Samples to capture")
        ->capture_default_str()
        ->check(CLI::Range(1, kMaxCaptureSamples));
    cap->add_option("--period", capture.periodUs,
                    "Sample period in µs (1..16777215); without it the module samples at its rate (--rate)")
        ->check(CLI::Range(1, kMaxSetting));
    cap->add_option("--block", capture.blockSamples, "Samples per request; a longer capture shows a progress bar")
        ->capture_default_str()
        ->check(CLI::Range(1, DAQ_MAX_SERIES_SAMPLES));
    cap->add_option("-o,--output", capture.csvPath, "Write the samples to this CSV file")->type_name("FILE");
    cap->add_option("--plot", capture.plotPath, "Draw the samples into this SVG file")->type_name("FILE");
    captureAnalog.addTo(cap, false);
    cap->footer("The channel is configured for this run at gain 1 unless --gain CH=G says otherwise: the library\n"
                "keeps the configuration per process, so the tool configures it every time it runs.");

    LiveRequest live;
    auto* liveCmd = app.add_subcommand("live", "A table of every input, refreshed until Ctrl-C");
    liveCmd->add_option("--interval", live.intervalSeconds, "Seconds between refreshes")
        ->capture_default_str()
        ->check(CLI::Range(0.05, 3600.0));
    liveCmd->add_option("--count", live.refreshes, "Stop after this many refreshes")->check(CLI::Range(1, 1'000'000));
    liveAnalog.addTo(liveCmd, true);
    liveCmd->footer(kConfigNote);

    auto* dgt = app.add_subcommand("dgt", "Digital lines: read them or drive one");
    dgt->require_subcommand(1);
    std::optional<int> dgtReadLine;
    auto* dgtRead = dgt->add_subcommand("read", "Read one line, or every line");
    dgtRead->add_option("LINE", dgtReadLine, "Line to read (default: every line)")->check(CLI::Range(0, kMaxItemId));
    int dgtLine = 0, dgtState = 0;
    auto* dgtSet = dgt->add_subcommand("set", "Drive a digital output high or low");
    dgtSet->add_option("LINE", dgtLine, "Line to drive")->required()->check(CLI::Range(0, kMaxItemId));
    dgtSet->add_option("STATE", dgtState, "high|low (or 1|0, on|off)")
        ->required()
        ->transform(named(kOnOff, 1, "high or low (1 or 0, on or off)"));

    auto* counter = app.add_subcommand("counter", "Counters: read them or configure one");
    counter->require_subcommand(1);
    std::optional<int> counterReadId;
    auto* counterRead = counter->add_subcommand("read", "Read one counter, or every counter");
    counterRead->add_option("COUNTER", counterReadId, "Counter to read (default: every counter)")
        ->check(CLI::Range(0, kMaxItemId));
    int counterId = 0, counterFlag = 0;
    auto* counterConf = counter->add_subcommand("config", "Configure a counter: on resets it and counts, off stops it");
    counterConf->add_option("COUNTER", counterId, "Counter to configure")->required()->check(CLI::Range(0, kMaxItemId));
    counterConf->add_option("FLAG", counterFlag, "on|off (or 1|0)")
        ->required()
        ->transform(named(kOnOff, 1, "on or off (1 or 0)"));

    int pwmLine = 0, pwmPeriod = 0, pwmDuty = 0;
    auto* pwm = app.add_subcommand("pwm", "Drive a digital output with pulse-width modulation");
    pwm->add_option("LINE", pwmLine, "Line to drive")->required()->check(CLI::Range(0, kMaxItemId));
    pwm->add_option("--period", pwmPeriod, "PWM period in µs (1..16777215)")->required()->check(CLI::Range(1, kMaxSetting));
    pwm->add_option("--duty", pwmDuty, "Duty cycle in percent (1..99)")->required()->check(CLI::Range(1, 99));

    auto* dac = app.add_subcommand("dac", "Analog outputs: a fixed level or a waveform");
    dac->require_subcommand(1);
    int dacChannel = 0, dacLevel = 0, dacWaveform = 0, dacMilliHertz = 0;
    auto* dacLevelCmd = dac->add_subcommand("level", "Drive an analog output to a fixed level");
    dacLevelCmd->add_option("CHANNEL", dacChannel, "Analog output")->required()->check(CLI::Range(0, kMaxItemId));
    dacLevelCmd->add_option("LEVEL", dacLevel,
                            "16-bit output code, -32768..32767 (the module scales full range to ±10 V)")
        ->required()
        ->check(CLI::Range(-32768, 32767));
    auto* dacWave = dac->add_subcommand("wave", "Drive an analog output with a waveform");
    dacWave->add_option("CHANNEL", dacChannel, "Analog output")->required()->check(CLI::Range(0, kMaxItemId));
    dacWave->add_option("WAVEFORM", dacWaveform, "sine|square|triangle|sawtooth, or the module's number 0..255")
        ->required()
        ->transform(named(kWaveforms, 255, "sine, square, triangle, sawtooth or a number 0..255"));
    dacWave->add_option("--millihertz", dacMilliHertz, "Frequency in mHz (1..16777215), e.g. 50000 for 50 Hz")
        ->required()
        ->check(CLI::Range(1, kMaxSetting));

    int calA = 0, calB = 0;
    auto* cal = app.add_subcommand("cal", "Read the calibration pair selected by two selectors");
    cal->add_option("A", calA, "Selector A (0..255)")->required()->check(CLI::Range(0, 255));
    cal->add_option("B", calB, "Selector B (0..255)")->required()->check(CLI::Range(0, 255));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        std::cerr << "usbdaq: bad arguments: " << e.what() << "\n\n" << app.help();
        return kExitUsage;
    }

    if (!device.empty()) setEnv("USBDAQ_DEVICE", device);
    const Format format = json ? Format::Json : csv ? Format::Csv : Format::Human;

    try {
        // Outlives every command, which closes its module before it returns.
        std::optional<usbdaq::sim::ServedModule> served;
        if (sim || !simOptions.empty()) {
            std::string error;
            auto options = usbdaq::sim::ptyOptions(simOptions, &error);  // refused while parsing if bad
            if (!options) throw std::invalid_argument(error);
            served.emplace(std::move(*options));
            useVirtualModule(served->path());
        }
        if (*info) runInfo(format, infoAnalog.setup());
        else if (*snapshot) runSnapshot(format, snapAnalog.setup());
        else if (*read) runRead(format, readAnalog.setup(), readChannels);
        else if (*cap) runCapture(format, captureAnalog.setup(), capture);
        else if (*liveCmd) runLive(format, liveAnalog.setup(), live);
        else if (*dgtRead) runDgtRead(format, dgtReadLine);
        else if (*dgtSet) runDgtSet(format, dgtLine, dgtState);
        else if (*counterRead) runCounterRead(format, counterReadId);
        else if (*counterConf) runCounterConfig(format, counterId, counterFlag);
        else if (*pwm) runPwm(format, pwmLine, pwmPeriod, pwmDuty);
        else if (*dacLevelCmd) runDacLevel(format, dacChannel, dacLevel);
        else if (*dacWave) runDacWave(format, dacChannel, dacWaveform, dacMilliHertz);
        else if (*cal) runCal(format, calA, calB);
        return kExitOk;
    } catch (const DaqFailure& e) {  // its line is already printed
        return exitCodeFor(e.status());
    } catch (const FileFailure& e) {
        std::cerr << "usbdaq: " << e.what() << "; choose a writable path\n";
        return kExitFile;
    } catch (const std::bad_alloc&) {
        std::cerr << "usbdaq: out of memory\n";
        return kExitUnexpected;
    } catch (const std::exception& e) {
        std::cerr << "usbdaq: " << e.what() << '\n';
        return kExitUnexpected;
    }
}
