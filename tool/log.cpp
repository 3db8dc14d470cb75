// The log command: every listed channel read together (one DAQ_ReadADCs) at
// intervals the host keeps, for as long as it is asked or until Ctrl-C,
// each reading a row of the record with its times, written out before the
// next one is asked for, so that a log stopped any way (Ctrl-C, SIGTERM,
// SIGKILL, a lost module) keeps every row so far.
//
// The schedule is fixed from the start: reading k is due at k intervals
// after the first. A reading that ends after the next one was due costs
// the intervals it overran; they are marked (the next row's "missed" and a
// missed_interval event), never made up by reading twice in a row.
#include <time.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "api/status_names.h"
#include "commands.h"
#include "failure.h"
#include "reconnect.h"
#include "record.h"
#include "signals.h"
#include "writers.h"

namespace usbdaq::tool {

namespace {

// Sleeps until `due` on the record's clock, or until a signal asks for the end.
void sleepUntil(const RecordClock& clock, double due) {
    while (stopSignal() == 0) {
        const double left = due - clock.now().monoSeconds;
        if (left <= 0) return;
        const double step = std::min(left, 0.05);
        timespec ts{static_cast<time_t>(step), static_cast<long>((step - std::floor(step)) * 1e9)};
        nanosleep(&ts, nullptr);
    }
}

}  // namespace

void runLog(Format format, const AnalogSetup& analog, const LogRequest& request) {
    const FileFormat fileFormat = fileFormatOf(request.path, fileFormatNamed(request.fileFormat));
    std::unique_ptr<RecordWriter> writer = makeWriter(fileFormat);
    // The file is made before the module is opened: a path that cannot be
    // written costs no traffic. Its writer makes it again with the metadata.
    probeWritable(request.path);

    const RecordClock clock;
    Module module;
    AnalogSetup setup = analog;
    setup.channels.insert(setup.channels.end(), request.channels.begin(), request.channels.end());
    applyAnalogSetup(module, setup);
    std::set<unsigned> named = setup.named;
    named.insert(request.channels.begin(), request.channels.end());
    requireAnalogChannels(module, setup, named);

    const std::optional<std::size_t> asked = request.readings;
    Json metadata = baseMetadata("log", module, setup, request.channels, clock);
    metadata["interval_s"] = request.intervalSeconds;
    metadata["readings_asked"] = asked ? Json(*asked) : Json(nullptr);
    writer->open(request.path, metadata);

    const bool person = format == Format::Human;
    if (person)
        emit(fmt::format("logging analog channel{} {} every {:g} s to {}{}; Ctrl-C ends it with every row so far\n",
                         request.channels.size() == 1 ? "" : "s",
                         idRanges({request.channels.begin(), request.channels.end()}), request.intervalSeconds,
                         request.path, asked ? fmt::format(" ({} readings)", *asked) : ""));

    const StopSignals signals(StopSignals::DuringAWait::LeaveToTheCommand);
    std::vector<RecordEvent> events;
    auto addEvent = [&](const char* kind, const HostTime& at, std::size_t row, std::string detail) {
        RecordEvent e{kind, at, row, std::move(detail)};
        writer->addEvent(e);
        events.push_back(std::move(e));
    };

    std::size_t rows = 0, missedTotal = 0, due = 0;  // due: the index of the next reading on the schedule
    double first = -1.0, lastReply = 0.0;
    int failed = DAQ_Ok;
    std::vector<double> values(request.channels.size());
    std::optional<ReconnectTarget> target;
    if (request.reconnect.on) target = reconnectTarget(devicePlaces());
    DAQ_Handle handle = module.handle();  // another once the module was opened again
    while (!asked || due < *asked) {
        if (first >= 0) sleepUntil(clock, first + static_cast<double>(due) * request.intervalSeconds);
        if (stopSignal() != 0) break;
        int ids[DAQ_RECORD_IDS];
        double volts[DAQ_RECORD_VALUES];
        const HostTime requested = clock.now();
        const int status = DAQ_ReadADCs(handle, ids, volts);
        const HostTime replied = clock.now();
        if (first < 0) first = requested.monoSeconds;
        if (target && wentAway(status, *target, devicePlaces())) {
            // The readings due while it was away are marked missed by the
            // next one, as for a module that answered late.
            if (person) emit(fmt::format("the module went away after {} readings; waiting for {} (--reconnect)\n", rows,
                                         target->described()));
            const auto back = reconnectModule(&handle, *target, devicePlaces(), request.reconnect.seconds, setup,
                                              [] { return stopSignal() != 0; });
            module.adopt(handle);
            if (back) {
                const HostTime now = clock.now();
                const double awaySeconds = std::chrono::duration<double>(back->backAt - back->goneAt).count();
                const double goingOn = std::chrono::duration<double>(back->resumedAt - back->backAt).count();
                addEvent(event::kUnplug, replied, rows,
                         fmt::format("{}: the module went away; waiting for {}", statusName(status), target->described()));
                addEvent(event::kReplug, HostTime{now.unixSeconds - goingOn, now.monoSeconds - goingOn}, rows,
                         fmt::format("{} back on {} after {:.3f} s; the log went on {:.3f} s later, configured as before",
                                     target->described(), back->tty, awaySeconds, goingOn));
                continue;
            }
        }
        if (status != DAQ_Ok) {
            failed = status;
            break;
        }
        std::map<int, double> byId;
        for (int i = 0; i < ids[0]; ++i) byId[ids[i + 1]] = volts[i];
        for (std::size_t c = 0; c < request.channels.size(); ++c) {
            const auto it = byId.find(static_cast<int>(request.channels[c]));
            values[c] = it == byId.end() ? std::nan("") : it->second;
        }
        // The reading due now is `due`; it began late by whole intervals when
        // the one before overran them.
        const auto onSchedule = static_cast<std::size_t>(
            std::floor((requested.monoSeconds - first) / request.intervalSeconds + 1e-9));
        const std::size_t missed = onSchedule > due ? onSchedule - due : 0;
        if (missed > 0) {
            if (asked && due + missed >= *asked) break;  // the schedule ran out while the module answered
            addEvent(event::kMissedInterval, requested, rows,
                     fmt::format("{} interval{} passed without a reading: the reading before ended at {:.6f} s", missed,
                                 missed == 1 ? "" : "s", lastReply));
            missedTotal += missed;
            due += missed;
        }
        writer->appendBlock({rows, 1, requested, replied, missed}, values);
        writer->idle();
        ++rows;
        ++due;
        lastReply = replied.monoSeconds;
    }

    const int signal = stopSignal();
    const HostTime end = clock.now();
    Json outcome;
    int exitCode = kExitOk;
    if (failed != DAQ_Ok) {
        addEvent(failed == DAQ_ErrLinkLost ? event::kUnplug : failed == DAQ_ErrTimeout ? event::kTimeout
                                                                                       : event::kFailure,
                 end, rows, statusName(failed));
        outcome = outcomeJson(failed == DAQ_ErrTimeout ? outcome::kTimedOut : outcome::kFailed, rows, {}, failed);
        exitCode = exitCodeFor(failed);
    } else if (signal != 0) {
        addEvent(event::kInterruption, end, rows, signalName(signal));
        outcome = outcomeJson(outcome::kInterrupted, rows, signalName(signal));
        // Without an end of its own, a signal is how a log ends.
        if (asked) exitCode = 128 + signal;
    } else {
        outcome = outcomeJson(outcome::kComplete, rows);
    }
    writer->close(outcome);

    const std::string summary =
        fmt::format("{} reading{} of analog channel{} {}{}; wrote {}", rows, rows == 1 ? "" : "s",
                    request.channels.size() == 1 ? "" : "s", idRanges({request.channels.begin(), request.channels.end()}),
                    missedTotal > 0 ? fmt::format(", {} interval{} missed", missedTotal, missedTotal == 1 ? "" : "s")
                                    : "",
                    request.path);
    if (failed != DAQ_Ok) {
        std::fputs((failureLine(DaqFailure(fmt::format("log failed after {} reading{}", rows, rows == 1 ? "" : "s"),
                                           failed)) +
                    "; wrote " + request.path + "\n")
                       .c_str(),
                   stderr);
    } else if (signal != 0 && asked) {
        std::fputs(fmt::format("usbdaq: interrupted by {} after {} of {} readings; wrote {}\n", signalName(signal),
                               rows, *asked, request.path)
                       .c_str(),
                   stderr);
    }
    if (format == Format::Json) {
        emitJson({{"file", request.path},
                  {"format", fileFormatName(fileFormat)},
                  {"readings", rows},
                  {"missed_intervals", missedTotal},
                  {"outcome", outcome}});
    } else if (person && exitCode == kExitOk) {
        emit(summary + "\n");
    }
    if (exitCode != kExitOk) throw ExitWith(exitCode);
}

}  // namespace usbdaq::tool
