// The single-item data reads (one digital line, one counter): request the
// item, then require its command code and item number before its value.
#pragma once

#include <cstdint>

#include "instrument/packets.h"
#include "protocol/commands.h"
#include "link/frame.h"
#include "link/link.h"
#include "usbdaq.h"

namespace usbdaq::instrument {

// On DAQ_Ok `reply` holds at least the item's header and `valueSize` bytes of
// value at wire::kItemValueOffset. A missing or foreign header is
// DAQ_ErrInvalid; a header without its whole value is DAQ_ErrBadReply.
template <const wire::Command& C>
int readItem(driver::DeviceHandle handle, std::uint8_t item, std::uint32_t valueSize,
             link::FrameBuffer& reply) {
    const link::FrameBuffer request = makeRequest<C>(item);
    if (const int status = link::exchange(handle, request, reply, link::kCommandLimitMs);
        status != DAQ_Ok) {
        return status;
    }
    if (!hasHeader(reply, C.code, wire::kItemValueOffset) || reply[wire::kReplyItemOffset] != item) {
        return DAQ_ErrInvalid;
    }
    if (reply.size < wire::kItemValueOffset + valueSize) return DAQ_ErrBadReply;
    return DAQ_Ok;
}

}  // namespace usbdaq::instrument
