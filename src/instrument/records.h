// The count-prefixed arrays of the multi-record reads: ids[0] = n, ids[1..n]
// the ids, values[0..n-1] the values. The caller's arrays hold `bound` records;
// a reply with more is refused rather than written past them.
#pragma once

#include <cstdint>

#include "instrument/packets.h"
#include "protocol/commands.h"
#include "link/frame.h"
#include "link/link.h"
#include "usbdaq.h"

namespace usbdaq::instrument {

// Walks the fixed-size records after the command code. `store(n, record)`
// writes value n from the record's bytes (the id byte first) and returns
// DAQ_Ok or the status that ends the walk. Entries stored before a failure
// stay; ids[0] is written only on success.
template <typename Store>
int readRecords(const link::FrameBuffer& reply, std::uint8_t code, std::uint32_t recordSize,
                std::uint32_t bound, int* ids, Store&& store) {
    if (reply.size < wire::kRecordsOffset || reply[wire::kReplyCodeOffset] != code) {
        return DAQ_ErrBadReply;
    }
    std::uint32_t n = 0;
    for (std::uint32_t o = wire::kRecordsOffset; o < reply.size; o += recordSize) {
        if (reply.size - o < recordSize) return DAQ_ErrBadReply;  // truncated record
        if (n == bound) return DAQ_ErrBadReply;                   // more than the arrays hold
        const std::uint8_t* record = reply.data.get() + o;
        if (const int status = store(n, record); status != DAQ_Ok) return status;
        ids[n + 1] = record[0];
        ++n;
    }
    ids[0] = static_cast<int>(n);
    return DAQ_Ok;
}

// Sends `C` (no arguments) and walks the records of its reply.
template <const wire::Command& C, typename Store>
int fetchRecords(driver::DeviceHandle handle, std::uint32_t recordSize, std::uint32_t bound,
                 int* ids, Store&& store) {
    const link::FrameBuffer request = makeRequest<C>();
    link::FrameBuffer reply = link::FrameBuffer::forReply();
    if (const int status = link::exchange(handle, request, reply, link::kCommandLimitMs);
        status != DAQ_Ok) {
        return status;
    }
    return readRecords(reply, C.code, recordSize, bound, ids, store);
}

}  // namespace usbdaq::instrument
