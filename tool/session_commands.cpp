// record, replay and trace show: a program's session with its module written
// to a trace, the trace served to a program in the module's place, and the
// trace in the protocol's words (simulator/session, through session.h).
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "commands.h"
#include "failure.h"
#include "posix_serial/tty_discovery.h"
#include "session.h"
#include "usbdaq.h"

namespace usbdaq::tool {

namespace {

using session::Outcome;

// The exit status of a record or a replay, its line already printed.
int finish(const Outcome& o) {
    // A failure is one line on stderr: the session's own message, then a hint that brings its own
    // leading semicolon or is empty.
    auto say = [&](const std::string& hint) {
        std::cerr << "usbdaq: " << o.message << hint << '\n';
    };
    // For the first two kinds the outcome's status passes through unchanged and nothing is
    // printed; the others print a line and map to the tool's exit codes. A missing module and a
    // busy one share the code for DAQ_ErrOpen, so only the text tells them apart.
    switch (o.kind) {
        case Outcome::Kind::ProgramEnded:
        case Outcome::Kind::Served: return o.status;
        case Outcome::Kind::Diverged: say(""); return kExitDiverged;
        case Outcome::Kind::NoDevice:
            say("; name the module's tty with --device or USBDAQ_DEVICE");
            return exitCodeFor(DAQ_ErrOpen);
        case Outcome::Kind::InUse: say("; end the program that has it first"); return exitCodeFor(DAQ_ErrOpen);
        case Outcome::Kind::BadTrace: say(""); return kExitUsage;
        case Outcome::Kind::BadOutput: say("; choose a writable path"); return kExitFile;
        case Outcome::Kind::Failed: say(""); return kExitUnexpected;
    }
    // Reached only if kind holds none of the listed values; with no default label, a compiler that
    // checks enum switches can point out a new kind.
    return kExitUnexpected;
}

// Fixed at three decimals, so 1.5 becomes "1.500" and the points line up in a right-aligned
// column.
std::string ms(double v) { return fmt::format("{:.3f}", v); }

}  // namespace

// Settles the device before session::record is called. With no module found the recording never
// starts, and the message is printed here because finish speaks only for an outcome.
int runRecord(const SessionArgs& args, const std::string& sysClassTty) {
    session::RecordRequest r;
    r.output = args.trace;
    r.program = args.program;
    r.recorder = "usbdaq " USBDAQ_VERSION;
    r.deviceTree = sysClassTty;
    // The tty the library would open: USBDAQ_DEVICE (--device, --sim), else the first of the chip's.
    const char* setting = std::getenv("USBDAQ_DEVICE");
    // A variable that is set but empty counts as unset and leads to discovery.
    if (setting != nullptr && *setting != '\0') {
        r.device = setting;
    } else {
        const auto ttys = driver::discoverDevices(sysClassTty);
        if (ttys.empty()) {
            std::cerr << "usbdaq: cannot record: no module attached (no tty of the kernel's " << driver::chipDriverName()
                      << " driver); plug it in, or name its tty with --device\n";
            return exitCodeFor(DAQ_ErrOpen);
        }
        // Discovery gives bare names, so "ttyUSB0" becomes "/dev/ttyUSB0"; front() is valid
        // because an empty list has already returned.
        r.device = "/dev/" + ttys.front();
    }
    return finish(session::record(r));
}

int runReplay(const SessionArgs& args) {
    session::ReplayRequest r;
    r.trace = args.trace;
    r.program = args.program;
    r.speed = args.speed;
    r.fast = args.fast;
    return finish(session::replay(r));
}

// Turns the trace into a list of items, then prints that list as JSON or, for any other format, as
// text.
void runTraceShow(Format format, const SessionArgs& args) {
    std::string error;
    const auto trace = session::readTrace(args.trace, &error);
    if (!trace) {
        std::cerr << "usbdaq: " << error << '\n';
        // The reason is already on stderr, so the exception carries just the status; with a void
        // return there is no other way to hand it back.
        throw ExitWith(kExitUsage);
    }
    const auto items = session::showTrace(*trace);
    using Kind = session::ShownItem::Kind;
    if (format == Format::Json) {
        Json events = Json::array();
        for (const auto& i : items) {
            Json e{{"at_ms", jsonNumber(i.atMs)}};
            // The meaning of i.value depends on the kind: the line speed for Baud and Exchange,
            // the exit status for Exit.
            switch (i.kind) {
                case Kind::Baud: e["event"] = "baud"; e["baud"] = i.value; break;
                case Kind::Gone: e["event"] = "gone"; break;
                case Kind::Exit: e["event"] = "exit"; e["status"] = i.value; break;
                case Kind::Stray:
                    e["event"] = i.fromModule ? "module_bytes" : "program_bytes";
                    e["what"] = i.request;
                    e["bytes"] = i.requestBytes;
                    break;
                case Kind::Exchange:
                    e["event"] = "request";
                    e["request"] = i.request;
                    e["request_bytes"] = i.requestBytes;
                    e["baud"] = i.value;
                    // An unanswered request keeps its three reply keys, set to null, so a reader
                    // can tell "no reply" from an empty one and finds the same keys in every
                    // request event.
                    e["reply"] = i.answered ? Json(i.reply) : Json(nullptr);
                    e["reply_bytes"] = i.answered ? Json(i.replyBytes) : Json(nullptr);
                    e["reply_ms"] = i.answered ? jsonNumber(i.replyMs) : Json(nullptr);
                    e["timed_out"] = i.timedOut;
                    e["late"] = i.late;
                    break;
            }
            events.push_back(std::move(e));
        }
        emitJson({{"format", trace->header.version},
                  {"start", trace->header.start},
                  {"device", trace->header.device},
                  {"serial", trace->header.serial.empty() ? Json(nullptr) : Json(trace->header.serial)},
                  {"recorder", trace->header.recorder},
                  {"events", events}});
        return;
    }
    std::string out = fmt::format("{} recorded by {} on {}{}, from {}\n", args.trace, trace->header.recorder,
                                  trace->header.device,
                                  trace->header.serial.empty() ? "" : " (serial " + trace->header.serial + ")",
                                  trace->header.start);
    for (const auto& i : items) {
        // The time takes 12 columns and " ms  " five more, so an event's text starts after 17
        // characters for times that fit. The reply lines below pad with 18, which sets them one
        // column deeper than their request.
        const std::string at = fmt::format("{:>12} ms  ", ms(i.atMs));
        switch (i.kind) {
            case Kind::Baud: out += at + fmt::format("line at {} baud\n", i.value); break;
            case Kind::Gone: out += at + "the module went away\n"; break;
            case Kind::Exit: out += at + fmt::format("the program ended with status {}\n", i.value); break;
            case Kind::Stray:
                out += at + fmt::format("{} {}: {}\n", i.fromModule ? "module sent" : "program wrote", i.request,
                                        i.requestBytes);
                break;
            case Kind::Exchange:
                out += at + i.request + "\n";
                if (!i.answered) {
                    out += fmt::format("{:>18}no reply{}\n", "", i.timedOut ? " (timed out)" : "");
                } else {
                    // A late reply still counts as answered: it is shown with its text and delay,
                    // but marked so that it isn't taken for one that came in time.
                    out += fmt::format("{:>18}{} {} after {} ms\n", "", i.late ? "late reply (timed out):" : "->",
                                       i.reply, ms(i.replyMs));
                }
                break;
        }
    }
    emit(out);
}

}  // namespace usbdaq::tool
