// `usbdaq replay`: the trace stands in for the module on a pseudo-terminal
// (the matching and the timing are replay_core.h's). The first request that
// differs ends the replay: the pty is hung up and the program given a
// moment to end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "replay_core.h"
#include "session.h"
#include "tty_side.h"

namespace usbdaq::session {

namespace {

constexpr double kIdleWaitMs = 100;
// How long the program has to end once its tty is hung up.
constexpr int kProgramEndMs = 3000;

// Whether standard input is a pipe whose writer has gone: the process that
// started a replay without a program (usbdaq.replayed) has ended.
bool parentGone(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & POLLHUP) return true;
    char drain[256];
    return ::read(fd, drain, sizeof drain) == 0;
}

}  // namespace

Outcome replay(const ReplayRequest& r) {
    std::string error;
    auto trace = readTrace(r.trace, &error);
    if (!trace) return {Outcome::Kind::BadTrace, 0, error};
    ReplayCore core(std::move(*trace), r.fast ? 0.0 : 1.0 / r.speed);

    Pty pty;
    if (!pty.open(core.firstBaud(), &error)) return {Outcome::Kind::Failed, 0, error};
    const int wake = installSessionSignals();
    struct stat in {};
    const bool watchParent = r.program.empty() && fstat(STDIN_FILENO, &in) == 0 && S_ISFIFO(in.st_mode);
    Program program;
    if (r.program.empty()) {
        std::printf("%s\n", pty.path.c_str());
        std::fflush(stdout);
    } else if (!program.start(r.program, pty.path, &error)) {
        return {Outcome::Kind::Failed, 0, error};
    }

    const std::int64_t startNs = steadyNs();
    auto now = [&] { return static_cast<double>(steadyNs() - startNs) / 1e6; };
    bool gone = false;
    bool forwarded = false;
    Outbox toProgram;
    std::optional<Outcome> ended;
    auto diverge = [&](const std::string& line) {
        pty.hangUp();
        for (int waited = 0; !program.ended() && waited < kProgramEndMs; waited += 10) ::poll(nullptr, 0, 10);
        program.signal(SIGTERM);
        for (int waited = 0; !program.ended() && waited < kProgramEndMs; waited += 10) ::poll(nullptr, 0, 10);
        program.signal(SIGKILL);
        while (!program.ended()) ::poll(nullptr, 0, 10);
        ended = Outcome{Outcome::Kind::Diverged, 0, line};
    };
    // Takes what the program wrote; a divergence ends the replay.
    auto take = [&] {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pty.master, buffer, sizeof buffer);
            if (n <= 0) return;
            if (auto line = core.take(buffer, static_cast<std::size_t>(n), pty.baud(), now())) return diverge(*line);
        }
    };

    while (!ended) {
        // The responses whose requests are written, each at its time.
        ReplayCore::Due d = gone ? ReplayCore::Due{{}, true, kIdleWaitMs} : core.due(now(), kIdleWaitMs);
        if (!gone && !d.bytes.empty()) {
            toProgram.add(d.bytes.data(), d.bytes.size());
            toProgram.flush(pty.master);
        }
        if (!gone && d.gone) {
            pty.hangUp();
            gone = true;
        }
        const bool stopped = r.program.empty() ? stopSignal() != 0 || (watchParent && parentGone(STDIN_FILENO))
                                               : program.ended();
        if (stopped) {
            if (!gone) take();
            if (!ended) {
                if (auto line = core.takeRest(now())) diverge(*line);
            }
            if (ended) break;
            if (!core.finished()) {
                ended = Outcome{Outcome::Kind::Diverged, 0,
                                r.program.empty() ? core.endedEarly("the replay was stopped", now())
                                                  : core.endedEarly("the program ended (status " +
                                                                        std::to_string(program.status()) + ")",
                                                                    now())};
            } else if (r.program.empty()) {
                ended = Outcome{Outcome::Kind::Served, 0, ""};
            } else {
                ended = Outcome{Outcome::Kind::ProgramEnded, program.status(), ""};
            }
            break;
        }
        // SIGTERM is passed on (once); Ctrl-C's SIGINT has reached the program from the terminal.
        if (!r.program.empty() && stopSignal() == SIGTERM && !forwarded) {
            forwarded = true;
            program.signal(SIGTERM);
        }
        pollfd fds[3] = {{gone ? -1 : pty.master, static_cast<short>(POLLIN | (toProgram.bytes.empty() ? 0 : POLLOUT)), 0},
                         {wake, POLLIN, 0},
                         {watchParent ? STDIN_FILENO : -1, POLLIN, 0}};
        // To the microsecond: a reply's recorded time is kept to it, and poll's
        // milliseconds would send each a millisecond late.
        const auto waitNs = static_cast<long long>(std::max(0.0, d.waitMs) * 1e6);
        const timespec wait{static_cast<time_t>(waitNs / 1'000'000'000), static_cast<long>(waitNs % 1'000'000'000)};
        const int ready = ::ppoll(fds, 3, &wait, nullptr);
        if (ready < 0 && errno != EINTR) return {Outcome::Kind::Failed, 0, std::string("poll: ") + std::strerror(errno)};
        if (fds[1].revents) drainWake();
        if (!gone && (fds[0].revents & POLLOUT)) toProgram.flush(pty.master);
        if (!gone && (fds[0].revents & POLLIN)) take();
        if (!ended) {
            if (auto line = core.takeStale(now())) diverge(*line);
        }
    }
    return *ended;
}

}  // namespace usbdaq::session
