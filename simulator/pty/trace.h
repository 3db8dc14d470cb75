// Readable lines for usbdaq-sim --trace: what a request asks, what a reply says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace usbdaq::sim {

// "SetADCConf channel 3 on gain 2" for the request packet at `bytes`, or the
// bytes in hex when they are not one.
std::string describeRequest(const std::uint8_t* bytes, std::size_t n);
// "ReadADC channel 3 raw 4194304" for a whole reply frame, else the bytes in hex.
std::string describeReply(const std::uint8_t* bytes, std::size_t n);
std::string hexOf(const std::uint8_t* bytes, std::size_t n);

}  // namespace usbdaq::sim
