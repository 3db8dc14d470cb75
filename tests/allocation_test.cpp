// Heap allocations per call of the read functions: none, whatever the size
// of the reply the function is bounded to take. Every operator new of this
// process is counted, and the module answers from fixed arrays, so that
// nothing but the library can allocate between the readings of the count.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "protocol/commands.h"
#include "protocol/values.h"
#include "support/canned_module.h"
#include "support/counted_new.h"
#include "usbdaq.h"

namespace usbdaq {
namespace {

namespace w = wire;

constexpr std::uint32_t kRecords = w::kMaxSnapshotRecords;
// The longest snapshot a call takes: every id of every kind.
constexpr std::uint32_t kSnapshotBytes =
    w::kRecordsOffset + kRecords * (w::kTagAnalogRecordSize + w::kTagDigitalRecordSize + w::kTagCounterRecordSize);

// Every id of every kind: the longest snapshot a call takes.
std::array<std::uint8_t, kSnapshotBytes> longestSnapshot() {
    std::array<std::uint8_t, kSnapshotBytes> frame{};
    std::uint32_t at = 0;
    auto put = [&](std::initializer_list<std::uint8_t> bytes) {
        for (const std::uint8_t b : bytes) frame[at++] = b;
    };
    const std::uint32_t payload = kSnapshotBytes - w::kReplyHeaderSize;
    put({w::kSync, std::uint8_t(payload >> 16), std::uint8_t(payload >> 8), std::uint8_t(payload), w::kReadAll.code});
    for (std::uint8_t id = 0; id < kRecords; ++id) {
        put({std::uint8_t(w::kTagAnalog | id), 0x40, 0, id});
        put({std::uint8_t(w::kTagDigital | id), std::uint8_t(id & 1)});
        put({std::uint8_t(w::kTagCounter | id), 0, 0, 0, id});
    }
    return frame;
}

// Channel 3 at 0x400000.
constexpr std::uint8_t kOneSample[] = {w::kSync, 0, 0, 5, w::kReadADC.code, 3, 0x40, 0, 0};

class Allocations : public ::testing::Test {
protected:
    Allocations() : backend_(module_) {
        module_.answer(w::kReadADC.code, kOneSample, sizeof kOneSample);
        module_.answer(w::kReadAll.code, snapshot_.data(), kSnapshotBytes);
        EXPECT_EQ(DAQ_Open(&handle_), DAQ_Ok);
        for (unsigned channel = 0; channel < kRecords; ++channel)
            EXPECT_EQ(DAQ_SetADCConf(handle_, channel, 1, 1), DAQ_Ok);
    }
    ~Allocations() override { DAQ_Close(handle_); }

    // Heap allocations per call over `calls` calls, after one that is not
    // counted (anything made once per process or per device comes then).
    double perCall(const std::function<void()>& call, int calls = 100) {
        call();
        const std::size_t before = counted::g_allocations;
        for (int i = 0; i < calls; ++i) call();
        return static_cast<double>(counted::g_allocations - before) / calls;
    }

    const std::array<std::uint8_t, kSnapshotBytes> snapshot_ = longestSnapshot();
    test::CannedModule module_;
    test::CannedBackend backend_;
    DAQ_Handle handle_ = nullptr;
};

TEST_F(Allocations, TheCounterSeesTheProcesssAllocations) {
    static int* volatile kept = nullptr;  // volatile: the pair cannot be elided
    EXPECT_EQ(perCall([] {
                  kept = new int(1);
                  delete kept;
              }),
              1.0);
}

// DAQ_ReadADC's reply (9 bytes) fits any small buffer; the longest snapshot
// (709 bytes) does not, and needs none either.
TEST_F(Allocations, ReadFunctionsAllocateNone) {
    struct Case {
        std::string name;
        std::function<void()> call;
    };
    int ids[DAQ_SNAPSHOT_IDS], lines[DAQ_SNAPSHOT_IDS], states[DAQ_SNAPSHOT_VALUES], counters[DAQ_SNAPSHOT_IDS],
        values[DAQ_SNAPSHOT_VALUES];
    double volts[DAQ_SNAPSHOT_VALUES];
    const Case cases[] = {
        {"DAQ_ReadADC",
         [&] {
             double one = 0;
             ASSERT_EQ(DAQ_ReadADC(handle_, 3, &one), DAQ_Ok);
             ASSERT_GT(one, 4.9);
         }},
        {"DAQ_ReadAll, every id of every kind",
         [&] {
             ASSERT_EQ(DAQ_ReadAll(handle_, ids, volts, lines, states, counters, values), DAQ_Ok);
             ASSERT_EQ(ids[0], static_cast<int>(kRecords));
             ASSERT_EQ(lines[0], static_cast<int>(kRecords));
             ASSERT_EQ(counters[0], static_cast<int>(kRecords));
             ASSERT_EQ(values[kRecords - 1], static_cast<int>(kRecords - 1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(perCall(c.call), 0.0);
    }
}

}  // namespace
}  // namespace usbdaq
