// Analog input configuration: mode, per-channel enable and gain, sample rate.
// The module never reports a channel's gain, so every acknowledged channel
// configuration is remembered for converting its samples.
#include "instrument/channel_cache.h"
#include "instrument/instrument.h"
#include "instrument/packets.h"
#include "link/link.h"
#include "usbdaq.h"

namespace usbdaq::instrument {

namespace {

// A set command whose echo did not come in time was written whole and may
// have reached the module, which may have applied it: its echo can be late,
// or lost on the way back. The library then believes neither the old
// configuration nor the new one. One that was refused (a wrong echo) or not
// written whole changes nothing.
bool mayHaveBeenApplied(int status) { return status == DAQ_Ok || status == DAQ_ErrTimeout; }

}  // namespace

int setADCMode(DeviceHandle handle, int mode) {
    const int status = link::sendCommand(handle, makeRequest<wire::kSetADCMode>(lowByte(mode)));
    // A new mode invalidates every channel.
    if (mayHaveBeenApplied(status)) channelCache().clear();
    return status;
}

int setADCConf(DeviceHandle handle, std::uint32_t channel, int enable, int gain) {
    const std::uint8_t sent = enable != 0 ? (wire::kChannelEnabled | lowByte(gain)) : lowByte(gain);
    const int status = link::sendCommand(
        handle, makeRequest<wire::kSetADCConf>(byteOf(channel, 0), sent));
    // Cached under the full channel argument with the whole gain: bit 7 of a
    // large gain reads back as the enable flag, as it does in the byte sent.
    // Unacknowledged, the channel reads as not configured until it is
    // configured again, rather than converting at a gain it may not have.
    if (status == DAQ_Ok) {
        channelCache().store(channel, enable != 0 ? (gain | wire::kChannelEnabled) : gain);
    } else if (mayHaveBeenApplied(status)) {
        channelCache().forget(channel);
    }
    return status;
}

int setADCRate(DeviceHandle handle, int rate) {
    const auto r = static_cast<std::uint32_t>(rate);
    return link::sendCommand(handle, makeRequest<wire::kSetADCRate>(r));
}

}  // namespace usbdaq::instrument
