// How the tool fails: one line on stderr saying what failed, the library's
// status name and what to do, and an exit code that tells the cause apart.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace usbdaq::tool {

// Exit codes. A library failure exits with kExitStatusBase + its status, so
// a script can tell "no module" (11) from "timeout" (15) without parsing text.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUnexpected = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFile = 3;
// A replayed program wrote what its trace does not hold (replay's one line says where).
inline constexpr int kExitDiverged = 4;
inline constexpr int kExitStatusBase = 10;

// A library call returned a failure status. `cause`, when the tool knows
// better than the status's meaning what went wrong, replaces that meaning.
class DaqFailure : public std::runtime_error {
public:
    DaqFailure(std::string what, int status, std::string cause = {})
        : std::runtime_error(std::move(what)), status_(status), cause_(std::move(cause)) {}
    int status() const { return status_; }
    const std::string& cause() const { return cause_; }

private:
    int status_;
    std::string cause_;
};

// A channel, line or counter that the module does not have: a bad argument
// found by asking the module, or a file format this build left out (exits
// with kExitUsage).
class RangeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An output file could not be written.
class FileFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The run ends with this exit code; what it had to say is already printed.
class ExitWith {
public:
    explicit ExitWith(int code) : code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Unless status is DAQ_Ok: prints the failure line on stderr and throws
// DaqFailure("what", status). The tool ends on every failed call.
void check(int status, const std::string& what);
// The same for a failure whose cause the tool found out itself.
[[noreturn]] void fail(int status, const std::string& what, const std::string& cause);

// The one line for a failed call, e.g.
// "usbdaq: cannot open the module: DAQ_ErrOpen (1): ... ; plug it in, ...".
std::string failureLine(const DaqFailure& failure);
int exitCodeFor(int status);

// The library cannot cancel a call, and most of its waits end only at its
// own limit (5 s a request; a series waits without one). A call made through
// checked() is watched from a thread of the tool's: past the user's limit
// (--timeout) the run ends at once with the time-out's exit status, and a
// stop asked for while the call waits (stopWaiting, from Ctrl-C) ends the run
// with 128 + the signal unless the call returns within a moment.
//
// The user's limit in seconds: unset, the library's own; 0, none.
void setWaitLimit(std::optional<double> seconds);
std::optional<double> waitLimit();

// Marks a call that waits for the module for as long as it lives.
class PendingWait {
public:
    explicit PendingWait(const std::string& what);
    ~PendingWait();
    PendingWait(const PendingWait&) = delete;
    PendingWait& operator=(const PendingWait&) = delete;
};

// The library call `call` (returning its status) as one watched wait, then check(status, what).
template <class Call>
void checked(const std::string& what, Call&& call) {
    int status = 0;
    {
        PendingWait pending(what);
        status = call();
    }
    check(status, what);
}

// For a signal handler (async-signal-safe): the run is to stop on `signal`.
void stopWaiting(int signal);
// Written to standard output when a watched wait is abandoned, e.g. the
// escape that shows the terminal's cursor again; nullptr for none.
void setAbandonNote(const char* text);

}  // namespace usbdaq::tool
