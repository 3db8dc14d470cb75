// What the library remembers of each analog channel it configured: the
// module never reports a channel's gain, and every sample needs it.
#pragma once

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

// Keyed by the full channel argument, not the byte sent to the module.
class ChannelConfigCache {
public:
    std::optional<ChannelConfig> lookup(std::uint32_t channel) const {
        const auto it = entries_.find(channel);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    void store(std::uint32_t channel, ChannelConfig config) { entries_[channel] = config; }
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }

private:
    std::map<std::uint32_t, ChannelConfig> entries_;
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
