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

namespace {

// A series goes into the caller's array as it arrives, sample by whole
// sample: no buffer grows with it. Only an answer with the series header
// (long enough, the right code and channel) has its samples converted. The
// link asks wants() of the answer alone, once its head is in (link.h), so
// its verdict is the one the call returns.
class SeriesInto final : public link::RecordSink {
public:
    SeriesInto(std::uint8_t channel, int gain, double* volts) : channel_(channel), gain_(gain), volts_(volts) {}

    bool wants(const std::uint8_t* head, std::uint32_t held, std::uint32_t total) override {
        seriesHeader_ = isSeriesHeader(head, held, total, channel_);
        return seriesHeader_;
    }
    // Whether the answer had the series header.
    bool answeredWithSeries() const { return seriesHeader_; }
    void take(const std::uint8_t* samples, std::uint32_t count) override {
        decodeSeries(samples, count, gain_, volts_ + converted_);
        converted_ += count;
    }

    // The answer's header: at least kSeriesSamplesOffset bytes, the series
    // code and the channel asked for.
    static bool isSeriesHeader(const std::uint8_t* head, std::uint32_t held, std::uint32_t total,
                               std::uint8_t channel) {
        return total >= wire::kSeriesSamplesOffset && held > wire::kReplyItemOffset &&
               head[wire::kReplyCodeOffset] == wire::kReadADCEx.code && head[wire::kReplyItemOffset] == channel;
    }

private:
    std::uint8_t channel_;
    int gain_;
    double* volts_;
    std::uint32_t converted_ = 0;
    bool seriesHeader_ = false;
};

static_assert(wire::kSeriesSamplesOffset <= link::FrameScanner::kKept, "the series header is decided on whole");
static_assert(wire::kSampleSize <= link::StreamedReply::kMaxRecordSize);

}  // namespace

int readADCEx(DeviceHandle handle, std::uint32_t channel, int flag, int settingA, int settingB,
              int* count, double* volts) {
    int gain = 0;
    if (const int status = enabledGain(channel, gain); status != DAQ_Ok) return status;

    const std::uint8_t c = byteOf(channel, 0);
    const auto a = static_cast<std::uint32_t>(settingA);
    const auto b = static_cast<std::uint32_t>(settingB);
    const link::FrameBuffer request = makeRequest<wire::kReadADCEx>(c, flagByte(flag), a, b);
    link::StreamedReply reply(wire::kSeriesSamplesOffset, wire::kSampleSize);
    SeriesInto series(c, gain, volts);
    // A series takes as long as the module needs: no time limit.
    if (const int status = link::exchangeStreamed(handle, request, reply, series, 0); status != DAQ_Ok) {
        return status;
    }
    if (!series.answeredWithSeries()) return DAQ_ErrInvalid;
    const link::FrameScanner& frame = reply.frame();
    // The frame's length bounds the samples, so they fit an array of
    // DAQ_MAX_SERIES_SAMPLES; the module decides how many it sends. They
    // are in volts already.
    const std::uint32_t bytes = frame.total() - wire::kSeriesSamplesOffset;
    // A trailing partial sample: the whole ones stay converted, no count.
    if (bytes % wire::kSampleSize != 0) return DAQ_ErrBadReply;
    *count = static_cast<int>(bytes / wire::kSampleSize);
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
