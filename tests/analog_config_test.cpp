// Analog input configuration: mode, channel enable and gain, sample rate, and
// what each does to the channel cache.
#include <gtest/gtest.h>

#include "instrument_table.h"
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
        // Mode: low byte sent; success forgets every channel, failure none.
        {"mode 5", setMode(5), "AA 02 0B 05", kEcho, DAQ_Ok, {}, kTwoChannels, CacheEntries{}},
        {"mode low byte", setMode(0x1FF), "AA 02 0B FF", kEcho, DAQ_Ok},
        {"mode not echoed", setMode(5), "AA 02 0B 05", "AA 00 00 02 0B 06", DAQ_ErrInvalid, {},
         kTwoChannels},
        {"mode timeout", setMode(5), "AA 02 0B 05", kSilent, DAQ_ErrTimeout, {}, kTwoChannels},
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
        {"conf timeout", setConf(1, 1, 4), "AA 03 13 01 84", kSilent, DAQ_ErrTimeout, {},
         kTwoChannels},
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

}  // namespace
}  // namespace usbdaq::test
