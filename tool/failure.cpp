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

// Who holds the advisory lock on the file at `path`, from /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"); 0 when the lock is
// there but its PID is not visible from here.
std::optional<long> flockHolder(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, type, mode, access, where;
        long pid = 0;
        if (fields >> id >> type >> mode >> access >> pid >> where && type == "FLOCK" && where == file) {
            return pid > 0 ? pid : 0;
        }
    }
    return std::nullopt;
}

// "in use by another program (PID 1234)" when the tty the library was told
// to open is another program's: exclusive to it, or locked by it.
std::optional<std::string> ttyInUse() {
    const char* device = std::getenv("USBDAQ_DEVICE");
    if (device == nullptr || *device == '\0' || std::string_view(device) == "sim") return std::nullopt;
    bool inUse = false;
    const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        inUse = errno == EBUSY;
    } else {
        inUse = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);  // drops the probe's lock, if it got one
    }
    if (!inUse) return std::nullopt;
    const std::optional<long> pid = flockHolder(device);
    return pid && *pid > 0 ? fmt::format("in use by another program (PID {})", *pid)
                           : std::string("in use by another program");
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
    if (failure.status() == DAQ_ErrOpen) {
        if (const auto inUse = ttyInUse()) return line + "; " + *inUse;
    }
    if (const char* advice = toolAdvice(failure.status())) line += fmt::format("; {}", advice);
    return line;
}

int exitCodeFor(int status) {
    int code = kExitStatusBase + status;
    return code > kExitStatusBase && code < 126 ? code : kExitUnexpected;
}

}  // namespace usbdaq::tool
