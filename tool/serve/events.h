// What the page is sent, as Server-Sent Events: every event gets a number,
// each connection of the page waits for the numbers after the last it sent,
// and the oldest events go once a connection that far behind could not
// keep up anyway.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace usbdaq::tool::serve {

class EventStream {
public:
    // Adds one event whose data is `json` (one line).
    void publish(const std::string& json);
    // Ends every connection after the events published so far.
    void close();
    bool closed() const;
    // The number of the newest event (0: none yet).
    std::uint64_t newest() const;

    // The events after `after`, as the text of an event stream, waiting up to
    // `wait` for one; "" when none came (the caller sends a keep-alive).
    // `after` is moved to the last one returned; a connection left behind
    // by more than the stream keeps resumes at the oldest kept.
    std::string takeAfter(std::uint64_t& after, std::chrono::milliseconds wait);

private:
    static constexpr std::size_t kKept = 4096;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> events_;  // events_[i] is number first_ + i
    std::uint64_t first_ = 1;
    bool closed_ = false;
};

}  // namespace usbdaq::tool::serve
