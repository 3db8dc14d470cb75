// Recording a program's session with its module and replaying it, at the
// device boundary: the program is given a pseudo-terminal in place of the
// module's tty (USBDAQ_DEVICE), and the recorder or the replayer stands on
// the other side of it. Neither is in the shipped library, which cannot tell
// either from a module. The tool's `record`, `replay` and `trace show` are
// built on this interface alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trace_file.h"

namespace usbdaq::session {

// How a record or a replay ended.
struct Outcome {
    enum class Kind {
        ProgramEnded,  // the program ran and ended with `status`
        Served,        // replay without a program: stopped, the trace played to its end
        Diverged,      // the program's bytes left the trace: `message` says where
        NoDevice,      // the tty to record could not be opened as the library opens it
        InUse,         // the tty to record is another program's
        BadTrace,      // the trace cannot be read (message names the line)
        BadOutput,     // the trace could not be written
        Failed,        // no pseudo-terminal, no process, ...
    };
    Kind kind = Kind::Failed;
    int status = 0;       // ProgramEnded: the program's exit status, 128 + N for signal N
    std::string message;  // one line, for everything but ProgramEnded and Served
};

struct RecordRequest {
    std::string output;                // the trace file
    std::string device;                // the module's tty
    std::vector<std::string> program;  // the program and its arguments
    std::string recorder;              // "usbdaq 1.0.0", for the header
    std::string deviceTree = "/sys/class/tty";  // where the chip's serial number and latency timer are
};
// Runs the program on a pseudo-terminal relayed to the module's tty and
// writes the trace as it goes.
Outcome record(const RecordRequest& request);

struct ReplayRequest {
    std::string trace;
    std::vector<std::string> program;  // empty: print the pty's path on stdout and serve until stopped
    double speed = 1;                  // recorded delays are divided by it
    bool fast = false;                 // every reply at once
};
// Serves the trace on a pseudo-terminal to the program.
Outcome replay(const ReplayRequest& request);

// A trace in the protocol's words: each request with its reply, the line's
// rate changes, the device going away and the program's end.
struct ShownItem {
    enum class Kind { Exchange, Baud, Gone, Exit, Stray } kind = Kind::Exchange;
    double atMs = 0;          // when the request's last byte was written (Exchange), or the event's time
    std::uint32_t value = 0;  // Baud: the rate; Exit: the status; Exchange: the line's rate
    std::string request;      // "ReadADC channel 3"; Stray: what the bytes are
    std::string requestBytes;
    bool answered = false;
    std::string reply;  // "ReadADC channel 3 raw 4194304", "echo of SetADCConf ..."
    std::string replyBytes;
    double replyMs = 0;     // from the request's last byte to the reply's
    bool late = false;      // answered past the library's wait for it, or after a later request was written
    bool timedOut = false;  // late, or never answered
    bool fromModule = false;  // Stray: the module's bytes (else the program's)
};
std::vector<ShownItem> showTrace(const Trace& trace);

}  // namespace usbdaq::session
