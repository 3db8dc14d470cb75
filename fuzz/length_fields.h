// How the fuzz targets keep 24-bit length claims cheap.
//
// A reply's length field can claim 16 MiB, and the parser allocates what it
// claims: under AddressSanitizer that costs milliseconds per input, against
// tens of microseconds for a whole input otherwise, and random bytes claim
// megabytes almost every time a sync byte comes up. So a target cuts every
// claim down to what the rest of its stream can fill, plus a few bytes so
// that streams which end mid-frame stay common. An input whose stream starts
// with kAsTheyComeTag is left as it is, with the tag dropped: the regression
// inputs use it to keep the allocation of a 16 MiB frame tested. The harness
// is not instrumented, so no comparison hint leads the fuzzer to the tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/commands.h"

namespace usbdaq::fuzz {

inline constexpr std::uint8_t kAsTheyComeTag[8] = {'a', 's', '-', 't', 'h', 'e', 'y', '!'};

// True, and the tag dropped from `stream`, when the stream starts with it.
inline bool takeAsTheyComeTag(const std::uint8_t*& stream, std::size_t& length) {
    if (length < sizeof kAsTheyComeTag) return false;
    for (std::size_t i = 0; i < sizeof kAsTheyComeTag; ++i) {
        if (stream[i] != kAsTheyComeTag[i]) return false;
    }
    stream += sizeof kAsTheyComeTag;
    length -= sizeof kAsTheyComeTag;
    return true;
}

// Left to right, every length field after a sync byte that claims more than
// the rest of the stream plus `slack` bytes becomes its value modulo one more
// than that. For streams under 16 KiB every such field is then below 2^14, so
// its first two bytes are no sync bytes and no later cut overlaps it.
inline void cutLengthFields(std::vector<std::uint8_t>& s, std::uint32_t slack = 8) {
    for (std::size_t p = 0; p + 3 < s.size(); ++p) {
        if (s[p] != wire::kSync) continue;
        const std::uint32_t claim = std::uint32_t{s[p + 1]} << 16 | std::uint32_t{s[p + 2]} << 8 | s[p + 3];
        const std::uint32_t bound = static_cast<std::uint32_t>(s.size() - (p + 4)) + slack;
        if (claim <= bound) continue;
        const std::uint32_t cut = claim % (bound + 1);
        s[p + 1] = static_cast<std::uint8_t>(cut >> 16);
        s[p + 2] = static_cast<std::uint8_t>(cut >> 8);
        s[p + 3] = static_cast<std::uint8_t>(cut);
    }
}

}  // namespace usbdaq::fuzz
