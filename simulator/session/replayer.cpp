// `usbdaq replay`: the trace stands in for the module on a pseudo-terminal.
// What the program writes is held byte by byte against what the recorded
// program wrote; each recorded reply leaves as long after the request before
// it as it did in the recording (scaled), and only if the request came at
// the recorded rate, as a module hears nothing at another. The first byte
// that differs ends the replay.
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
// After a divergence: how long the rest of the differing request may take
// to come, and how long the program has to end once its tty is hung up.
constexpr int kRestOfRequestMs = 50;
constexpr int kProgramEndMs = 3000;

// A request as the trace has it: a packet (sync, length, payload), or a run
// of bytes that are not one.
struct Request {
    std::size_t begin = 0, end = 0;  // in the stream of the program's bytes
    double atMs = 0;                 // when its last byte was written
    std::uint32_t baud = 0;          // the line's rate then
    bool wrongRate = false;          // written at another rate in the replay: unanswered
};

// Something the module did in the recording: bytes sent, or going away.
struct Response {
    const TraceEvent* event = nullptr;
    std::size_t afterHost = 0;  // how many of the program's bytes came before it
    int hostEvent = -1;         // the program's write before it (-1: none, from the start)
    double delayMs = 0;         // after that write (or the start)
};

struct Plan {
    std::vector<std::uint8_t> host;  // every byte the program wrote, in order
    std::vector<std::size_t> hostEnds;  // each write's end in `host`
    std::vector<double> hostAt;         // each write's time
    std::vector<Request> requests;
    std::vector<Response> responses;
    std::uint32_t firstBaud = 115200;
};

Plan planOf(const Trace& trace) {
    Plan p;
    std::uint32_t baud = 0;
    std::vector<std::uint32_t> hostBaud;
    for (const TraceEvent& e : trace.events) {
        switch (e.kind) {
            case EventKind::Baud:
                if (baud == 0) p.firstBaud = e.value;
                baud = e.value;
                break;
            case EventKind::Host:
                p.host.insert(p.host.end(), e.bytes.begin(), e.bytes.end());
                p.hostEnds.push_back(p.host.size());
                p.hostAt.push_back(e.atMs);
                hostBaud.push_back(baud);
                break;
            case EventKind::Module:
            case EventKind::Gone: {
                Response r;
                r.event = &e;
                r.afterHost = p.host.size();
                r.hostEvent = static_cast<int>(p.hostEnds.size()) - 1;
                r.delayMs = e.atMs - (r.hostEvent < 0 ? 0.0 : p.hostAt[static_cast<std::size_t>(r.hostEvent)]);
                p.responses.push_back(r);
                break;
            }
            case EventKind::Exit: break;
        }
    }
    // The program's bytes cut into requests by their framing.
    const auto& h = p.host;
    for (std::size_t at = 0; at < h.size();) {
        Request q;
        q.begin = at;
        if (h[at] == wire::kSync && at + 1 < h.size() && at + 2 + h[at + 1] <= h.size()) {
            q.end = at + 2 + h[at + 1];
        } else {
            q.end = at + 1;
            while (q.end < h.size() && h[q.end] != wire::kSync) ++q.end;
        }
        const auto write = std::lower_bound(p.hostEnds.begin(), p.hostEnds.end(), q.end) - p.hostEnds.begin();
        q.atMs = p.hostAt[static_cast<std::size_t>(write)];
        q.baud = hostBaud[static_cast<std::size_t>(write)];
        p.requests.push_back(q);
        at = q.end;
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
    std::vector<Request> requests = plan.requests;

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
    std::vector<double> hostDoneAt(plan.hostEnds.size(), 0.0);
    std::size_t pos = 0, nextWrite = 0, nextResponse = 0, request = 0;
    bool gone = false;
    Outbox toProgram;

    // The request that holds byte `at` of the program's stream.
    auto requestAt = [&](std::size_t at) {
        std::size_t i = 0;
        while (i + 1 < requests.size() && requests[i].end <= at) ++i;
        return i;
    };
    auto diverge = [&](std::size_t at, std::vector<std::uint8_t> written) {
        const double when = now();
        // The rest of the request the program was writing, if it comes at once.
        const std::size_t wanted = written.size() >= 2 && written[0] == wire::kSync ? written[1] + 2u : written.size();
        while (written.size() < wanted) {
            pollfd p{pty.master, POLLIN, 0};
            if (::poll(&p, 1, kRestOfRequestMs) <= 0) break;
            std::uint8_t b[256];
            const ssize_t n = ::read(pty.master, b, std::min(sizeof b, wanted - written.size()));
            if (n <= 0) break;
            written.insert(written.end(), b, b + n);
        }
        std::string line;
        if (at >= plan.host.size()) {
            line = "replay diverged after the trace's last request (" + std::to_string(requests.size()) + "), " +
                   seconds(when) + " into the replay: the trace has nothing more, the program wrote " + describe(written);
        } else {
            const std::size_t i = requestAt(at);
            const Request& q = requests[i];
            const std::vector<std::uint8_t> recorded(plan.host.begin() + static_cast<std::ptrdiff_t>(q.begin),
                                                     plan.host.begin() + static_cast<std::ptrdiff_t>(q.end));
            line = "replay diverged at request " + std::to_string(i + 1) + " of " + std::to_string(requests.size()) +
                   ", " + seconds(when) + " into the replay (recorded at " + seconds(q.atMs) + "): the trace has " +
                   describe(recorded) + ", the program wrote " + describe(written);
        }
        pty.hangUp();
        for (int waited = 0; !program.ended() && waited < kProgramEndMs; waited += 10) ::poll(nullptr, 0, 10);
        program.signal(SIGTERM);
        for (int waited = 0; !program.ended() && waited < kProgramEndMs; waited += 10) ::poll(nullptr, 0, 10);
        program.signal(SIGKILL);
        while (!program.ended()) ::poll(nullptr, 0, 10);
        return Outcome{Outcome::Kind::Diverged, 0, line};
    };
    // Takes what the program wrote; a divergence ends the replay.
    auto take = [&](std::optional<Outcome>* ended) {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pty.master, buffer, sizeof buffer);
            if (n <= 0) return;
            const double at = now();
            const std::uint32_t baud = pty.baud();
            for (ssize_t i = 0; i < n; ++i) {
                if (pos >= plan.host.size() || plan.host[pos] != buffer[i]) {
                    const std::size_t from = pos >= plan.host.size() ? pos : requests[requestAt(pos)].begin;
                    std::vector<std::uint8_t> written(plan.host.begin() + static_cast<std::ptrdiff_t>(std::min(from, pos)),
                                                      plan.host.begin() + static_cast<std::ptrdiff_t>(std::min(pos, plan.host.size())));
                    written.insert(written.end(), buffer + i, buffer + n);
                    *ended = diverge(pos, std::move(written));
                    return;
                }
                while (request < requests.size() && requests[request].end <= pos) ++request;
                if (request < requests.size() && requests[request].begin == pos && baud != requests[request].baud)
                    requests[request].wrongRate = true;
                ++pos;
                while (nextWrite < plan.hostEnds.size() && plan.hostEnds[nextWrite] <= pos) hostDoneAt[nextWrite++] = at;
            }
        }
    };

    std::optional<Outcome> ended;
    while (!ended) {
        // The responses whose requests are all written, each at its time.
        int waitMs = kIdleWaitMs;
        while (!gone && nextResponse < plan.responses.size()) {
            const Response& resp = plan.responses[nextResponse];
            if (resp.afterHost > pos) break;
            const double ref = resp.hostEvent < 0 ? 0.0 : hostDoneAt[static_cast<std::size_t>(resp.hostEvent)];
            const double due = ref + resp.delayMs * scale;
            const double t = now();
            if (t < due) {
                waitMs = std::min(waitMs, static_cast<int>(std::ceil(due - t)));
                break;
            }
            ++nextResponse;
            // A request written at another rate than recorded gets nothing.
            if (resp.afterHost > 0 && requests[requestAt(resp.afterHost - 1)].wrongRate) continue;
            if (resp.event->kind == EventKind::Gone) {
                pty.hangUp();
                gone = true;
            } else {
                toProgram.add(resp.event->bytes.data(), resp.event->bytes.size());
                toProgram.flush(pty.master);
            }
        }
        if (!r.program.empty() && program.ended()) {
            if (!gone) take(&ended);
            if (ended) break;
            if (pos < plan.host.size()) {
                const std::size_t i = requestAt(pos);
                ended = Outcome{Outcome::Kind::Diverged, program.status(),
                                "replay diverged at request " + std::to_string(i + 1) + " of " +
                                    std::to_string(requests.size()) + ": the program ended (status " +
                                    std::to_string(program.status()) + ") " + seconds(now()) +
                                    " into the replay without writing it (recorded at " + seconds(requests[i].atMs) + ")"};
                break;
            }
            ended = Outcome{Outcome::Kind::ProgramEnded, program.status(), ""};
            break;
        }
        if (r.program.empty() && (stopSignal() != 0 || (watchParent && parentGone(STDIN_FILENO)))) {
            if (!gone) take(&ended);
            if (ended) break;
            if (pos < plan.host.size()) {
                const std::size_t i = requestAt(pos);
                ended = Outcome{Outcome::Kind::Diverged, 0,
                                "replay diverged at request " + std::to_string(i + 1) + " of " +
                                    std::to_string(requests.size()) + ": the replay was stopped " + seconds(now()) +
                                    " in, before the program wrote it (recorded at " + seconds(requests[i].atMs) + ")"};
                break;
            }
            ended = Outcome{Outcome::Kind::Served, 0, ""};
            break;
        }
        if (!r.program.empty() && stopSignal() != 0) program.signal(stopSignal());
        pollfd fds[3] = {{gone ? -1 : pty.master, static_cast<short>(POLLIN | (toProgram.bytes.empty() ? 0 : POLLOUT)), 0},
                         {wake, POLLIN, 0},
                         {watchParent ? STDIN_FILENO : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 3, std::max(0, waitMs));
        if (ready < 0 && errno != EINTR) return {Outcome::Kind::Failed, 0, std::string("poll: ") + std::strerror(errno)};
        if (fds[1].revents) drainWake();
        if (!gone && (fds[0].revents & POLLOUT)) toProgram.flush(pty.master);
        if (!gone && (fds[0].revents & POLLIN)) take(&ended);
    }
    return *ended;
}

}  // namespace usbdaq::session
