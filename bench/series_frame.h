// A series reply frame as the module sends it for DAQ_ReadADCEx: header,
// command code, channel, seven unread bytes, then 3-byte samples. Shared by the
// in-process benchmarks so that they all measure the same bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "protocol/commands.h"

namespace usbdaq::bench {

// Sample i of the benchmark series: every 24-bit pattern class appears (zero,
// positive, negative, both extremes), in an order no predictor follows.
inline std::uint32_t benchSample(std::uint32_t i) {
    switch (i % 7) {
        case 0: return 0x000000;
        case 1: return 0x7FFFFF;
        case 2: return 0x800000;
        case 3: return 0xFFFFFF;
        default: return (i * 2654435761u) & 0xFFFFFF;
    }
}

inline std::vector<std::uint8_t> seriesSamples(std::uint32_t count) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(std::size_t{count} * wire::kSampleSize);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t s = benchSample(i);
        bytes.push_back(static_cast<std::uint8_t>(s >> 16));
        bytes.push_back(static_cast<std::uint8_t>(s >> 8));
        bytes.push_back(static_cast<std::uint8_t>(s));
    }
    return bytes;
}

inline std::vector<std::uint8_t> seriesFrame(std::uint32_t count, std::uint8_t channel) {
    const std::vector<std::uint8_t> samples = seriesSamples(count);
    const std::uint32_t payload =
        wire::kSeriesSamplesOffset - wire::kReplyHeaderSize + static_cast<std::uint32_t>(samples.size());
    // Zero-filled: the seven bytes after the channel are not read by the library.
    std::vector<std::uint8_t> frame(wire::kSeriesSamplesOffset + samples.size(), 0);
    frame[0] = wire::kSync;
    frame[1] = static_cast<std::uint8_t>(payload >> 16);
    frame[2] = static_cast<std::uint8_t>(payload >> 8);
    frame[3] = static_cast<std::uint8_t>(payload);
    frame[wire::kReplyCodeOffset] = wire::kReadADCEx.code;
    frame[wire::kReplyItemOffset] = channel;
    std::copy(samples.begin(), samples.end(), frame.begin() + wire::kSeriesSamplesOffset);
    return frame;
}

}  // namespace usbdaq::bench
