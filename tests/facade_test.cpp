// The exported functions as an application calls them: each sends
// its own command (not a neighbour's), a null handle is refused before
// anything else, and only DAQ_ReadCalibrator passes a null handle on.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "instrument/channel_cache.h"
#include "support/fake_module.h"
#include "usbdaq.h"

namespace usbdaq::test {
namespace {

// Calls the exported functions through one table of sample calls, each with the packet it must
// send and a reply it accepts. The tests walk that table three ways: with a good reply, with a
// simulated module that throws, and with a null handle. Two further tests cover the null handle
// against other refusals and the one function that lets it through. The output arrays are fresh
// for each table call, but the channel cache is shared by the whole program, so the fixture and
// the loops reset it or refill it before relying on it.
struct Arrays {
    // DAQ_ReadAll needs three id arrays at once: row 0 goes with volts, rows 1 and 2 with the same
    // rows of values. The other array reads use row 0.
    int ids[3][DAQ_RECORD_IDS];
    int values[3][DAQ_RECORD_VALUES];
    double volts[DAQ_RECORD_VALUES];
    double second;
    // Written by DAQ_ReadADCEx; the null handle test presets it to -1 to see that it stays
    // untouched.
    int count;
};

using Call = std::function<int(DAQ_Handle, Arrays&)>;

struct Function {
    const char* name;
    // Takes the handle as an argument so that the same row can be run with a live handle or a null
    // one.
    Call call;
    const char* request;  // the packet it sends (pings aside); "" for open and close
    const char* reply;    // a reply it accepts
};

// Channel 3 must be configured and enabled for the two single-channel reads.
const std::vector<Function>& allFunctions() {
    // Arguments, request and reply of a row must agree, since the request is compared byte for
    // byte. DAQ_SetADCConf(h, 3, 1, 1), for example, sends 03 81, the same setting the tests store
    // for channel 3. A new row also changes the totals 19 and 17 checked below.
    static const std::vector<Function> table{
        {"DAQ_Open", [](DAQ_Handle, Arrays&) { DAQ_Handle h; return DAQ_Open(&h); }, "", ""},
        {"DAQ_Close", [](DAQ_Handle h, Arrays&) { return DAQ_Close(h); }, "", ""},
        {"DAQ_SetADCMode", [](DAQ_Handle h, Arrays&) { return DAQ_SetADCMode(h, 1); },
         "AA 02 0B 01", "AA 00 00 02 0B 01"},
        {"DAQ_SetADCConf", [](DAQ_Handle h, Arrays&) { return DAQ_SetADCConf(h, 3, 1, 1); },
         "AA 03 13 03 81", "AA 00 00 03 13 03 81"},
        {"DAQ_SetADCRate", [](DAQ_Handle h, Arrays&) { return DAQ_SetADCRate(h, 1000); },
         "AA 04 1B 00 03 E8", "AA 00 00 04 1B 00 03 E8"},
        {"DAQ_ReadADC", [](DAQ_Handle h, Arrays& a) { return DAQ_ReadADC(h, 3, a.volts); },
         "AA 02 00 03", "AA 00 00 05 00 03 40 00 00"},
        {"DAQ_ReadADCEx",
         [](DAQ_Handle h, Arrays& a) { return DAQ_ReadADCEx(h, 3, 1, 2, 3, &a.count, a.volts); },
         "AA 09 48 03 01 00 00 02 00 00 03", "AA 00 00 0C 48 03 00 00 00 00 00 00 00 40 00 00"},
        {"DAQ_ReadADCs", [](DAQ_Handle h, Arrays& a) { return DAQ_ReadADCs(h, a.ids[0], a.volts); },
         "AA 01 28", "AA 00 00 05 28 03 40 00 00"},
        {"DAQ_ReadDgt", [](DAQ_Handle h, Arrays& a) { return DAQ_ReadDgt(h, 1, a.values[0]); },
         "AA 02 08 01", "AA 00 00 03 08 01 01"},
        {"DAQ_ReadDgts",
         [](DAQ_Handle h, Arrays& a) { return DAQ_ReadDgts(h, a.ids[0], a.values[0]); }, "AA 01 30",
         "AA 00 00 03 30 01 01"},
        {"DAQ_WriteDgtStatus", [](DAQ_Handle h, Arrays&) { return DAQ_WriteDgtStatus(h, 1, 1); },
         "AA 04 0A 01 01 01", "AA 00 00 04 0A 01 01 01"},
        {"DAQ_WriteDgtPWM", [](DAQ_Handle h, Arrays&) { return DAQ_WriteDgtPWM(h, 1, 1000, 50); },
         "AA 07 0A 01 02 00 03 E8 32", "AA 00 00 07 0A 01 02 00 03 E8 32"},
        {"DAQ_SetCnterConf", [](DAQ_Handle h, Arrays&) { return DAQ_SetCnterConf(h, 1, 1); },
         "AA 03 23 01 01", "AA 00 00 03 23 01 01"},
        {"DAQ_ReadCnter", [](DAQ_Handle h, Arrays& a) { return DAQ_ReadCnter(h, 1, a.values[0]); },
         "AA 02 10 01", "AA 00 00 06 10 01 00 00 00 05"},
        {"DAQ_ReadCnters",
         [](DAQ_Handle h, Arrays& a) { return DAQ_ReadCnters(h, a.ids[0], a.values[0]); },
         "AA 01 38", "AA 00 00 06 38 01 00 00 00 05"},
        {"DAQ_ReadAll",
         [](DAQ_Handle h, Arrays& a) {
             return DAQ_ReadAll(h, a.ids[0], a.volts, a.ids[1], a.values[1], a.ids[2], a.values[2]);
         },
         "AA 01 20", "AA 00 00 01 20"},
        {"DAQ_WriteDACVolt", [](DAQ_Handle h, Arrays&) { return DAQ_WriteDACVolt(h, 1, 0x1234); },
         "AA 05 02 01 01 12 34", "AA 00 00 05 02 01 01 12 34"},
        {"DAQ_WriteDACWave",
         [](DAQ_Handle h, Arrays&) { return DAQ_WriteDACWave(h, 0, 0x0186A0, 3); },
         "AA 06 02 00 03 01 86 A0", "AA 00 00 06 02 00 03 01 86 A0"},
        {"DAQ_ReadCalibrator",
         [](DAQ_Handle h, Arrays& a) { return DAQ_ReadCalibrator(h, 2, 7, a.volts, &a.second); },
         "AA 03 F0 07 02", "AA 00 00 0A F0 07 02 01 00 00 00 FF FF 80"},
    };
    return table;
}

class Facade : public ::testing::Test {
protected:
    Facade() : backend_(fake) {
        fake.open(0, &handle);
        fake.calls.clear();
        instrument::channelCache().clear();
    }
    // The cache outlives the fixture, so entries left here would reach later tests.
    ~Facade() override { instrument::channelCache().clear(); }

    FakeModule fake;
    DAQ_Handle handle = nullptr;

private:
    // Declared after fake, so it is built once fake exists and destroyed before it.
    ScopedBackend backend_;
};

TEST_F(Facade, EveryFunctionSendsItsOwnCommand) {
    // Catches a row lost from or added to the table, which the loop alone would not notice.
    ASSERT_EQ(allFunctions().size(), 19u);
    for (const Function& f : allFunctions()) {
        SCOPED_TRACE(f.name);
        instrument::channelCache().clear();
        // Stored again for each function because DAQ_Open empties the cache, and the two
        // single-channel reads need the entry to get as far as sending.
        instrument::channelCache().store(3, 0x81);
        fake.calls.clear();
        // Open and close have no reply text; queueing nothing for them leaves no stray reply for
        // the next row.
        if (f.reply[0] != '\0') fake.queueReply(hex(f.reply));
        Arrays arrays{};
        EXPECT_EQ(f.call(handle, arrays), DAQ_Ok);
        const std::vector<Bytes> sent = fake.requests();
        if (f.request[0] == '\0') {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(fake.pings(), 1u);  // open and close handshake once
        } else {
            // Must stop the test on failure, as sent[0] is read next.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(toHex(sent[0]), toHex(hex(f.request)));
            EXPECT_EQ(fake.pings(), 0u);
        }
        // DAQ_Close is the second row, so the rows after it need the module open again.
        if (!fake.isOpen()) fake.open(0, &handle);  // after DAQ_Close
    }
}

// No exception crosses the C boundary: a body that runs out of memory (here
// the stand-in's reply or echo, where the link would allocate a long frame)
// gives DAQ_ErrNoMemory, anything else thrown DAQ_ErrInternal, from every
// function, the open and the close too.
TEST_F(Facade, EveryFunctionTurnsWhatItsBodyThrowsIntoAStatus) {
    struct Thrown {
        const char* name;
        std::function<void()> raise;
        int status;
    };
    // The thrown int does not derive from std::exception, so a handler for that class alone would
    // let it escape.
    const Thrown rows[] = {
        {"allocation failed", [] { throw std::bad_alloc(); }, DAQ_ErrNoMemory},
        {"anything else", [] { throw std::runtime_error("stand-in"); }, DAQ_ErrInternal},
        {"not even an exception", [] { throw 7; }, DAQ_ErrInternal},
    };
    for (const Thrown& row : rows) {
        for (const Function& f : allFunctions()) {
            SCOPED_TRACE(std::string(row.name) + ": " + f.name);
            instrument::channelCache().clear();
            instrument::channelCache().store(3, 0x81);
            if (!fake.isOpen()) fake.open(0, &handle);
            // Both hooks throw because a function reaches only one of them: requests are answered
            // by the responder, while open and close wait for a ping echo. The return after
            // raise() is not reached.
            fake.responder = [&](const Bytes&) -> std::optional<Reply> {
                row.raise();
                return std::nullopt;
            };
            fake.pingEchoAfterMs = [&]() -> std::optional<double> {
                row.raise();
                return 0.0;
            };
            Arrays arrays{};
            EXPECT_EQ(f.call(handle, arrays), row.status);
        }
    }
    // The hooks refer to the loop's row, so they are removed before anything could call them after
    // it.
    fake.responder = nullptr;
    fake.pingEchoAfterMs = nullptr;
}

TEST_F(Facade, NullHandleIsRefusedBeforeAnyTraffic) {
    std::size_t refused = 0;
    for (const Function& f : allFunctions()) {
        const std::string name = f.name;
        // DAQ_Open ignores the handle passed to its row, and DAQ_ReadCalibrator has its own test
        // below. That leaves 17 of the 19 rows, which the count at the end confirms, so a wrong
        // name here cannot skip more unnoticed.
        if (name == "DAQ_Open" || name == "DAQ_ReadCalibrator") continue;
        SCOPED_TRACE(f.name);
        // A cache entry, so a function that looked before testing the handle
        // would get further than the handle test.
        instrument::channelCache().store(3, 0x81);
        fake.calls.clear();
        // Polls are counted apart from calls, so both must be checked to show that the driver was
        // not touched.
        fake.pollCalls = 0;
        Arrays arrays{};
        arrays.count = -1;
        EXPECT_EQ(f.call(nullptr, arrays), DAQ_ErrNullHandle);
        EXPECT_TRUE(fake.calls.empty());
        EXPECT_EQ(fake.pollCalls, 0u);
        EXPECT_EQ(arrays.count, -1);
        EXPECT_EQ(arrays.ids[0][0], 0);
        ++refused;
    }
    EXPECT_EQ(refused, 17u);
}

// The handle is tested before the channel cache and the duty range.
TEST_F(Facade, NullHandleComesBeforeEveryOtherTest) {
    double volts = 0;
    int count = 0;
    instrument::channelCache().store(4, 0x01);  // configured, disabled
    // Each row also has a second reason to be refused, such as channel 9 never being stored or a
    // duty outside 1 to 99. Only the null handle status shows that the handle was tested first.
    const std::vector<std::pair<const char*, std::function<int()>>> rows{
        {"read unconfigured", [&] { return DAQ_ReadADC(nullptr, 9, &volts); }},
        {"read disabled", [&] { return DAQ_ReadADC(nullptr, 4, &volts); }},
        {"series unconfigured", [&] { return DAQ_ReadADCEx(nullptr, 9, 0, 0, 0, &count, &volts); }},
        {"series disabled", [&] { return DAQ_ReadADCEx(nullptr, 4, 0, 0, 0, &count, &volts); }},
        {"duty 0", [&] { return DAQ_WriteDgtPWM(nullptr, 1, 1000, 0); }},
        {"duty 100", [&] { return DAQ_WriteDgtPWM(nullptr, 1, 1000, 100); }},
    };
    for (const auto& [name, call] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), DAQ_ErrNullHandle);
    }
    EXPECT_TRUE(fake.calls.empty());
}

// Here the request is still sent, and the status is the failed write, not DAQ_ErrNullHandle. The
// arguments 2 and 7 appear in the packet in the opposite order, as 07 02.
TEST_F(Facade, CalibrationReadPassesANullHandleToTheDriver) {
    double first = 0;
    double second = 0;
    EXPECT_EQ(DAQ_ReadCalibrator(nullptr, 2, 7, &first, &second), DAQ_ErrWrite);
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(toHex(fake.requests()[0]), "AA 03 F0 07 02");
}

}  // namespace
}  // namespace usbdaq::test
