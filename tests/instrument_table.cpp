/*
 * Runs table rows against a fake module and checks the status, packet, outputs and channel cache
 * each one leaves. runTable hands each row to runRow, which opens a fresh fake, seeds the cache,
 * sets up the answer, makes the call and compares the results. The channel cache outlives a row,
 * so runRow empties it before seeding. The frame, echoOf and repeat helpers build the hex text
 * that rows are written in.
 */
#include "instrument_table.h"

#include <gtest/gtest.h>

#include "instrument/channel_cache.h"
#include "support/fake_module.h"

namespace usbdaq::test {

namespace {

template <typename T>
void expectArray(const char* what, const std::vector<T>& actual, const std::vector<T>& leading,
                 T unwritten) {
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const T want = i < leading.size() ? leading[i] : unwritten;
        EXPECT_EQ(actual[i], want) << what << "[" << i << "]";
    }
}

// Looks up just the channels in `probe` and leaves out those the cache lacks, so the result
// compares directly with an expected map.
CacheEntries cacheContents(const CacheEntries& probe) {
    CacheEntries out;
    for (const auto& [channel, config] : probe) {
        if (auto c = instrument::lookupChannel(channel)) out[channel] = *c;
    }
    return out;
}

}  // namespace

std::string echoOf(const std::string& requestHex) {
    // Same payload, three-byte length: AA 00 00 L, then request bytes 2..
    const Bytes request = hex(requestHex);
    // The two bytes dropped are AA and the short length: AA 02 08 03 becomes AA 00 00 02 08 03.
    const Bytes header{0xAA, 0x00, 0x00, static_cast<std::uint8_t>(request.size() - 2)};
    return toHex(header) + " " + toHex(Bytes(request.begin() + 2, request.end()));
}

void runRow(const Row& row) {
    SCOPED_TRACE(row.name);
    FakeModule fake;
    ScopedBackend backend(fake);
    driver::DeviceHandle handle = nullptr;
    fake.open(0, &handle);
    // Forget what the open did, so that the checks below count only the row's own call.
    fake.calls.clear();
    fake.pollCalls = 0;

    instrument::channelCache().clear();
    for (const auto& [channel, config] : row.cacheBefore) instrument::channelCache().store(channel, config);

    // Failures are armed after the open, so they strike the row's call instead.
    if (row.reply == kWriteFails) {
        fake.failOp(Op::Write);
    } else if (row.reply == kDeviceGone) {
        fake.failOp(Op::GetQueueStatus);
    } else if (row.reply == kEcho) {
        fake.queueReply(hex(echoOf(row.request)));
    } else if (row.reply != kSilent) {
        fake.queueReply(hex(row.reply));
    }

    Outputs out;
    EXPECT_EQ(row.call(handle, out), row.status);

    if (row.request == kNothingSent) {
        EXPECT_TRUE(fake.calls.empty()) << "first call: " << opName(fake.calls.front().op);
        EXPECT_EQ(fake.pollCalls, 0u);
    } else {
        const std::vector<Bytes> sent = fake.requests();
        // Ends the row here on a mismatch, before sent[0] is read; the next row's clear then
        // empties the cache.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(toHex(sent[0]), toHex(hex(row.request)));
    }

    const Expected& e = row.expect;
    expectArray("ids", out.ids, e.ids, kUnwritten);
    expectArray("volts", out.volts, e.volts, kUnwrittenVolts);
    expectArray("values", out.values, e.values, kUnwritten);
    expectArray("dgtIds", out.dgtIds, e.dgtIds, kUnwritten);
    expectArray("dgtStates", out.dgtStates, e.dgtStates, kUnwritten);
    expectArray("cntIds", out.cntIds, e.cntIds, kUnwritten);
    expectArray("cntValues", out.cntValues, e.cntValues, kUnwritten);
    EXPECT_EQ(out.count, e.count) << "count";
    EXPECT_EQ(out.second, e.second) << "second";

    const CacheEntries& after = row.cacheAfter ? *row.cacheAfter : row.cacheBefore;
    CacheEntries probe = after;
    // Adds the channels seeded before the call, so one that should have been dropped is looked up
    // too. The size check catches entries under channels in neither map.
    probe.insert(row.cacheBefore.begin(), row.cacheBefore.end());
    EXPECT_EQ(instrument::channelCache().size(), after.size()) << "cache size";
    EXPECT_EQ(cacheContents(probe), after) << "cache";
    instrument::channelCache().clear();
}

void runTable(const std::vector<Row>& rows) {
    for (const Row& row : rows) runRow(row);
}

}  // namespace usbdaq::test

namespace usbdaq::test {

std::string frame(const std::string& payloadHex) {
    const std::size_t n = hex(payloadHex).size();
    // High byte first: 300 payload bytes give 00 01 2C.
    const Bytes header{0xAA, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n)};
    return toHex(header) + " " + payloadHex;
}

std::string repeat(const std::string& recordHex, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += recordHex + " ";
    return out;
}

}  // namespace usbdaq::test
