// The virtual module's reply timing: a reply leaves its latency after the
// request (after the last sample, for a series), its bytes take ten bit times
// each at the line's rate, replies leave one after another on the one line,
// and long ones come up in USB packets.
#include <algorithm>

#include "virtual_module.h"

namespace usbdaq::virtual_module {

namespace {

constexpr double kBitsPerByte = 10.0;  // start, eight data bits, stop
constexpr std::size_t kUsbPacketBytes = 4096;

}  // namespace

double VirtualModule::replyStartMs(std::int64_t readyNs) const {
    return static_cast<double>(readyNs) / 1e6 + options_.latencyMs;
}

double VirtualModule::byteMs(std::uint32_t baud) const {
    return options_.byteTime ? kBitsPerByte * 1000.0 / baud : 0.0;
}

std::vector<Delivery> VirtualModule::schedule(const Bytes& stream, double startMs, double byteMs,
                                              unsigned pieces, double gapMs) {
    std::vector<Delivery> out;
    if (stream.empty()) return out;
    // The line is busy until the previous reply has left.
    double atMs = std::max(startMs, lineFreeMs_);
    pieces = std::clamp<unsigned>(pieces, 1, static_cast<unsigned>(stream.size()));
    const std::size_t pieceSize = (stream.size() + pieces - 1) / pieces;
    std::size_t offset = 0;
    while (offset < stream.size()) {
        const std::size_t end = std::min(stream.size(), offset + pieceSize);
        // Long pieces come up in USB packets as their bytes arrive.
        for (std::size_t at = offset; at < end; at += kUsbPacketBytes) {
            const std::size_t n = std::min(kUsbPacketBytes, end - at);
            atMs += byteMs * static_cast<double>(n);
            out.push_back({atMs, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                       stream.begin() + static_cast<std::ptrdiff_t>(at + n))});
        }
        offset = end;
        if (offset < stream.size()) atMs += gapMs;
    }
    lineFreeMs_ = atMs;
    return out;
}


}  // namespace usbdaq::virtual_module
