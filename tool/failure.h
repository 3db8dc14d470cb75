// How the tool fails: one line on stderr saying what failed, the library's
// status name and what to do, and an exit code that tells the cause apart.
#pragma once

#include <stdexcept>
#include <string>

namespace usbdaq::tool {

// Exit codes. A library failure exits with kExitStatusBase + its status, so
// a script can tell "no module" (11) from "timeout" (15) without parsing text.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUnexpected = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFile = 3;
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
// found by asking the module (exits with kExitUsage).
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

}  // namespace usbdaq::tool
