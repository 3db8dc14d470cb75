#include "serial_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "link/steady_clock.h"
#include "virtual/virtual_driver.h"

namespace usbdaq::driver {

namespace fs = std::filesystem;

namespace {

constexpr int kWriteStallMs = 1000;  // a write that makes no progress this long fails
constexpr std::size_t kMaxPorts = 255;
// More than a tty ever holds at once, so one read takes all that waits.
constexpr std::size_t kReceiveBufferSize = 64 * 1024;

// Handles are (generation << 8 | slot + 1): never an address, so a made-up,
// stale or closed handle is recognised and fails.
DeviceHandle makeHandle(std::size_t slot, std::uint32_t generation) {
    return reinterpret_cast<DeviceHandle>((std::uintptr_t{generation} << 8) | (slot + 1));
}

bool speedFor(std::uint32_t baud, speed_t* speed) {
    static constexpr std::pair<std::uint32_t, speed_t> kSpeeds[] = {
        {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
        {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
        {921600, B921600},
    };
    for (const auto& [rate, s] : kSpeeds) {
        if (rate == baud) {
            *speed = s;
            return true;
        }
    }
    return false;
}

// Errors that mean the tty is no longer there.
bool vanishedError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE || error == EBADF;
}

bool makeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // The descriptor is non-blocking, so no read ever waits; VMIN 1 makes an
    // empty tty's read fail with EAGAIN instead of returning 0, which is
    // then left to mean a hang-up (see fill).
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

SerialDriver::~SerialDriver() {
    for (Port& p : ports_) {
        if (p.fd >= 0) ::close(p.fd);
    }
}

SerialDriver::Port* SerialDriver::find(DeviceHandle handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    const std::size_t slot = (value & 0xFF);
    if (slot == 0 || slot > ports_.size()) return nullptr;
    Port& p = ports_[slot - 1];
    if (p.fd < 0 || std::uintptr_t{p.generation} != (value >> 8)) return nullptr;
    return &p;
}

SerialDriver::Port* SerialDriver::live(DeviceHandle handle) {
    Port* p = find(handle);
    return p && !p->gone ? p : nullptr;
}

DriverStatus SerialDriver::lost(Port& port) {
    port.gone = true;
    return kGone;
}

DriverStatus SerialDriver::open(int index, DeviceHandle* handle) {
    const std::string setting = deviceSetting();
    if (!setting.empty()) return index == 0 ? openPath(setting, handle) : kNoDevice;
    const auto devices = discoverDevices(sysClassTty_);
    if (index < 0 || static_cast<std::size_t>(index) >= devices.size()) return kNoDevice;
    return openPath("/dev/" + devices[static_cast<std::size_t>(index)], handle);
}

DriverStatus SerialDriver::openPath(const std::string& path, DeviceHandle* handle) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY ? kInUse : kNoDevice;  // EBUSY: exclusive to another program
    if (!isatty(fd)) {
        ::close(fd);
        return kNoDevice;
    }
    // One user at a time, as the chip's own driver allows. The lock comes
    // before any setting, so a tty in use is left exactly as its user has it;
    // closing this descriptor then drops no lock but its own.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? kInUse : kNoDevice;
    }
    if (!makeRaw(fd)) {
        ::close(fd);
        return kNoDevice;
    }
    // Exclusive already: another program that takes no lock set it (root gets
    // past it), or one that ended without clearing it. Either way it is not
    // this open's to clear.
    int exclusive = 0;
    const bool wasExclusive = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    const bool madeExclusive = !wasExclusive && ioctl(fd, TIOCEXCL) == 0;

    auto slot = std::find_if(ports_.begin(), ports_.end(), [](const Port& p) { return p.fd < 0; });
    if (slot == ports_.end()) {
        if (ports_.size() >= kMaxPorts) {
            ::close(fd);
            return kFailure;
        }
        slot = ports_.insert(ports_.end(), Port{});
    }
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    slot->fd = fd;
    slot->ttyName = ec ? fs::path(path).filename().string() : real.filename().string();
    slot->generation = ++generation_ & 0xFFFFFF;  // fits a 32-bit handle beside the slot
    slot->gone = false;
    slot->madeExclusive = madeExclusive;
    slot->received.assign(kReceiveBufferSize, 0);
    slot->receivedAt = slot->receivedEnd = 0;
    *handle = makeHandle(static_cast<std::size_t>(slot - ports_.begin()), slot->generation);
    return kDriverOk;
}

DriverStatus SerialDriver::close(DeviceHandle handle) {
    Port* p = find(handle);
    if (!p) return kFailure;
    // Exclusive use ends with ours: a tty that someone else keeps open (as
    // usbdaq-sim does its pseudo-terminal) would otherwise stay exclusive.
    // Closing the descriptor drops the lock.
    if (p->madeExclusive) ioctl(p->fd, TIOCNXCL);
    ::close(p->fd);
    *p = Port{};
    return kDriverOk;
}

DriverStatus SerialDriver::reset(DeviceHandle handle) {
    Port* p = live(handle);
    if (!p) return kFailure;
    p->receivedAt = p->receivedEnd = 0;  // bytes already taken from the tty go too
    if (tcflush(p->fd, TCIOFLUSH) != 0) return vanishedError(errno) ? lost(*p) : kFailure;
    return kDriverOk;
}

DriverStatus SerialDriver::setLatencyTimer(DeviceHandle handle, std::uint8_t milliseconds) {
    Port* p = live(handle);
    if (!p) return kFailure;
    const std::string path = latencyTimerPath(p->ttyName, sysClassTty_);
    std::error_code ec;
    if (!fs::exists(path, ec)) return kDriverOk;  // not an FTDI tty: nothing to set
    std::ofstream file(path);
    file << unsigned{milliseconds} << '\n';
    file.flush();
    return file ? kDriverOk : kFailure;
}

DriverStatus SerialDriver::setBaudRate(DeviceHandle handle, std::uint32_t baud) {
    Port* p = live(handle);
    speed_t speed{};
    if (!p || !speedFor(baud, &speed)) return kFailure;
    termios t{};
    if (tcgetattr(p->fd, &t) != 0) return vanishedError(errno) ? lost(*p) : kFailure;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(p->fd, TCSANOW, &t) != 0) return vanishedError(errno) ? lost(*p) : kFailure;
    return kDriverOk;
}

DriverStatus SerialDriver::write(DeviceHandle handle, const std::uint8_t* bytes,
                                 std::uint32_t count, std::uint32_t* written) {
    Port* p = live(handle);
    if (!p) return kFailure;
    std::uint32_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(p->fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            *written = done;
            return vanishedError(errno) ? lost(*p) : kFailure;
        }
        // The tty's queue is full: wait for room, but not for ever.
        pollfd pfd{p->fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, kWriteStallMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            *written = done;
            return ready > 0 ? lost(*p) : kFailure;
        }
    }
    *written = done;
    return kDriverOk;
}

DriverStatus SerialDriver::fill(Port& port) {
    port.receivedAt = port.receivedEnd = 0;
    // An empty queue, the usual answer while the link spins, costs one
    // system call. FIONREAD rather than a read of the empty tty: measured on
    // a pty (scripts/bench), a spin of reads sees the reply about 1.5 times
    // later than a spin of FIONREAD, and costs more CPU. A hung-up tty
    // (unplugged, or the other end of a pseudo-terminal closed) fails the
    // ioctl with EIO.
    int waiting = 0;
    if (::ioctl(port.fd, FIONREAD, &waiting) != 0) return vanishedError(errno) ? lost(port) : kFailure;
    if (waiting <= 0) return kDriverOk;
    // Bytes wait: one read takes all that the tty holds. With O_NONBLOCK and
    // VMIN 1 a read that finds nothing fails with EAGAIN, so 0 bytes can only
    // mean a hang-up, for good.
    const ssize_t n = ::read(port.fd, port.received.data(), port.received.size());
    if (n > 0) {
        port.receivedEnd = static_cast<std::size_t>(n);
        return kDriverOk;
    }
    if (n == 0) return lost(port);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kDriverOk;
    return vanishedError(errno) ? lost(port) : kFailure;
}

DriverStatus SerialDriver::getQueueStatus(DeviceHandle handle, std::uint32_t* waiting) {
    Port* p = live(handle);
    if (!p) return kFailure;
    if (p->buffered() == 0) {
        if (const DriverStatus status = fill(*p); status != kDriverOk) return status;
    }
    *waiting = static_cast<std::uint32_t>(p->buffered());
    return kDriverOk;
}

DriverStatus SerialDriver::read(DeviceHandle handle, std::uint8_t* bytes, std::uint32_t count,
                                std::uint32_t* got) {
    Port* p = live(handle);
    if (!p) return kFailure;
    *got = 0;
    if (count == 0) return kDriverOk;
    if (p->buffered() == 0) {
        if (const DriverStatus status = fill(*p); status != kDriverOk) return status;
    }
    const std::size_t n = std::min<std::size_t>(count, p->buffered());
    std::memcpy(bytes, p->received.data() + p->receivedAt, n);
    p->receivedAt += n;
    *got = static_cast<std::uint32_t>(n);
    return kDriverOk;
}

Backend platformBackend() {
    static SerialDriver serial;
    static SteadyClock clock;
    return withVirtualDevice({&serial, &clock});
}

}  // namespace usbdaq::driver
