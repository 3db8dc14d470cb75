#include "api/process_state.h"

#include "instrument/channel_cache.h"
#include "link/link.h"

namespace usbdaq::api {

// Nothing may throw out of a load hook.
void processAttach() { instrument::createChannelCache(); }

void processDetach() {
    instrument::releaseChannelCache();
    link::forgetOwedReplies();
    link::releasePingPacket();
}

}  // namespace usbdaq::api
