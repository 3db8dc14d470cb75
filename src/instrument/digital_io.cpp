// Digital lines: read one or all, drive one to a level or with PWM.
#include "instrument/instrument.h"
#include "instrument/item_read.h"
#include "instrument/packets.h"
#include "instrument/records.h"
#include "link/link.h"
#include "usbdaq.h"

namespace usbdaq::instrument {

int readDgt(DeviceHandle handle, int line, int* state) {
    link::FrameBuffer reply = link::FrameBuffer::forReply();
    const int status = readItem<wire::kReadDgt>(handle, lowByte(line), wire::kStateSize, reply);
    // Past this check the reply is known to hold the state byte, so the read below stays inside
    // it.
    if (status != DAQ_Ok) return status;
    *state = stateOf(reply[wire::kItemValueOffset]);
    return DAQ_Ok;
}

int readDgts(DeviceHandle handle, int* lines, int* states) {
    return fetchRecords<wire::kReadDgts>(handle, wire::kDgtRecordSize, DAQ_MAX_RECORDS, lines,
                       [&](std::uint32_t n, const std::uint8_t* record) {
                           // Any nonzero state byte becomes 1, so 0x80 gives 1, not 128.
                           states[n] = stateOf(record[1]);
                           return int{DAQ_Ok};
                       });
}

// The middle byte marks the request as a level rather than PWM; a state of 5 is sent as 1.
int writeDgtStatus(DeviceHandle handle, int line, int state) {
    return link::sendCommand(handle, makeRequest<wire::kWriteDgtStatus>(
                                         lowByte(line), wire::kDgtOutputLevel, flagByte(state)));
}

int writeDgtPWM(DeviceHandle handle, int line, int pwmSetting, int duty) {
    // Tested on the whole int before lowByte cuts it: 306 would otherwise go out as 50. 0 and 100
    // are refused too, with nothing sent.
    if (duty < kMinDuty || duty > kMaxDuty) return DAQ_ErrInvalid;
    const auto p = static_cast<std::uint32_t>(pwmSetting);
    return link::sendCommand(
        handle, makeRequest<wire::kWriteDgtPWM>(lowByte(line), wire::kDgtOutputPWM, p, lowByte(duty)));
}

}  // namespace usbdaq::instrument
