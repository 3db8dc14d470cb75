// A module's reply must never make the library write past the caller's
// arrays: the published bounds hold exactly, and one record more is refused
// with DAQ_ErrBadReply, the entries up to the bound stored and no count.
#include <gtest/gtest.h>

#include <cstdio>

#include "instrument_table.h"
#include "usbdaq.h"

namespace usbdaq::test {
namespace {

// Volts for the sample bytes 40 00 00 at gain 1: 10 * 4194304 / 8388607, a little over 5. The hex
// form gives the exact double, with no decimal rounding.
constexpr double kRaw400000Gain1 = 0x1.4000028000050p+2;

// The mask keeps the text to two digits, which fit the buffer with their terminator, and makes
// record numbers wrap as an id byte does: 256 gives "00".
std::string byteHex(unsigned value) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", value & 0xFFu);
    return buf;
}

// Records 0..count-1, record i built by `record(i)`.
template <typename Record>
std::string records(unsigned count, Record record) {
    // The space after each record lets groups be joined end to end, as the snapshot's reply does
    // with its three kinds.
    std::string out;
    for (unsigned i = 0; i < count; ++i) out += record(i) + " ";
    return out;
}

// The expected ids array: the count in element 0, then n ids wrapped by idMask as the records' id
// bytes are. The count is passed apart from n because a refused reply stores n ids but leaves
// element 0 alone: (kUnwritten, 3, 0xFF) gives {kUnwritten, 0, 1, 2}.
std::vector<int> countThenIds(int count, unsigned n, unsigned idMask) {
    std::vector<int> ids{count};
    for (unsigned i = 0; i < n; ++i) ids.push_back(static_cast<int>(i & idMask));
    return ids;
}

// Counter values to match the multi-record replies, where record i carries the low byte of i as
// its value; entry 257 is therefore 1.
std::vector<int> upTo(unsigned n) {
    std::vector<int> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(static_cast<int>(i & 0xFF));
    return v;
}

int readAll(DAQ_Handle h, Outputs& o) {
    return DAQ_ReadAll(h, o.ids.data(), o.volts.data(), o.dgtIds.data(), o.dgtStates.data(),
                       o.cntIds.data(), o.cntValues.data());
}

TEST(RecordBounds, MultiRecordReads) {
    static_assert(DAQ_RECORD_IDS == DAQ_MAX_RECORDS + 1 && DAQ_RECORD_VALUES == DAQ_MAX_RECORDS);
    constexpr unsigned bound = DAQ_MAX_RECORDS;
    CacheEntries everyChannel;
    // Id bytes run from 0 to 255 and then wrap, so an entry for each of the 256 values lets the
    // samples convert at gain 1 whichever channel a record names.
    for (unsigned c = 0; c < 256; ++c) everyChannel[c] = 0x81;

    const auto adc = [](unsigned i) { return byteHex(i) + " 40 00 00"; };
    const auto dgt = [](unsigned i) { return byteHex(i) + " 01"; };
    // The value is four bytes, high byte first, so putting the id in the last one makes value and
    // id equal: record 258 has id 2 and value 2.
    const auto cnt = [](unsigned i) { return byteHex(i) + " 00 00 00 " + byteHex(i); };
    const auto readADCs = [](DAQ_Handle h, Outputs& o) {
        return DAQ_ReadADCs(h, o.ids.data(), o.volts.data());
    };
    const auto readDgts = [](DAQ_Handle h, Outputs& o) {
        return DAQ_ReadDgts(h, o.ids.data(), o.values.data());
    };
    const auto readCnters = [](DAQ_Handle h, Outputs& o) {
        return DAQ_ReadCnters(h, o.ids.data(), o.values.data());
    };

    // The two rows of a pair differ by one record in the reply. Both expect the same stored
    // entries; past the bound the status changes and the count stays unwritten.
    runTable({
        {"channels at the bound", readADCs, "AA 01 28", frame("28 " + records(bound, adc)), DAQ_Ok,
         {.ids = countThenIds(bound, bound, 0xFF),
          .volts = std::vector<double>(bound, kRaw400000Gain1)},
         everyChannel},
        {"channels one past", readADCs, "AA 01 28", frame("28 " + records(bound + 1, adc)),
         DAQ_ErrBadReply,
         {.ids = countThenIds(kUnwritten, bound, 0xFF),
          .volts = std::vector<double>(bound, kRaw400000Gain1)},
         everyChannel},
        {"lines at the bound", readDgts, "AA 01 30", frame("30 " + records(bound, dgt)), DAQ_Ok,
         {.ids = countThenIds(bound, bound, 0xFF), .values = std::vector<int>(bound, 1)}},
        {"lines one past", readDgts, "AA 01 30", frame("30 " + records(bound + 1, dgt)),
         DAQ_ErrBadReply,
         {.ids = countThenIds(kUnwritten, bound, 0xFF), .values = std::vector<int>(bound, 1)}},
        {"counters at the bound", readCnters, "AA 01 38", frame("38 " + records(bound, cnt)), DAQ_Ok,
         {.ids = countThenIds(bound, bound, 0xFF), .values = upTo(bound)}},
        {"counters one past", readCnters, "AA 01 38", frame("38 " + records(bound + 1, cnt)),
         DAQ_ErrBadReply, {.ids = countThenIds(kUnwritten, bound, 0xFF), .values = upTo(bound)}},
    });
}

TEST(RecordBounds, Snapshot) {
    static_assert(DAQ_SNAPSHOT_IDS == DAQ_MAX_SNAPSHOT_RECORDS + 1 &&
                  DAQ_SNAPSHOT_VALUES == DAQ_MAX_SNAPSHOT_RECORDS);
    constexpr unsigned bound = DAQ_MAX_SNAPSHOT_RECORDS;
    CacheEntries channels;
    for (unsigned c = 0; c < bound; ++c) channels[c] = 0x81;

    // In a snapshot the top two bits of the id byte tell the kind and the low six hold the id,
    // hence the 0x3F masks: record 5 is 05 as analog, 45 as digital and 85 as a counter.
    const auto adc = [](unsigned i) { return byteHex(i & 0x3F) + " 40 00 00"; };
    const auto dgt = [](unsigned i) { return byteHex(0x40 | (i & 0x3F)) + " 01"; };
    const auto cnt = [](unsigned i) { return byteHex(0x80 | (i & 0x3F)) + " 00 00 00 07"; };
    const std::vector<double> volts(bound, kRaw400000Gain1);
    const std::vector<int> ones(bound, 1);
    const std::vector<int> sevens(bound, 7);
    const auto full = countThenIds(bound, bound, 0x3F);
    const auto noCount = countThenIds(kUnwritten, bound, 0x3F);

    // The first row fills all three kinds in one reply, which shows that the bound applies to each
    // kind and not to their sum. The digital and counter rows need no channel entries, as they
    // have no samples to convert.
    runTable({
        {"every kind at the bound", readAll, "AA 01 20",
         frame("20 " + records(bound, adc) + records(bound, dgt) + records(bound, cnt)), DAQ_Ok,
         {.ids = full, .volts = volts, .dgtIds = full, .dgtStates = ones, .cntIds = full,
          .cntValues = sevens},
         channels},
        {"analog one past", readAll, "AA 01 20", frame("20 " + records(bound + 1, adc)),
         DAQ_ErrBadReply, {.ids = noCount, .volts = volts}, channels},
        {"digital one past", readAll, "AA 01 20", frame("20 " + records(bound + 1, dgt)),
         DAQ_ErrBadReply, {.dgtIds = noCount, .dgtStates = ones}},
        {"counters one past", readAll, "AA 01 20", frame("20 " + records(bound + 1, cnt)),
         DAQ_ErrBadReply, {.cntIds = noCount, .cntValues = sevens}},
    });
}

}  // namespace
}  // namespace usbdaq::test
