// A module whose answers are bytes its user holds: pings and set commands
// are echoed, and a request whose command has an answer set gets those bytes
// (a reply frame, handed over in reads of what the link asks for). Nothing
// is copied or allocated, so a test or a bench can count what the library
// allocates or measure what it costs beside it. Its clock moves a
// microsecond each time it is read.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "driver/driver.h"
#include "protocol/commands.h"

namespace usbdaq::test {

class CannedModule final : public driver::Driver, public driver::Clock {
public:
    // Requests with this command code get these bytes, which outlive the module.
    void answer(std::uint8_t code, const std::uint8_t* bytes, std::uint32_t size) {
        answers_[code] = {bytes, size};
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
        const Answer& canned = count > 2 ? answers_[bytes[2]] : Answer{};
        if (canned.bytes != nullptr) {
            answer_ = canned;
        } else if (count >= 2 && count - 2 <= echo_.size() - wire::kReplyHeaderSize) {
            // The echo: the payload again, with the reply's longer header.
            const std::uint32_t payload = count - 2;
            echo_[0] = wire::kSync;
            echo_[1] = echo_[2] = 0;
            echo_[3] = static_cast<std::uint8_t>(payload);
            std::memcpy(echo_.data() + wire::kReplyHeaderSize, bytes + 2, payload);
            answer_ = {echo_.data(), payload + wire::kReplyHeaderSize};
        }
        return driver::kDriverOk;
    }
    driver::DriverStatus getQueueStatus(driver::DeviceHandle, std::uint32_t* waiting) override {
        *waiting = answer_.size - at_;
        return driver::kDriverOk;
    }
    driver::DriverStatus read(driver::DeviceHandle, std::uint8_t* bytes, std::uint32_t count,
                              std::uint32_t* got) override {
        *got = std::min(count, answer_.size - at_);
        std::memcpy(bytes, answer_.bytes + at_, *got);
        at_ += *got;
        return driver::kDriverOk;
    }

    std::int64_t ticksPerSecond() override { return 1'000'000; }
    std::int64_t ticks() override { return ++now_; }

private:
    struct Answer {
        const std::uint8_t* bytes = nullptr;
        std::uint32_t size = 0;
    };
    std::array<Answer, 256> answers_{};
    std::array<std::uint8_t, 64> echo_{};
    Answer answer_;
    std::uint32_t at_ = 0;
    std::int64_t now_ = 0;
};

// Installs a module as the process's backend for one scope.
class CannedBackend {
public:
    explicit CannedBackend(CannedModule& module) : previous_(driver::installBackend({&module, &module})) {}
    ~CannedBackend() { driver::installBackend(previous_); }
    CannedBackend(const CannedBackend&) = delete;
    CannedBackend& operator=(const CannedBackend&) = delete;

private:
    driver::Backend previous_;
};

}  // namespace usbdaq::test
