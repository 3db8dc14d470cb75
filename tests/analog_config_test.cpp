// Analog input configuration: mode, channel enable and gain, sample rate, and
// what each does to the channel cache.
#include <gtest/gtest.h>

#include <functional>

#include "instrument_table.h"
#include "link/link.h"
#include "protocol/commands.h"
#include "support/fake_module.h"
#include "usbdaq.h"

namespace usbdaq::test {
namespace {

auto setMode(int mode) {
    return [=](DAQ_Handle h, Outputs&) { return DAQ_SetADCMode(h, mode); };
}
auto setConf(unsigned channel, int enable, int gain) {
    return [=](DAQ_Handle h, Outputs&) { return DAQ_SetADCConf(h, channel, enable, gain); };
}
auto setRate(int rate) {
    return [=](DAQ_Handle h, Outputs&) { return DAQ_SetADCRate(h, rate); };
}

const CacheEntries kTwoChannels{{1, 0x81}, {3, 0x02}};

TEST(AnalogConfig, Table) {
    runTable({
        // Mode: low byte sent; success forgets every channel, and so does a
        // time-out (the module may have changed mode); a refusal none.
        {"mode 5", setMode(5), "AA 02 0B 05", kEcho, DAQ_Ok, {}, kTwoChannels, CacheEntries{}},
        {"mode low byte", setMode(0x1FF), "AA 02 0B FF", kEcho, DAQ_Ok},
        {"mode not echoed", setMode(5), "AA 02 0B 05", "AA 00 00 02 0B 06", DAQ_ErrInvalid, {},
         kTwoChannels},
        {"mode timeout", setMode(5), "AA 02 0B 05", kSilent, DAQ_ErrTimeout, {}, kTwoChannels,
         CacheEntries{}},
        {"mode write fails", setMode(5), "AA 02 0B 05", kWriteFails, DAQ_ErrWrite, {}, kTwoChannels},

        // Channel configuration: enable sets bit 7 in the byte and the entry.
        {"conf 3 on gain 2", setConf(3, 1, 2), "AA 03 13 03 82", kEcho, DAQ_Ok, {}, {},
         CacheEntries{{3, 0x82}}},
        {"conf 3 off gain 2", setConf(3, 0, 2), "AA 03 13 03 02", kEcho, DAQ_Ok, {}, {},
         CacheEntries{{3, 0x02}}},
        {"any non-zero enable", setConf(3, -4, 1), "AA 03 13 03 81", kEcho, DAQ_Ok, {}, {},
         CacheEntries{{3, 0x81}}},
        // A gain with bit 7 set reads as enabled, on the wire and in the cache.
        {"gain 0x85 disabled", setConf(3, 0, 0x85), "AA 03 13 03 85", kEcho, DAQ_Ok, {}, {},
         CacheEntries{{3, 0x85}}},
        {"gain 128", setConf(3, 0, 128), "AA 03 13 03 80", kEcho, DAQ_Ok, {}, {},
         CacheEntries{{3, 0x80}}},
        // The whole gain is cached, only its low byte is sent.
        {"gain 0x105", setConf(3, 1, 0x105), "AA 03 13 03 85", kEcho, DAQ_Ok, {}, {},
         CacheEntries{{3, 0x185}}},
        // Channel 0x103 is channel 3 on the wire but keyed 0x103.
        {"channel 0x103", setConf(0x103, 1, 1), "AA 03 13 03 81", kEcho, DAQ_Ok, {}, {},
         CacheEntries{{0x103, 0x81}}},
        {"conf replaces", setConf(1, 0, 4), "AA 03 13 01 04", kEcho, DAQ_Ok, {}, kTwoChannels,
         CacheEntries{{1, 0x04}, {3, 0x02}}},
        {"conf not echoed", setConf(1, 1, 4), "AA 03 13 01 84", "AA 00 00 03 13 01 04",
         DAQ_ErrInvalid, {}, kTwoChannels},
        {"conf short echo", setConf(1, 1, 4), "AA 03 13 01 84", "AA 00 00 02 13 01",
         DAQ_ErrInvalid, {}, kTwoChannels},
        // Timed out, the module may have applied it: the channel is forgotten.
        {"conf timeout", setConf(1, 1, 4), "AA 03 13 01 84", kSilent, DAQ_ErrTimeout, {},
         kTwoChannels, CacheEntries{{3, 0x02}}},
        {"conf write fails", setConf(1, 1, 4), "AA 03 13 01 84", kWriteFails, DAQ_ErrWrite, {},
         kTwoChannels},

        // Rate: low 24 bits, most significant first; the cache stays.
        {"rate", setRate(0x012345), "AA 04 1B 01 23 45", kEcho, DAQ_Ok, {}, kTwoChannels},
        {"rate above 24 bits", setRate(0x7F012345), "AA 04 1B 01 23 45", kEcho, DAQ_Ok},
        {"rate negative", setRate(-1), "AA 04 1B FF FF FF", kEcho, DAQ_Ok},
        {"rate not echoed", setRate(0x012345), "AA 04 1B 01 23 45", "AA 00 00 04 1B 01 23 44",
         DAQ_ErrInvalid, {}, kTwoChannels},
        {"rate timeout", setRate(1), "AA 04 1B 00 00 01", kSilent, DAQ_ErrTimeout},
        {"rate write fails", setRate(1), "AA 04 1B 00 00 01", kWriteFails, DAQ_ErrWrite},
    });
}

// A set command whose echo does not come within its limit was written whole
// and may have been applied: the module may have changed the channel's gain,
// or its mode, with the echo late or lost on the way back. Reads must then
// not convert at the configuration the library had before; a refusal (a
// wrong echo) or a write that failed changes nothing.
enum class Echo { Late, Lost, Wrong, WriteFails };
struct UnsureSet {
    const char* name;
    std::function<int(DAQ_Handle)> call;
    Echo echo;
    int status;
    int readStatus;  // DAQ_ReadADC of the channel configured before, after it
};

TEST(AnalogConfig, ASetCommandThatMayHaveReachedTheModuleIsNotBelieved) {
    constexpr unsigned kChannel = 5;
    const UnsureSet cases[] = {
        {"conf, echo after the limit", [](DAQ_Handle h) { return DAQ_SetADCConf(h, kChannel, 1, 2); }, Echo::Late,
         DAQ_ErrTimeout, DAQ_ErrNotConfigured},
        {"conf, no echo", [](DAQ_Handle h) { return DAQ_SetADCConf(h, kChannel, 1, 2); }, Echo::Lost,
         DAQ_ErrTimeout, DAQ_ErrNotConfigured},
        {"conf, wrong echo", [](DAQ_Handle h) { return DAQ_SetADCConf(h, kChannel, 1, 2); }, Echo::Wrong,
         DAQ_ErrInvalid, DAQ_Ok},
        {"conf, write fails", [](DAQ_Handle h) { return DAQ_SetADCConf(h, kChannel, 1, 2); }, Echo::WriteFails,
         DAQ_ErrWrite, DAQ_Ok},
        {"mode, echo after the limit", [](DAQ_Handle h) { return DAQ_SetADCMode(h, 1); }, Echo::Late,
         DAQ_ErrTimeout, DAQ_ErrNotConfigured},
        {"mode, wrong echo", [](DAQ_Handle h) { return DAQ_SetADCMode(h, 1); }, Echo::Wrong, DAQ_ErrInvalid,
         DAQ_Ok},
    };
    for (const UnsureSet& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule fake;
        ScopedBackend backend(fake);
        fake.answersInOrder = true;
        DAQ_Handle h = nullptr;
        ASSERT_EQ(DAQ_Open(&h), DAQ_Ok);
        fake.queueReply(hex("AA 00 00 03 13 05 81"));
        ASSERT_EQ(DAQ_SetADCConf(h, kChannel, 1, 1), DAQ_Ok);

        // The echo of whatever the call writes, late, lost, or of another byte.
        fake.responder = [&](const Bytes& request) -> std::optional<Reply> {
            Bytes echo{0xAA, 0, 0, static_cast<std::uint8_t>(request.size() - 2)};
            echo.insert(echo.end(), request.begin() + 2, request.end());
            switch (c.echo) {
                case Echo::Late: return Reply{echo, link::kCommandLimitMs + 100.0};
                case Echo::Wrong: echo.back() ^= 1; return Reply{echo, 0.2};
                default: return std::nullopt;
            }
        };
        if (c.echo == Echo::WriteFails) fake.failOp(Op::Write, FakeModule::kFailure, 1);
        EXPECT_EQ(c.call(h), c.status);

        fake.responder = [](const Bytes& request) -> std::optional<Reply> {
            if (request[2] != wire::kReadADC.code) return std::nullopt;
            return Reply{hex("AA 00 00 05 00 05 40 00 00"), 0.2};
        };
        double volts = 0;
        EXPECT_EQ(DAQ_ReadADC(h, kChannel, &volts), c.readStatus);
        if (c.readStatus == DAQ_Ok) {
            EXPECT_NEAR(volts, 5.0, 1e-6) << "converted at gain 1, as configured";
        }
        DAQ_Close(h);
    }
}

}  // namespace
}  // namespace usbdaq::test
