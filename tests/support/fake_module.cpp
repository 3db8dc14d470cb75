/*
 * Plays a device in memory: a write becomes timed arrivals, queue-status polls move the clock and
 * shift whatever is due into rx_, and reads drain rx_. A ping is answered by its echo settings;
 * other writes take the next scripted reply, or ask the responder once the script is empty. Times
 * are whole nanoseconds on a single virtual clock, so results do not depend on the speed of the
 * machine. Each driver call looks for a scripted failure before it checks the handle. Calls other
 * than polls and reads are logged first, so a failed one still appears in the log.
 */
#include "support/fake_module.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "protocol/commands.h"

namespace usbdaq::test {

// Whitespace is skipped even inside a pair, and empty text gives no bytes. A digit left without a
// partner at the end throws.
Bytes hex(std::string_view text) {
    Bytes out;
    // The first digit of a pair waits here; -1 means none is waiting.
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (digit < 0 || digit > 15) throw std::invalid_argument("not a hex digit");
        if (high < 0) {
            high = digit;
        } else {
            // For "4F", high is 4 and digit is 15, so the byte is 4 * 16 + 15 = 79.
            out.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string toHex(const Bytes& bytes) {
    std::string out;
    // Room for a space, two digits and the terminating null.
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

link::FrameBuffer packetOf(const Bytes& bytes) {
    link::FrameBuffer packet(static_cast<std::uint32_t>(bytes.size()));
    for (auto byte : bytes) link::appendByte(packet, byte);
    return packet;
}

Bytes held(const link::FrameBuffer& frame) {
    return Bytes(frame.data.get(), frame.data.get() + frame.size);
}

const char* opName(Op op) {
    switch (op) {
        case Op::Open: return "open";
        case Op::Close: return "close";
        case Op::Reset: return "reset";
        case Op::SetLatencyTimer: return "latency";
        case Op::SetBaudRate: return "baud";
        case Op::Write: return "write";
        case Op::GetQueueStatus: return "queue";
        case Op::Read: return "read";
    }
    return "?";
}

namespace {
// write() compares whole packets with this one, so a ping with a changed or extra byte counts as
// an ordinary request and can use up a scripted reply.
const Bytes kPingPacket{wire::kSync, wire::kPing.payloadLength, wire::kPing.code};
const Bytes kPingEcho{wire::kSync, 0, 0, wire::kPing.payloadLength, wire::kPing.code};
}  // namespace

FakeModule::FakeModule() = default;

// The delay runs from the current virtual time. lastArrivalNs_ is left alone, so answersInOrder
// does not hold later replies back behind injected bytes.
void FakeModule::inject(const Bytes& bytes, double delayMs) {
    arrive(nowNs_ + static_cast<std::int64_t>(delayMs * 1e6), bytes);
}

void FakeModule::arrive(std::int64_t atNs, Bytes bytes) {
    // Kept in order as it grows, so a poll neither sorts nor allocates.
    const auto after = std::upper_bound(arrivals_.begin(), arrivals_.end(), atNs,
                                        [](std::int64_t t, const Arrival& a) { return t < a.atNs; });
    arrivals_.insert(after, Arrival{atNs, std::move(bytes)});
}

// Replaces an earlier failure set for the same operation, along with its remaining count; a count
// of 0 turns it off.
void FakeModule::failOp(Op op, driver::DriverStatus status, int times) {
    failures_[op] = {status, times};
}

// Each lookup uses up one failure, so a driver call must ask only once. With times = 2 two calls
// fail and the third goes through; a negative count is never reduced.
std::optional<driver::DriverStatus> FakeModule::failing(Op op) {
    auto it = failures_.find(op);
    if (it == failures_.end() || it->second.times == 0) return std::nullopt;
    if (it->second.times > 0) --it->second.times;
    return it->second.status;
}

// Also ends a run of idle polls, so the first poll after a write or another logged call cannot
// skip time.
void FakeModule::record(Op op, std::uint64_t arg, Bytes bytes) {
    pollsInARow_ = 0;
    calls.push_back({op, arg, std::move(bytes), nowMs()});
}

std::vector<Bytes> FakeModule::writes() const {
    std::vector<Bytes> out;
    for (const Call& c : calls) {
        if (c.op == Op::Write) out.push_back(c.bytes);
    }
    return out;
}

std::vector<Bytes> FakeModule::requests() const {
    std::vector<Bytes> out;
    for (const Bytes& w : writes()) {
        if (w != kPingPacket) out.push_back(w);
    }
    return out;
}

std::size_t FakeModule::pings() const {
    const auto all = writes();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), kPingPacket));
}

std::size_t FakeModule::count(Op op) const {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [op](const Call& c) { return c.op == op; }));
}

std::optional<double> FakeModule::nextArrivalMs() const {
    if (arrivals_.empty()) return std::nullopt;
    const auto first = std::min_element(arrivals_.begin(), arrivals_.end(),
                                        [](const Arrival& a, const Arrival& b) { return a.atNs < b.atNs; });
    return static_cast<double>(first->atNs) / 1e6;
}

// Cuts the reply into arrivals. Seven bytes with pieces {2, 3} and a 1 ms gap arrive as 2 bytes at
// the start time, 3 bytes 1 ms later and the last 2 bytes 2 ms after the start.
void FakeModule::schedule(const Reply& reply) {
    std::int64_t at = nowNs_ + static_cast<std::int64_t>(reply.delayMs * 1e6);
    // If the last arrival is due at 8 ms, a reply without delay written at 5 ms also moves to 8
    // ms; arrive() then puts it behind the earlier bytes of equal time.
    if (answersInOrder) at = std::max(at, lastArrivalNs_);
    std::size_t offset = 0;
    for (std::size_t piece : reply.pieces) {
        // A piece longer than what is left is cut down, which keeps the iterators inside the
        // reply.
        piece = std::min(piece, reply.bytes.size() - offset);
        arrive(at, Bytes(reply.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                         reply.bytes.begin() + static_cast<std::ptrdiff_t>(offset + piece)));
        offset += piece;
        at += static_cast<std::int64_t>(reply.gapMs * 1e6);
    }
    if (offset < reply.bytes.size()) {
        arrive(at, Bytes(reply.bytes.begin() + static_cast<std::ptrdiff_t>(offset), reply.bytes.end()));
    }
    lastArrivalNs_ = std::max(lastArrivalNs_, at);
}

// Stops at the first arrival still in the future, which is correct only because arrive() keeps the
// queue sorted by time.
void FakeModule::deliverDue() {
    while (!arrivals_.empty() && arrivals_.front().atNs <= nowNs_) {
        rx_.insert(rx_.end(), arrivals_.front().bytes.begin(), arrivals_.front().bytes.end());
        arrivals_.pop_front();
    }
}

// With a write at 0 ms, a wake-up 20 ms after it and bytes due at 12 ms, the second empty poll in
// a row moves the clock to 12 ms; without those bytes it would move to 20 ms.
void FakeModule::skipIdle(Seen seen) {
    // Only a poll that sees what the one before it saw is skipped: the link
    // acts on a change (bytes, a first failure) at the time of the change.
    // Nor is the poll after a skip, so a limit that runs out just after a
    // wake-up time is seen there too.
    pollsInARow_ = seen == lastPoll_ ? pollsInARow_ + 1 : 1;
    lastPoll_ = seen;
    if (seen == Seen::Bytes || pollsInARow_ < 2 || !skipIdleTime) return;
    // The first wake-up time after the poll began: one that its own cost
    // reached or passed is the link's to see now, not to be skipped past.
    std::int64_t wake = INT64_MAX;
    for (double w : wakeAfterWriteMs) {
        const std::int64_t at = lastWriteNs_ + static_cast<std::int64_t>(w * 1e6);
        if (lastWriteNs_ >= 0 && at > pollStartNs_) wake = std::min(wake, at);
    }
    for (std::int64_t at : wakeAtNs_) {
        if (at > pollStartNs_) wake = std::min(wake, at);
    }
    // A poll that starts at 4.995 ms and costs 0.01 ms has already passed a wake-up at 5 ms, so
    // the clock stays at 5.005 ms.
    if (wake <= nowNs_) return;
    // A failed poll sees no arrival either.
    const std::int64_t next =
        std::min(wake, arrivals_.empty() || seen == Seen::Failure ? INT64_MAX : arrivals_.front().atNs);
    if (next == INT64_MAX) return;
    nowNs_ = std::max(nowNs_, next);
    // Makes the next poll count as the first of a new run, so two skips never follow directly on
    // each other.
    pollsInARow_ = 0;
    // Bytes due at the new time go into rx_ now, so the poll that skipped can report them itself.
    deliverDue();
}

void FakeModule::pollFailed(double ms) {
    pollStartNs_ = nowNs_;
    advanceMs(ms);
    skipIdle(Seen::Failure);
}

// Only index 0 exists. Opening keeps the baud rate, the received bytes and the pending arrivals of
// an earlier session.
driver::DriverStatus FakeModule::open(int index, driver::DeviceHandle* handle) {
    record(Op::Open, static_cast<std::uint64_t>(index));
    if (auto f = failing(Op::Open)) return *f;
    if (!deviceAttached || index != 0) return kFailure;
    open_ = true;
    *handle = this->handle();
    return driver::kDriverOk;
}

driver::DriverStatus FakeModule::close(driver::DeviceHandle handle) {
    record(Op::Close, 0);
    if (auto f = failing(Op::Close)) return *f;
    if (!known(handle) || !open_) return kFailure;
    open_ = false;
    return driver::kDriverOk;
}

driver::DriverStatus FakeModule::reset(driver::DeviceHandle handle) {
    record(Op::Reset, 0);
    if (auto f = failing(Op::Reset)) return *f;
    if (!known(handle) || !open_) return kFailure;
    // Drops only bytes already delivered; arrivals still on their way turn up at a later poll.
    rx_.clear();
    return driver::kDriverOk;
}

driver::DriverStatus FakeModule::setLatencyTimer(driver::DeviceHandle handle, std::uint8_t ms) {
    record(Op::SetLatencyTimer, ms);
    if (auto f = failing(Op::SetLatencyTimer)) return *f;
    if (!known(handle) || !open_) return kFailure;
    return driver::kDriverOk;
}

driver::DriverStatus FakeModule::setBaudRate(driver::DeviceHandle handle, std::uint32_t baud) {
    record(Op::SetBaudRate, baud);
    if (auto f = failing(Op::SetBaudRate)) return *f;
    if (refuses(handle)) return kFailure;
    baud_ = baud;
    return driver::kDriverOk;
}

driver::DriverStatus FakeModule::write(driver::DeviceHandle handle, const std::uint8_t* bytes,
                                       std::uint32_t count, std::uint32_t* written) {
    Bytes request(bytes, bytes + count);
    record(Op::Write, count, request);
    if (auto f = failing(Op::Write)) return *f;
    if (refuses(handle)) return kFailure;
    // Set only once the write is accepted, so a failed write does not move the wake-up times that
    // count from it.
    lastWriteNs_ = nowNs_;
    *written = shortWrites && count > 0 ? count - 1 : count;
    // Pings are handled apart and return early, so a handshake never uses up scripted replies.
    // shortWrites changes only the reported count: the request is still matched and answered as a
    // whole.
    if (request == kPingPacket) {
        const bool answers = pingMode_ == PingMode::Echo ||
                             (pingMode_ == PingMode::OnlyAtBaud && baud_ == pingBaud_);
        if (pingEchoAfterMs) {
            if (const auto after = pingEchoAfterMs()) schedule(Reply{kPingEcho, *after});
        } else if (answers) {
            schedule(Reply{kPingEcho, pingDelayMs});
        }
        return driver::kDriverOk;
    }
    if (!script_.empty()) {
        schedule(script_.front());
        script_.pop_front();
    } else if (responder) {
        if (auto reply = responder(request)) schedule(*reply);
    }
    return driver::kDriverOk;
}

driver::DriverStatus FakeModule::getQueueStatus(driver::DeviceHandle handle, std::uint32_t* waiting) {
    ++pollCalls;
    // Taken before the cost is added, because skipIdle() must tell wake-up times this poll passed
    // from those still ahead.
    pollStartNs_ = nowNs_;
    advanceMs(pollCostMs);
    // A failure scripted here costs pollCostMs but returns before skipIdle(), so unlike
    // pollFailed() it never skips idle time.
    if (auto f = failing(Op::GetQueueStatus)) return *f;
    if (!known(handle) || !open_) return kFailure;
    deliverDue();
    // Must come before the count is stored, since a skip can add bytes to rx_.
    skipIdle(rx_.empty() ? Seen::Nothing : Seen::Bytes);
    *waiting = static_cast<std::uint32_t>(rx_.size());
    return driver::kDriverOk;
}

driver::DriverStatus FakeModule::read(driver::DeviceHandle handle, std::uint8_t* bytes,
                                      std::uint32_t count, std::uint32_t* got) {
    ++readCalls;
    pollsInARow_ = 0;
    largestRead = std::max(largestRead, count);
    advanceMs(readCostMs);
    if (auto f = failing(Op::Read)) return *f;
    if (!known(handle) || !open_) return kFailure;
    // Reads see only what a poll has moved into rx_; even a reply without delay stays out of reach
    // until the next queue-status call. Asking for more than is there gives a shorter read,
    // possibly of 0 bytes, and still succeeds.
    const std::uint32_t n = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(rx_.size()));
    std::copy_n(rx_.begin(), n, bytes);
    rx_.erase(rx_.begin(), rx_.begin() + n);
    *got = n + overReportReadsBy;
    return driver::kDriverOk;
}

}  // namespace usbdaq::test
