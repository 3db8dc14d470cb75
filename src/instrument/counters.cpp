// Counters: configure one, read one or all. Values are 32 bits, big-endian on
// the wire, handed out with their bits unchanged.
#include "instrument/instrument.h"
#include "instrument/item_read.h"
#include "instrument/packets.h"
#include "instrument/records.h"
#include "link/link.h"
#include "usbdaq.h"

namespace usbdaq::instrument {

// Only the low byte of counter is sent, so 257 addresses counter 1; any nonzero flag goes out as
// 1.
int setCnterConf(DeviceHandle handle, int counter, int flag) {
    return link::sendCommand(handle,
                             makeRequest<wire::kSetCnterConf>(lowByte(counter), flagByte(flag)));
}

int readCnter(DeviceHandle handle, int counter, int* value) {
    link::FrameBuffer reply = link::FrameBuffer::forReply();
    // The echoed item is compared with this same low byte: a reply for another counter gives
    // DAQ_ErrInvalid, a cut-off value DAQ_ErrBadReply, both before *value is touched.
    const int status =
        readItem<wire::kReadCnter>(handle, lowByte(counter), wire::kCnterValueSize, reply);
    if (status != DAQ_Ok) return status;
    *value = readS32(reply.data.get() + wire::kItemValueOffset);
    return DAQ_Ok;
}

int readCnters(DeviceHandle handle, int* counters, int* values) {
    return fetchRecords<wire::kReadCnters>(handle, wire::kCnterRecordSize, DAQ_MAX_RECORDS,
                       counters, [&](std::uint32_t n, const std::uint8_t* record) {
                           // The value follows the record's first byte: 00 00 01 02 gives 258, FF
                           // FF FF FF gives -1.
                           values[n] = readS32(record + 1);
                           return int{DAQ_Ok};
                       });
}

}  // namespace usbdaq::instrument
