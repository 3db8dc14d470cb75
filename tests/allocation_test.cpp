// Heap allocations per call of the read functions: none, whatever the size
// of the reply the function is bounded to take. Every operator new of this
// process is counted, and the module is a driver that holds its replies in
// fixed arrays, so that nothing but the library can allocate between the
// readings of the count.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "link/driver.h"
#include "protocol/commands.h"
#include "protocol/values.h"
#include "support/counted_new.h"
#include "usbdaq.h"

namespace usbdaq {
namespace {

namespace w = wire;

constexpr std::uint32_t kRecords = w::kMaxSnapshotRecords;
// The longest snapshot a call takes: every id of every kind.
constexpr std::uint32_t kSnapshotBytes =
    w::kRecordsOffset + kRecords * (w::kTagAnalogRecordSize + w::kTagDigitalRecordSize + w::kTagCounterRecordSize);

// A module whose every answer is built in fixed arrays: pings and set
// commands are echoed, DAQ_ReadADC gets one sample and DAQ_ReadAll a record of
// every id of every kind. Its clock moves a microsecond per reading.
class FixedModule final : public driver::Driver, public driver::Clock {
public:
    FixedModule() {
        std::uint32_t at = 0;
        auto put = [&](std::uint8_t b) { snapshot_[at++] = b; };
        const std::uint32_t payload = kSnapshotBytes - w::kReplyHeaderSize;
        for (const std::uint8_t b : {w::kSync, std::uint8_t(payload >> 16), std::uint8_t(payload >> 8),
                                     std::uint8_t(payload), w::kReadAll.code})
            put(b);
        for (std::uint8_t id = 0; id < kRecords; ++id) {
            for (const std::uint8_t b : {std::uint8_t(w::kTagAnalog | id), std::uint8_t{0x40}, std::uint8_t{0}, id})
                put(b);
            for (const std::uint8_t b : {std::uint8_t(w::kTagDigital | id), std::uint8_t(id & 1)}) put(b);
            for (const std::uint8_t b : {std::uint8_t(w::kTagCounter | id), std::uint8_t{0}, std::uint8_t{0},
                                         std::uint8_t{0}, id})
                put(b);
        }
    }

    driver::DriverStatus open(int, driver::DeviceHandle* handle) override {
        *handle = this;
        return driver::kDriverOk;
    }
    driver::DriverStatus close(driver::DeviceHandle) override { return driver::kDriverOk; }
    driver::DriverStatus reset(driver::DeviceHandle) override { return driver::kDriverOk; }
    driver::DriverStatus setLatencyTimer(driver::DeviceHandle, std::uint8_t) override { return driver::kDriverOk; }
    driver::DriverStatus setBaudRate(driver::DeviceHandle, std::uint32_t) override { return driver::kDriverOk; }
    driver::DriverStatus write(driver::DeviceHandle, const std::uint8_t* bytes, std::uint32_t count,
                               std::uint32_t* written) override {
        *written = count;
        at_ = 0;
        if (count == 3 && bytes[2] == w::kReadAll.code) {
            answer_ = snapshot_.data();
            size_ = kSnapshotBytes;
        } else if (count == 4 && bytes[2] == w::kReadADC.code) {
            small_ = {w::kSync, 0, 0, 5, w::kReadADC.code, bytes[3], 0x40, 0, 0};
            answer_ = small_.data();
            size_ = 9;
        } else {  // an echo of the payload, with the reply's longer header
            const std::uint32_t payload = count - 2;
            small_[0] = w::kSync;
            small_[1] = small_[2] = 0;
            small_[3] = static_cast<std::uint8_t>(payload);
            std::memcpy(small_.data() + w::kReplyHeaderSize, bytes + 2, payload);
            answer_ = small_.data();
            size_ = payload + w::kReplyHeaderSize;
        }
        return driver::kDriverOk;
    }
    driver::DriverStatus getQueueStatus(driver::DeviceHandle, std::uint32_t* waiting) override {
        *waiting = size_ - at_;
        return driver::kDriverOk;
    }
    driver::DriverStatus read(driver::DeviceHandle, std::uint8_t* bytes, std::uint32_t count,
                              std::uint32_t* got) override {
        *got = std::min(count, size_ - at_);
        std::memcpy(bytes, answer_ + at_, *got);
        at_ += *got;
        return driver::kDriverOk;
    }

    std::int64_t ticksPerSecond() override { return 1'000'000; }
    std::int64_t ticks() override { return ++now_; }

private:
    std::array<std::uint8_t, kSnapshotBytes> snapshot_{};
    std::array<std::uint8_t, 64> small_{};
    const std::uint8_t* answer_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t at_ = 0;
    std::int64_t now_ = 0;
};

class Allocations : public ::testing::Test {
protected:
    Allocations() : previous_(driver::installBackend({&module_, &module_})) {
        EXPECT_EQ(DAQ_Open(&handle_), DAQ_Ok);
        for (unsigned channel = 0; channel < kRecords; ++channel)
            EXPECT_EQ(DAQ_SetADCConf(handle_, channel, 1, 1), DAQ_Ok);
    }
    ~Allocations() override {
        DAQ_Close(handle_);
        driver::installBackend(previous_);
    }

    // Heap allocations per call over `calls` calls, after one that is not
    // counted (anything made once per process or per device comes then).
    double perCall(const std::function<void()>& call, int calls = 100) {
        call();
        const std::size_t before = counted::g_allocations;
        for (int i = 0; i < calls; ++i) call();
        return static_cast<double>(counted::g_allocations - before) / calls;
    }

    FixedModule module_;
    driver::Backend previous_;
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
