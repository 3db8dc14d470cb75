// Channel, line and counter numbers in words.
#include <algorithm>

#include <fmt/format.h>

#include "commands.h"

namespace usbdaq::tool {

// Supplies the channel list used when none is given, numbered from 0, and turns id lists into
// short text.
std::vector<unsigned> defaultChannels() {
    std::vector<unsigned> channels(kDefaultChannelCount);
    for (unsigned c = 0; c < kDefaultChannelCount; ++c) channels[c] = c;
    return channels;
}

// Sorts its own copy and folds neighbours into runs: 3, 0, 1, 1, 2, 7 becomes "0-3, 7". An empty
// list gives "none".
std::string idRanges(std::vector<int> ids) {
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string out;
    for (std::size_t i = 0; i < ids.size();) {
        std::size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
        if (!out.empty()) out += ", ";
        out += j == i ? fmt::format("{}", ids[i]) : fmt::format("{}-{}", ids[i], ids[j]);
        i = j + 1;
    }
    return out.empty() ? "none" : out;
}

}  // namespace usbdaq::tool
