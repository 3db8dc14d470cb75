// Every fault sequence, explored: on the fake module in virtual time, every
// sequence of up to five calls (a set command, a single read and a series,
// mixed), each answered at once, late (after its limit), not at all or cut
// short, after a handshake answered at once or late after 1 to 3 pings. The
// calls also include ones with other handle values, which reach no module and
// must leave what is owed to the open one as it is (a calibration read with a
// null handle, which is passed to the driver, a close of a made-up handle, a
// read with a handle closed before), and a close followed by an open. After
// each sequence the link's properties (link.h) are checked:
//   P1  no call returns a frame that answers an earlier request or a surplus
//       ping: every read returns its own sample, and a request that gets no
//       answer of its own times out;
//   P2  then, with the module answering each request at once and whole, the
//       calls that follow succeed (the property allows one failure; this link
//       needs none), the unlimited series included;
//   P3  the bytes written are exactly the requests and the handshakes' pings;
//   P4  with nothing owed, a bad reply gets the status the plain transaction
//       gives.
// The set command configures a channel of its own, whose cached entry must
// follow its outcome: stored when echoed, forgotten when it timed out (the
// module may have applied it), and emptied by each open.
// Each call also ends in time: a timeout at its limit, and no call later than
// the link's own wait (kLateReplyMs) plus its limit.
//
// Time jumps from one moment that matters to the next (an arrival, or the end
// of a wait the link may be in), so a 5 s limit costs a few polls; see
// EventClock.
//
// usbdaq_link_exploration [--length N] [--jobs N] [--verbose]
// --jobs: processes to share the cases among (the link's state is the
// process's).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "instrument/channel_cache.h"
#include "protocol/commands.h"
#include "link/link.h"
#include "support/fake_forwarder.h"
#include "support/fake_module.h"
#include "usbdaq.h"

namespace {

using usbdaq::test::Bytes;
using usbdaq::test::FakeModule;
using usbdaq::test::Reply;
namespace link = usbdaq::link;
namespace driver = usbdaq::driver;

// The fake module with a clock that, whenever the link polls an empty queue,
// jumps to the next moment at which anything could change: the next arrival,
// or the end of any wait the link could be in. Every wait of the link starts
// at a write, an arrival or the start of a call and lasts one of its own
// durations: a ping's window, and the handshake's limit seen at the end of
// one; a request's limit, and an owed reply forgotten kLateReplyMs after it;
// a frame in progress or owed echoes forgotten kLateReplyMs after the last
// arrival; the wait before a request, kLateReplyMs from the call's start.
// Those moments plus those durations are the candidates; one that ends no
// wait only costs one more poll. (The read window only runs while bytes
// wait, when time is not made to jump.)
//
// It also hands out a handle value of its own at each open, as a driver
// whose handles name one open each: a call with any other value (null, made
// up, or the handle of an earlier open) fails without reaching the module,
// and costs kOtherCallMs.
class EventClock final : public usbdaq::test::FakeForwarder, public driver::Clock {
public:
    explicit EventClock(FakeModule& fake) : FakeForwarder(fake) {}

    driver::DriverStatus open(int index, driver::DeviceHandle* handle) override {
        driver::DeviceHandle raw = nullptr;
        const driver::DriverStatus status = fake_.open(index, &raw);
        if (status != driver::kDriverOk) return status;
        *handle = live_ = reinterpret_cast<driver::DeviceHandle>(kFirstHandle + 0x10 * ++opens_);
        return status;
    }
    driver::DriverStatus close(driver::DeviceHandle handle) override {
        if (!reaches(handle)) return otherHandle();
        live_ = nullptr;
        return fake_.close(fake_.handle());
    }
    driver::DriverStatus reset(driver::DeviceHandle handle) override {
        return reaches(handle) ? fake_.reset(fake_.handle()) : otherHandle();
    }
    driver::DriverStatus setLatencyTimer(driver::DeviceHandle handle, std::uint8_t ms) override {
        return reaches(handle) ? fake_.setLatencyTimer(fake_.handle(), ms) : otherHandle();
    }
    driver::DriverStatus setBaudRate(driver::DeviceHandle handle, std::uint32_t baud) override {
        return reaches(handle) ? fake_.setBaudRate(fake_.handle(), baud) : otherHandle();
    }

    // A new call: its first look at the queue is no wait yet.
    void beginCall() {
        mark(kAfterCallStart);
        idlePolls_ = 0;
    }

    driver::DriverStatus write(driver::DeviceHandle handle, const std::uint8_t* bytes, std::uint32_t count,
                               std::uint32_t* written) override {
        if (!reaches(handle)) return otherHandle();
        const bool ping = count == 3 && bytes[2] == usbdaq::wire::kPing.code;
        mark(ping ? kAfterPing : kAfterRequest);
        idlePolls_ = 0;
        return fake_.write(fake_.handle(), bytes, count, written);
    }
    driver::DriverStatus getQueueStatus(driver::DeviceHandle handle, std::uint32_t* waiting) override {
        if (!reaches(handle)) return otherHandle();
        // Only a poll that follows an empty one is part of a wait: a single
        // look at the queue must not let time pass.
        if (fake_.bytesWaiting() == 0 && idlePolls_ > 0) jump();
        const driver::DriverStatus status = fake_.getQueueStatus(fake_.handle(), waiting);
        idlePolls_ = status == driver::kDriverOk && *waiting == 0 ? idlePolls_ + 1 : 0;
        if (status == driver::kDriverOk && *waiting != 0 && *waiting != lastWaiting_) mark(kAfterArrival);
        lastWaiting_ = status == driver::kDriverOk ? *waiting : 0;
        return status;
    }
    driver::DriverStatus read(driver::DeviceHandle handle, std::uint8_t* bytes, std::uint32_t count,
                              std::uint32_t* got) override {
        if (!reaches(handle)) return otherHandle();
        const driver::DriverStatus status = fake_.read(fake_.handle(), bytes, count, got);
        idlePolls_ = 0;
        lastWaiting_ = static_cast<std::uint32_t>(fake_.bytesWaiting());
        return status;
    }
    std::int64_t ticksPerSecond() override { return fake_.ticksPerSecond(); }
    std::int64_t ticks() override { return fake_.ticks(); }

    std::size_t jumps = 0;
    static constexpr double kOtherCallMs = 1.0;
    // A value no open hands out.
    static driver::DeviceHandle madeUp() { return reinterpret_cast<driver::DeviceHandle>(kFirstHandle + 0x8); }

private:
    static constexpr std::uintptr_t kFirstHandle = 0x5000;
    bool reaches(driver::DeviceHandle handle) const { return handle != nullptr && handle == live_; }
    driver::DriverStatus otherHandle() {
        fake_.advanceMs(kOtherCallMs);
        return FakeModule::kFailure;
    }

    static constexpr double kAfterPing[] = {link::kPingWindowMs, link::kPingWindowMs + link::kLateReplyMs};
    static constexpr double kAfterRequest[] = {link::kCommandLimitMs, link::kCommandLimitMs + link::kLateReplyMs};
    static constexpr double kAfterArrival[] = {link::kLateReplyMs};
    static constexpr double kAfterCallStart[] = {link::kLateReplyMs};
    static constexpr double kPastMs = 0.001;  // lands just past a wait's end
    static constexpr double kIdleStepMs = 1.0;  // when no candidate is left

    template <std::size_t N>
    void mark(const double (&waits)[N]) {
        const double now = fake_.nowMs();
        for (double w : waits) ends_.push(now + w + kPastMs);
    }
    void jump() {
        const double now = fake_.nowMs();
        while (!ends_.empty() && ends_.top() <= now) ends_.pop();
        double next = ends_.empty() ? now + kIdleStepMs : ends_.top();
        if (const auto arrival = fake_.nextArrivalMs()) next = std::min(next, std::max(*arrival, now));
        if (next > now) {
            fake_.advanceMs(next - now);
            ++jumps;
        }
    }

    std::priority_queue<double, std::vector<double>, std::greater<>> ends_;  // of waits still ahead
    std::uint32_t lastWaiting_ = 0;
    std::uint32_t idlePolls_ = 0;  // empty polls in a row
    driver::DeviceHandle live_ = nullptr;
    std::uintptr_t opens_ = 0;
};

// The calls with the open module's handle, and those with other values.
enum class Kind { Set, Read, Series, NullCalibrator, CloseMadeUp, ReadClosed, Reopen };
enum class Fate { AtOnce, Late, Never, Cut };
constexpr Kind kKinds[] = {Kind::Set,          Kind::Read,        Kind::Series, Kind::NullCalibrator,
                           Kind::CloseMadeUp, Kind::ReadClosed, Kind::Reopen};
const char* kindName(Kind k) {
    switch (k) {
        case Kind::Set: return "set";
        case Kind::Read: return "read";
        case Kind::Series: return "series";
        case Kind::NullCalibrator: return "calibrator(null)";
        case Kind::CloseMadeUp: return "close(made-up)";
        case Kind::ReadClosed: return "read(closed)";
        case Kind::Reopen: return "close+open";
    }
    return "?";
}
const char* fateName(Fate f) {
    switch (f) {
        case Fate::AtOnce: return "at-once";
        case Fate::Late: return "late";
        case Fate::Never: return "never";
        case Fate::Cut: return "cut";
    }
    return "?";
}
// Whether the module is asked anything: a call with another handle reaches
// no module, and a close and open are handshakes.
bool isRequest(Kind k) { return k == Kind::Set || k == Kind::Read || k == Kind::Series; }
// A series has no limit: it is answered, at once or slowly. Unanswered or cut
// short it would wait for ever, which is what a wait without a limit is.
// Calls that make no request have one fate: the module answers what it is
// asked (the handshakes' pings) at once.
std::vector<Fate> fatesOf(Kind k) {
    if (k == Kind::Series) return {Fate::AtOnce, Fate::Late};
    if (!isRequest(k)) return {Fate::AtOnce};
    return {Fate::AtOnce, Fate::Late, Fate::Never, Fate::Cut};
}

struct Step {
    Kind kind;
    Fate fate;
};

constexpr unsigned kChannel = 3;     // read
constexpr unsigned kSetChannel = 4;  // configured by the set command
constexpr usbdaq::instrument::ChannelConfig kConfig = 0x81;  // enabled, gain 1
constexpr double kAtOnceMs = 0.2;
constexpr double kLateByMs = 100.0;          // past the request's limit
constexpr double kSlowSeriesMs = 6000.0;     // a series answered later than any limit
constexpr int kSeriesSamples = 2;
// Each handshake: the echo delay (0: at once) and how many pings it takes.
constexpr double kEchoDelays[] = {0.0, 150.0, 250.0, 350.0};

Bytes packetOf(Kind k) {
    switch (k) {
        case Kind::Set: return {0xAA, 0x03, usbdaq::wire::kSetADCConf.code, kSetChannel, kConfig};
        case Kind::Read: return {0xAA, 0x02, usbdaq::wire::kReadADC.code, kChannel};
        case Kind::Series:
            return {0xAA, 0x09, usbdaq::wire::kReadADCEx.code, kChannel, 1, 0, 0, kSeriesSamples, 0, 0, 10};
        default: return {};
    }
}

void putSample(Bytes& frame, std::int32_t sample) {
    frame.push_back(static_cast<std::uint8_t>(sample >> 16));
    frame.push_back(static_cast<std::uint8_t>(sample >> 8));
    frame.push_back(static_cast<std::uint8_t>(sample));
}

// Request i's reply: an echo, or samples that name it (i + 1, then i + 101).
Bytes replyOf(Kind k, int i) {
    const Bytes request = packetOf(k);
    Bytes frame{0xAA, 0, 0, 0};
    if (k == Kind::Set) {
        frame.insert(frame.end(), request.begin() + 2, request.end());
    } else if (k == Kind::Read) {
        frame.push_back(usbdaq::wire::kReadADC.code);
        frame.push_back(kChannel);
        putSample(frame, 0x1000 * (i + 1));
    } else {
        frame.insert(frame.end(), request.begin() + 2, request.end());
        for (int s = 0; s < kSeriesSamples; ++s) putSample(frame, 0x1000 * (i + 1) + 100 * s);
    }
    frame[3] = static_cast<std::uint8_t>(frame.size() - 4);
    return frame;
}

double voltsOf(std::int32_t sample) { return (10.0 / 1) * sample / 8388607.0; }

struct Totals {
    long cases = 0;
    long failed = 0;
    long calls = 0;
    long jumps = 0;
    double virtualMs = 0;
};

class Case {
public:
    Case(const std::vector<Step>& steps, int handshake, bool verbose)
        : steps_(steps), handshake_(handshake), verbose_(verbose) {}

    // Returns the first broken property, or empty.
    std::string run(Totals& totals) {
        FakeModule fake;
        EventClock clock(fake);
        fake.answersInOrder = true;
        fake.pingDelayMs = kEchoDelays[handshake_];
        const driver::Backend previous = driver::installBackend({&clock, &clock});
        struct Restore {
            driver::Backend b;
            ~Restore() { driver::installBackend(b); }
        } restore{previous};
        auto& cache = usbdaq::instrument::channelCache();

        // A handle closed before: from a module opened and closed before this
        // one, when the sequence uses it before a close and open of its own.
        DAQ_Handle closed = nullptr;
        const auto reopen = std::find_if(steps_.begin(), steps_.end(), [](const Step& s) { return s.kind == Kind::Reopen; });
        if (std::any_of(steps_.begin(), reopen, [](const Step& s) { return s.kind == Kind::ReadClosed; })) {
            clock.beginCall();
            if (DAQ_Open(&closed) != DAQ_Ok) return "open failed";
            DAQ_Close(closed);
            fake.calls.clear();
        }

        DAQ_Handle h = nullptr;
        clock.beginCall();
        if (DAQ_Open(&h) != DAQ_Ok) return "open failed";
        const std::size_t openPings = fake.pings();
        cache.store(kChannel, kConfig);
        std::optional<usbdaq::instrument::ChannelConfig> setChannel;  // what the cache must hold for it

        std::vector<Bytes> sent;
        int index = 0;
        auto call = [&](Kind kind, Fate fate, std::string& error) {
            const int i = index++;
            if (isRequest(kind)) {
                const Bytes frame = replyOf(kind, i);
                switch (fate) {
                    case Fate::AtOnce: fake.queueReply(Reply{frame, kAtOnceMs}); break;
                    case Fate::Late:
                        fake.queueReply(
                            Reply{frame, kind == Kind::Series ? kSlowSeriesMs : link::kCommandLimitMs + kLateByMs});
                        break;
                    case Fate::Never: fake.queueReply(Reply{Bytes{}, 0}); break;
                    case Fate::Cut: fake.queueReply(Reply{Bytes(frame.begin(), frame.begin() + 6), kAtOnceMs}); break;
                }
                sent.push_back(packetOf(kind));
            }
            clock.beginCall();
            const double start = fake.nowMs();
            const std::size_t pingsBefore = fake.pings();
            int status = -1;
            int expected = DAQ_Ok;
            double volts = -99;
            double series[kSeriesSamples + 1] = {-99, -99, -99};
            int count = -1;
            switch (kind) {
                case Kind::Set: status = DAQ_SetADCConf(h, kSetChannel, 1, 1); break;
                case Kind::Read: status = DAQ_ReadADC(h, kChannel, &volts); break;
                case Kind::Series: status = DAQ_ReadADCEx(h, kChannel, 1, kSeriesSamples, 10, &count, series); break;
                case Kind::NullCalibrator: {
                    double second = 0;
                    status = DAQ_ReadCalibrator(nullptr, 0, 0, &volts, &second);
                    expected = DAQ_ErrWrite;
                    break;
                }
                case Kind::CloseMadeUp: status = DAQ_Close(EventClock::madeUp()); break;
                case Kind::ReadClosed:
                    status = DAQ_ReadADC(closed, kChannel, &volts);
                    expected = DAQ_ErrWrite;
                    break;
                case Kind::Reopen:
                    status = DAQ_Close(h);
                    closed = h;
                    h = nullptr;
                    if (status == DAQ_Ok) status = DAQ_Open(&h);
                    // The program configures its channels again, as it must.
                    cache.store(kChannel, kConfig);
                    setChannel.reset();
                    break;
            }
            const double took = fake.nowMs() - start;
            ++totals.calls;
            auto what = [&] {
                return std::string(kindName(kind)) + " #" + std::to_string(i) + " (" + fateName(fate) + ")";
            };
            if (kind == Kind::Set) {
                if (status == DAQ_Ok) setChannel = kConfig;
                if (status == DAQ_ErrTimeout) setChannel.reset();  // the module may have applied it
            }
            const bool answered = fate == Fate::AtOnce || kind == Kind::Series;
            if (!isRequest(kind) && status != expected) {
                error = "handles: " + what() + " returned " + std::to_string(status);
            } else if (isRequest(kind) && answered && status != DAQ_Ok) {
                error = "P2/P1: " + what() + " answered but returned " + std::to_string(status);
            } else if (isRequest(kind) && !answered && status != DAQ_ErrTimeout) {
                error = "P1: " + what() + " has no answer but returned " + std::to_string(status);
            } else if (status == DAQ_Ok && kind == Kind::Read && volts != voltsOf(0x1000 * (i + 1))) {
                error = "P1: " + what() + " returned another request's sample";
            } else if (status == DAQ_Ok && kind == Kind::Series &&
                       (count != kSeriesSamples || series[0] != voltsOf(0x1000 * (i + 1)) ||
                        series[1] != voltsOf(0x1000 * (i + 1) + 100))) {
                error = "P1: " + what() + " returned another request's samples";
            } else if (isRequest(kind) && status == DAQ_ErrTimeout && took < link::kCommandLimitMs) {
                error = "timing: " + what() + " timed out before its limit";
            } else if (kind != Kind::Series && kind != Kind::Reopen &&
                       took > link::kLateReplyMs + link::kCommandLimitMs + 1.0) {
                error = "timing: " + what() + " took " + std::to_string(took) + " ms";
            } else if (kind != Kind::Reopen && fake.pings() != pingsBefore) {
                error = "P3: " + what() + " wrote a ping";
            } else if (cache.lookup(kSetChannel) != setChannel) {
                error = "cache: after " + what() + " the set channel's entry is " +
                        (cache.lookup(kSetChannel) ? "kept" : "gone");
            } else if (cache.lookup(kChannel) != kConfig) {
                error = "cache: " + what() + " changed the read channel's entry";
            }
            if (verbose_) std::printf("    %-22s status %3d  %9.3f ms\n", what().c_str(), status, took);
        };

        std::string error;
        for (const Step& s : steps_) {
            call(s.kind, s.fate, error);
            if (!error.empty()) return finish(h, error);
        }
        // P2: the module answers promptly from here on. Once one answer is
        // in, every frame before it has come or never will: nothing is owed,
        // and no later call waits.
        bool first = true;
        for (Kind k : {Kind::Set, Kind::Read, Kind::Series, Kind::Read}) {
            const double start = fake.nowMs();
            call(k, Fate::AtOnce, error);
            if (!error.empty()) return finish(h, error);
            if (!first && fake.nowMs() - start > kAtOnceMs + 0.1) {
                return finish(h, std::string("P2: a ") + kindName(k) + " after an answer waited");
            }
            if (link::framesOwed(h) != 0) return finish(h, "frames still owed after an answer");
            first = false;
        }
        // P4: nothing owed now; a reply for another channel gives 9, as the
        // plain transaction has it.
        Bytes wrong = replyOf(Kind::Read, index);
        wrong[5] = kChannel + 1;
        fake.queueReply(Reply{wrong, kAtOnceMs});
        sent.push_back(packetOf(Kind::Read));
        double volts = 0;
        clock.beginCall();
        if (const int status = DAQ_ReadADC(h, kChannel, &volts); status != DAQ_ErrBadReply) {
            return finish(h, "P4: a reply for another channel gave " + std::to_string(status));
        }
        // P3: exactly the requests, and pings only from the handshakes (each
        // call checked that it wrote none of its own).
        if (fake.requests() != sent) return finish(h, "P3: the requests written differ from those made");
        // An open just after a close may take one of the closing handshake's
        // surplus echoes; with nothing before it, it takes its own.
        const std::size_t expectedPings = static_cast<std::size_t>(handshake_) + 1;
        if (closed == nullptr && openPings != expectedPings) return finish(h, "handshake took " + std::to_string(openPings) + " pings");
        if (verbose_) {
            for (const auto& c : fake.calls) {
                std::printf("      %10.3f %s %s\n", c.atMs, usbdaq::test::opName(c.op), usbdaq::test::toHex(c.bytes).c_str());
            }
        }
        totals.jumps += static_cast<long>(clock.jumps);
        totals.virtualMs += fake.nowMs();
        return finish(h, "");
    }

private:
    std::string finish(DAQ_Handle h, std::string error) {
        if (h != nullptr) DAQ_Close(h);
        return error;
    }

    const std::vector<Step>& steps_;
    int handshake_;
    bool verbose_;
};

std::string describe(const std::vector<Step>& steps, int handshake) {
    std::string out = "handshake " + std::to_string(handshake) + " ping(s) late:";
    for (const Step& s : steps) out += std::string(" ") + kindName(s.kind) + "/" + fateName(s.fate);
    return out;
}

// Calls visit on every sequence of exactly `length` steps.
template <typename Visit>
void eachSequence(int length, std::vector<Step>& steps, Visit&& visit) {
    if (static_cast<int>(steps.size()) == length) {
        visit(steps);
        return;
    }
    for (Kind k : kKinds) {
        for (Fate f : fatesOf(k)) {
            steps.push_back({k, f});
            eachSequence(length, steps, visit);
            steps.pop_back();
        }
    }
}

// Explores the cases whose number modulo `jobs` is `job`; prints up to
// `show` failures. Returns the totals.
Totals explore(int maxLength, int jobs, int job, bool verbose, long show) {
    Totals totals;
    long index = 0;
    for (int length = 1; length <= maxLength; ++length) {
        std::vector<Step> steps;
        eachSequence(length, steps, [&](const std::vector<Step>& seq) {
            for (int handshake = 0; handshake < static_cast<int>(std::size(kEchoDelays)); ++handshake) {
                if (index++ % jobs != job) continue;
                ++totals.cases;
                if (verbose) std::printf("%s\n", describe(seq, handshake).c_str());
                const std::string error = Case(seq, handshake, verbose).run(totals);
                if (error.empty()) continue;
                if (totals.failed++ < show) {
                    std::printf("FAILED %s: %s\n", describe(seq, handshake).c_str(), error.c_str());
                }
            }
        });
    }
    std::fflush(stdout);
    return totals;
}

}  // namespace

int main(int argc, char** argv) {
    int maxLength = 5;
    int jobs = 1;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--length" && i + 1 < argc) {
            maxLength = std::atoi(argv[++i]);
        } else if (a == "--jobs" && i + 1 < argc) {
            jobs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            std::fprintf(stderr, "usage: usbdaq_link_exploration [--length N] [--jobs N] [--verbose]\n");
            return 2;
        }
    }
    constexpr long kShown = 20;
    Totals totals;
    if (jobs == 1) {
        totals = explore(maxLength, 1, 0, verbose, kShown);
    } else {
        // The link's state is the process's, so the share of each job runs in
        // a process of its own; each sends its totals back through a pipe.
        std::fflush(stdout);
        std::vector<std::pair<pid_t, int>> children;
        for (int job = 0; job < jobs; ++job) {
            int fds[2];
            if (pipe(fds) != 0) return 2;
            const pid_t pid = fork();
            if (pid < 0) return 2;
            if (pid == 0) {
                close(fds[0]);
                const Totals t = explore(maxLength, jobs, job, verbose, kShown / jobs + 1);
                const bool sent = write(fds[1], &t, sizeof t) == static_cast<ssize_t>(sizeof t);
                _exit(sent ? 0 : 3);
            }
            close(fds[1]);
            children.emplace_back(pid, fds[0]);
        }
        bool complete = true;
        for (auto [pid, fd] : children) {
            Totals t;
            complete = read(fd, &t, sizeof t) == static_cast<ssize_t>(sizeof t) && complete;
            close(fd);
            int wstatus = 0;
            complete = waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 && complete;
            totals.cases += t.cases;
            totals.failed += t.failed;
            totals.calls += t.calls;
            totals.jumps += t.jumps;
            totals.virtualMs += t.virtualMs;
        }
        if (!complete) {
            std::printf("a job of the exploration did not finish\n");
            return 1;
        }
    }
    std::printf("sequences of up to %d calls after %zu handshakes: %ld cases, %ld calls, %.0f s of virtual "
                "time in %ld clock jumps\n",
                maxLength, std::size(kEchoDelays), totals.cases, totals.calls, totals.virtualMs / 1000.0,
                totals.jumps);
    std::printf("%ld passed, %ld failed\n", totals.cases - totals.failed, totals.failed);
    return totals.failed == 0 ? 0 : 1;
}
