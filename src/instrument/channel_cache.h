// What the library remembers of each analog channel it configured: the
// module never reports a channel's gain, and every sample needs it.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>

#include "protocol/values.h"

namespace usbdaq::instrument {

// The configuration byte as sent (wire::kChannelEnabled, the gain below it),
// but of the whole gain argument: bits 8 and up are stored, never read.
using ChannelConfig = std::int32_t;

constexpr bool isEnabled(ChannelConfig config) { return (config & wire::kChannelEnabled) != 0; }
constexpr int gainOf(ChannelConfig config) { return config & wire::kChannelGainMask; }

// Keyed by the full channel argument, not the byte sent to the module. Every
// read looks its channel up: channels below 64, where a module's are, sit in
// a table, any other argument in a map.
class ChannelConfigCache {
public:
    std::optional<ChannelConfig> lookup(std::uint32_t channel) const {
        if (channel < kTableSize) [[likely]] {
            if ((present_ >> channel & 1) == 0) return std::nullopt;
            return table_[channel];
        }
        const auto it = others_.find(channel);
        if (it == others_.end()) return std::nullopt;
        return it->second;
    }
    void store(std::uint32_t channel, ChannelConfig config) {
        if (channel < kTableSize) {
            table_[channel] = config;
            present_ |= std::uint64_t{1} << channel;
        } else {
            others_[channel] = config;
        }
    }
    void forget(std::uint32_t channel) {
        if (channel < kTableSize) {
            present_ &= ~(std::uint64_t{1} << channel);
        } else {
            others_.erase(channel);
        }
    }
    void clear() {
        present_ = 0;
        others_.clear();
    }
    std::size_t size() const { return static_cast<std::size_t>(std::popcount(present_)) + others_.size(); }

private:
    static constexpr std::uint32_t kTableSize = 64;
    std::array<ChannelConfig, kTableSize> table_{};
    std::uint64_t present_ = 0;  // bit n: table_[n] holds channel n's configuration
    std::map<std::uint32_t, ChannelConfig> others_;
};

// The process-wide cache: created empty at load, released at unload
// (channel_cache.cpp). Programs that link the internals statically (the
// tests) get it on first use.
ChannelConfigCache& channelCache();
// For the load and unload hooks. Creating throws nothing: if it fails, the
// first call that needs the cache tries again and reports DAQ_ErrNoMemory.
void createChannelCache() noexcept;
void releaseChannelCache();

inline std::optional<ChannelConfig> lookupChannel(std::uint32_t channel) {
    return channelCache().lookup(channel);
}

}  // namespace usbdaq::instrument
