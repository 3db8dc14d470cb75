/*
 * Gives a session its pseudo-terminal, its child process and a way to wait on signals and
 * descriptors together. The child gets the slave's path in its environment and opens it by name,
 * while the session holds both sides. Signal handlers do no more than note a stop and write a byte
 * to a pipe; a loop polling that pipe can then drain it and ask whether the program ended or a
 * stop came. The pipe exists only once installSessionSignals has run.
 */
#include "tty_side.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace usbdaq::session {

namespace {

constexpr std::pair<speed_t, std::uint32_t> kRates[] = {
    {B300, 300},       {B600, 600},       {B1200, 1200},     {B2400, 2400},     {B4800, 4800},
    {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
    {B230400, 230400},
// Not on every POSIX system, as in the serial backend.
#ifdef B460800
    {B460800, 460800},
#endif
#ifdef B921600
    {B921600, 921600},
#endif
};

int g_wake[2] = {-1, -1};
std::atomic<int> g_stopSignal{0};

void wake() {
    // A handler can run between a failed call and the test of its errno, as in Outbox::flush, so
    // the value is put back.
    const int saved = errno;
    const char byte = 1;
    // The result can be ignored: if the pipe is full, the bytes already in it will wake the poll.
    [[maybe_unused]] auto ignored = ::write(g_wake[1], &byte, 1);
    errno = saved;
}

void onChild(int) { wake(); }
void onStop(int signal) {
    g_stopSignal = signal;
    wake();
}

}  // namespace

std::uint32_t baudOf(speed_t speed) {
    for (const auto& [s, rate] : kRates)
        if (s == speed) return rate;
    return 0;
}

bool speedOf(std::uint32_t baud, speed_t* speed) {
    for (const auto& [s, rate] : kRates) {
        if (rate == baud) {
            *speed = s;
            return true;
        }
    }
    return false;
}

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Pty::open(std::uint32_t rate, std::string* error) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave must be granted and unlocked before it can be opened, so each step runs only if
    // the one before succeeded.
    const char* name = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    if (name == nullptr) {
        *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    path = name;
    slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    // speedOf leaves its output alone for a rate it does not know, so 115200 stays as the
    // fallback.
    speed_t speed = B115200;
    speedOf(rate, &speed);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // Without close-on-exec the program would inherit these descriptors, and its copy of the
    // master would keep the pair alive after hangUp().
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    return true;
}

std::uint32_t Pty::baud() const {
    termios t{};
    if (slave < 0 || tcgetattr(slave, &t) != 0) return 0;
    return baudOf(cfgetospeed(&t));
}

void Pty::hangUp() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    master = slave = -1;
}

bool Outbox::flush(int fd) {
    while (!bytes.empty()) {
        std::uint8_t chunk[4096];
        const std::size_t n = std::min(bytes.size(), sizeof chunk);
        // A deque is not contiguous, so the bytes are gathered into an array before the write.
        std::copy_n(bytes.begin(), n, chunk);
        const ssize_t sent = ::write(fd, chunk, n);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return true;  // the rest waits for POLLOUT
        if (sent <= 0) return false;
        // Only what was taken is removed: of 10000 waiting bytes, a write that takes 1000 leaves
        // 9000 in order.
        bytes.erase(bytes.begin(), bytes.begin() + sent);
    }
    return true;
}

bool Program::start(const std::vector<std::string>& argv, const std::string& tty, std::string* error) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        *error = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        // Until exec replaces the image, the inherited handlers would write into the wake pipe
        // shared with the parent.
        for (int s : {SIGCHLD, SIGINT, SIGTERM}) sigaction(s, &sa, nullptr);
        setenv("USBDAQ_DEVICE", tty.c_str(), 1);
        execvp(args[0], args.data());
        std::fprintf(stderr, "usbdaq: cannot run %s: %s\n", args[0], std::strerror(errno));
        // _exit skips the exit handlers and stdio buffers copied from the parent; 127 is the
        // shell's status for a command that cannot be run.
        _exit(127);
    }
    return true;
}

bool Program::ended() {
    if (ended_ || pid_ < 0) return true;
    int raw = 0;
    // WNOHANG keeps this from blocking. Once the child is reaped, ended_ stops further waits and
    // signals, as its pid may be reused.
    if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    ended_ = true;
    // A program killed by SIGTERM, signal 15, gives 143.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : 1;
    return true;
}

void Program::signal(int signal) {
    if (!ended_ && pid_ > 0) kill(pid_, signal);
}

int installSessionSignals() {
    if (g_wake[0] < 0 && ::pipe(g_wake) == 0) {
        for (int fd : g_wake) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = onChild;
    sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_handler = onStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A program that closes its end of a pipe we write to is not our end.
    signal(SIGPIPE, SIG_IGN);
    return g_wake[0];
}

int stopSignal() { return g_stopSignal; }

void drainWake() {
    char drain[64];
    // Reads until nothing is left, which ends only because the read end is non-blocking.
    while (g_wake[0] >= 0 && ::read(g_wake[0], drain, sizeof drain) > 0) {
    }
}

}  // namespace usbdaq::session
