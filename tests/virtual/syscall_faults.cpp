/*
 * Each replaced call first asks the script table, keyed by call and descriptor, for its next
 * outcome, and reaches the C library through a pointer looked up on its first use. Tests fill the
 * table with script() and read it with pending() and made(). One mutex guards both maps and is
 * released before the real call, so a poll that blocks does not hold up the others.
 */
#include "syscall_faults.h"

#include <dlfcn.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace usbdaq::test::syscalls {
namespace {

std::mutex g_lock;
std::map<std::pair<Call, int>, std::deque<Outcome>> g_scripts;
std::map<std::pair<Call, int>, std::size_t> g_made;

// The next outcome for this call, if one is scripted; counts the call.
bool next(Call call, int fd, Outcome* outcome) {
    std::lock_guard<std::mutex> hold(g_lock);
    // Until the first script() after a clear() nothing is counted. From then on calls on every
    // descriptor are, not just the scripted one.
    if (g_scripts.empty() && g_made.empty()) return false;
    ++g_made[{call, fd}];
    auto it = g_scripts.find({call, fd});
    if (it == g_scripts.end() || it->second.empty()) return false;
    *outcome = it->second.front();
    it->second.pop_front();
    return true;
}

template <typename F>
F real(const char* name) {
    // RTLD_NEXT skips the definitions in this program; a plain lookup by name could find the
    // wrapper itself and recurse without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void script(Call call, int fd, std::initializer_list<Outcome> outcomes) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto& queue = g_scripts[{call, fd}];
    queue.insert(queue.end(), outcomes.begin(), outcomes.end());
    g_made[{call, fd}];  // counted from now on
}

std::size_t pending() {
    std::lock_guard<std::mutex> hold(g_lock);
    std::size_t n = 0;
    for (const auto& [key, queue] : g_scripts) n += queue.size();
    return n;
}

std::size_t made(Call call, int fd) {
    std::lock_guard<std::mutex> hold(g_lock);
    const auto it = g_made.find({call, fd});
    return it == g_made.end() ? 0 : it->second;
}

void clear() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_scripts.clear();
    g_made.clear();
}

}  // namespace usbdaq::test::syscalls

using usbdaq::test::syscalls::Call;
using usbdaq::test::syscalls::Outcome;

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    static const auto libc = usbdaq::test::syscalls::real<ssize_t (*)(int, void*, size_t)>("read");
    Outcome o;
    if (usbdaq::test::syscalls::next(Call::Read, fd, &o)) {
        if (o.error != 0) {
            errno = o.error;
            return -1;
        }
        // A scripted count of 0 is an end of file: the bytes waiting on the descriptor stay
        // unread.
        if (o.count == 0) return 0;
        count = std::min(count, static_cast<size_t>(o.count));
    }
    return libc(fd, buffer, count);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    static const auto libc = usbdaq::test::syscalls::real<ssize_t (*)(int, const void*, size_t)>("write");
    Outcome o;
    if (usbdaq::test::syscalls::next(Call::Write, fd, &o)) {
        if (o.error != 0) {
            errno = o.error;
            return -1;
        }
        count = std::min(count, static_cast<size_t>(o.count));
    }
    return libc(fd, buffer, count);
}

extern "C" int poll(pollfd* fds, nfds_t n, int timeoutMs) {
    static const auto libc = usbdaq::test::syscalls::real<int (*)(pollfd*, nfds_t, int)>("poll");
    Outcome o;
    // Only a poll of a single descriptor can be scripted. Testing n first also keeps fds[0] from
    // being read when the array is empty.
    if (n == 1 && usbdaq::test::syscalls::next(Call::Poll, fds[0].fd, &o)) {
        if (o.error != 0) {
            errno = o.error;
            return -1;
        }
        fds[0].revents = o.revents;
        return static_cast<int>(o.count);
    }
    return libc(fds, n, timeoutMs);
}

extern "C" int tcsetattr(int fd, int action, const termios* settings) {
    static const auto libc = usbdaq::test::syscalls::real<int (*)(int, int, const termios*)>("tcsetattr");
    Outcome o;
    // An outcome without an error is still used up here, although the call goes through unchanged.
    if (usbdaq::test::syscalls::next(Call::SetAttr, fd, &o) && o.error != 0) {
        errno = o.error;
        return -1;
    }
    return libc(fd, action, settings);
}
