// What the numbers in the module's fields mean: sample range and full scale,
// the channel configuration byte, the analog output code, the widths of ids
// and settings, and the bounds that follow from them. The library, the
// virtual module, the trace and the tool take them from here; the bounds the
// public header publishes are held against them below.
#pragma once

#include <cstdint>

#include "protocol/commands.h"
#include "usbdaq.h"

namespace usbdaq::wire {

// Samples: 24-bit two's complement; full scale is +-10 V at gain 1.
inline constexpr std::int32_t kSampleMax = 0x7FFFFF;
inline constexpr std::int32_t kSampleMin = -0x800000;
inline constexpr double kFullScaleVolts = 10.0;

// An analog channel's configuration byte: bit 7 enables it, bits 0..6 are its
// gain (the input range is +-10 V / gain).
inline constexpr std::uint8_t kChannelEnabled = 0x80;
inline constexpr std::uint8_t kChannelGainMask = 0x7F;
inline constexpr int kMaxGain = kChannelGainMask;

// An analog output's fixed level: a signed 16-bit code. What it drives is the
// module's own; the virtual module reads this code as full scale (10 V).
inline constexpr double kDacFullScaleCode = 32768.0;

// Channel, line and counter numbers are one byte; rate, PWM and waveform
// settings the low 24 bits of their argument.
inline constexpr int kMaxItemId = 0xFF;
inline constexpr std::uint32_t kMaxSetting = 0xFFFFFF;

// The most records of one kind a reply can name: one per id.
inline constexpr std::uint32_t kMaxRecords = kMaxItemId + 1;
inline constexpr std::uint32_t kMaxSnapshotRecords = kTagIdMask + 1;
// The most samples one series reply can carry: what the 24-bit length field
// leaves after the series header.
inline constexpr std::uint32_t kMaxSeriesSamples =
    (kMaxReplyPayloadLength - (kSeriesSamplesOffset - kReplyHeaderSize)) / kSampleSize;

static_assert(DAQ_MAX_RECORDS == kMaxRecords, "usbdaq.h publishes another record bound");
static_assert(DAQ_MAX_SNAPSHOT_RECORDS == kMaxSnapshotRecords,
              "usbdaq.h publishes another snapshot bound");
static_assert(DAQ_MAX_SERIES_SAMPLES == kMaxSeriesSamples,
              "usbdaq.h publishes another series bound");

}  // namespace usbdaq::wire
