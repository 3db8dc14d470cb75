// The link's recovery: sequences of requests and handshakes against a module
// that answers each one at once, slowly, after its limit, never, or cut
// short, and echoes pings at once, late or not at all, through the fake
// module on its virtual clock (idle time skipped).
//
// Input: up to 16 steps of three bytes.
//   byte 0  what the host does: 0..9 a request of kRequests (within 5000 ms;
//           the series without a limit), 10..15 a handshake as DAQ_Open's;
//   byte 1  bits 0..2 how the module answers the request (Answer), bits 3..4
//           how it echoes the pings written during the step (Echo), bits
//           5..7 the pause before the step (kPauseMs);
//   byte 2  the request's argument bits and the size of a delay.
// The module answers in order and at most once, and a late reply comes
// within the link's kLateReplyMs of its wait running out. What must hold:
//   P1 a call that returns a frame returns its own request's reply, and not
//      before that reply arrived (identical echoes are told apart by time);
//   P2 after the last step in which the module was not prompt, at most one
//      call fails, and a wait without a limit returns its reply;
//   P3 a request's call writes that request once and whole and nothing
//      else; a handshake writes pings only;
//   P4 up to the first such step, every status is the plain transaction's;
//   and a call with a limit ends within it, plus the link's wait for frames
//   still owed, plus a read window.
// USBDAQ_RECOVERY_IGNORE=P3 (any of P1..P4, comma-separated) leaves checks
// out, to see what else a link breaks that fails an earlier one first.
// USBDAQ_RECOVERY_TRACE=1 prints every step (what the module was told, the
// times, the status, the frame returned and the one due) and its writes, to
// read a finding by.
//
// Built with USBDAQ_FUZZ_OTHER_LINK against another version of src/link
// (fuzz/README.md: the link before its owed-reply queue).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "protocol/commands.h"
#include "link/link.h"
#include "support/fake_forwarder.h"
#include "support/fake_module.h"
#include "usbdaq.h"

namespace {

namespace wire = usbdaq::wire;
namespace link = usbdaq::link;
namespace driver = usbdaq::driver;
using usbdaq::test::Bytes;
using usbdaq::test::FakeModule;
using usbdaq::test::Op;
using usbdaq::test::Reply;

// How long after its wait ran out a late reply may come, and how long the
// link may wait before a request for frames still owed.
constexpr double kOwedForMs = 1000.0;
#ifndef USBDAQ_FUZZ_OTHER_LINK
static_assert(kOwedForMs == link::kLateReplyMs);
#endif
constexpr double kPollCostMs = 1.0;
constexpr std::uint32_t kHandshakeLimitMs = 5000;  // DAQ_Open's first handshake
constexpr double kWatchdogMs = 30000.0;  // an unlimited wait still waiting then will not return
constexpr double kPauseMs[8] = {0, 0, 1, 10, 100, 900, 1500, 6000};
constexpr std::size_t kMaxSteps = 16;

enum class Answer { Prompt, InPieces, Slow, Late, Never, Cut };
constexpr Answer kAnswers[8] = {Answer::Prompt, Answer::InPieces, Answer::Slow, Answer::Late,
                                Answer::Never,  Answer::Cut,      Answer::Prompt, Answer::Prompt};
enum class Echo { Prompt, Late, FirstLost };
constexpr Echo kEchoes[4] = {Echo::Prompt, Echo::Prompt, Echo::Late, Echo::FirstLost};

struct Request {
    const wire::Command* command;
    std::uint8_t repeated;  // data replies: argument bytes the reply repeats
    bool unlimited;
};
const Request kRequests[10] = {
    {&wire::kSetADCConf, 0, false}, {&wire::kSetADCRate, 0, false}, {&wire::kWriteDgtStatus, 0, false},
    {&wire::kSetADCMode, 0, false}, {&wire::kReadADC, 1, false},    {&wire::kReadDgt, 1, false},
    {&wire::kReadCnter, 1, false},  {&wire::kReadCalibrator, 2, false}, {&wire::kReadAll, 0, false},
    {&wire::kReadADCEx, 1, true},
};
#ifndef USBDAQ_FUZZ_OTHER_LINK
static_assert(wire::kReadADC.repeatedArguments == 1 && wire::kReadDgt.repeatedArguments == 1 &&
              wire::kReadCnter.repeatedArguments == 1 && wire::kReadCalibrator.repeatedArguments == 2 &&
              wire::kReadAll.repeatedArguments == 0 && wire::kReadADCEx.repeatedArguments == 1);
#endif

bool g_ignore[5];  // by property number
bool g_trace = false;

[[noreturn]] void fail(int property, std::size_t step, const char* what, int status) {
    std::fprintf(stderr, "recovery: P%d broken at step %zu: %s (status %d)\n", property, step, what, status);
    std::abort();
}

void check(bool ok, int property, std::size_t step, const char* what, int status) {
    if (!ok && !g_ignore[property]) fail(property, step, what, status);
}

const Bytes kPingPacket{wire::kSync, wire::kPing.payloadLength, wire::kPing.code};

// Arguments from byte 2: few distinct values, so that requests repeat.
Bytes packetFor(const Request& r, std::uint8_t arg) {
    Bytes p{wire::kSync, r.command->payloadLength, r.command->code};
    for (std::uint32_t i = 1; i < r.command->payloadLength; ++i) {
        p.push_back(i == 1 ? static_cast<std::uint8_t>(arg & 1) : static_cast<std::uint8_t>(arg >> 1 & 1));
    }
    return p;
}

Bytes frameOf(const Bytes& payload) {
    Bytes f{wire::kSync, static_cast<std::uint8_t>(payload.size() >> 16), static_cast<std::uint8_t>(payload.size() >> 8),
            static_cast<std::uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The module's reply: the echo, or the code, the repeated arguments and a
// value no other reply of the run has.
Bytes replyTo(const Request& r, const Bytes& packet, std::uint32_t serial) {
    if (r.command->reply == wire::ReplyKind::Echo) return frameOf(Bytes(packet.begin() + 2, packet.end()));
    Bytes payload(packet.begin() + 2, packet.begin() + 3 + r.repeated);
    payload.push_back(0x5A);
    payload.push_back(static_cast<std::uint8_t>(serial >> 8));
    payload.push_back(static_cast<std::uint8_t>(serial));
    return frameOf(payload);
}

// Forwards to the fake; fails every poll from `failPollsFromMs` on, so that a
// wait without a limit that would never end ends, with DAQ_ErrLinkLost.
class Watchdog final : public usbdaq::test::FakeForwarder {
public:
    explicit Watchdog(FakeModule& fake) : FakeForwarder(fake) {}
    double failPollsFromMs = std::numeric_limits<double>::infinity();

    driver::DriverStatus getQueueStatus(driver::DeviceHandle h, std::uint32_t* waiting) override {
        return biting() ? bite() : fake_.getQueueStatus(h, waiting);
    }
    driver::DriverStatus read(driver::DeviceHandle h, std::uint8_t* b, std::uint32_t n, std::uint32_t* got) override {
        return biting() ? bite() : fake_.read(h, b, n, got);
    }

private:
    bool biting() const { return fake_.nowMs() >= failPollsFromMs; }
    driver::DriverStatus bite() {
        fake_.pollFailed(kPollCostMs);
        return FakeModule::kFailure;
    }
};

struct Step {
    bool handshake;
    const Request* request;
    Answer answer;
    Echo echo;
    double pauseMs;
    std::uint8_t arg;
    bool prompt() const {
        return echo == Echo::Prompt && (handshake || answer == Answer::Prompt || answer == Answer::InPieces);
    }
};

const char* const kAnswerNames[] = {"prompt", "in-pieces", "slow", "late", "never", "cut"};
const char* const kEchoNames[] = {"prompt", "late", "first-lost"};

void trace(std::size_t i, const Step& s, double start, double end, int status, const Bytes& got,
           const std::optional<Bytes>& due, const FakeModule& fake, std::size_t callsBefore) {
    std::fprintf(stderr,
                 "step %zu: %s %02X arg %02X answer %s echo %s pause %.0f | %.1f..%.1f ms status %d got [%s] due [%s]\n", i, s.handshake ? "handshake" : "request", s.handshake ? wire::kPing.code : s.request->command->code,
                 s.arg, kAnswerNames[static_cast<int>(s.answer)], kEchoNames[static_cast<int>(s.echo)], s.pauseMs,
                 start, end, status, usbdaq::test::toHex(got).c_str(),
                 due ? usbdaq::test::toHex(*due).c_str() : "");
    for (std::size_t c = callsBefore; c < fake.calls.size(); ++c) {
        std::fprintf(stderr, "    %.3f %s %s\n", fake.calls[c].atMs, usbdaq::test::opName(fake.calls[c].op),
                     usbdaq::test::toHex(fake.calls[c].bytes).c_str());
    }
}

}  // namespace

#ifdef USBDAQ_FUZZ_OTHER_LINK
// The link alone: the fake is installed before any call.
usbdaq::driver::Backend usbdaq::driver::platformBackend() { return {nullptr, nullptr}; }
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_trace = std::getenv("USBDAQ_RECOVERY_TRACE") != nullptr;
    if (const char* ignore = std::getenv("USBDAQ_RECOVERY_IGNORE")) {
        for (int p = 1; p <= 4; ++p) {
            const std::string name = "P" + std::to_string(p);
            g_ignore[p] = std::strstr(ignore, name.c_str()) != nullptr;
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t length) {
    std::vector<Step> steps;
    for (std::size_t at = 0; at + 3 <= length && steps.size() < kMaxSteps; at += 3) {
        const std::uint8_t what = input[at] % 16;
        const std::uint8_t how = input[at + 1];
        steps.push_back(Step{what >= 10, &kRequests[what % 10], kAnswers[how & 7], kEchoes[how >> 3 & 3],
                             kPauseMs[how >> 5], input[at + 2]});
    }
    if (steps.empty()) return 0;

    FakeModule fake;
    fake.pollCostMs = kPollCostMs;
    fake.answersInOrder = true;
    fake.skipIdleTime = true;
    // The link's limits after a write: a ping's window, a request's limit, and
    // the owed reply forgotten after it.
    fake.wakeAfterWriteMs = {link::kPingWindowMs, static_cast<double>(link::kCommandLimitMs),
                             link::kCommandLimitMs + kOwedForMs};
    Watchdog dog(fake);
    const driver::Backend previous = driver::installBackend({&dog, &fake});
    driver::DeviceHandle h = nullptr;
    fake.open(0, &h);

    std::size_t current = 0;
    std::uint32_t serial = 0;
    std::uint32_t pingsThisStep = 0;
    std::optional<Bytes> expected;  // the reply the module sends to this step's request
    bool scheduled = false;
    fake.responder = [&](const Bytes& request) -> std::optional<Reply> {
        const Step& s = steps[current];
        const Bytes reply = replyTo(*s.request, request, ++serial);
        expected = reply;
        const double limit = s.request->unlimited ? 0.0 : link::kCommandLimitMs;
        const double x = s.arg / 255.0;
        switch (s.answer) {
            case Answer::Prompt: scheduled = true; return Reply{reply, 0.2};
            case Answer::InPieces: scheduled = true; return Reply{reply, 0.2, {1, 3}, x * 4.0};
            case Answer::Slow: scheduled = true; return Reply{reply, 1.0 + x * 3800.0};
            case Answer::Late: scheduled = true; return Reply{reply, limit + 5.0 + x * (kOwedForMs - 100.0)};
            case Answer::Never: return std::nullopt;
            case Answer::Cut:
                fake.wakeAt(fake.nowMs() + kOwedForMs + 0.2);  // the link gives up on its rest
                return Reply{Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(reply.size() / 2)), 0.2};
        }
        return std::nullopt;
    };
    fake.pingEchoAfterMs = [&]() -> std::optional<double> {
        const Step& s = steps[current];
        ++pingsThisStep;
        switch (s.echo) {
            case Echo::Prompt: return 0.2;
            case Echo::Late: return link::kPingWindowMs + 5.0 + s.arg;
            case Echo::FirstLost:
                if (pingsThisStep <= 1u + (s.arg & 7)) return std::nullopt;
                return 0.2;
        }
        return std::nullopt;
    };

    bool faultSeen = false;
    std::size_t lastFault = 0;  // steps after it are prompt
    bool anyFault = false;
    std::vector<int> statuses;
    for (current = 0; current < steps.size(); ++current) {
        const Step& s = steps[current];
        fake.advanceMs(s.pauseMs);
        const double start = fake.nowMs();
        fake.wakeAt(start + kOwedForMs);  // the link's wait for owed frames, from its start
        const std::size_t callsBefore = fake.calls.size();
        pingsThisStep = 0;
        expected.reset();
        scheduled = false;

        int status = 0;
        Bytes packet;
        usbdaq::link::FrameBuffer reply = usbdaq::link::FrameBuffer::forReply();
        if (s.handshake) {
            status = link::handshake(h, kHandshakeLimitMs, false);
            fake.wakeAt(fake.nowMs() + kOwedForMs);  // surplus echoes forgotten
        } else {
            packet = packetFor(*s.request, s.arg);
            if (s.request->unlimited) {
                dog.failPollsFromMs = start + kWatchdogMs;
                fake.wakeAt(dog.failPollsFromMs);
                fake.wakeAt(dog.failPollsFromMs + link::kLinkLostMs);
            }
            status = link::exchange(h, usbdaq::test::packetOf(packet), reply,
                                    s.request->unlimited ? 0 : link::kCommandLimitMs);
            dog.failPollsFromMs = std::numeric_limits<double>::infinity();
        }
        const double end = fake.nowMs();
        statuses.push_back(status);
        if (g_trace) trace(current, s, start, end, status, usbdaq::test::held(reply), expected, fake, callsBefore);

        // P3: what the step wrote.
        std::vector<Bytes> writes;
        for (std::size_t i = callsBefore; i < fake.calls.size(); ++i) {
            if (fake.calls[i].op == Op::Write) writes.push_back(fake.calls[i].bytes);
        }
        if (s.handshake) {
            for (const Bytes& w : writes) check(w == kPingPacket, 3, current, "a handshake wrote other than a ping", status);
        } else {
            check(writes.size() == 1 && writes[0] == packet, 3, current, "a call wrote other than its request once", status);
        }

        if (!s.handshake) {
            const bool limited = !s.request->unlimited;
            const std::initializer_list<int> allowed = limited ? std::initializer_list<int>{DAQ_Ok, DAQ_ErrTimeout}
                                                               : std::initializer_list<int>{DAQ_Ok, DAQ_ErrLinkLost};
            check(std::find(allowed.begin(), allowed.end(), status) != allowed.end(), 4, current,
                  "a status the call does not give", status);
            // P1: its own reply, and not before it came.
            if (status == DAQ_Ok) {
                const Bytes got = usbdaq::test::held(reply);
                check(expected.has_value() && got == *expected, 1, current, "returned a frame that is not its answer",
                      status);
                check(scheduled && end >= fake.lastArrivalMs(), 1, current,
                      "returned before its own answer arrived", status);
            }
            if (limited) {
                const double bound = kOwedForMs + link::kCommandLimitMs + link::kReadWindowMs + 5 * kPollCostMs;
                check(end - start <= bound, 4, current, "a call ran past its limit", status);
            }
        } else {
            check(status == DAQ_Ok || status == DAQ_ErrTimeout, 4, current, "a status the handshake does not give",
                  status);
            check(end - start <= kHandshakeLimitMs + link::kPingWindowMs + 5 * kPollCostMs, 4, current,
                  "a handshake ran past its limit", status);
        }

        // P4: up to the first fault, the plain transaction's status.
        if (!faultSeen) {
            int plain = DAQ_Ok;
            if (!s.handshake) {
                const bool comes = s.answer != Answer::Never && s.answer != Answer::Cut &&
                                   (s.request->unlimited || s.answer != Answer::Late);
                plain = comes ? DAQ_Ok : s.request->unlimited ? DAQ_ErrLinkLost : DAQ_ErrTimeout;
            }
            check(status == plain, 4, current, "not the plain transaction's status", status);
        }
        if (!s.prompt()) {
            faultSeen = true;
            anyFault = true;
            lastFault = current;
        }
    }

    // P2: once the module is prompt again, at most one failure, and a wait
    // without a limit returns.
    if (anyFault) {
        int failures = 0;
        for (std::size_t i = lastFault + 1; i < steps.size(); ++i) {
            if (statuses[i] != DAQ_Ok) ++failures;
            check(steps[i].handshake || !steps[i].request->unlimited || statuses[i] == DAQ_Ok, 2, i,
                  "a wait without a limit did not return on a prompt module", statuses[i]);
        }
        check(failures <= 1, 2, steps.size() - 1, "more than one call failed after the module was prompt again",
              failures);
    }

    driver::installBackend(previous);
    return 0;
}
