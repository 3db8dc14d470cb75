#include "instrument/channel_cache.h"

#include <new>

namespace usbdaq::instrument {

namespace {
// A plain pointer, so no static destructor races the unload hook when a
// program that loaded the library at run time exits.
ChannelConfigCache* g_channelCache = nullptr;
}  // namespace

ChannelConfigCache& channelCache() {
    if (g_channelCache == nullptr) g_channelCache = new ChannelConfigCache;
    return *g_channelCache;
}

void createChannelCache() noexcept {
    if (g_channelCache == nullptr) g_channelCache = new (std::nothrow) ChannelConfigCache;
}

void releaseChannelCache() {
    delete g_channelCache;
    g_channelCache = nullptr;
}

}  // namespace usbdaq::instrument
