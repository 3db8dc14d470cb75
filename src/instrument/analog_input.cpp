// Analog input reads: one sample, a series of one channel, or every channel,
// each converted with the gain the channel was configured with.
#include "instrument/channel_cache.h"
#include "instrument/instrument.h"
#include "instrument/packets.h"
#include "instrument/records.h"
#include "instrument/sample_conversion.h"
#include "link/link.h"
#include "usbdaq.h"

namespace usbdaq::instrument {

namespace {

// The published array length for a series is what the longest frame holds.
static_assert((wire::kMaxReplyPayloadLength + wire::kReplyHeaderSize - wire::kSeriesSamplesOffset) /
                  wire::kSampleSize ==
              DAQ_MAX_SERIES_SAMPLES);

// Single-channel reads need a configured, enabled channel before any traffic.
int enabledGain(std::uint32_t channel, int& gain) {
    const std::optional<ChannelConfig> config = lookupChannel(channel);
    if (!config) return DAQ_ErrNotConfigured;
    if (!isEnabled(*config)) return DAQ_ErrInvalid;
    gain = gainOf(*config);
    return DAQ_Ok;
}

}  // namespace

int readADC(DeviceHandle handle, std::uint32_t channel, double* volts) {
    int gain = 0;
    if (const int status = enabledGain(channel, gain); status != DAQ_Ok) return status;

    const std::uint8_t c = byteOf(channel, 0);
    const link::FrameBuffer request = makeRequest<wire::kReadADC>(c);
    link::FrameBuffer reply = link::FrameBuffer::forReply();
    if (const int status = link::exchange(handle, request, reply, link::kCommandLimitMs);
        status != DAQ_Ok) {
        return status;
    }
    if (!hasHeader(reply, wire::kReadADC.code, wire::kItemValueOffset) ||
        reply[wire::kReplyItemOffset] != c ||
        reply.size < wire::kItemValueOffset + wire::kSampleSize) {
        return DAQ_ErrBadReply;
    }
    *volts = sampleToVolts(reply.data.get() + wire::kItemValueOffset, gain);
    return DAQ_Ok;
}

int readADCEx(DeviceHandle handle, std::uint32_t channel, int flag, int settingA, int settingB,
              int* count, double* volts) {
    int gain = 0;
    if (const int status = enabledGain(channel, gain); status != DAQ_Ok) return status;

    const std::uint8_t c = byteOf(channel, 0);
    const auto a = static_cast<std::uint32_t>(settingA);
    const auto b = static_cast<std::uint32_t>(settingB);
    const link::FrameBuffer request = makeRequest<wire::kReadADCEx>(
        c, flagByte(flag), byteOf(a, 2), byteOf(a, 1), byteOf(a, 0), byteOf(b, 2), byteOf(b, 1),
        byteOf(b, 0));
    link::FrameBuffer reply = link::FrameBuffer::forReply();
    // A series takes as long as the module needs: no time limit.
    if (const int status = link::exchange(handle, request, reply, 0); status != DAQ_Ok) {
        return status;
    }
    if (!hasHeader(reply, wire::kReadADCEx.code, wire::kSeriesSamplesOffset) ||
        reply[wire::kReplyItemOffset] != c) {
        return DAQ_ErrInvalid;
    }
    // The frame's length bounds the samples, so they fit an array of
    // DAQ_MAX_SERIES_SAMPLES; the module decides how many it sends.
    const std::uint32_t bytes = reply.size - wire::kSeriesSamplesOffset;
    const std::uint32_t n = bytes / wire::kSampleSize;
    decodeSeries(reply.data.get() + wire::kSeriesSamplesOffset, n, gain, volts);
    // A trailing partial sample: the whole ones stay converted, no count.
    if (bytes % wire::kSampleSize != 0) return DAQ_ErrBadReply;
    *count = static_cast<int>(n);
    return DAQ_Ok;
}

int readADCs(DeviceHandle handle, int* channels, double* volts) {
    return fetchRecords<wire::kReadADCs>(handle, wire::kADCRecordSize, DAQ_MAX_RECORDS, channels,
                       [&](std::uint32_t n, const std::uint8_t* record) {
                           // The reply's channel byte is the key, so a channel
                           // configured as 0x103 is not found as 3.
                           const std::optional<ChannelConfig> config = lookupChannel(record[0]);
                           if (!config || !isEnabled(*config)) return int{DAQ_ErrReplyChannel};
                           volts[n] = sampleToVolts(record + 1, gainOf(*config));
                           return int{DAQ_Ok};
                       });
}

}  // namespace usbdaq::instrument
