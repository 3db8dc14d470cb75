/*
 * Keeps the latest events as ready-made text under consecutive numbers, so that each reader needs
 * only the last number it has seen; publish and close wake the readers waiting in takeAfter.
 */
#include "serve/events.h"

#include <fmt/format.h>

namespace usbdaq::tool::serve {

void EventStream::publish(const std::string& json) {
    std::lock_guard lock(mutex_);
    events_.push_back(fmt::format("id: {}\ndata: {}\n\n", first_ + events_.size(), json));
    if (events_.size() > kKept) {
        events_.pop_front();
        ++first_;
    }
    changed_.notify_all();
}

void EventStream::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

bool EventStream::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::uint64_t EventStream::newest() const {
    std::lock_guard lock(mutex_);
    return first_ + events_.size() - 1;
}

std::string EventStream::takeAfter(std::uint64_t& after, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    auto newest = [&] { return first_ + events_.size() - 1; };
    changed_.wait_for(lock, wait, [&] { return newest() > after || closed_; });
    // Without this the unsigned index below would wrap: with first_ at 5 and after at 2, after
    // becomes 4 and reading starts at number 5.
    if (after + 1 < first_) after = first_ - 1;
    std::string text;
    for (std::uint64_t n = after + 1; n <= newest(); ++n) text += events_[n - first_];
    after = newest();
    return text;
}

}  // namespace usbdaq::tool::serve
