#include "pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/commands.h"
#include "trace.h"

namespace usbdaq::sim {

namespace {

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint32_t baudOf(speed_t speed) {
    static constexpr std::pair<speed_t, std::uint32_t> kRates[] = {
        {B300, 300},       {B600, 600},       {B1200, 1200},     {B2400, 2400},
        {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
        {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
        {B921600, 921600},
    };
    for (const auto& [s, rate] : kRates) {
        if (s == speed) return rate;
    }
    return 0;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
void setCloseOnExec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

PtyServer::PtyServer(virtual_module::Options options, bool trace)
    : module_(std::move(options)), trace_(trace), startNs_(steadyNs()) {}

PtyServer::~PtyServer() { hangUp(); }

double PtyServer::nowMs() const { return static_cast<double>(steadyNs() - startNs_) / 1e6; }

bool PtyServer::start(std::string* error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    const char* name = master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 ? ptsname(master_) : nullptr;
    if (name == nullptr) {
        *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    path_ = name;
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) {
        *error = "cannot open " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // Raw from the start: no echo of replies, no line editing, no CR mapping.
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(slave_, TCSANOW, &t);
    setNonBlocking(master_);
    setCloseOnExec(master_);
    setCloseOnExec(slave_);
#ifdef __linux__
    // Every close of the node from now on is a user's.
    userWatch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (userWatch_ >= 0 && inotify_add_watch(userWatch_, path_.c_str(), IN_CLOSE) < 0) {
        ::close(userWatch_);
        userWatch_ = -1;
    }
#endif
    return true;
}

bool PtyServer::makeLink(const std::string& link, std::string* error) {
    ::unlink(link.c_str());
    if (::symlink(path_.c_str(), link.c_str()) != 0) {
        *error = "cannot link " + link + ": " + std::strerror(errno);
        return false;
    }
    link_ = link;
    return true;
}

void PtyServer::hangUp() {
    if (!link_.empty()) ::unlink(link_.c_str());
    link_.clear();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    if (userWatch_ >= 0) ::close(userWatch_);
    master_ = slave_ = userWatch_ = -1;
}

// Whether any descriptor but our own slave_ still has the tty open, in any
// process we may look into. The kernel counts a tty's users but tells no one,
// and a count kept from the watch's events would drift: the watch merges
// identical events that follow each other unread (two opens, two closes).
// A process of another user cannot be looked into; a root program that holds
// the tty exclusive can lose its flag, which shuts out only programs that take
// no lock (every user of the library takes one).
bool PtyServer::hasOtherUsers() const {
#ifdef __linux__
    struct stat own {};
    if (fstat(slave_, &own) != 0) return true;
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return true;
    bool found = false;
    while (!found) {
        const dirent* process = readdir(proc);
        if (process == nullptr) break;
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        if (end == process->d_name || *end != '\0') continue;
        const std::string fdDir = std::string("/proc/") + process->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) continue;  // gone meanwhile, or not ours to look into
        while (const dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            if (pid == self && std::atoi(fd->d_name) == slave_) continue;
            struct stat st {};
            if (fstatat(dirfd(fds), fd->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == own.st_rdev) {
                found = true;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
#else
    return true;
#endif
}

// What the kernel does for a tty at its last close: exclusive use ends with
// the last of its users, however that user ended. The watch only says that
// some file of the node was closed; who is left is looked up then.
void PtyServer::endExclusiveUseOfGoneUsers() {
#ifdef __linux__
    alignas(inotify_event) char buffer[4096];
    bool closed = false;
    ssize_t n = 0;
    while ((n = ::read(userWatch_, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & (IN_CLOSE | IN_Q_OVERFLOW)) closed = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    int exclusive = 0;
    if (!closed || ioctl(slave_, TIOCGEXCL, &exclusive) != 0 || exclusive == 0 || hasOtherUsers()) return;
    ioctl(slave_, TIOCNXCL);
    if (trace_) std::fprintf(stderr, "[%10.3f ms]    exclusive use ended with its last user\n", nowMs());
#endif
}

std::uint32_t PtyServer::lineBaud() const {
    // The host sets the rate on its side; both sides of a pty share it.
    termios t{};
    if (tcgetattr(slave_, &t) != 0) return 0;
    return baudOf(cfgetospeed(&t));
}

// Whole packets by name and arguments; anything else in hex.
void PtyServer::traceRequests(double now, const std::uint8_t* bytes, std::size_t n,
                              std::uint32_t baud) const {
    std::size_t i = 0;
    while (i < n) {
        std::size_t end = n;
        if (bytes[i] == wire::kSync && i + 1 < n && i + 2 + bytes[i + 1] <= n) end = i + 2 + bytes[i + 1];
        std::fprintf(stderr, "[%10.3f ms] -> %s (%u baud)\n", now,
                     describeRequest(bytes + i, end - i).c_str(), baud);
        i = end;
    }
}

void PtyServer::receive() {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return;  // EAGAIN; or EIO while no host has the tty open
        const double now = nowMs();
        const std::uint32_t baud = lineBaud();
        if (trace_) traceRequests(now, buffer, static_cast<std::size_t>(n), baud);
        for (auto& d : module_.feed(buffer, static_cast<std::size_t>(n), now, baud)) {
            inFlight_.push_back(std::move(d));
        }
        if (trace_ && module_.faultsFired() != faultsSeen_) {
            std::fprintf(stderr, "[%10.3f ms]    fault fired (%llu so far)\n", now,
                         static_cast<unsigned long long>(module_.faultsFired()));
        }
        faultsSeen_ = module_.faultsFired();
    }
}

void PtyServer::sendDue() {
    const double now = nowMs();
    while (!inFlight_.empty() && inFlight_.front().atMs <= now) {
        const auto& bytes = inFlight_.front().bytes;
        if (trace_) {
            std::fprintf(stderr, "[%10.3f ms] <- %s\n", now,
                         describeReply(bytes.data(), bytes.size()).c_str());
        }
        outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
        inFlight_.pop_front();
    }
    while (!outgoing_.empty()) {
        std::uint8_t chunk[4096];
        const std::size_t n = std::min(outgoing_.size(), sizeof chunk);
        std::copy_n(outgoing_.begin(), n, chunk);
        const ssize_t sent = ::write(master_, chunk, n);
        if (sent <= 0) return;  // the tty's queue is full: the rest waits for POLLOUT
        outgoing_.erase(outgoing_.begin(), outgoing_.begin() + sent);
    }
}

void PtyServer::serve(const std::atomic<bool>& stop, int wakeFd) {
#ifdef __linux__
    // A sleeping thread is woken up to 50 us late by default, so that the
    // kernel can group wake-ups; this one asks for none, which keeps the
    // sleeps before a reply's last stretch short of it.
    prctl(PR_SET_TIMERSLACK, 1UL);
#endif
    while (!stop && master_ >= 0) {
        sendDue();
        const auto gone = module_.goneAtMs();
        if (gone && nowMs() >= *gone && outgoing_.empty()) {
            if (trace_) std::fprintf(stderr, "[%10.3f ms]    module vanished\n", nowMs());
            vanished_ = true;
            hangUp();
            return;
        }
        std::optional<double> dueMs;
        if (!inFlight_.empty()) dueMs = inFlight_.front().atMs;
        if (gone) dueMs = std::min(dueMs.value_or(*gone), *gone);
        const timespec sleep = sleepBefore(dueMs, nowMs());
        // poll() passes over a descriptor of -1.
        pollfd fds[3] = {{master_, static_cast<short>(POLLIN | (outgoing_.empty() ? 0 : POLLOUT)), 0},
                         {wakeFd, POLLIN, 0},
                         {userWatch_, POLLIN, 0}};
#ifdef __linux__
        const int ready = ::ppoll(fds, 3, &sleep, nullptr);
#else
        // poll() counts whole milliseconds: a reply due sooner waits for the next one.
        const int ready = ::poll(fds, 3, static_cast<int>(sleep.tv_sec * 1000 + (sleep.tv_nsec + 999'999) / 1'000'000));
#endif
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0 && (fds[2].revents & POLLIN)) endExclusiveUseOfGoneUsers();
        if (ready > 0 && (fds[0].revents & POLLIN)) receive();
        if (ready > 0 && (fds[0].revents & POLLHUP) && inFlight_.empty() && outgoing_.empty()) {
            // No host has the tty open (we hold the slave, so this is rare): wait a little.
            ::poll(nullptr, 0, 1);
        }
        if (wakeFd >= 0 && ready > 0 && (fds[1].revents & POLLIN)) {
            char drain[64];
            while (::read(wakeFd, drain, sizeof drain) > 0) {
            }
        }
    }
}

timespec sleepBefore(std::optional<double> dueMs, double nowMs) {
    const double ms = dueMs ? std::max(0.0, *dueMs - nowMs - kWakeUpMarginMs) : kIdleSleepMs;
    const auto ns = static_cast<std::int64_t>(std::llround(ms * 1e6));
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

std::optional<virtual_module::Options> ptyOptions(std::string_view text, std::string* error) {
    auto options = virtual_module::parseOptions(text, error);
    if (options && options->virtualClock) {
        *error = "clock=virtual is for a module in the host's own process; on a pseudo-terminal it runs in real time";
        return std::nullopt;
    }
    return options;
}

}  // namespace usbdaq::sim
