// A scriptable stand-in for the module and its driver, on a virtual clock.
// It records every driver call, answers pings and scripted replies, can
// deliver a reply in pieces, and can fail any operation. Time moves only when
// the link calls the driver, so multi-second limits run in microseconds.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.h"
#include "link/frame.h"

namespace usbdaq::test {

using Bytes = std::vector<std::uint8_t>;

// "AA 02 00 03" -> bytes. Spaces are optional between pairs.
Bytes hex(std::string_view text);
std::string toHex(const Bytes& bytes);
// A request packet holding exactly these bytes, and what a frame holds so far.
link::FrameBuffer packetOf(const Bytes& bytes);
Bytes held(const link::FrameBuffer& frame);

enum class Op { Open, Close, Reset, SetLatencyTimer, SetBaudRate, Write, GetQueueStatus, Read };
const char* opName(Op op);

struct Call {
    Op op;
    std::uint64_t arg = 0;  // device index, latency, baud, or byte count
    Bytes bytes;            // what was written
    double atMs = 0;        // virtual time of the call
};

struct Reply {
    Reply(Bytes bytes_, double delayMs_ = 0, std::vector<std::size_t> pieces_ = {}, double gapMs_ = 0)
        : bytes(std::move(bytes_)), delayMs(delayMs_), pieces(std::move(pieces_)), gapMs(gapMs_) {}
    Bytes bytes;
    double delayMs = 0;               // from the write that triggers it
    std::vector<std::size_t> pieces;  // sizes of the leading pieces; the rest comes last
    double gapMs = 0;                 // between pieces
};

class FakeModule final : public driver::Driver, public driver::Clock {
public:
    static constexpr driver::DriverStatus kFailure = 4;

    FakeModule();

    // --- scripting ---------------------------------------------------------
    // Replies to the non-ping writes, one per write, in order.
    void queueReply(Reply reply) { script_.push_back(std::move(reply)); }
    void queueReply(const Bytes& bytes) { queueReply(Reply{bytes}); }
    // Consulted for non-ping writes when the script is empty; no reply when it
    // returns nullopt or is unset.
    std::function<std::optional<Reply>(const Bytes& request)> responder;
    // Bytes that arrive now, unprompted.
    void inject(const Bytes& bytes, double delayMs = 0);

    // The ping echo: always (default), never, or only at one baud rate.
    void answerPing(bool on) { pingMode_ = on ? PingMode::Echo : PingMode::Silent; }
    void answerPingOnlyAtBaud(std::uint32_t baud) {
        pingMode_ = PingMode::OnlyAtBaud;
        pingBaud_ = baud;
    }
    double pingDelayMs = 0;
    // When set, asked at every ping instead of the above: how long after the
    // ping its echo arrives, or nullopt for an echo that is lost.
    std::function<std::optional<double>()> pingEchoAfterMs;
    // As a real module does: no reply (or echo) arrives before the one of an
    // earlier request has. Off by default, so a script can reorder arrivals.
    bool answersInOrder = false;

    // Makes `op` return `status` for the next `times` calls (-1: for good).
    void failOp(Op op, driver::DriverStatus status = kFailure, int times = -1);
    bool deviceAttached = true;  // open fails when false
    bool shortWrites = false;    // writes report one byte fewer than asked
    std::uint32_t overReportReadsBy = 0;  // reads report this many bytes more than they gave

    // Virtual cost of the polling calls.
    double pollCostMs = 0.01;
    double readCostMs = 0.0;

    // Off by default. When on, a queue-status poll that finds nothing waiting
    // right after another one that found nothing (a wait loop; a single poll,
    // as before a write, is left alone) moves the clock straight on to the
    // next arrival or wake-up time, whichever comes first, as if the link had
    // polled until then; with neither ahead it costs pollCostMs as usual.
    // A poll whose own cost reaches or passes a wake-up time does not skip.
    // Long waits then take a few calls instead of one per pollCostMs. Failed
    // polls (pollFailed) skip likewise, the second failed one in a row.
    bool skipIdleTime = false;
    // Wake-up times: these delays after the latest write (the link's limits
    // run from the write before a wait), and absolute times (wakeAt).
    std::vector<double> wakeAfterWriteMs;
    void wakeAt(double atMs) { wakeAtNs_.push_back(static_cast<std::int64_t>(atMs * 1e6)); }
    // A poll that failed before reaching the fake (a device that has gone):
    // costs `ms`, and skips idle time as above.
    void pollFailed(double ms);

    // --- what happened -------------------------------------------------------
    // Every call but the polling ones (queue status and read), in order.
    std::vector<Call> calls;
    std::vector<Bytes> writes() const;
    // Writes other than the handshake ping.
    std::vector<Bytes> requests() const;
    std::size_t pings() const;
    std::size_t count(Op op) const;
    std::size_t pollCalls = 0;
    std::size_t readCalls = 0;
    std::uint32_t largestRead = 0;  // the most bytes one read asked for
    bool isOpen() const { return open_; }
    std::uint32_t baud() const { return baud_; }
    std::size_t bytesWaiting() const { return rx_.size(); }
    // When the next scheduled bytes arrive, if any are still on their way.
    std::optional<double> nextArrivalMs() const;
    // When the latest bytes scheduled so far arrive (0 before any).
    double lastArrivalMs() const { return static_cast<double>(lastArrivalNs_) / 1e6; }
    driver::DeviceHandle handle() const { return const_cast<FakeModule*>(this); }

    // --- the clock -----------------------------------------------------------
    double nowMs() const { return static_cast<double>(nowNs_) / 1e6; }
    void advanceMs(double ms) { nowNs_ += static_cast<std::int64_t>(ms * 1e6); }
    std::int64_t ticksPerSecond() override { return 1'000'000'000; }
    std::int64_t ticks() override { return nowNs_; }

    // --- the driver ----------------------------------------------------------
    driver::DriverStatus open(int index, driver::DeviceHandle* handle) override;
    driver::DriverStatus close(driver::DeviceHandle handle) override;
    driver::DriverStatus reset(driver::DeviceHandle handle) override;
    driver::DriverStatus setLatencyTimer(driver::DeviceHandle handle, std::uint8_t ms) override;
    driver::DriverStatus setBaudRate(driver::DeviceHandle handle, std::uint32_t baud) override;
    driver::DriverStatus write(driver::DeviceHandle handle, const std::uint8_t* bytes,
                               std::uint32_t count, std::uint32_t* written) override;
    driver::DriverStatus getQueueStatus(driver::DeviceHandle handle, std::uint32_t* waiting) override;
    driver::DriverStatus read(driver::DeviceHandle handle, std::uint8_t* bytes, std::uint32_t count,
                              std::uint32_t* got) override;

private:
    enum class PingMode { Echo, Silent, OnlyAtBaud };
    struct Failure {
        driver::DriverStatus status;
        int times;
    };
    struct Arrival {
        std::int64_t atNs;
        Bytes bytes;
    };

    std::optional<driver::DriverStatus> failing(Op op);
    bool known(driver::DeviceHandle handle) const { return handle == this; }
    // A handle that reaches no open device. Refusing it still costs a call's
    // time (pollCostMs), so a handshake that pings such a handle runs out.
    bool refuses(driver::DeviceHandle handle) {
        if (known(handle) && open_) return false;
        advanceMs(pollCostMs);
        return true;
    }
    void schedule(const Reply& reply);
    void arrive(std::int64_t atNs, Bytes bytes);
    void deliverDue();
    enum class Seen { Bytes, Nothing, Failure };
    void skipIdle(Seen seen);
    void record(Op op, std::uint64_t arg, Bytes bytes = {});

    std::int64_t nowNs_ = 0;
    bool open_ = false;
    std::uint32_t baud_ = 0;
    PingMode pingMode_ = PingMode::Echo;
    std::uint32_t pingBaud_ = 0;
    std::deque<Reply> script_;
    std::deque<Arrival> arrivals_;  // by time; equal times in the order scheduled
    std::int64_t lastArrivalNs_ = 0;
    std::int64_t lastWriteNs_ = -1;  // none yet
    Seen lastPoll_ = Seen::Bytes;  // and how many polls in a row saw the same
    int pollsInARow_ = 0;
    std::vector<std::int64_t> wakeAtNs_;
    std::int64_t pollStartNs_ = 0;  // the time before the current poll's cost
    std::deque<std::uint8_t> rx_;
    std::map<Op, Failure> failures_;
};

// Installs a fake as the process's backend for one scope.
class ScopedBackend {
public:
    explicit ScopedBackend(FakeModule& fake)
        : previous_(driver::installBackend({&fake, &fake})) {}
    ~ScopedBackend() { driver::installBackend(previous_); }
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;

private:
    driver::Backend previous_;
};

}  // namespace usbdaq::test
