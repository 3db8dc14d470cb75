// The one thread that talks to the module while the page is served: the
// library's calls must never overlap, so the series of the charted channels,
// the snapshots between them and the outputs the page asks for all run here,
// one after the other, and what they read goes out as events.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "commands.h"
#include "serve/events.h"
#include "usbdaq.h"

namespace usbdaq::tool::serve {

using Clock = std::chrono::steady_clock;

// An answer for the page: the HTTP status and a JSON body.
struct Outcome {
    int http = 200;
    std::string body;
};

// What the module reported in its last snapshot, for checking what the page names.
struct Reported {
    std::set<unsigned> lines, counters;
};

class Acquisition {
public:
    Acquisition(DAQ_Handle handle, AnalogSetup setup, ServeRequest request, EventStream& events, Clock::time_point start);
    ~Acquisition();
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

    void start();
    // Asks the thread to stop after its current call; true once it has within `wait`.
    bool stop(std::chrono::milliseconds wait);

    // Runs `task` on this thread between two requests and waits for its outcome.
    using Task = std::function<Outcome(DAQ_Handle, const Reported&)>;
    Outcome control(Task task);

    // A series not answered within twice its time plus a margin: its text,
    // once per request; unset otherwise.
    std::optional<std::string> overdue();
    // The module went away (its failure line), or unset.
    std::optional<std::string> gone() const;
    // The last snapshot event, for a page that connects later ("" none yet).
    std::string lastSnapshot() const;

    double secondsNow() const;

private:
    void loop();
    void runControls();
    void readSeries(unsigned channel);
    void readSnapshot();
    // A failed call: marks it on the page; true when the module is gone.
    bool failed(int status, const std::string& what, std::optional<unsigned> channel);
    void mark(const char* kind, double at, const std::string& text, std::optional<unsigned> channel);

    DAQ_Handle handle_;
    AnalogSetup setup_;
    ServeRequest request_;
    EventStream& events_;
    Clock::time_point start_;
    double period_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::promise<void> ended_;
    std::future<void> endedFuture_;

    mutable std::mutex mutex_;
    std::deque<std::packaged_task<Outcome(DAQ_Handle, const Reported&)>> controls_;
    std::optional<std::string> gone_;
    std::string lastSnapshot_;
    Reported reported_;
    double pendingSince_ = -1.0, pendingLimit_ = 0.0;
    std::string pendingWhat_;
    bool overdueTold_ = false;

    std::vector<std::uint64_t> nextSample_;  // per charted channel
    std::uint64_t blocks_ = 0;
    std::unique_ptr<double[]> buffer_;
};

}  // namespace usbdaq::tool::serve
