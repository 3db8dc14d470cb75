#include "failure.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "api/status_names.h"
#include "module.h"
#include "usbdaq.h"

namespace usbdaq::tool {

namespace {

// What the library's meaning cannot know: the tool's own ways out.
const char* toolAdvice(int status) {
    const bool sim = onVirtualModule();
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

using WatchClock = std::chrono::steady_clock;

// How long a call may go on once a stop is asked for: a request that is
// merely in progress finishes well within it, and the command ends as it
// would between requests.
constexpr auto kStopGrace = std::chrono::milliseconds(200);
constexpr auto kWatchTick = std::chrono::milliseconds(20);

// What the watching thread and the calling one share. Never destroyed: the
// watching thread sleeps on it until the process ends.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    std::optional<double> limit;
    bool pending = false;
    unsigned long long generation = 0;  // one per call
    std::string what;
    WatchClock::time_point since;
};

Watch& watch() {
    static Watch* const w = new Watch;
    return *w;
}

std::atomic<int> g_stopSignal{0};
std::atomic<const char*> g_abandonNote{nullptr};

// Ends the run from the watching thread while the calling one is still inside
// the library: no close handshake with a module that does not answer.
[[noreturn]] void abandon(const std::string& line, int code) {
    if (const char* note = g_abandonNote) std::fputs(note, stdout);
    std::fflush(stdout);
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(code);
}

std::string secondsText(double s) { return fmt::format("{:.3g} s", s); }

void watching() {
    sigset_t all;  // the signals are the calling thread's business
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Watch& w = watch();
    std::unique_lock lock(w.mutex);
    unsigned long long stopSeenIn = 0;
    WatchClock::time_point stopSeenAt;
    while (true) {
        w.changed.wait(lock, [&] { return w.pending; });
        w.changed.wait_for(lock, kWatchTick);
        if (!w.pending) continue;
        const auto now = WatchClock::now();
        const double waited = std::chrono::duration<double>(now - w.since).count();
        if (w.limit && *w.limit > 0 && waited >= *w.limit)
            abandon(failureLine(DaqFailure(w.what, DAQ_ErrTimeout,
                                           fmt::format("the module did not answer within {} (--timeout)",
                                                       secondsText(*w.limit)))),
                    exitCodeFor(DAQ_ErrTimeout));
        if (const int signal = g_stopSignal; signal != 0) {
            if (stopSeenIn != w.generation) {
                stopSeenIn = w.generation;
                stopSeenAt = now;
            } else if (now - stopSeenAt >= kStopGrace) {
                abandon(fmt::format("usbdaq: interrupted by {}: {}: the module had not answered for {}",
                                    signal == SIGINT ? "Ctrl-C" : "SIGTERM", w.what, secondsText(waited)),
                        128 + signal);
            }
        }
    }
}

}  // namespace

void setWaitLimit(std::optional<double> seconds) {
    std::lock_guard lock(watch().mutex);
    watch().limit = seconds;
}

std::optional<double> waitLimit() {
    std::lock_guard lock(watch().mutex);
    return watch().limit;
}

PendingWait::PendingWait(const std::string& what) {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    if (!w.started) {
        std::thread(watching).detach();
        w.started = true;
    }
    w.pending = true;
    ++w.generation;
    w.what = what;
    w.since = WatchClock::now();
    w.changed.notify_one();
}

PendingWait::~PendingWait() {
    std::lock_guard lock(watch().mutex);
    watch().pending = false;
}

void stopWaiting(int signal) { g_stopSignal = signal; }

void setAbandonNote(const char* text) { g_abandonNote = text; }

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
    if (const std::string_view remedy = statusRemedy(failure.status()); !remedy.empty())
        line += fmt::format(": {}", remedy);
    if (const char* advice = toolAdvice(failure.status())) line += fmt::format("; {}", advice);
    return line;
}

int exitCodeFor(int status) {
    int code = kExitStatusBase + status;
    return code > kExitStatusBase && code < 126 ? code : kExitUnexpected;
}

}  // namespace usbdaq::tool
