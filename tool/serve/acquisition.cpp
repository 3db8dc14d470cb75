#include "serve/acquisition.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "failure.h"
#include "formats.h"

namespace usbdaq::tool::serve {

namespace {

// What the library's own limit leaves a reply beyond its samples' time, as
// the capture reckons.
constexpr double kReplyMarginSeconds = 5.0;

std::string number(double v) { return exactNumber(v); }

std::string pairs(const int* ids, const auto* values, int count, bool unsignedValues) {
    std::vector<std::pair<int, std::string>> records;
    for (int i = 0; i < count; ++i) {
        std::string v;
        if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<decltype(values)>>, double>)
            v = number(values[i]);
        else
            v = unsignedValues ? fmt::format("{}", static_cast<std::uint32_t>(values[i])) : fmt::format("{}", values[i]);
        records.emplace_back(ids[i + 1], std::move(v));
    }
    std::ranges::sort(records);  // the module reports in no fixed order
    std::string out = "[";
    for (const auto& [id, v] : records) out += fmt::format("{}[{},{}]", out.size() > 1 ? "," : "", id, v);
    return out + "]";
}

}  // namespace

Acquisition::Acquisition(DAQ_Handle handle, AnalogSetup setup, ServeRequest request, EventStream& events,
                         Clock::time_point start)
    : handle_(handle),
      setup_(std::move(setup)),
      request_(std::move(request)),
      events_(events),
      start_(start),
      period_(request_.periodUs ? *request_.periodUs / 1e6 : 1.0 / std::max(1, setup_.rate.value_or(1))),
      endedFuture_(ended_.get_future()),
      nextSample_(request_.charted.size(), 0),
      buffer_(std::make_unique_for_overwrite<double[]>(DAQ_MAX_SERIES_SAMPLES)) {}

Acquisition::~Acquisition() {
    if (thread_.joinable()) thread_.detach();  // stop() gave up on a call that does not return
}

void Acquisition::start() {
    thread_ = std::thread([this] {
        loop();
        ended_.set_value();
    });
}

bool Acquisition::stop(std::chrono::milliseconds wait) {
    stop_ = true;
    if (!thread_.joinable()) return true;
    if (endedFuture_.wait_for(wait) != std::future_status::ready) return false;
    thread_.join();
    return true;
}

double Acquisition::secondsNow() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

Outcome Acquisition::control(Task task) {
    std::future<Outcome> result;
    {
        std::lock_guard lock(mutex_);
        if (gone_) return {503, Json{{"error", "the module is gone: " + *gone_}}.dump()};
        controls_.emplace_back(std::move(task));
        result = controls_.back().get_future();
    }
    // A series of a long block is in flight; the task runs after it.
    const double blockSeconds = request_.blockSamples * period_ * static_cast<double>(request_.charted.size());
    if (result.wait_for(std::chrono::duration<double>(blockSeconds * 2 + 2 * kReplyMarginSeconds)) !=
        std::future_status::ready)
        return {504, Json{{"error", "the module did not get to the request in time"}}.dump()};
    try {
        return result.get();
    } catch (const std::future_error&) {
        return {503, Json{{"error", "the module is gone"}}.dump()};
    }
}

std::optional<std::string> Acquisition::overdue() {
    std::lock_guard lock(mutex_);
    if (pendingSince_ < 0 || overdueTold_ || secondsNow() - pendingSince_ < pendingLimit_) return std::nullopt;
    overdueTold_ = true;
    return fmt::format("{}: the module has not answered for {:.3g} s", pendingWhat_, secondsNow() - pendingSince_);
}

std::optional<std::string> Acquisition::gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
}

std::string Acquisition::lastSnapshot() const {
    std::lock_guard lock(mutex_);
    return lastSnapshot_;
}

void Acquisition::mark(const char* kind, double at, const std::string& text, std::optional<unsigned> channel) {
    Json m{{"type", "mark"}, {"kind", kind}, {"t", at}, {"text", text}};
    m["channel"] = channel ? Json(*channel) : Json(nullptr);
    events_.publish(m.dump());
}

bool Acquisition::failed(int status, const std::string& what, std::optional<unsigned> channel) {
    const std::string line = failureLine(DaqFailure(what, status));
    const double at = secondsNow();
    // The link is gone for good, or the request could not even be written:
    // a module unplugged or a virtual one vanished.
    if (status == DAQ_ErrLinkLost || status == DAQ_ErrWrite) {
        {
            std::lock_guard lock(mutex_);
            gone_ = line;
        }
        mark("gone", at, line, channel);
        std::fputs((line + "; the page stays up until Ctrl-C\n").c_str(), stderr);
        return true;
    }
    mark(status == DAQ_ErrTimeout ? "timeout" : "fault", at, line, channel);
    // After a time-out the module may have taken a late request: configure the
    // channels again, as after any open.
    if (status == DAQ_ErrTimeout)
        for (unsigned c : setup_.allChannels()) DAQ_SetADCConf(handle_, c, 1, setup_.gainOf(c));
    return false;
}

void Acquisition::runControls() {
    while (true) {
        std::packaged_task<Outcome(DAQ_Handle, const Reported&)> task;
        Reported reported;
        {
            std::lock_guard lock(mutex_);
            if (controls_.empty()) return;
            task = std::move(controls_.front());
            controls_.pop_front();
            reported = reported_;
        }
        task(handle_, reported);
    }
}

void Acquisition::readSeries(unsigned channel) {
    const std::size_t index = static_cast<std::size_t>(
        std::find(request_.charted.begin(), request_.charted.end(), channel) - request_.charted.begin());
    const int flag = request_.periodUs ? 1 : 0;
    const int settingB = request_.periodUs ? static_cast<int>(*request_.periodUs) : 0;
    const int ask = static_cast<int>(request_.blockSamples);
    const double sentAt = secondsNow();
    const std::string what = fmt::format("cannot read a series of analog channel {}", channel);
    {
        std::lock_guard lock(mutex_);
        pendingSince_ = sentAt;
        // The library waits for a series without a limit: past --timeout, or
        // else twice the series' time plus a margin, the page is told (the
        // call cannot be given up; a snapshot keeps the library's own limit).
        const std::optional<double> user = waitLimit();
        pendingLimit_ = user ? (*user > 0 ? *user : HUGE_VAL) : 2 * ask * period_ + kReplyMarginSeconds;
        pendingWhat_ = what;
        overdueTold_ = false;
    }
    int count = 0;
    const int status = DAQ_ReadADCEx(handle_, channel, flag, ask, settingB, &count, buffer_.get());
    {
        std::lock_guard lock(mutex_);
        pendingSince_ = -1.0;
    }
    if (status != DAQ_Ok) {
        if (failed(status, what, channel)) stop_ = true;
        return;
    }
    // Sample i was taken i periods after the request went out.
    std::string text = fmt::format(R"({{"type":"block","channel":{},"block":{},"first":{},"t0":{},"dt":{},"volts":[)",
                                   channel, blocks_++, nextSample_[index], number(sentAt), number(period_));
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += number(buffer_[static_cast<std::size_t>(i)]);
    }
    text += "]}";
    nextSample_[index] += static_cast<std::uint64_t>(count);
    events_.publish(text);
}

void Acquisition::readSnapshot() {
    int adcIds[DAQ_SNAPSHOT_IDS], dgtIds[DAQ_SNAPSHOT_IDS], cnterIds[DAQ_SNAPSHOT_IDS];
    double volts[DAQ_SNAPSHOT_VALUES];
    int states[DAQ_SNAPSHOT_VALUES], values[DAQ_SNAPSHOT_VALUES];
    const double at = secondsNow();
    const int status = DAQ_ReadAll(handle_, adcIds, volts, dgtIds, states, cnterIds, values);
    if (status != DAQ_Ok) {
        if (failed(status, "cannot read the snapshot of every input", std::nullopt)) stop_ = true;
        return;
    }
    std::string text = fmt::format(R"({{"type":"snapshot","t":{},"analog":{},"digital":{},"counters":{}}})",
                                   number(at), pairs(adcIds, volts, adcIds[0], false),
                                   pairs(dgtIds, states, dgtIds[0], false), pairs(cnterIds, values, cnterIds[0], true));
    {
        std::lock_guard lock(mutex_);
        lastSnapshot_ = text;
        reported_.lines = {dgtIds + 1, dgtIds + 1 + dgtIds[0]};
        reported_.counters = {cnterIds + 1, cnterIds + 1 + cnterIds[0]};
    }
    events_.publish(text);
}

void Acquisition::loop() {
    readSnapshot();
    while (!stop_) {
        for (unsigned channel : request_.charted) {
            runControls();
            if (stop_) break;
            readSeries(channel);
            if (stop_) break;
        }
        if (stop_) break;
        runControls();
        readSnapshot();
    }
    // Whatever the page asked for after the module went is answered.
    std::lock_guard lock(mutex_);
    controls_.clear();  // their callers see a broken promise: the module is gone
}

}  // namespace usbdaq::tool::serve
