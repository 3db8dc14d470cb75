// Analog outputs: one command code for a fixed level and for a waveform; the
// byte after the channel tells them apart.
#include "instrument/instrument.h"
#include "instrument/packets.h"
#include "link/link.h"

namespace usbdaq::instrument {

int writeDACVolt(DeviceHandle handle, int channel, int level) {
    const auto x = static_cast<std::uint32_t>(level);
    return link::sendCommand(
        handle, makeRequest<wire::kWriteDACVolt>(lowByte(channel), wire::kDACOutputLevel, x));
}

int writeDACWave(DeviceHandle handle, int channel, int waveSetting, int waveform) {
    const auto s = static_cast<std::uint32_t>(waveSetting);
    return link::sendCommand(
        handle, makeRequest<wire::kWriteDACWave>(lowByte(channel), lowByte(waveform), s));
}

}  // namespace usbdaq::instrument
