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

// The cache is left to its own destructor: when a program that loaded the
// library at run time exits, that destructor may already have run, and
// clearing the map again would free its nodes twice.
void api::processDetach() { link::releasePingPacket(); }

}  // namespace usbdaq
