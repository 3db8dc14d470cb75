// Soak: mixed transactions against the in-process virtual module on virtual
// time, with seeded faults from its fault list. Bounded by a transaction
// count and by wall time.
//
// The run is cut into sessions: a fresh module, open, six channels configured,
// then transactions, then close. Each session's faults are planned up front
// and given to the module as `fault=KIND#N` (the N-th request), so every
// transaction knows the fault it meets; the open's handshake may meet its
// own: a ping echo lost, or late so that the echoes of the surplus pings come
// after the open (some of them lost too). Invariants checked per transaction:
//   - status 0 results equal the model's truth at the moment of the request:
//     no late reply or surplus echo is ever taken for an answer;
//   - a faulted transaction returns the status documented for that fault,
//     and one without a fault succeeds, whatever came before it;
//   - every limited wait ends between its limit and its limit plus the
//     link's wait for a reply still owed, one ping window and one read
//     window (and a timeout not before the limit);
// and once per run: the heap in use after each session stays flat.
//
// usbdaq_soak [--seed N] [--count N] [--seconds S] [--fault-rate P]
//             [--settle-ms MS] [--session N] [--verbose]
// --settle-ms: how long the application waits after a timeout before its next
// call. By default each session draws it: half of them call again at once,
// so a late reply is still on its way when the next request is written and
// must not be taken for its answer; the others pause, up to twice the link's
// wait for a late reply.
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "instrument/channel_cache.h"
#include "instrument/sample_conversion.h"
#include "link/link.h"
#include "usbdaq.h"
#include "virtual_driver.h"

namespace {

using usbdaq::driver::VirtualDriver;
using usbdaq::virtual_module::FaultKind;
using usbdaq::virtual_module::VirtualModule;

enum class Kind {
    ReadADC, ReadADCEx, ReadADCs, ReadDgt, ReadDgts, WriteDgtStatus, WriteDgtPWM, SetCnterConf,
    ReadCnter, ReadCnters, ReadAll, WriteDACVolt, WriteDACWave, ReadCalibrator, SetADCRate,
};
constexpr int kKinds = 15;
const char* kKindNames[kKinds] = {"ReadADC", "ReadADCEx", "ReadADCs", "ReadDgt", "ReadDgts",
                                  "WriteDgtStatus", "WriteDgtPWM", "SetCnterConf", "ReadCnter",
                                  "ReadCnters", "ReadAll", "WriteDACVolt", "WriteDACWave",
                                  "ReadCalibrator", "SetADCRate"};

bool isSet(Kind k) {
    return k == Kind::WriteDgtStatus || k == Kind::WriteDgtPWM || k == Kind::SetCnterConf ||
           k == Kind::WriteDACVolt || k == Kind::WriteDACWave || k == Kind::SetADCRate;
}
bool isMultiRecord(Kind k) {
    return k == Kind::ReadADCs || k == Kind::ReadDgts || k == Kind::ReadCnters || k == Kind::ReadAll;
}

// The status the library documents for `kind` meeting `fault`; nullopt where
// the fault does not apply, or where the wire gives the library no way to
// notice it (a changed value, or a changed record id in a multi-record reply:
// there is no checksum), or where the wait has no limit and would never end.
std::optional<int> expectedStatus(Kind kind, FaultKind fault) {
    const bool series = kind == Kind::ReadADCEx;
    // Single-item reads and the series answer a foreign header with 7; the
    // others with 9.
    const bool headerIsInvalid = kind == Kind::ReadDgt || kind == Kind::ReadCnter || series;
    switch (fault) {
        case FaultKind::Silence:
        case FaultKind::Cut:
        case FaultKind::HugeLength:
            if (series) return std::nullopt;
            return DAQ_ErrTimeout;
        case FaultKind::Late:
            return series ? DAQ_Ok : DAQ_ErrTimeout;
        case FaultKind::Delay:
        case FaultKind::Split:
        case FaultKind::Noise:
            return DAQ_Ok;
        case FaultKind::Corrupt:
            // A flipped byte anywhere after the command code: in an echo it is
            // always noticed, in a value it cannot be.
            if (!isSet(kind)) return std::nullopt;
            return DAQ_ErrInvalid;
        case FaultKind::WrongItem:
            if (isMultiRecord(kind)) return std::nullopt;
            [[fallthrough]];
        case FaultKind::WrongCommand:
            if (isSet(kind)) return DAQ_ErrInvalid;
            return headerIsInvalid ? DAQ_ErrInvalid : DAQ_ErrBadReply;
        case FaultKind::Truncate:
            return isSet(kind) ? DAQ_ErrInvalid : DAQ_ErrBadReply;
        case FaultKind::ExtraRecords:
            if (!isMultiRecord(kind)) return std::nullopt;
            return DAQ_ErrBadReply;
        case FaultKind::BadTag:
            if (kind != Kind::ReadAll) return std::nullopt;
            return DAQ_ErrBadReply;
        case FaultKind::Vanish:
            return series ? DAQ_ErrLinkLost : DAQ_ErrTimeout;
    }
    return std::nullopt;
}

const std::vector<FaultKind> kFaults = usbdaq::virtual_module::faultKinds();

struct Settings {
    std::uint64_t seed = 1;
    long count = 5000;
    double seconds = 60;
    double faultRate = 0.15;
    double settleMs = -1;  // below 0: drawn per session
    int session = 60;
    bool verbose = false;
};

struct Planned {
    Kind kind;
    std::optional<FaultKind> fault;
};

// What the open's handshake meets, as faults on the first pings; each one
// fires: the module is pinged at least twice whenever the first echo is late
// or lost.
struct HandshakeFaults {
    const char* name;
    const char* options;
    int faults;
};
constexpr HandshakeFaults kHandshakeFaults[] = {
    {"echo lost", " fault=silence@Ping#1", 1},
    {"echo late", " fault=late@Ping#1", 1},
    {"echo late, surplus echo lost", " fault=late@Ping#1 fault=silence@Ping#2", 2},
    {"echo late, surplus echo late", " fault=late@Ping#1 fault=late@Ping#2", 2},
};

struct Totals {
    long transactions = 0;
    long passed = 0;
    long failed = 0;
    long faults = 0;
    long firedByModule = 0;
    long sessions = 0;
    double virtualMs = 0;
    std::map<std::string, long> byFault;
    long pausedSessions = 0;
    std::map<std::string, long> failuresByWhat;
};

std::mt19937_64 g_rng;
int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g_rng); }

constexpr unsigned kChannels = 6;  // 0..5 enabled; 6 configured but disabled
constexpr int kSeriesMax = 64;

class Session {
public:
    Session(const Settings& s, Totals& totals) : s_(s), totals_(totals) {}

    void run(std::vector<Planned> plan, const HandshakeFaults* handshake) {
        // Requests 1..7 configure the channels; transaction i is request 8 + i.
        std::string options = "clock=virtual seed=" + std::to_string(g_rng() % 1000000);
        if (handshake) {
            options += handshake->options;
            totals_.faults += handshake->faults;
            ++totals_.byFault[std::string("ping ") + handshake->name];
        }
        settleMs_ = s_.settleMs;
        if (settleMs_ < 0) {
            settleMs_ = pick(0, 1) == 0 ? 0.0 : pick(1, static_cast<int>(2 * usbdaq::link::kLateReplyMs));
        }
        if (settleMs_ > 0) ++totals_.pausedSessions;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            if (plan[i].fault) {
                options += std::string(" fault=") + usbdaq::virtual_module::faultName(*plan[i].fault) + "#" +
                           std::to_string(8 + i);
            }
        }
        std::string error;
        auto parsed = usbdaq::virtual_module::parseOptions(options, &error);
        if (!parsed) {
            std::fprintf(stderr, "soak: bad options %s: %s\n", options.c_str(), error.c_str());
            std::exit(2);
        }
        VirtualDriver vd(*parsed);
        vd_ = &vd;
        const usbdaq::driver::Backend previous = usbdaq::driver::installBackend({&vd, &vd});
        DAQ_Handle h = nullptr;
        const bool opened = DAQ_Open(&h) == DAQ_Ok;
        handle_ = h;
        if (!opened) {
            note("open failed");
        } else {
            bool setupOk = true;
            for (unsigned c = 0; c <= kChannels; ++c) {
                setupOk = DAQ_SetADCConf(h, c, c < kChannels, pick(1, 8)) == DAQ_Ok && setupOk;
            }
            if (!setupOk) note("channel setup failed");
            for (const Planned& p : plan) {
                if (std::chrono::steady_clock::now() >= deadline) break;
                transaction(h, p);
                if (p.fault == FaultKind::Vanish) break;
            }
            DAQ_Close(h);
        }
        totals_.firedByModule += static_cast<long>(vd.module().faultsFired());
        totals_.virtualMs += vd.nowMs();
        usbdaq::driver::installBackend(previous);
        ++totals_.sessions;
    }

    static inline std::chrono::steady_clock::time_point deadline;

private:
    void note(const std::string& what) {
        ++failures_;
        ++totals_.failuresByWhat[what];
        if (s_.verbose) std::printf("  failure: %s\n", what.c_str());
    }
    void check(bool ok, const char* kind, const char* what) {
        if (!ok) note(std::string(kind) + ": " + what);
    }

    int gainOf(unsigned channel) {
        return usbdaq::instrument::gainOf(*usbdaq::instrument::lookupChannel(channel));
    }
    double truthVolts(unsigned channel, double atMs) {
        return usbdaq::instrument::sampleToVolts(vd_->module().sample(channel, atMs), gainOf(channel));
    }
    void idle(double ms) {  // the application does something else for a while
        const double until = vd_->nowMs() + ms;
        std::uint32_t waiting = 0;
        while (vd_->nowMs() < until) vd_->getQueueStatus(handle_, &waiting);
    }

    void transaction(DAQ_Handle h, const Planned& p) {
        const char* name = kKindNames[static_cast<int>(p.kind)];
        failures_ = 0;
        ++totals_.transactions;
        if (p.fault) {
            ++totals_.faults;
            ++totals_.byFault[usbdaq::virtual_module::faultName(*p.fault)];
        }
        const double before = vd_->nowMs();
        double longestMs = usbdaq::link::kCommandLimitMs;
        int status = -1;
        VirtualModule& truth = vd_->module();

        switch (p.kind) {
            case Kind::ReadADC: {
                const unsigned c = static_cast<unsigned>(pick(0, kChannels - 1));
                double v = 0;
                status = DAQ_ReadADC(h, c, &v);
                if (status == DAQ_Ok) check(v == truthVolts(c, vd_->lastWriteMs()), name, "value differs from the model");
                break;
            }
            case Kind::ReadADCEx: {
                const unsigned c = static_cast<unsigned>(pick(0, kChannels - 1));
                const int n = pick(1, kSeriesMax);
                const int periodUs = pick(100, 1000);
                std::vector<double> volts(kSeriesMax + 1, -99.0);
                int count = -1;
                status = DAQ_ReadADCEx(h, c, 1, n, periodUs, &count, volts.data());
                // Unlimited: the samples, the bytes, a late fault, then at most the
                // link-lost second after a vanish.
                longestMs = n * periodUs / 1000.0 + n * 3 * 10 * 1000.0 / 115200 + 5100 + usbdaq::link::kLinkLostMs;
                if (status == DAQ_Ok) {
                    check(count == n, name, "sample count differs from the request");
                    const std::int64_t startNs = std::llround(vd_->lastWriteMs() * 1e6);
                    for (int i = 0; i < count && i < kSeriesMax; ++i) {
                        const double at = static_cast<double>(startNs + std::int64_t{periodUs} * 1000 * i) / 1e6;
                        if (volts[static_cast<std::size_t>(i)] != truthVolts(c, at)) {
                            note(std::string(name) + ": sample differs from the model");
                            break;
                        }
                    }
                    check(volts[kSeriesMax] == -99.0, name, "wrote past the samples asked for");
                }
                break;
            }
            case Kind::ReadADCs: {
                std::vector<int> ids(DAQ_RECORD_IDS, -1);
                std::vector<double> volts(DAQ_RECORD_VALUES, -99.0);
                status = DAQ_ReadADCs(h, ids.data(), volts.data());
                if (status == DAQ_Ok) {
                    const double at = vd_->lastWriteMs();
                    check(ids[0] == static_cast<int>(kChannels), name, "channel count differs");
                    for (int i = 0; i < ids[0] && i < static_cast<int>(kChannels); ++i) {
                        check(ids[static_cast<std::size_t>(i) + 1] == i, name, "channel order differs");
                        check(volts[static_cast<std::size_t>(i)] == truthVolts(static_cast<unsigned>(i), at), name,
                              "value differs from the model");
                    }
                }
                break;
            }
            case Kind::ReadDgt: {
                const int line = pick(0, VirtualModule::kDigitalLines - 1);
                int state = -1;
                status = DAQ_ReadDgt(h, line, &state);
                if (status == DAQ_Ok) {
                    check(state == truth.digitalLevel(static_cast<unsigned>(line), vd_->lastWriteMs()), name,
                          "state differs from the model");
                }
                break;
            }
            case Kind::ReadDgts: {
                std::vector<int> ids(DAQ_RECORD_IDS, -1), states(DAQ_RECORD_VALUES, -1);
                status = DAQ_ReadDgts(h, ids.data(), states.data());
                if (status == DAQ_Ok) {
                    check(ids[0] == static_cast<int>(VirtualModule::kDigitalLines), name, "line count differs");
                    for (int i = 0; i < ids[0] && i < DAQ_MAX_RECORDS; ++i) {
                        const auto line = static_cast<unsigned>(ids[static_cast<std::size_t>(i) + 1]);
                        check(states[static_cast<std::size_t>(i)] == truth.digitalLevel(line, vd_->lastWriteMs()),
                              name, "state differs from the model");
                    }
                }
                break;
            }
            case Kind::WriteDgtStatus: {
                const int line = pick(4, VirtualModule::kDigitalLines - 1);
                const int level = pick(0, 1);
                status = DAQ_WriteDgtStatus(h, line, level);
                if (status == DAQ_Ok) {
                    check(truth.digitalLevel(static_cast<unsigned>(line), vd_->nowMs()) == level, name,
                          "line not at the level written");
                }
                break;
            }
            case Kind::WriteDgtPWM:
                status = DAQ_WriteDgtPWM(h, pick(0, 3), pick(200, 5000), pick(1, 99));
                break;
            case Kind::SetCnterConf:
                status = DAQ_SetCnterConf(h, pick(0, VirtualModule::kCounters - 1), pick(0, 1));
                break;
            case Kind::ReadCnter: {
                const int k = pick(0, VirtualModule::kCounters - 1);
                int value = -1;
                status = DAQ_ReadCnter(h, k, &value);
                if (status == DAQ_Ok) {
                    check(static_cast<std::uint32_t>(value) == truth.counterValue(static_cast<unsigned>(k), vd_->lastWriteMs()),
                          name, "value differs from the model");
                }
                break;
            }
            case Kind::ReadCnters: {
                std::vector<int> ids(DAQ_RECORD_IDS, -1), values(DAQ_RECORD_VALUES, -1);
                status = DAQ_ReadCnters(h, ids.data(), values.data());
                if (status == DAQ_Ok) {
                    check(ids[0] == static_cast<int>(VirtualModule::kCounters), name, "counter count differs");
                    for (int i = 0; i < ids[0] && i < DAQ_MAX_RECORDS; ++i) {
                        const auto k = static_cast<unsigned>(ids[static_cast<std::size_t>(i) + 1]);
                        check(static_cast<std::uint32_t>(values[static_cast<std::size_t>(i)]) ==
                                  truth.counterValue(k, vd_->lastWriteMs()),
                              name, "value differs from the model");
                    }
                }
                break;
            }
            case Kind::ReadAll: {
                std::vector<int> ai(DAQ_SNAPSHOT_IDS, -1), di(DAQ_SNAPSHOT_IDS, -1), ds(DAQ_SNAPSHOT_VALUES, -1),
                    ci(DAQ_SNAPSHOT_IDS, -1), cv(DAQ_SNAPSHOT_VALUES, -1);
                std::vector<double> av(DAQ_SNAPSHOT_VALUES, -99.0);
                status = DAQ_ReadAll(h, ai.data(), av.data(), di.data(), ds.data(), ci.data(), cv.data());
                if (status == DAQ_Ok) {
                    const double at = vd_->lastWriteMs();
                    check(ai[0] == static_cast<int>(kChannels) && di[0] == static_cast<int>(VirtualModule::kDigitalLines) &&
                              ci[0] == static_cast<int>(VirtualModule::kCounters),
                          name, "record counts differ");
                    for (int i = 0; i < ai[0] && i < DAQ_MAX_SNAPSHOT_RECORDS; ++i) {
                        const auto c = static_cast<unsigned>(ai[static_cast<std::size_t>(i) + 1]);
                        check(av[static_cast<std::size_t>(i)] == truthVolts(c, at), name, "analog value differs");
                    }
                    for (int i = 0; i < di[0] && i < DAQ_MAX_SNAPSHOT_RECORDS; ++i) {
                        const auto l = static_cast<unsigned>(di[static_cast<std::size_t>(i) + 1]);
                        check(ds[static_cast<std::size_t>(i)] == truth.digitalLevel(l, at), name, "digital state differs");
                    }
                    for (int i = 0; i < ci[0] && i < DAQ_MAX_SNAPSHOT_RECORDS; ++i) {
                        const auto k = static_cast<unsigned>(ci[static_cast<std::size_t>(i) + 1]);
                        check(static_cast<std::uint32_t>(cv[static_cast<std::size_t>(i)]) == truth.counterValue(k, at),
                              name, "counter value differs");
                    }
                }
                break;
            }
            case Kind::WriteDACVolt:
                status = DAQ_WriteDACVolt(h, pick(0, 1), pick(-16384, 16384));
                break;
            case Kind::WriteDACWave:
                status = DAQ_WriteDACWave(h, pick(0, 1), pick(100, 100000), pick(0, 3));
                break;
            case Kind::ReadCalibrator: {
                const int a = pick(0, 255), b = pick(0, 255);
                double first = 0, second = 0;
                status = DAQ_ReadCalibrator(h, a, b, &first, &second);
                if (status == DAQ_Ok) {
                    const auto ua = static_cast<std::uint8_t>(a), ub = static_cast<std::uint8_t>(b);
                    const std::int32_t raw2 = VirtualModule::calibrationSecondRaw(ua, ub);
                    const std::int32_t second24 = static_cast<std::int32_t>((static_cast<std::uint32_t>(raw2) & 0xFFFFFF) ^ 0x800000u) - 0x800000;
                    check(first == VirtualModule::calibrationFirstRaw(ua, ub) / 16777216.0, name, "first value differs");
                    check(second == second24 / 256.0 * 0.000001, name, "second value differs");
                }
                break;
            }
            case Kind::SetADCRate: {
                const int rate = pick(100, 100000);
                status = DAQ_SetADCRate(h, rate);
                if (status == DAQ_Ok) check(truth.adcRate() == static_cast<std::uint32_t>(rate), name, "rate not set");
                break;
            }
        }

        const double took = vd_->nowMs() - before;
        // Before its request the link may wait for a reply still owed.
        const double late = usbdaq::link::kLateReplyMs + usbdaq::link::kPingWindowMs + usbdaq::link::kReadWindowMs +
                            2 * VirtualDriver::kIdlePollMs;
        const std::optional<int> want = p.fault ? expectedStatus(p.kind, *p.fault) : std::optional<int>{DAQ_Ok};
        if (status != want.value_or(status)) {
            note(std::string(name) + ": status " + std::to_string(status) + " where " +
                 (p.fault ? usbdaq::virtual_module::faultName(*p.fault) : "no fault") + " gives " +
                 std::to_string(*want));
        }
        check(took <= longestMs + late, name,
              "wait ran past its limit plus the wait for an owed reply, one ping and one read window");
        if (status == DAQ_ErrTimeout) {
            check(took >= usbdaq::link::kCommandLimitMs, name, "timed out before its limit");
        }
        if (s_.verbose) {
            std::printf("%6ld %-15s %-14s status %3d  %8.1f ms%s\n", totals_.transactions, name,
                        p.fault ? usbdaq::virtual_module::faultName(*p.fault) : "-", status, took,
                        failures_ ? "  FAILED" : "");
        }
        if (failures_) {
            ++totals_.failed;
        } else {
            ++totals_.passed;
        }
        if (status == DAQ_ErrTimeout || status == DAQ_ErrLinkLost) idle(settleMs_);
    }

    const Settings& s_;
    Totals& totals_;
    VirtualDriver* vd_ = nullptr;
    DAQ_Handle handle_ = nullptr;
    int failures_ = 0;
    double settleMs_ = 0;
};

std::vector<Planned> planSession(const Settings& s, long transactions) {
    std::vector<Planned> plan;
    std::bernoulli_distribution faulted(s.faultRate);
    for (long i = 0; i < transactions; ++i) {
        const Kind kind = static_cast<Kind>(pick(0, kKinds - 1));
        Planned p{kind, std::nullopt};
        if (faulted(g_rng)) {
            // Draw until the fault applies to the command; vanish ends the session.
            for (int tries = 0; tries < 16 && !p.fault; ++tries) {
                const FaultKind f = kFaults[pick(0, static_cast<int>(std::size(kFaults)) - 1)];
                if (expectedStatus(kind, f)) p.fault = f;
            }
        }
        plan.push_back(p);
        if (p.fault == FaultKind::Vanish) break;
    }
    return plan;
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "soak: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--seed") s.seed = std::strtoull(value(), nullptr, 10);
        else if (a == "--count") s.count = std::strtol(value(), nullptr, 10);
        else if (a == "--seconds") s.seconds = std::strtod(value(), nullptr);
        else if (a == "--fault-rate") s.faultRate = std::strtod(value(), nullptr);
        else if (a == "--settle-ms") s.settleMs = std::strtod(value(), nullptr);
        else if (a == "--session") s.session = std::atoi(value());
        else if (a == "--verbose") s.verbose = true;
        else {
            std::fprintf(stderr, "usage: usbdaq_soak [--seed N] [--count N] [--seconds S] [--fault-rate P] "
                                 "[--settle-ms MS] [--session N] [--verbose]\n");
            return 2;
        }
    }
    g_rng.seed(s.seed);
    const auto start = std::chrono::steady_clock::now();
    Session::deadline = start + std::chrono::milliseconds(static_cast<long>(s.seconds * 1000));

    Totals totals;
    std::vector<std::size_t> heap;
    heap.reserve(static_cast<std::size_t>(s.count / std::max(1, s.session) + 2));  // no growth mid-run
    while (totals.transactions < s.count && std::chrono::steady_clock::now() < Session::deadline) {
        const long n = std::min<long>(s.session, s.count - totals.transactions);
        std::vector<Planned> plan = planSession(s, n);
        const HandshakeFaults* handshake = nullptr;
        if (std::bernoulli_distribution(s.faultRate)(g_rng)) {
            handshake = &kHandshakeFaults[pick(0, static_cast<int>(std::size(kHandshakeFaults)) - 1)];
        }
        Session(s, totals).run(std::move(plan), handshake);
        heap.push_back(heapInUse());
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Memory: the heap after the second session against the heap after the last.
    long heapFailures = 0;
    if (heap.size() >= 3) {
        const std::size_t early = heap[1], late = heap.back();
        std::printf("heap in use after session 2: %zu bytes, after session %zu: %zu bytes\n", early, heap.size(), late);
        if (late > early + 64 * 1024) {
            std::printf("failure: the heap grew by %zu bytes over the run\n", late - early);
            heapFailures = 1;
        }
    }
    std::printf("seed %llu, %ld sessions, %.1f s of virtual time in %.2f s\n",
                static_cast<unsigned long long>(s.seed), totals.sessions, totals.virtualMs / 1000.0, wall);
    std::printf("transactions run: %ld (%ld sessions pause after a timeout)\n", totals.transactions,
                totals.pausedSessions);
    std::printf("faults injected: %ld (the module reports %ld fired)\n", totals.faults, totals.firedByModule);
    for (const auto& [name, n] : totals.byFault) std::printf("  %-14s %ld\n", name.c_str(), n);
    std::printf("failures: %ld\n", totals.failed + heapFailures);
    for (const auto& [what, n] : totals.failuresByWhat) std::printf("  %5ld  %s\n", n, what.c_str());
    if (totals.faults != totals.firedByModule) {
        std::printf("failure: %ld faults planned but %ld fired\n", totals.faults, totals.firedByModule);
        ++heapFailures;
    }
    std::printf("%ld passed, %ld failed\n", totals.passed, totals.failed + heapFailures);
    return totals.failed + heapFailures == 0 ? 0 : 1;
}
