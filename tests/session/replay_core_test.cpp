// The replay's matching and timing on hand-made traces, in virtual time: the
// core is given each write's time and asked what falls due when, so every
// rule is checked to the microsecond without a pseudo-terminal or a clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay_core.h"

namespace {

using usbdaq::session::ReplayCore;

const std::vector<std::uint8_t> kPing{0xAA, 0x01, 0x03};
// An echo is AA 00 00 followed by the request without its leading AA; kConfEcho is built from
// kConf3 in the same way.
const std::vector<std::uint8_t> kEcho{0xAA, 0x00, 0x00, 0x01, 0x03};
const std::vector<std::uint8_t> kConf3{0xAA, 0x03, 0x13, 0x03, 0x81};  // SetADCConf channel 3 on gain 1
// Differs from kConf3 in the channel byte alone, so a mismatch between the two rests on a single
// byte.
const std::vector<std::uint8_t> kConf4{0xAA, 0x03, 0x13, 0x04, 0x81};
const std::vector<std::uint8_t> kConfEcho{0xAA, 0x00, 0x00, 0x03, 0x13, 0x03, 0x81};

// Puts the header lines before the events, so that a test spells out only what happens. A trace
// that does not parse fails the test with the parser's message and yields an empty trace, since an
// ASSERT cannot be used in a function that returns a value.
usbdaq::session::Trace parse(const std::string& events) {
    std::string error;
    auto trace = usbdaq::session::parseTrace(
        "usbdaq-trace 1\nstart 2026-01-01T00:00:00.000Z\ndevice /dev/ttyUSB0\nrecorder test\n" + events, &error);
    EXPECT_TRUE(trace) << error;
    return trace ? *trace : usbdaq::session::Trace{};
}

// Drives the core with times given in milliseconds. write() returns the divergence line, or
// nothing while the bytes fit the trace; at() returns the module bytes due by that time. The
// default rate is the one most traces here record.
struct Replay {
    ReplayCore core;
    explicit Replay(const std::string& events, double scale = 1) : core(parse(events), scale) {}
    std::optional<std::string> write(const std::vector<std::uint8_t>& b, double atMs, std::uint32_t baud = 115200) {
        return core.take(b.data(), b.size(), baud, atMs);
    }
    std::vector<std::uint8_t> at(double ms) { return core.due(ms, 100).bytes; }
};

TEST(ReplayCore, AReplyFollowsItsRequestByTheRecordedTimeScaled) {
    const std::string events = "0 baud 115200\n10.000 host AA 01 03\n12.500 module AA 00 00 01 03\n";
    for (double scale : {1.0, 0.5, 0.0}) {
        Replay r(events, scale);
        EXPECT_TRUE(r.at(1000).empty());  // nothing before its request
        ASSERT_FALSE(r.write(kPing, 100));
        // The recorded gap is 12.5 - 10 = 2.5 ms, so a ping written at 100 is answered at 102.5,
        // 101.25 or 100 for the three scales. At scale 0 the reply is due at the moment of the
        // write, which leaves no earlier time to check.
        const double due = 100 + 2.5 * scale;
        if (scale > 0) {
            EXPECT_TRUE(r.at(due - 0.001).empty()) << scale;
        }
        EXPECT_EQ(r.at(due), kEcho) << scale;
        EXPECT_TRUE(r.core.finished());
    }
}

TEST(ReplayCore, ARequestInPiecesIsOneRequest) {
    Replay r("0 baud 115200\n1 host AA 03 13 03 81\n2 module AA 00 00 03 13 03 81\n");
    ASSERT_FALSE(r.write({0xAA, 0x03}, 5));
    // Half a request brings no reply, even long after the recorded gap of 1 ms.
    EXPECT_TRUE(r.at(50).empty());
    ASSERT_FALSE(r.write({0x13, 0x03, 0x81}, 7));
    EXPECT_EQ(r.at(8), kConfEcho);  // 1 ms after the request's last byte
}

TEST(ReplayCore, ADifferentByteIsTheDivergenceLine) {
    Replay r("0 baud 115200\n1 host AA 01 03\n2 module AA 00 00 01 03\n3 host AA 03 13 03 81\n4 module AA 00 00 03 13 03 81\n");
    ASSERT_FALSE(r.write(kPing, 10));
    const auto line = r.write(kConf4, 1234.5);
    ASSERT_TRUE(line);
    // The count takes in host events only, so the second of them is request 2 although it is the
    // trace's third message. The write's 1234.5 ms prints as 1.234 s.
    EXPECT_EQ(*line, "replay diverged at request 2 of 2, 1.234 s into the replay (recorded at 0.003 s): the trace has "
                     "AA 03 13 03 81 (SetADCConf channel 3 on gain 1), the program wrote AA 03 13 04 81 (SetADCConf "
                     "channel 4 on gain 1)");
    // With the trace's one request already matched, a further request has nothing to be compared
    // with and gets a wording of its own.
    Replay past("0 baud 115200\n1 host AA 01 03\n");
    ASSERT_FALSE(past.write(kPing, 1));
    EXPECT_EQ(past.write(kConf3, 2).value_or(""),
              "replay diverged after the trace's last request (1), 0.002 s into the replay: the trace has nothing "
              "more, the program wrote AA 03 13 03 81 (SetADCConf channel 3 on gain 1)");
}

// A ping at the wrong rate is neither a divergence nor a match: the recorded request stays open
// until a copy arrives at 57600. That copy, written at 800, starts the 1 ms gap.
TEST(ReplayCore, ARequestAtAnotherRateGetsNothingUntilItComesAtTheRecordedOne) {
    Replay r("0 baud 57600\n1 host AA 01 03\n2 module AA 00 00 01 03\n");
    ASSERT_FALSE(r.write(kPing, 10, 115200));
    EXPECT_TRUE(r.at(500).empty());
    ASSERT_FALSE(r.write(kPing, 600, 19200));  // the handshake's next copy, still not at the rate
    EXPECT_TRUE(r.at(700).empty());
    ASSERT_FALSE(r.write(kPing, 800, 57600));
    EXPECT_EQ(r.at(801), kEcho);
}

// The handshake's search, recorded: 3 pings at 115200 unanswered, one at 19200, one at 57600 answered.
const std::string kSearch =
    "0 baud 115200\n1 host AA 01 03\n101 host AA 01 03\n201 host AA 01 03\n301 baud 19200\n301 host AA 01 03\n"
    "401 baud 57600\n401 host AA 01 03\n402 module AA 00 00 01 03\n403 host AA 03 13 03 81\n"
    "404 module AA 00 00 03 13 03 81\n";

// The trace has three pings at 115200; the program sends two, three or four. With two, the writes
// fall at 100 and 200, then 300 at 19200 and 400 at 57600, and the echo is due at 401. The
// configuration request after it shows that the match is still in step.
TEST(ReplayCore, TheHandshakesPingsMayComeOnceMoreOrOnceFewer) {
    for (int copies : {2, 3, 4}) {
        Replay r(kSearch);
        double t = 0;
        for (int i = 0; i < copies; ++i) ASSERT_FALSE(r.write(kPing, t += 100, 115200));
        ASSERT_FALSE(r.write(kPing, t += 100, 19200));
        EXPECT_TRUE(r.at(t + 50).empty()) << copies;
        ASSERT_FALSE(r.write(kPing, t += 100, 57600));
        EXPECT_EQ(r.at(t + 1), kEcho) << copies;
        ASSERT_FALSE(r.write(kConf3, t + 2, 57600)) << copies;
        EXPECT_EQ(r.at(t + 3), kConfEcho) << copies;
        EXPECT_TRUE(r.core.finished());
    }
}

// The freedom to drop a ping does not hold here, because the echo was recorded at the same rate.
// It is due 50 ms after the second ping: written at 110, answered at 160. Had the first ping been
// taken for the second, the echo would already be out at 60.
TEST(ReplayCore, ACopyUnansweredAtTheAnsweredRateMustComeAgain) {
    // A late echo: the first ping's echo came after the second ping was written.
    Replay r("0 baud 115200\n1 host AA 01 03\n101 host AA 01 03\n151 module AA 00 00 01 03\n");
    ASSERT_FALSE(r.write(kPing, 10));
    EXPECT_TRUE(r.at(100).empty());  // not answered as if the second had come
    ASSERT_FALSE(r.write(kPing, 110));
    EXPECT_TRUE(r.at(159).empty());
    EXPECT_EQ(r.at(160), kEcho);
}

// The ping written at 10 stands for the one recorded at 1, so the cut-off reply is due at 11 and
// the loss of the device at 12. Asked at 11, the core hands over the bytes and reports 1 ms to
// wait for the next event.
TEST(ReplayCore, TheDeviceGoingAwayFallsDueAtItsTime) {
    Replay r("0 baud 115200\n1 host AA 01 03\n2 module AA 00 00\n3 gone\n");
    ASSERT_FALSE(r.write(kPing, 10));
    auto d = r.core.due(11, 100);
    EXPECT_EQ(d.bytes, (std::vector<std::uint8_t>{0xAA, 0x00, 0x00}));
    EXPECT_FALSE(d.gone);
    EXPECT_DOUBLE_EQ(d.waitMs, 1);
    EXPECT_TRUE(r.core.due(12, 100).gone);
}

// A configuration request is still owed after the ping, so the replay is not finished, and the
// line names that request along with the caller's reason. In the second trace one ping of three is
// enough, because the two left over were never answered.
TEST(ReplayCore, AProgramThatEndsEarlyIsToldWhere) {
    Replay r("0 baud 115200\n1 host AA 01 03\n2 module AA 00 00 01 03\n3 host AA 03 13 03 81\n");
    ASSERT_FALSE(r.write(kPing, 10));
    EXPECT_FALSE(r.core.finished());
    EXPECT_EQ(r.core.endedEarly("the program ended (status 0)", 20),
              "replay diverged at request 2 of 2: the program ended (status 0) 0.020 s into the replay without "
              "writing it (recorded at 0.003 s)");
    // Unanswered pings left at the end (a close whose handshake found no module) may go unsent.
    Replay close("0 baud 115200\n1 host AA 01 03\n101 host AA 01 03\n201 host AA 01 03\n");
    ASSERT_FALSE(close.write(kPing, 10));
    EXPECT_TRUE(close.core.finished());
}

// The wait runs from the write at 10: 1 ms short of the limit nothing is reported, and at the
// limit the two bytes are compared as they stand and give a divergence line.
TEST(ReplayCore, AHalfWrittenRequestIsHeldAsItIsOnceStale) {
    Replay r("0 baud 115200\n1 host AA 01 03\n");
    ASSERT_FALSE(r.write({0xAA, 0x01}, 10));
    EXPECT_FALSE(r.core.takeStale(10 + ReplayCore::kRestOfRequestMs - 1));
    const auto line = r.core.takeStale(10 + ReplayCore::kRestOfRequestMs);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("the trace has AA 01 03 (Ping), the program wrote bytes AA 01"), std::string::npos) << *line;
}

}  // namespace
