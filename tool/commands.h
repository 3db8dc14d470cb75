// The tool's subcommands. Each opens the module, does its one job, prints
// the result in the chosen format and closes the module again; a failure
// is thrown (failure.h) before anything is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module.h"
#include "formats.h"

namespace usbdaq::tool {

// Analog channels configured when a command reads every channel and none
// are named: the inputs a module of this family has at least.
inline constexpr unsigned kDefaultChannelCount = 16;
std::vector<unsigned> defaultChannels();

struct Places;
// watching: each module attached or going away, until Ctrl-C or SIGTERM.
void runList(Format format, const Places& places, bool watching = false);
void runInfo(Format format, const AnalogSetup& analog);
// What `info` says of the open module (one DAQ_ReadAll): the ids it reports.
Json moduleInfoJson(const Module& module);
void runSnapshot(Format format, const AnalogSetup& analog);
// channels empty: every channel the module reports (DAQ_ReadADCs).
void runRead(Format format, const AnalogSetup& analog, const std::vector<unsigned>& channels);

// --reconnect [SECONDS] of capture and log: when the module goes away, wait
// for it to come back and go on.
struct ReconnectSetting {
    bool on = false;
    std::optional<double> seconds;  // how long to wait for it; unset: without end
};

struct CaptureRequest {
    unsigned channel = 0;
    std::uint32_t samples = 1000;
    std::optional<double> durationSeconds;  // --duration, from which samples was counted
    std::optional<std::uint32_t> periodUs;  // set: flag 1 with this period; else the module's rate
    std::uint32_t blockSamples = 10000;     // one DAQ_ReadADCEx asks for at most this many
    std::string csvPath;                    // -o: empty, no file; "-": CSV on standard output
    std::string fileFormat;                 // --format csv, hdf5 or sr; empty: from -o's extension
    std::string plotPath;                   // empty: no plot
    ReconnectSetting reconnect;
};
void runCapture(Format format, const AnalogSetup& analog, const CaptureRequest& request);

struct LogRequest {
    std::vector<unsigned> channels;         // read together, in this order
    double intervalSeconds = 1.0;
    std::optional<std::size_t> readings;    // -n, or --duration / --interval; unset: until Ctrl-C
    std::string path;                       // -o: CSV (with its sidecar), HDF5 or a session
    std::string fileFormat;                 // --format; empty: from the extension
    ReconnectSetting reconnect;
};
void runLog(Format format, const AnalogSetup& analog, const LogRequest& request);

// usbdaq show FILE and usbdaq plot FILE: a saved capture or log read back.
void runShow(Format format, const std::string& path);
void runPlotFile(const std::string& path, const std::string& svgPath);

struct LiveRequest {
    double intervalSeconds = 0.5;
    std::optional<unsigned> refreshes;  // unset: until interrupted
};
void runLive(Format format, const AnalogSetup& analog, const LiveRequest& request);

// serve: the page over HTTP (serve/). The address is checked by the parser:
// loopback unless allowRemote.
struct ServeRequest {
    std::string host = "127.0.0.1";
    unsigned port = 8080;  // 0: any free port, named in the URL printed
    bool allowRemote = false;  // any address, with a token every request must carry
    bool control = false;      // the page may drive the outputs
    std::vector<unsigned> charted;      // analog channels drawn, each a series in blocks
    std::optional<std::uint32_t> periodUs;  // set: flag 1 with this period; else the module's rate
    std::uint32_t blockSamples = 100;
};
void runServe(Format format, const AnalogSetup& analog, const ServeRequest& request);

void runDgtRead(Format format, std::optional<int> line);
void runDgtSet(Format format, int line, int state);
void runCounterRead(Format format, std::optional<int> counter);
void runCounterConfig(Format format, int counter, int flag);
void runPwm(Format format, int line, int periodUs, int duty);
void runDacLevel(Format format, int channel, int level);
void runDacWave(Format format, int channel, int waveform, int milliHertz);
void runCal(Format format, int selectorA, int selectorB);

// record, replay and trace show (session_commands.cpp): a trace file and a
// program to run. record and replay return the run's exit status.
struct SessionArgs {
    std::string trace;
    std::vector<std::string> program;
    double speed = 1;   // replay: recorded delays divided by it
    bool fast = false;  // replay: every reply at once
};
int runRecord(const SessionArgs& args, const std::string& sysClassTty);
int runReplay(const SessionArgs& args);
void runTraceShow(Format format, const SessionArgs& args);

// "0-3, 5, 9-10" for a person.
std::string idRanges(std::vector<int> ids);

}  // namespace usbdaq::tool
