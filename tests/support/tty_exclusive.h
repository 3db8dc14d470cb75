// Whether this system answers TIOCGEXCL, the ioctl that reads a tty's
// exclusive flag. The serial backend asks it on open so that it leaves
// another program's exclusive use alone, and usbdaq-sim asks it to end
// exclusive use with its last user. qemu-user passes most tty ioctls to the
// kernel but refuses this one (Debian's 7.2 with ENOSYS; ENOTTY or EINVAL
// are how other emulators and kernels refuse an ioctl), so a test of that
// behaviour cannot run under it, and says so rather than fail.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace usbdaq::test {

// Why the tty at `path` cannot tell its exclusive flag; nothing when it can
// (or when the tty cannot be opened, which the test itself will report).
inline std::optional<std::string> exclusiveFlagUnreadable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    int exclusive = 0;
    const bool refused = ioctl(fd, TIOCGEXCL, &exclusive) != 0 && (errno == ENOSYS || errno == ENOTTY || errno == EINVAL);
    const int error = errno;
    ::close(fd);
    if (!refused) return std::nullopt;
    return "this system refuses TIOCGEXCL on " + path + " (" + std::strerror(error) +
           "), as qemu-user does: the tty's exclusive flag cannot be read here";
}

}  // namespace usbdaq::test

// Skips the running test when the tty at PATH cannot tell its exclusive flag.
#define USBDAQ_SKIP_WITHOUT_TIOCGEXCL(path)                                              \
    do {                                                                                \
        if (const auto why = ::usbdaq::test::exclusiveFlagUnreadable(path)) GTEST_SKIP() << *why; \
    } while (0)
