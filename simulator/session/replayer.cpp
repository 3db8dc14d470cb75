// `usbdaq replay`: the trace stands in for the module on a pseudo-terminal.
// Each request the program writes is held against the next recorded one;
// the recorded replies after a request leave as long after it as they did in
// the recording (scaled), and only if it came at the recorded rate, as a
// module hears nothing at another. The first request that differs ends the
// replay.
//
// A request that went unanswered and was written again at once (the
// handshake's pings, sent every 100 ms until one is echoed, at each rate of
// its search) is sent as many times as the program's own clock says: a
// loaded machine sends one more or one fewer in the same time. Such a run of
// copies is matched as a whole: each copy the program writes gets nothing,
// until one comes at the rate of the copy that was answered, which gets the
// recorded reply.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "protocol/commands.h"
#include "session.h"
#include "trace.h"
#include "tty_side.h"

namespace usbdaq::session {

namespace {

constexpr int kIdleWaitMs = 100;
// How long the rest of a request may take to come once it has begun, and
// how long the program has to end once its tty is hung up.
constexpr int kRestOfRequestMs = 50;
constexpr int kProgramEndMs = 3000;

// A request as the trace has it: a packet (sync, length, payload), or a run
// of bytes that are not one.
struct Request {
    std::vector<std::uint8_t> bytes;
    double atMs = 0;          // when its last byte was written
    std::uint32_t baud = 0;   // the line's rate then; 0: not known
    std::size_t runEnd = 0;   // the last copy of the run of identical requests it is in
    bool answered = false;    // the module sent something, or went away, after it
};

// Something the module did in the recording: bytes sent, or going away.
struct Response {
    const TraceEvent* event = nullptr;
    long trigger = -1;  // the request it follows (-1: none, from the start)
    double delayMs = 0;  // after that request's last byte (or the start)
};

struct Plan {
    std::vector<Request> requests;
    std::vector<Response> responses;
    std::uint32_t firstBaud = 115200;
};

// Where a request written by the program ends: a packet by its length, any
// other bytes at the next sync byte. 0: not known yet.
std::size_t requestLength(const std::vector<std::uint8_t>& b) {
    if (b.empty()) return 0;
    if (b[0] == wire::kSync) return b.size() >= 2 ? b[1] + 2u : 0;
    const auto sync = std::find(b.begin() + 1, b.end(), wire::kSync);
    return sync == b.end() ? 0 : static_cast<std::size_t>(sync - b.begin());
}

Plan planOf(const Trace& trace) {
    Plan p;
    std::uint32_t baud = 0;
    std::vector<std::uint8_t> held;  // the program's bytes not yet a whole request
    for (const TraceEvent& e : trace.events) {
        switch (e.kind) {
            case EventKind::Baud:
                if (baud == 0) p.firstBaud = e.value;
                baud = e.value;
                break;
            case EventKind::Host:
                for (std::uint8_t byte : e.bytes) {
                    if (!held.empty() && held[0] != wire::kSync && byte == wire::kSync) {
                        p.requests.push_back({held, e.atMs, baud, 0, false});
                        held.clear();
                    }
                    held.push_back(byte);
                    if (held[0] == wire::kSync && held.size() == requestLength(held)) {
                        p.requests.push_back({held, e.atMs, baud, 0, false});
                        held.clear();
                    }
                }
                break;
            case EventKind::Module:
            case EventKind::Gone: {
                Response r;
                r.event = &e;
                r.trigger = static_cast<long>(p.requests.size()) - 1;
                r.delayMs = e.atMs - (r.trigger < 0 ? 0.0 : p.requests.back().atMs);
                if (r.trigger >= 0) p.requests.back().answered = true;
                p.responses.push_back(r);
                break;
            }
            case EventKind::Exit: break;
        }
    }
    if (!held.empty()) p.requests.push_back({held, trace.events.back().atMs, baud, 0, false});
    // Runs of copies: each unanswered request and the copies after it.
    for (std::size_t i = p.requests.size(); i-- > 0;) {
        const bool continues = i + 1 < p.requests.size() && !p.requests[i].answered &&
                               p.requests[i + 1].bytes == p.requests[i].bytes;
        p.requests[i].runEnd = continues ? p.requests[i + 1].runEnd : i;
    }
    return p;
}

std::string describe(const std::vector<std::uint8_t>& b) {
    if (b.empty()) return "nothing";
    const std::string what = sim::describeRequest(b.data(), b.size());
    return what.rfind("bytes ", 0) == 0 ? what : sim::hexOf(b.data(), b.size()) + " (" + what + ")";
}

std::string seconds(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", ms / 1000);
    return text;
}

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
    const auto trace = readTrace(r.trace, &error);
    if (!trace) return {Outcome::Kind::BadTrace, 0, error};
    const Plan plan = planOf(*trace);
    const auto& requests = plan.requests;

    Pty pty;
    if (!pty.open(plan.firstBaud, &error)) return {Outcome::Kind::Failed, 0, error};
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
    const double scale = r.fast ? 0.0 : 1.0 / r.speed;
    std::size_t next = 0;                  // the next recorded request to be written
    std::vector<double> doneAt(requests.size(), -1.0);  // when the program wrote the copy that matched
    std::size_t nextResponse = 0;
    bool gone = false;
    Outbox toProgram;
    std::vector<std::uint8_t> written;  // the request the program is writing
    std::uint32_t writtenBaud = 0;      // the rate as its first byte came
    double writtenSince = 0;

    auto total = std::to_string(requests.size());
    auto diverge = [&](std::string line) {
        pty.hangUp();
        for (int waited = 0; !program.ended() && waited < kProgramEndMs; waited += 10) ::poll(nullptr, 0, 10);
        program.signal(SIGTERM);
        for (int waited = 0; !program.ended() && waited < kProgramEndMs; waited += 10) ::poll(nullptr, 0, 10);
        program.signal(SIGKILL);
        while (!program.ended()) ::poll(nullptr, 0, 10);
        return Outcome{Outcome::Kind::Diverged, 0, line};
    };
    // Whether what is left of the trace may go unwritten: nothing, or the
    // unanswered copies at the end of a run the program has begun.
    auto finished = [&] {
        if (next >= requests.size()) return true;
        const std::size_t end = requests[next].runEnd;
        return next > 0 && requests[next - 1].bytes == requests[next].bytes && !requests[end].answered &&
               end + 1 == requests.size();
    };
    // Whether requests[from..to) are all copies at another rate than `baud`:
    // the module did not answer them for their rate, so a copy at `baud` may
    // take their place. A copy at the answered rate that went unanswered
    // (a late echo, a silent module) must be sent again in the replay too.
    auto allAtOtherRates = [&](std::size_t from, std::size_t to, std::uint32_t baud) {
        for (std::size_t i = from; i < to; ++i)
            if (requests[i].baud == baud) return false;
        return true;
    };
    // A whole request from the program, held against the trace.
    auto match = [&](double at) -> std::optional<Outcome> {
        for (bool skipped = false;; skipped = true) {
            if (next < requests.size() && requests[next].bytes == written) {
                const Request& q = requests[next];
                const std::size_t end = q.runEnd;
                const Request& last = requests[end];
                // A rate of 0 is one the trace does not know (a recording that saw no rate
                // set before it, as the recording driver DLL's first handshake): any.
                const bool atItsRate = last.baud == 0 || writtenBaud == last.baud;
                if (last.answered && atItsRate && allAtOtherRates(next, end, writtenBaud)) {
                    // The copy that was answered, however many the program sent before it.
                    doneAt[end] = at;
                    next = end + 1;
                } else if (end > next || !q.answered) {
                    next += 1;  // an unanswered copy
                }
                // else: the answered copy at another rate gets nothing, and is still to come.
                return std::nullopt;
            }
            // One copy more than recorded of the unanswered request just matched.
            if (next > 0 && requests[next - 1].bytes == written && !requests[next - 1].answered) return std::nullopt;
            // The program moved on within a run of unanswered copies: the rest go unsent.
            if (skipped || next == 0 || next >= requests.size() || requests[next - 1].bytes != requests[next].bytes) break;
            const std::size_t end = requests[next].runEnd;
            if (requests[end].answered || end + 1 >= requests.size() || requests[end + 1].bytes != written) break;
            next = end + 1;
        }
        if (next >= requests.size()) {
            return diverge("replay diverged after the trace's last request (" + total + "), " + seconds(at) +
                           " into the replay: the trace has nothing more, the program wrote " + describe(written));
        }
        return diverge("replay diverged at request " + std::to_string(next + 1) + " of " + total + ", " +
                       seconds(at) + " into the replay (recorded at " + seconds(requests[next].atMs) +
                       "): the trace has " + describe(requests[next].bytes) + ", the program wrote " +
                       describe(written));
    };
    // Takes what the program wrote; a divergence ends the replay.
    auto take = [&](std::optional<Outcome>* ended) {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pty.master, buffer, sizeof buffer);
            if (n <= 0) return;
            const double at = now();
            for (ssize_t i = 0; i < n && !*ended; ++i) {
                if (written.empty()) {
                    writtenBaud = pty.baud();
                    writtenSince = at;
                }
                // Bytes that are no packet end at the next sync byte, which begins the next request.
                if (!written.empty() && written[0] != wire::kSync && buffer[i] == wire::kSync) {
                    *ended = match(at);
                    written.clear();
                    writtenBaud = pty.baud();
                    writtenSince = at;
                }
                written.push_back(buffer[i]);
                if (written[0] == wire::kSync && written.size() == requestLength(written)) {
                    *ended = match(at);
                    written.clear();
                }
            }
            if (*ended) return;
        }
    };
    // A request begun and not finished in time is held against the trace as it is.
    auto takeStale = [&](std::optional<Outcome>* ended) {
        if (!written.empty() && now() - writtenSince >= kRestOfRequestMs) {
            *ended = match(now());
            written.clear();
        }
    };
    auto endedEarly = [&](const std::string& how) {
        return Outcome{Outcome::Kind::Diverged, 0,
                       "replay diverged at request " + std::to_string(next + 1) + " of " + total + ": " + how + " " +
                           seconds(now()) + " into the replay without writing it (recorded at " +
                           seconds(requests[next].atMs) + ")"};
    };

    std::optional<Outcome> ended;
    while (!ended) {
        // The responses whose requests are written, each at its time.
        double waitMs = kIdleWaitMs;
        while (!gone && nextResponse < plan.responses.size()) {
            const Response& resp = plan.responses[nextResponse];
            const double ref = resp.trigger < 0 ? 0.0 : doneAt[static_cast<std::size_t>(resp.trigger)];
            if (ref < 0) break;  // its request not written yet (or not at its rate)
            const double due = ref + resp.delayMs * scale;
            const double t = now();
            if (t < due) {
                waitMs = std::min(waitMs, due - t);
                break;
            }
            ++nextResponse;
            if (resp.event->kind == EventKind::Gone) {
                pty.hangUp();
                gone = true;
            } else {
                toProgram.add(resp.event->bytes.data(), resp.event->bytes.size());
                toProgram.flush(pty.master);
            }
        }
        if (!written.empty()) waitMs = std::min(waitMs, static_cast<double>(kRestOfRequestMs));
        const bool stopped = r.program.empty() ? stopSignal() != 0 || (watchParent && parentGone(STDIN_FILENO))
                                               : program.ended();
        if (stopped) {
            if (!gone) take(&ended);
            if (!ended && !written.empty()) {
                ended = match(now());
                written.clear();
            }
            if (ended) break;
            if (!finished()) {
                ended = r.program.empty()
                            ? endedEarly("the replay was stopped")
                            : endedEarly("the program ended (status " + std::to_string(program.status()) + ")");
            } else if (r.program.empty()) {
                ended = Outcome{Outcome::Kind::Served, 0, ""};
            } else {
                ended = Outcome{Outcome::Kind::ProgramEnded, program.status(), ""};
            }
            break;
        }
        if (!r.program.empty() && stopSignal() != 0) program.signal(stopSignal());
        pollfd fds[3] = {{gone ? -1 : pty.master, static_cast<short>(POLLIN | (toProgram.bytes.empty() ? 0 : POLLOUT)), 0},
                         {wake, POLLIN, 0},
                         {watchParent ? STDIN_FILENO : -1, POLLIN, 0}};
        // To the microsecond: a reply's recorded time is kept to it, and poll's
        // milliseconds would send each a millisecond late.
        const auto waitNs = static_cast<long long>(std::max(0.0, waitMs) * 1e6);
        const timespec wait{static_cast<time_t>(waitNs / 1'000'000'000), static_cast<long>(waitNs % 1'000'000'000)};
        const int ready = ::ppoll(fds, 3, &wait, nullptr);
        if (ready < 0 && errno != EINTR) return {Outcome::Kind::Failed, 0, std::string("poll: ") + std::strerror(errno)};
        if (fds[1].revents) drainWake();
        if (!gone && (fds[0].revents & POLLOUT)) toProgram.flush(pty.master);
        if (!gone && (fds[0].revents & POLLIN)) take(&ended);
        if (!ended) takeStale(&ended);
    }
    return *ended;
}

}  // namespace usbdaq::session
