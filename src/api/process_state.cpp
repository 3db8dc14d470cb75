#include "api/process_state.h"

#include "instrument/channel_cache.h"
#include "link/link.h"

namespace usbdaq {

namespace {
// A static object: constructed (empty, allocating nothing) when the library
// is loaded, destroyed when it is unloaded.
instrument::ChannelConfigCache g_channelCache;
}  // namespace

instrument::ChannelConfigCache& instrument::channelCache() { return g_channelCache; }

void api::processAttach() { g_channelCache.clear(); }

void api::processDetach() {
    g_channelCache.clear();
    link::releasePingPacket();
}

}  // namespace usbdaq
