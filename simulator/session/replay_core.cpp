#include "replay_core.h"

#include <algorithm>
#include <cstdio>

#include "protocol/commands.h"
#include "trace.h"

namespace usbdaq::session {

namespace {

// Where a request written by the program ends: a packet by its length, any
// other bytes at the next sync byte. 0: not known yet.
std::size_t requestLength(const std::vector<std::uint8_t>& b) {
    if (b.empty()) return 0;
    if (b[0] == wire::kSync) return b.size() >= 2 ? b[1] + 2u : 0;
    const auto sync = std::find(b.begin() + 1, b.end(), wire::kSync);
    return sync == b.end() ? 0 : static_cast<std::size_t>(sync - b.begin());
}

std::string describe(const std::vector<std::uint8_t>& b) {
    if (b.empty()) return "nothing";
    const std::string what = sim::describeRequest(b.data(), b.size());
    return what.rfind("bytes ", 0) == 0 ? what : sim::hexOf(b.data(), b.size()) + " (" + what + ")";
}

std::string seconds(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", ms / 1000);
    return text;
}

}  // namespace

ReplayCore::ReplayCore(Trace trace, double scale) : trace_(std::move(trace)), scale_(scale) {
    std::uint32_t baud = 0;
    std::vector<std::uint8_t> held;  // the program's bytes not yet a whole request
    for (std::size_t i = 0; i < trace_.events.size(); ++i) {
        const TraceEvent& e = trace_.events[i];
        switch (e.kind) {
            case EventKind::Baud:
                if (baud == 0) firstBaud_ = e.value;
                baud = e.value;
                break;
            case EventKind::Host:
                for (std::uint8_t byte : e.bytes) {
                    if (!held.empty() && held[0] != wire::kSync && byte == wire::kSync) {
                        requests_.push_back({held, e.atMs, baud, 0, false});
                        held.clear();
                    }
                    held.push_back(byte);
                    if (held[0] == wire::kSync && held.size() == requestLength(held)) {
                        requests_.push_back({held, e.atMs, baud, 0, false});
                        held.clear();
                    }
                }
                break;
            case EventKind::Module:
            case EventKind::Gone: {
                Response r;
                r.event = i;
                r.trigger = static_cast<long>(requests_.size()) - 1;
                r.delayMs = e.atMs - (r.trigger < 0 ? 0.0 : requests_.back().atMs);
                if (r.trigger >= 0) requests_.back().answered = true;
                responses_.push_back(r);
                break;
            }
            case EventKind::Exit: break;
        }
    }
    if (!held.empty()) requests_.push_back({held, trace_.events.back().atMs, baud, 0, false});
    // Runs of copies: each unanswered request and the copies after it.
    for (std::size_t i = requests_.size(); i-- > 0;) {
        const bool continues = i + 1 < requests_.size() && !requests_[i].answered &&
                               requests_[i + 1].bytes == requests_[i].bytes;
        requests_[i].runEnd = continues ? requests_[i + 1].runEnd : i;
    }
    doneAt_.assign(requests_.size(), -1.0);
}

bool ReplayCore::finished() const {
    if (next_ >= requests_.size()) return true;
    const std::size_t end = requests_[next_].runEnd;
    return next_ > 0 && requests_[next_ - 1].bytes == requests_[next_].bytes && !requests_[end].answered &&
           end + 1 == requests_.size();
}

// Whether requests[from..to) are all copies at another rate than `baud`:
// the module did not answer them for their rate, so a copy at `baud` may
// take their place. A copy at the answered rate that went unanswered (a late
// echo, a silent module) must be sent again in the replay too.
bool ReplayCore::allAtOtherRates(std::size_t from, std::size_t to, std::uint32_t baud) const {
    for (std::size_t i = from; i < to; ++i)
        if (requests_[i].baud == baud) return false;
    return true;
}

// A whole request from the program, held against the trace.
std::optional<std::string> ReplayCore::match(double at) {
    const auto& requests = requests_;
    for (bool skipped = false;; skipped = true) {
        if (next_ < requests.size() && requests[next_].bytes == written_) {
            const Request& q = requests[next_];
            const std::size_t end = q.runEnd;
            const Request& last = requests[end];
            // A rate of 0 is one the trace does not know (a recording that saw no rate
            // set before it, as the recording driver DLL's first handshake): any.
            const bool atItsRate = last.baud == 0 || writtenBaud_ == last.baud;
            if (last.answered && atItsRate && allAtOtherRates(next_, end, writtenBaud_)) {
                // The copy that was answered, however many the program sent before it.
                doneAt_[end] = at;
                next_ = end + 1;
            } else if (end > next_ || !q.answered) {
                next_ += 1;  // an unanswered copy
            }
            // else: the answered copy at another rate gets nothing, and is still to come.
            return std::nullopt;
        }
        // One copy more than recorded of the unanswered request just matched.
        if (next_ > 0 && requests[next_ - 1].bytes == written_ && !requests[next_ - 1].answered) return std::nullopt;
        // The program moved on within a run of unanswered copies: the rest go unsent.
        if (skipped || next_ == 0 || next_ >= requests.size() || requests[next_ - 1].bytes != requests[next_].bytes)
            break;
        const std::size_t end = requests[next_].runEnd;
        if (requests[end].answered || end + 1 >= requests.size() || requests[end + 1].bytes != written_) break;
        next_ = end + 1;
    }
    const std::string total = std::to_string(requests.size());
    if (next_ >= requests.size()) {
        return "replay diverged after the trace's last request (" + total + "), " + seconds(at) +
               " into the replay: the trace has nothing more, the program wrote " + describe(written_);
    }
    return "replay diverged at request " + std::to_string(next_ + 1) + " of " + total + ", " + seconds(at) +
           " into the replay (recorded at " + seconds(requests[next_].atMs) + "): the trace has " +
           describe(requests[next_].bytes) + ", the program wrote " + describe(written_);
}

std::optional<std::string> ReplayCore::take(const std::uint8_t* bytes, std::size_t n, std::uint32_t baud,
                                            double at) {
    for (std::size_t i = 0; i < n; ++i) {
        if (written_.empty()) {
            writtenBaud_ = baud;
            writtenSince_ = at;
        }
        // Bytes that are no packet end at the next sync byte, which begins the next request.
        if (!written_.empty() && written_[0] != wire::kSync && bytes[i] == wire::kSync) {
            if (auto line = match(at)) return line;
            written_.clear();
            writtenBaud_ = baud;
            writtenSince_ = at;
        }
        written_.push_back(bytes[i]);
        if (written_[0] == wire::kSync && written_.size() == requestLength(written_)) {
            if (auto line = match(at)) return line;
            written_.clear();
        }
    }
    return std::nullopt;
}

std::optional<std::string> ReplayCore::takeStale(double now) {
    if (written_.empty() || now - writtenSince_ < kRestOfRequestMs) return std::nullopt;
    return takeRest(now);
}

std::optional<std::string> ReplayCore::takeRest(double now) {
    if (written_.empty()) return std::nullopt;
    auto line = match(now);
    written_.clear();
    return line;
}

ReplayCore::Due ReplayCore::due(double now, double idleMs) {
    Due d;
    d.waitMs = idleMs;
    while (!gone_ && nextResponse_ < responses_.size()) {
        const Response& resp = responses_[nextResponse_];
        const double ref = resp.trigger < 0 ? 0.0 : doneAt_[static_cast<std::size_t>(resp.trigger)];
        if (ref < 0) break;  // its request not written yet (or not at its rate)
        const double at = ref + resp.delayMs * scale_;
        if (now < at) {
            d.waitMs = std::min(d.waitMs, at - now);
            break;
        }
        ++nextResponse_;
        const TraceEvent& e = trace_.events[resp.event];
        if (e.kind == EventKind::Gone) {
            gone_ = d.gone = true;
        } else {
            d.bytes.insert(d.bytes.end(), e.bytes.begin(), e.bytes.end());
        }
    }
    if (gone_) d.gone = true;
    if (!written_.empty()) d.waitMs = std::min(d.waitMs, kRestOfRequestMs);
    return d;
}

std::string ReplayCore::endedEarly(const std::string& how, double now) const {
    return "replay diverged at request " + std::to_string(next_ + 1) + " of " + std::to_string(requests_.size()) +
           ": " + how + " " + seconds(now) + " into the replay without writing it (recorded at " +
           seconds(requests_[next_].atMs) + ")";
}

}  // namespace usbdaq::session
