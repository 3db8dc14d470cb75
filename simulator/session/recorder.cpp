// `usbdaq record`: the program talks to a pseudo-terminal, and every byte it
// writes goes on to the module's tty, every byte the module sends comes back,
// each written to the trace with its direction and time. The program's rate
// changes are the one setting that reaches the module's side.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "posix_serial/tty_discovery.h"
#include "session.h"
#include "tty_side.h"

namespace usbdaq::session {

namespace {

namespace fs = std::filesystem;

// What the library asks of the chip when it opens it.
constexpr std::uint8_t kLatencyTimerMs = 2;
// How often the program's rate is looked at while it writes nothing, so that
// a change shows in the trace at about its time.
constexpr int kIdlePollMs = 10;

// The chip's USB serial number: the first folder above the tty's device
// that holds one.
std::string usbSerialOf(const std::string& deviceTree, const std::string& ttyName) {
    std::error_code ec;
    fs::path at = fs::canonical(fs::path(deviceTree) / ttyName / "device", ec);
    for (int depth = 0; !ec && depth < 6 && at.has_parent_path() && at != at.root_path(); ++depth, at = at.parent_path()) {
        std::ifstream in(at / "serial");
        std::string serial;
        if (in && std::getline(in, serial) && !serial.empty()) return serial;
    }
    return "";
}

struct ModuleTty {
    int fd = -1;
    ~ModuleTty() {
        if (fd >= 0) {
            ioctl(fd, TIOCNXCL);
            ::close(fd);
        }
    }
};

// Opens the module's tty as the library does: one user (a lock, then
// exclusive use), raw, both queues emptied, the chip's latency timer set.
Outcome openModuleTty(const RecordRequest& r, ModuleTty* tty, std::uint32_t* baud) {
    Outcome o;
    const int fd = ::open(r.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        o.kind = errno == EBUSY ? Outcome::Kind::InUse : Outcome::Kind::NoDevice;
        o.message = "cannot open " + r.device + " to record: " + std::strerror(errno);
        return o;
    }
    tty->fd = fd;
    if (!isatty(fd)) {
        o.kind = Outcome::Kind::NoDevice;
        o.message = r.device + " is not a tty";
        return o;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        o.kind = Outcome::Kind::InUse;
        o.message = r.device + " is in use by another program";
        return o;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        o.kind = Outcome::Kind::NoDevice;
        o.message = "cannot read the settings of " + r.device + ": " + std::strerror(errno);
        return o;
    }
    *baud = baudOf(cfgetospeed(&t));
    if (*baud == 0) {
        // A rate the library never sets: the program's first handshake sets one.
        *baud = 115200;
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    ioctl(fd, TIOCEXCL);
    tcflush(fd, TCIOFLUSH);
    const std::string name = fs::path(fs::weakly_canonical(r.device)).filename().string();
    driver::setChipLatencyTimer(r.deviceTree, name, kLatencyTimerMs);
    o.kind = Outcome::Kind::ProgramEnded;
    return o;
}

bool goneError(int error) { return error == EIO || error == ENODEV || error == ENXIO || error == EBADF; }

}  // namespace

Outcome record(const RecordRequest& r) {
    ModuleTty module;
    std::uint32_t baud = 0;
    Outcome o = openModuleTty(r, &module, &baud);
    if (o.kind != Outcome::Kind::ProgramEnded) return o;

    Pty pty;
    std::string error;
    if (!pty.open(baud, &error)) return {Outcome::Kind::Failed, 0, error};

    TraceHeader header;
    header.start = utcNow();
    header.device = r.device;
    header.serial = usbSerialOf(r.deviceTree, fs::path(fs::weakly_canonical(r.device)).filename().string());
    header.recorder = r.recorder;
    TraceWriter trace;
    if (!trace.open(r.output, header, &error)) return {Outcome::Kind::BadOutput, 0, error};
    const std::int64_t startNs = steadyNs();
    auto now = [&] { return static_cast<double>(steadyNs() - startNs) / 1e6; };
    // atMs < 0: now.
    auto log = [&](EventKind kind, const std::uint8_t* bytes, std::size_t n, std::uint32_t value = 0,
                   double atMs = -1) {
        TraceEvent e;
        e.kind = kind;
        e.atMs = atMs < 0 ? now() : atMs;
        e.bytes.assign(bytes, bytes + n);
        e.value = value;
        trace.write(e);
    };
    log(EventKind::Baud, nullptr, 0, baud);

    const int wake = installSessionSignals();
    Program program;
    if (!program.start(r.program, pty.path, &error)) return {Outcome::Kind::Failed, 0, error};

    Outbox toModule, toProgram;
    bool gone = false;
    int forwarded = 0;  // the stop signal passed on to the program
    // The program's rate, mirrored on the module's tty before any byte
    // written after the change goes out; the bytes before it are sent first.
    auto followRate = [&](double at) {
        const std::uint32_t rate = pty.baud();
        if (rate == 0 || rate == baud || gone) return;
        speed_t speed{};
        termios t{};
        if (speedOf(rate, &speed) && tcgetattr(module.fd, &t) == 0) {
            cfsetispeed(&t, speed);
            cfsetospeed(&t, speed);
            tcsetattr(module.fd, TCSADRAIN, &t);
        }
        baud = rate;
        log(EventKind::Baud, nullptr, 0, rate, at);
    };
    auto vanish = [&] {
        gone = true;
        log(EventKind::Gone, nullptr, 0);
        pty.hangUp();
        ::close(module.fd);
        module.fd = -1;
        toModule.bytes.clear();
        toProgram.bytes.clear();
    };
    std::uint8_t buffer[4096];
    auto fromProgram = [&] {
        for (;;) {
            const ssize_t n = ::read(pty.master, buffer, sizeof buffer);
            if (n <= 0) return;
            const double at = now();
            followRate(at);
            toModule.add(buffer, static_cast<std::size_t>(n));
            if (!toModule.flush(module.fd)) return vanish();
            log(EventKind::Host, buffer, static_cast<std::size_t>(n), 0, at);
        }
    };
    auto fromModule = [&] {
        for (;;) {
            const ssize_t n = ::read(module.fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            if (n <= 0) {
                // 0 or EIO: the tty was hung up, its module unplugged.
                if (n == 0 || goneError(errno)) vanish();
                return;
            }
            const double at = now();
            toProgram.add(buffer, static_cast<std::size_t>(n));
            toProgram.flush(pty.master);
            log(EventKind::Module, buffer, static_cast<std::size_t>(n), 0, at);
        }
    };

    while (!program.ended()) {
        // SIGTERM is passed on; Ctrl-C's SIGINT has reached the program already
        // from the terminal, and a second one could end what the first began.
        if (stopSignal() == SIGTERM && forwarded == 0) {
            forwarded = SIGTERM;
            program.signal(forwarded);
        }
        pollfd fds[3] = {{gone ? -1 : pty.master, static_cast<short>(POLLIN | (toProgram.bytes.empty() ? 0 : POLLOUT)), 0},
                         {gone ? -1 : module.fd, static_cast<short>(POLLIN | (toModule.bytes.empty() ? 0 : POLLOUT)), 0},
                         {wake, POLLIN, 0}};
        const int ready = ::poll(fds, 3, kIdlePollMs);
        if (ready < 0 && errno != EINTR) break;
        if (fds[2].revents) drainWake();
        // What the program wrote before the module's bytes reach it goes first,
        // to the module and into the trace: a replay serves each reply after the
        // requests the program had written before it could have seen it, even
        // when this process was kept from running for a while.
        if (!gone && (fds[1].revents & POLLIN)) {
            fromProgram();
            if (!gone) fromModule();
        }
        if (!gone && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(fds[1].revents & POLLIN)) vanish();
        if (!gone && (fds[0].revents & POLLIN)) fromProgram();
        if (!gone && (fds[0].revents & POLLOUT)) toProgram.flush(pty.master);
        if (!gone && (fds[1].revents & POLLOUT) && !toModule.flush(module.fd)) vanish();
        if (!gone) followRate(-1);
    }
    // What the program wrote just before it ended still goes to the module.
    if (!gone) fromProgram();
    program.ended();
    log(EventKind::Exit, nullptr, 0, static_cast<std::uint32_t>(program.status()));
    if (!trace.close()) return {Outcome::Kind::BadOutput, program.status(), "the trace " + r.output + " could not be written whole"};
    return {Outcome::Kind::ProgramEnded, program.status(), ""};
}

}  // namespace usbdaq::session
