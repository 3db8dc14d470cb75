// Every analog channel, digital line and counter in one reply of tagged
// records, sorted into three pairs of count-prefixed arrays.
#include "instrument/channel_cache.h"
#include "instrument/instrument.h"
#include "instrument/packets.h"
#include "instrument/sample_conversion.h"
#include "link/link.h"
#include "usbdaq.h"

namespace usbdaq::instrument {

namespace {

// The longest snapshot taken: every id of every kind. A longer reply is
// refused below, so its bytes may take a block of their own.
constexpr std::uint32_t kLongestSnapshot =
    wire::kRecordsOffset + DAQ_MAX_SNAPSHOT_RECORDS * (wire::kTagAnalogRecordSize + wire::kTagDigitalRecordSize +
                                                       wire::kTagCounterRecordSize);

}  // namespace

int readAll(DeviceHandle handle, int* adcChannels, double* adcVolts, int* dgtLines,
            int* dgtStates, int* cnterIds, int* cnterValues) {
    const link::FrameBuffer request = makeRequest<wire::kReadAll>();
    // On the stack: the reply needs no allocation however full the snapshot.
    std::uint8_t storage[kLongestSnapshot];
    link::FrameBuffer reply = link::FrameBuffer::forReplyIn(storage, kLongestSnapshot);
    if (const int status = link::exchange(handle, request, reply, link::kCommandLimitMs);
        status != DAQ_Ok) {
        return status;
    }
    if (!hasHeader(reply, wire::kReadAll.code, wire::kRecordsOffset)) return DAQ_ErrBadReply;

    // Six id bits allow 64 records of each kind; the caller's arrays hold that
    // many and a reply with more is refused before it is written past them.
    constexpr std::uint32_t bound = DAQ_MAX_SNAPSHOT_RECORDS;
    std::uint32_t adc = 0;
    std::uint32_t dgt = 0;
    std::uint32_t cnt = 0;
    std::uint32_t o = wire::kRecordsOffset;
    while (o < reply.size) {
        const std::uint8_t* record = reply.data.get() + o;
        const std::uint8_t id = record[0] & wire::kTagIdMask;
        const std::uint32_t left = reply.size - o;
        switch (record[0] & wire::kTagKindMask) {
            case wire::kTagAnalog: {
                if (left < wire::kTagAnalogRecordSize || adc == bound) return DAQ_ErrBadReply;
                const std::optional<ChannelConfig> config = lookupChannel(id);
                if (!config || !isEnabled(*config)) return DAQ_ErrReplyChannel;
                adcVolts[adc] = sampleToVolts(record + 1, gainOf(*config));
                adcChannels[++adc] = id;
                o += wire::kTagAnalogRecordSize;
                break;
            }
            case wire::kTagDigital:
                if (left < wire::kTagDigitalRecordSize || dgt == bound) return DAQ_ErrBadReply;
                dgtStates[dgt] = stateOf(record[1]);
                dgtLines[++dgt] = id;
                o += wire::kTagDigitalRecordSize;
                break;
            case wire::kTagCounter:
                if (left < wire::kTagCounterRecordSize || cnt == bound) return DAQ_ErrBadReply;
                cnterValues[cnt] = readS32(record + 1);
                cnterIds[++cnt] = id;
                o += wire::kTagCounterRecordSize;
                break;
            default:  // wire::kTagInvalid: no such kind
                return DAQ_ErrBadReply;
        }
    }
    adcChannels[0] = static_cast<int>(adc);
    dgtLines[0] = static_cast<int>(dgt);
    cnterIds[0] = static_cast<int>(cnt);
    return DAQ_Ok;
}

}  // namespace usbdaq::instrument
