// The tty I/O of the POSIX backend: open, raw mode, baud rate, reads and
// writes that never block the link's polling, and a device that goes away.
// Discovery is particular to one system (linux_discovery.cpp); this file uses
// POSIX termios and the BSD calls every POSIX system has (flock, FIONREAD,
// TIOCEXCL), and guards what only some have: the rates above 230400 and
// asking whether a tty is exclusive already (TIOCGEXCL, Linux). A build on
// a system without them is checked (tests/virtual/CMakeLists.txt).
#include "serial_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "driver/steady_clock.h"

namespace usbdaq::driver {

namespace fs = std::filesystem;

namespace {

constexpr int kWriteStallMs = 1000;  // a write that makes no progress this long fails
// More than a tty ever holds at once, so one read takes all that waits.
constexpr std::size_t kReceiveBufferSize = 64 * 1024;
constexpr std::uintptr_t kHandleTag = 0x5A;

// Handles are (generation << 8 | tag): never an address, so a made-up, stale
// or closed handle is recognised and fails.
DeviceHandle makeHandle(std::uint32_t generation) {
    return reinterpret_cast<DeviceHandle>((std::uintptr_t{generation} << 8) | kHandleTag);
}

bool speedFor(std::uint32_t baud, speed_t* speed) {
    static constexpr std::pair<std::uint32_t, speed_t> kSpeeds[] = {
        {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
        {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400},
#ifdef B460800
        {460800, B460800},
#endif
#ifdef B921600
        {921600, B921600},
#endif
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
bool goneError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE || error == EBADF;
}

bool makeRaw(int fd, termios t) {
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

// Every SerialDriver of the process, linked through its own members so that
// the list needs no allocation and no destructor. The fork handlers hold the
// lock across fork(), so the child finds the list whole.
pthread_mutex_t g_driversLock = PTHREAD_MUTEX_INITIALIZER;
SerialDriver* g_drivers = nullptr;
pthread_once_t g_forkHandlerOnce = PTHREAD_ONCE_INIT;

void lockDrivers() { pthread_mutex_lock(&g_driversLock); }
void unlockDrivers() { pthread_mutex_unlock(&g_driversLock); }

}  // namespace

// A child made by fork() would keep its copy of the tty's descriptor, and with
// it the open file that holds the lock: once the parent closed, neither could
// open the module while the child lived. So the child closes its copy as it
// starts, and opens a module of its own if it wants one.
void SerialDriver::forgetInChild() {
    if (port_.fd < 0) return;
    ::close(port_.fd);  // no TIOCNXCL, no unlock: both are the parent's
    port_.fd = -1;
    portHandle_ = nullptr;
}

SerialDriver::SerialDriver(std::string deviceTree) : deviceTree_(std::move(deviceTree)) {
    pthread_once(&g_forkHandlerOnce, [] {
        pthread_atfork(lockDrivers, unlockDrivers, [] {
            for (SerialDriver* d = g_drivers; d != nullptr; d = d->nextDriver_) d->forgetInChild();
            unlockDrivers();
        });
    });
    lockDrivers();
    nextDriver_ = g_drivers;
    if (g_drivers != nullptr) g_drivers->previousDriver_ = this;
    g_drivers = this;
    unlockDrivers();
}

SerialDriver::~SerialDriver() {
    lockDrivers();
    if (previousDriver_ != nullptr) {
        previousDriver_->nextDriver_ = nextDriver_;
    } else {
        g_drivers = nextDriver_;
    }
    if (nextDriver_ != nullptr) nextDriver_->previousDriver_ = previousDriver_;
    unlockDrivers();
    if (port_.fd >= 0) ::close(port_.fd);
}

DriverStatus SerialDriver::lost(Port& port) {
    port.gone = true;
    return kGone;
}

DriverStatus SerialDriver::open(int index, DeviceHandle* handle) {
    // The one setting the library reads: the tty of device 0, and nothing else.
    const char* setting = std::getenv("USBDAQ_DEVICE");
    if (setting != nullptr && *setting != '\0') return index == 0 ? openPath(setting, handle) : kNoDevice;
    const auto devices = discoverDevices(deviceTree_);
    if (index < 0 || static_cast<std::size_t>(index) >= devices.size()) return kNoDevice;
    return openPath("/dev/" + devices[static_cast<std::size_t>(index)], handle);
}

DriverStatus SerialDriver::openPath(const std::string& path, DeviceHandle* handle) {
    if (port_.fd >= 0) return kInUse;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY ? kInUse : kNoDevice;  // EBUSY: exclusive to another program
    // Never a standard descriptor: in a program started with one closed, the
    // tty would take its place, and the program's own output would go to the
    // module.
    if (fd <= STDERR_FILENO) {
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        if (high < 0) return kNoDevice;
        fd = high;
    }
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
    // Kept, so that a tty that never answers as a module is left as it was.
    termios found{};
    if (tcgetattr(fd, &found) != 0 || !makeRaw(fd, found)) {
        ::close(fd);
        return kNoDevice;
    }
    // Exclusive already: another program that takes no lock set it (root gets
    // past it), or one that ended without clearing it. Either way it is not
    // this open's to clear.
#ifdef TIOCGEXCL
    int exclusive = 0;
    const bool wasExclusive = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
#else
    // No way to ask. An exclusive tty refuses every open but root's, so
    // anyone else's open found it shared; root's may not have, and leaves
    // the tty's exclusive use alone rather than clear another's at close.
    const bool wasExclusive = geteuid() == 0;
#endif
#ifdef TIOCEXCL
    const bool madeExclusive = !wasExclusive && ioctl(fd, TIOCEXCL) == 0;
#else
    const bool madeExclusive = false;  // the lock alone keeps other users of this library out
#endif

    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    port_.fd = fd;
    port_.ttyName = ec ? fs::path(path).filename().string() : real.filename().string();
    port_.generation = ++generation_ & 0xFFFFFF;  // fits a 32-bit handle beside the tag
    port_.gone = false;
    port_.madeExclusive = madeExclusive;
    port_.found = found;
    port_.keepSettings = false;
    port_.received.assign(kReceiveBufferSize, 0);
    port_.receivedAt = port_.receivedEnd = 0;
    *handle = portHandle_ = makeHandle(port_.generation);
    return kDriverOk;
}

DriverStatus SerialDriver::close(DeviceHandle handle) {
    Port* p = find(handle);
    if (!p) return kFailure;
    // A tty that did not answer as a module gets its own settings back, and
    // its chip its latency timer: the pings not yet sent are dropped rather
    // than sent at the tty's old rate. A tty that went away has none.
    if (!p->keepSettings && !p->gone) {
        tcflush(p->fd, TCOFLUSH);
        tcsetattr(p->fd, TCSANOW, &p->found);
        if (p->latencyFound) setChipLatencyTimer(deviceTree_, p->ttyName, *p->latencyFound);
    }
    // Exclusive use ends with ours: a tty that someone else keeps open (as
    // usbdaq-sim does its pseudo-terminal) would otherwise stay exclusive.
    // Closing the descriptor drops the lock.
#ifdef TIOCNXCL
    if (p->madeExclusive) ioctl(p->fd, TIOCNXCL);
#endif
    ::close(p->fd);
    *p = Port{};
    portHandle_ = nullptr;
    return kDriverOk;
}

void SerialDriver::keepSettings(DeviceHandle handle) {
    if (Port* p = find(handle)) p->keepSettings = true;
}

DriverStatus SerialDriver::reset(DeviceHandle handle) {
    DriverStatus refusal = kFailure;
    Port* p = live(handle, &refusal);
    if (!p) return refusal;
    p->receivedAt = p->receivedEnd = 0;  // bytes already taken from the tty go too
    if (tcflush(p->fd, TCIOFLUSH) != 0) return goneError(errno) ? lost(*p) : kFailure;
    return kDriverOk;
}

DriverStatus SerialDriver::setLatencyTimer(DeviceHandle handle, std::uint8_t milliseconds) {
    DriverStatus refusal = kFailure;
    Port* p = live(handle, &refusal);
    if (!p) return refusal;
    if (!p->latencyLooked) {
        p->latencyFound = chipLatencyTimer(deviceTree_, p->ttyName);
        p->latencyLooked = true;
    }
    return setChipLatencyTimer(deviceTree_, p->ttyName, milliseconds) ? kDriverOk : kFailure;
}

DriverStatus SerialDriver::setBaudRate(DeviceHandle handle, std::uint32_t baud) {
    DriverStatus refusal = kFailure;
    Port* p = live(handle, &refusal);
    if (!p) return refusal;
    speed_t speed{};
    if (!speedFor(baud, &speed)) return kFailure;
    termios t{};
    if (tcgetattr(p->fd, &t) != 0) return goneError(errno) ? lost(*p) : kFailure;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(p->fd, TCSANOW, &t) != 0) return goneError(errno) ? lost(*p) : kFailure;
    return kDriverOk;
}

DriverStatus SerialDriver::write(DeviceHandle handle, const std::uint8_t* bytes,
                                 std::uint32_t count, std::uint32_t* written) {
    DriverStatus refusal = kFailure;
    Port* p = live(handle, &refusal);
    if (!p) return refusal;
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
            return goneError(errno) ? lost(*p) : kFailure;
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
    // An empty queue, the usual answer while the link spins, costs one
    // system call. FIONREAD rather than a read of the empty tty: measured on
    // a pty (scripts/bench), a spin of reads sees the reply about 1.5 times
    // later than a spin of FIONREAD, and costs more CPU. A hung-up tty
    // (unplugged, or the other end of a pseudo-terminal closed) fails the
    // ioctl with EIO.
    int waiting = 0;
    if (::ioctl(port.fd, FIONREAD, &waiting) != 0) [[unlikely]] {
        return goneError(errno) ? lost(port) : kFailure;
    }
    if (waiting <= 0) [[likely]] return kDriverOk;
    return take(port);
}

DriverStatus SerialDriver::take(Port& port) {
    // Bytes wait: one read takes all that the tty holds. With O_NONBLOCK and
    // VMIN 1 a read that finds nothing fails with EAGAIN, so 0 bytes can only
    // mean a hang-up, for good.
    port.receivedAt = port.receivedEnd = 0;
    const ssize_t n = ::read(port.fd, port.received.data(), port.received.size());
    if (n > 0) {
        port.receivedEnd = static_cast<std::size_t>(n);
        return kDriverOk;
    }
    if (n == 0) return lost(port);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kDriverOk;
    return goneError(errno) ? lost(port) : kFailure;
}

DriverStatus SerialDriver::getQueueStatus(DeviceHandle handle, std::uint32_t* waiting) {
    DriverStatus refusal = kFailure;
    Port* p = live(handle, &refusal);
    if (!p) [[unlikely]] return refusal;
    if (p->buffered() == 0) {
        if (const DriverStatus status = fill(*p); status != kDriverOk) [[unlikely]] return status;
    }
    *waiting = static_cast<std::uint32_t>(p->buffered());
    return kDriverOk;
}

DriverStatus SerialDriver::read(DeviceHandle handle, std::uint8_t* bytes, std::uint32_t count,
                                std::uint32_t* got) {
    DriverStatus refusal = kFailure;
    Port* p = live(handle, &refusal);
    if (!p) return refusal;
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
    return {&serial, &clock};
}

}  // namespace usbdaq::driver
