#include "failure.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "api/status_names.h"
#include "usbdaq.h"

namespace usbdaq::tool {

namespace {

// What the library's meaning cannot know: the tool's own ways out.
const char* toolAdvice(int status) {
    const char* device = std::getenv("USBDAQ_DEVICE");
    const bool sim = device != nullptr && std::string_view(device) == "sim";
    switch (status) {
        case DAQ_ErrOpen:
            return sim ? nullptr
                       : "plug the module in, check the tty's permissions (udev rule 60-usbdaq.rules), "
                         "or try --sim";
        case DAQ_ErrHandshake:
            return sim ? nullptr : "or try --sim to run without the module";
        case DAQ_ErrReplyChannel:
            return "name every channel the module reports with --channels or --gain";
        default:
            return nullptr;
    }
}

}  // namespace

void check(int status, const std::string& what) {
    if (status == DAQ_Ok) return;
    fail(status, what, "");
}

void fail(int status, const std::string& what, const std::string& cause) {
    DaqFailure failure(what, status, cause);
    // Said at once: closing a module that stopped answering takes the
    // library's close handshake (seconds) while the stack unwinds.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", failureLine(failure).c_str());
    std::fflush(stderr);
    throw failure;
}

std::string failureLine(const DaqFailure& failure) {
    if (!failure.cause().empty())
        return fmt::format("usbdaq: {}: {} ({}): {}", failure.what(), statusName(failure.status()), failure.status(),
                           failure.cause());
    std::string line = fmt::format("usbdaq: {}: {} ({}): {}", failure.what(), statusName(failure.status()),
                                   failure.status(), statusMeaning(failure.status()));
    if (const char* advice = toolAdvice(failure.status())) line += fmt::format("; {}", advice);
    return line;
}

int exitCodeFor(int status) {
    int code = kExitStatusBase + status;
    return code > kExitStatusBase && code < 126 ? code : kExitUnexpected;
}

}  // namespace usbdaq::tool
