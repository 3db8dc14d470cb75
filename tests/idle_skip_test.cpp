// The fake module's idle-time skipping (used by the fuzzers) must not change
// what the link does: every scenario runs once polling 1 ms at a time and once
// skipping, and both must give the same statuses, replies and writes, end
// within one poll of each other, and the skipping run must take few polls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/link.h"
#include "support/fake_module.h"
#include "support/vanishing_device.h"
#include "usbdaq.h"

namespace usbdaq::link {
namespace {

using test::Bytes;
using test::FakeModule;
using test::hex;
using test::Reply;
using test::VanishingDevice;

const Bytes kReadDgt3 = hex("AA 02 08 03");
const Bytes kHigh = hex("AA 00 00 03 08 03 01");
const Bytes kLow = hex("AA 00 00 03 08 03 00");

struct Step {
    std::uint32_t limitMs;
    double pauseBeforeMs = 0;
};

struct SkipCase {
    const char* name;
    std::vector<Reply> replies;  // one per request, in order
    std::vector<Step> steps;     // one exchange each
    double vanishAtMs = -1;      // < 0: never
    std::vector<double> wakeAtMs = {};
    std::size_t mostPolls = 20;  // when skipping
};

struct Outcome {
    std::vector<int> statuses;
    std::vector<std::string> replies;
    std::vector<std::string> writes;
    double endMs = 0;
    std::size_t polls = 0;
};

Outcome run(const SkipCase& c, bool skip) {
    FakeModule fake;
    fake.pollCostMs = 1.0;
    fake.skipIdleTime = skip;
    for (const Step& s : c.steps) {  // the link's limits run from the write
        if (s.limitMs != 0) fake.wakeAfterWriteMs.push_back(s.limitMs);
    }
    VanishingDevice device(fake);
    device.failedCallCostMs = 1.0;
    if (c.vanishAtMs >= 0) device.vanishAtMs = c.vanishAtMs;
    for (double at : c.wakeAtMs) fake.wakeAt(at);
    for (const Reply& r : c.replies) fake.queueReply(r);
    const driver::Backend previous = driver::installBackend({&device, &fake});
    driver::DeviceHandle h = nullptr;
    fake.open(0, &h);

    Outcome out;
    for (const Step& s : c.steps) {
        fake.advanceMs(s.pauseBeforeMs);
        FrameBuffer reply = FrameBuffer::forReply();
        out.statuses.push_back(exchange(h, test::packetOf(kReadDgt3), reply, s.limitMs));
        out.replies.push_back(out.statuses.back() == DAQ_Ok ? test::toHex(test::held(reply)) : "-");
    }
    for (const Bytes& w : fake.writes()) out.writes.push_back(test::toHex(w));
    out.endMs = fake.nowMs();
    out.polls = fake.pollCalls;
    driver::installBackend(previous);
    return out;
}

class IdleSkip : public ::testing::TestWithParam<SkipCase> {};

TEST_P(IdleSkip, ChangesNothingButTheNumberOfPolls) {
    const Outcome polled = run(GetParam(), false);
    const Outcome skipped = run(GetParam(), true);
    EXPECT_EQ(skipped.statuses, polled.statuses);
    EXPECT_EQ(skipped.replies, polled.replies);
    EXPECT_EQ(skipped.writes, polled.writes);
    // Skipping lands on the arrival itself, polling on the poll after it.
    EXPECT_LE(skipped.endMs, polled.endMs);
    EXPECT_GE(skipped.endMs, polled.endMs - 1.0 * static_cast<double>(GetParam().steps.size()));
    EXPECT_LE(skipped.polls, GetParam().mostPolls);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, IdleSkip,
    ::testing::Values(
        SkipCase{"AnsweredLate", {Reply{kHigh, 3000.5}}, {{kCommandLimitMs}}},
        SkipCase{"AnsweredInPieces", {Reply{kHigh, 10.0, {2, 3}, 1500.25}}, {{kCommandLimitMs}}},
        SkipCase{"NeverAnswered", {}, {{kCommandLimitMs}}},
        // The first reply comes after its limit, while the second request
        // waits: it must be skipped in both runs alike.
        SkipCase{"LateReplyThenNextRequest",
                 {Reply{kHigh, kCommandLimitMs + 40.0}, Reply{kLow, 100.0}},
                 {{kCommandLimitMs}, {kCommandLimitMs, 10.0}}},
        SkipCase{"AnsweredThenPauseThenTimeout", {Reply{kHigh, 1.0}}, {{kCommandLimitMs}, {kCommandLimitMs, 700.0}}},
        // Without a limit only the device going away ends the wait, a second
        // after the first failure. A reply still due is never seen.
        SkipCase{"VanishesDuringAnUnlimitedWait", {Reply{kHigh, 9000.0}}, {{0}}, 2500.0, {2500.0, 3500.0}},
        // Without a wake-up at its end, the second of failures is polled.
        SkipCase{"VanishesUnwokenDuringAnUnlimitedWait", {Reply{kHigh, 9000.0}}, {{0}}, 2500.0, {2500.0}, 1010},
        SkipCase{"VanishesDuringALimitedWait", {}, {{kCommandLimitMs}}, 1200.0, {1200.0}},
        // A wake-up two polls before the limit: the poll that reaches the
        // limit must not skip on past it to the next wake-up.
        SkipCase{"AWakeUpTwoPollsBeforeTheLimit", {}, {{kCommandLimitMs}}, -1, {kCommandLimitMs - 1.0, 8000.0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace usbdaq::link
