#include "api/process_state.h"

#include "instrument/channel_cache.h"
#include "link/link.h"

#include <new>

namespace usbdaq {

namespace {
// Created by the load hook and released by the unload hook. A plain pointer,
// so no static destructor races the unload hook when a program that loaded
// the library at run time exits. Programs linking the internals statically
// (the tests) get it on first use.
instrument::ChannelConfigCache* g_channelCache = nullptr;
}  // namespace

instrument::ChannelConfigCache& instrument::channelCache() {
    if (g_channelCache == nullptr) g_channelCache = new instrument::ChannelConfigCache;
    return *g_channelCache;
}

// Nothing may throw out of a load hook; if this allocation fails, the first
// call that needs the cache tries again and reports DAQ_ErrNoMemory.
void api::processAttach() {
    if (g_channelCache == nullptr) g_channelCache = new (std::nothrow) instrument::ChannelConfigCache;
}

void api::processDetach() {
    delete g_channelCache;
    g_channelCache = nullptr;
    link::forgetOwedReplies();
    link::releasePingPacket();
}

}  // namespace usbdaq
