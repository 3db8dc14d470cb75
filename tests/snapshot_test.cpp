// The snapshot read: tagged records of three kinds, mixed, sorted into three
// pairs of count-prefixed arrays; unknown kinds and partial failures.
#include <gtest/gtest.h>

#include "instrument_table.h"
#include "usbdaq.h"

namespace usbdaq::test {
namespace {

constexpr double kRaw400000Gain1 = 0x1.4000028000050p+2;  // about 5.0000006 V
constexpr double kRaw7FFFFFGain2 = 0x1.4p+2;

int readAll(DAQ_Handle h, Outputs& o) {
    return DAQ_ReadAll(h, o.ids.data(), o.volts.data(), o.dgtIds.data(), o.dgtStates.data(),
                       o.cntIds.data(), o.cntValues.data());
}

const std::string kReq = "AA 01 20";
const CacheEntries kCh1{{1, 0x81}};
// Analog 1, digital 2 (state 1), counter 3 (value 42).
const std::string kOneOfEach = "01 40 00 00  42 01  83 00 00 00 2A";

TEST(Snapshot, Table) {
    runTable({
        {"empty", readAll, kReq, "AA 00 00 01 20", DAQ_Ok,
         {.ids = {0}, .dgtIds = {0}, .cntIds = {0}}},
        {"one of each", readAll, kReq, frame("20 " + kOneOfEach), DAQ_Ok,
         {.ids = {1, 1}, .volts = {kRaw400000Gain1}, .dgtIds = {1, 2}, .dgtStates = {1},
          .cntIds = {1, 3}, .cntValues = {42}},
         kCh1},
        // Any order, mixed; ids keep reply order within their kind.
        {"mixed", readAll, kReq,
         frame("20 7F 00  83 FF FF FF FE  03 7F FF FF  41 09  BF 00 00 00 01  01 40 00 00"),
         DAQ_Ok,
         {.ids = {2, 3, 1}, .volts = {kRaw7FFFFFGain2, kRaw400000Gain1}, .dgtIds = {2, 63, 1},
          .dgtStates = {0, 1}, .cntIds = {2, 3, 63}, .cntValues = {-2, 1}},
         {{1, 0x81}, {3, 0x82}}},
        // 0xC5: kind bits 11, no such kind. What came before stays, no counts.
        {"tag 0xC5", readAll, kReq, frame("20 42 01 C5 00"), DAQ_ErrBadReply,
         {.dgtIds = {kUnwritten, 2}, .dgtStates = {1}}},
        {"tag 0xC0 first", readAll, kReq, frame("20 C0 00 00 00 00"), DAQ_ErrBadReply},
        {"analog id not configured", readAll, kReq, frame("20 42 01 01 40 00 00"),
         DAQ_ErrReplyChannel, {.dgtIds = {kUnwritten, 2}, .dgtStates = {1}}},
        {"analog id disabled", readAll, kReq, frame("20 01 40 00 00"), DAQ_ErrReplyChannel, {},
         {{1, 0x01}}},
        // The id is six bits: tag 0x01 is channel 1, never 0x41 or 0x101.
        {"configured as 0x101", readAll, kReq, frame("20 01 40 00 00"), DAQ_ErrReplyChannel, {},
         {{0x101, 0x81}}},
        {"counter cut short", readAll, kReq, frame("20 01 40 00 00  42 01  83 00 00 00"),
         DAQ_ErrBadReply,
         {.ids = {kUnwritten, 1}, .volts = {kRaw400000Gain1}, .dgtIds = {kUnwritten, 2},
          .dgtStates = {1}},
         kCh1},
        {"analog cut short", readAll, kReq, frame("20 01 40 00"), DAQ_ErrBadReply, {}, kCh1},
        {"digital cut short", readAll, kReq, frame("20 42"), DAQ_ErrBadReply},
        {"another command", readAll, kReq, frame("28 " + kOneOfEach), DAQ_ErrBadReply, {}, kCh1},
        {"timeout", readAll, kReq, kSilent, DAQ_ErrTimeout},
        {"write fails", readAll, kReq, kWriteFails, DAQ_ErrWrite},
    });
}

}  // namespace
}  // namespace usbdaq::test
