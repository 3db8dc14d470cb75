// The channel cache keeps channels below 64 in a table and the rest in a
// map: every key is the full channel argument, so none may stand for another.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "instrument/channel_cache.h"

namespace usbdaq::test {
namespace {

using instrument::ChannelConfig;
using instrument::ChannelConfigCache;

TEST(ChannelCache, EveryChannelArgumentIsItsOwnKey) {
    // Either side of the table's end, and arguments that share the low bits
    // of a table channel (2 + 64, 2 + 256, 2 + 2^32 - 64).
    struct Case {
        std::uint32_t channel;
        ChannelConfig config;
    };
    const Case stored[] = {{0, 0x81}, {2, 0x83}, {63, 0x01}, {64, 0x84}, {65, 0x85},
                           {66, 0x86}, {258, 0x87}, {0xFFFFFFC2u, 0x88}, {0xFFFFFFFFu, 0x7F}};
    ChannelConfigCache cache;
    for (const Case& c : stored) cache.store(c.channel, c.config);
    EXPECT_EQ(cache.size(), std::size(stored));
    for (const Case& c : stored) {
        EXPECT_EQ(cache.lookup(c.channel), std::optional<ChannelConfig>(c.config)) << c.channel;
    }
    for (const std::uint32_t never : {1u, 62u, 67u, 130u, 0xFFFFFFFEu}) {
        EXPECT_EQ(cache.lookup(never), std::nullopt) << never;
    }

    cache.store(63, 0x8A);  // a second store replaces, in either place
    cache.store(64, 0x8B);
    EXPECT_EQ(cache.lookup(63), std::optional<ChannelConfig>(0x8A));
    EXPECT_EQ(cache.lookup(64), std::optional<ChannelConfig>(0x8B));
    EXPECT_EQ(cache.size(), std::size(stored));

    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    for (const Case& c : stored) EXPECT_EQ(cache.lookup(c.channel), std::nullopt) << c.channel;
}

}  // namespace
}  // namespace usbdaq::test
