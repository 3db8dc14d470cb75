// The tool's command line: every command, option and value a run can have,
// parsed and checked without touching the module, so that a bad argument
// costs no traffic and the parser can be driven on its own (tests, fuzzing).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace usbdaq::tool {

enum class Command {
    Info,
    Snapshot,
    Read,
    Capture,
    Live,
    Log,
    Show,
    Plot,
    List,
    DgtRead,
    DgtSet,
    CounterRead,
    CounterConfig,
    Pwm,
    DacLevel,
    DacWave,
    Cal,
    Serve,
    Record,
    Replay,
    TraceShow,
};

struct Invocation {
    Command command = Command::Info;
    std::string commandPath;  // "dgt set": for "see `usbdaq dgt set --help`"
    Format format = Format::Human;
    bool sim = false;
    std::string device;      // --device PATH; empty: USBDAQ_DEVICE or the first FTDI tty
    std::string simOptions;  // implies sim
    std::optional<double> timeoutSeconds;  // --timeout: the longest wait for the module; 0 none
    // Where `list` and the open-failure diagnosis look (tests point them elsewhere).
    std::string sysClassTty = "/sys/class/tty";
    std::string devDir = "/dev";

    AnalogSetup analog;
    bool watch = false;              // list --watch
    std::vector<unsigned> channels;  // read: the channels named
    CaptureRequest capture;
    LiveRequest live;
    LogRequest log;
    std::string filePath;  // show, plot: the saved file
    std::string plotPath;  // plot: the SVG
    ServeRequest serve;
    std::optional<int> item;  // dgt read LINE, counter read COUNTER
    int line = 0, state = 0, counter = 0, flag = 0;
    int periodUs = 0, duty = 0;
    int dacChannel = 0, level = 0, waveform = 0, milliHertz = 0;
    int selectorA = 0, selectorB = 0;
    SessionArgs session;  // record, replay, trace show
};

// The outcome of parsing: either an invocation to run, or text to print and
// an exit code (help and version on stdout with 0; a bad argument as one
// line on stderr with kExitUsage).
struct Parsed {
    std::optional<Invocation> invocation;
    int exitCode = 0;
    std::string out;  // for stdout
    std::string err;  // for stderr, a whole line
};

// args without the program name.
Parsed parseArguments(const std::vector<std::string>& args);

// "HOST:PORT" or "[V6]:PORT" for --http; an error text or "". A host that is
// not a loopback address needs remoteAllowed.
std::string parseHttpAddress(const std::string& text, bool remoteAllowed, std::string* host, unsigned* port);
bool isLoopbackHost(const std::string& host);

// The waveform numbers the module knows by name.
std::optional<std::string> waveformName(int waveform);

}  // namespace usbdaq::tool
