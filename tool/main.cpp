// usbdaq: the command-line tool over the library, for a person with a module
// (or none: --sim) and for scripts (--json, --csv).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "arguments.h"
#include "devices.h"
#include "failure.h"
#include "usbdaq_sim/served_module.h"
#include "writers.h"

using namespace usbdaq::tool;

namespace {

void setEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

// A file format this build left out is a bad argument, refused before the
// module is opened (or --sim's started), not after a capture has run.
void refuseUnbuiltFormats(const Invocation& inv) {
    switch (inv.command) {
        case Command::Capture:
            if (inv.capture.csvPath != "-" && (!inv.capture.csvPath.empty() || !inv.capture.fileFormat.empty()))
                requireBuilt(fileFormatOf(inv.capture.csvPath, fileFormatNamed(inv.capture.fileFormat)));
            break;
        case Command::Log: requireBuilt(fileFormatOf(inv.log.path, fileFormatNamed(inv.log.fileFormat))); break;
        case Command::Show:
        case Command::Plot: requireBuilt(fileFormatOf(inv.filePath)); break;
        default: break;
    }
}

int run(const Invocation& inv) {
    refuseUnbuiltFormats(inv);
    const Places places{inv.sysClassTty, inv.devDir};
    std::string device = inv.device;
    if (const auto serial = serialOfDeviceName(device)) {
        // The library opens a tty; which one has this serial is asked now,
        // once, as the tty stays the module's while it is plugged in.
        const SerialLookup lookup = deviceOfSerial(places, *serial);
        if (lookup.path.empty()) fail(DAQ_ErrOpen, fmt::format("cannot open the module (serial {})", *serial), lookup.failure);
        device = lookup.path;
        useSerial(*serial);
    }
    if (!device.empty()) setEnv("USBDAQ_DEVICE", device);
    setWaitLimit(inv.timeoutSeconds);
    // Outlives every command, which closes its module before it returns.
    std::optional<usbdaq::sim::ServedVirtualModule> served;
    if (inv.sim) {
        served.emplace(inv.simOptions);  // the parser refused bad options
        useVirtualModule(served->path(), inv.simOptions);
    }
    setDevicePlaces(places);
    const Format f = inv.format;
    switch (inv.command) {
        case Command::Info: runInfo(f, inv.analog); break;
        case Command::List: runList(f, places, inv.watch); break;
        case Command::Snapshot: runSnapshot(f, inv.analog); break;
        case Command::Read: runRead(f, inv.analog, inv.channels); break;
        case Command::Capture: runCapture(f, inv.analog, inv.capture); break;
        case Command::Live: runLive(f, inv.analog, inv.live); break;
        case Command::Log: runLog(f, inv.analog, inv.log); break;
        case Command::Show: runShow(f, inv.filePath); break;
        case Command::Plot: runPlotFile(inv.filePath, inv.plotPath); break;
        case Command::DgtRead: runDgtRead(f, inv.item); break;
        case Command::DgtSet: runDgtSet(f, inv.line, inv.state); break;
        case Command::CounterRead: runCounterRead(f, inv.item); break;
        case Command::CounterConfig: runCounterConfig(f, inv.counter, inv.flag); break;
        case Command::Pwm: runPwm(f, inv.line, inv.periodUs, inv.duty); break;
        case Command::DacLevel: runDacLevel(f, inv.dacChannel, inv.level); break;
        case Command::DacWave: runDacWave(f, inv.dacChannel, inv.waveform, inv.milliHertz); break;
        case Command::Cal: runCal(f, inv.selectorA, inv.selectorB); break;
        case Command::Serve: runServe(f, inv.analog, inv.serve); break;
        case Command::Record: return runRecord(inv.session, inv.sysClassTty);
        case Command::Replay: return runReplay(inv.session);
        case Command::TraceShow: runTraceShow(f, inv.session); break;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // A standard descriptor closed at start would be taken by the next file
    // the tool opens (a capture's CSV, the --sim pseudo-terminal), and what
    // is meant for the terminal would go there: /dev/null takes its place.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDWR);  // the lowest free: fd
    }
    Parsed parsed = parseArguments({argv + 1, argv + argc});
    if (!parsed.invocation) {
        std::fputs(parsed.out.c_str(), stdout);
        std::fputs(parsed.err.c_str(), stderr);
        return parsed.exitCode;
    }
    try {
        return run(*parsed.invocation);
    } catch (const DaqFailure& e) {  // its line is already printed
        return exitCodeFor(e.status());
    } catch (const ExitWith& e) {
        return e.code();
    } catch (const RangeFailure& e) {
        std::cerr << "usbdaq: " << e.what() << '\n';
        return kExitUsage;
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
