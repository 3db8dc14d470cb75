// What a capture or a log records besides its volts, so that a file tells
// its own story: the settings and the module it came from (metadata), when
// every request went out and its reply ended (the block table), and where
// the series broke (events). One record, written by any of the writers in
// writers.h and read back by readers.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "formats.h"
#include "module.h"

namespace usbdaq::tool {

// A moment on the host's two clocks: UTC for the calendar, the monotonic
// clock for durations (it is not set back or forward while a capture runs).
struct HostTime {
    double unixSeconds = 0.0;  // UTC, seconds since 1970-01-01
    double monoSeconds = 0.0;  // monotonic, seconds since the record began
};

// Both clocks read together, counted from one start.
class RecordClock {
public:
    RecordClock();
    HostTime now() const;
    // The start as metadata: ISO 8601 UTC, and the monotonic clock's own reading.
    std::string startUtc() const;
    double startUnixSeconds() const { return startUnix_; }
    double startMonotonicSeconds() const;

private:
    std::chrono::steady_clock::time_point start_;
    double startUnix_ = 0.0;
};

// One request and its reply. `requested` is read just before the library
// call that writes the request, `replied` just after it returns with the
// reply's last byte: the module samples in between, never outside.
struct BlockRecord {
    std::size_t first = 0;  // index of its first sample (a row of a log)
    std::size_t count = 0;  // samples (rows) it holds
    HostTime requested;
    HostTime replied;
    std::size_t missedBefore = 0;  // a log's intervals that passed without a reading before this one
};

// Where the series broke or the record ended. The kinds below are the ones
// the tool writes; readers keep any other kind they find.
struct RecordEvent {
    std::string kind;
    HostTime at;
    std::size_t sample = 0;  // samples held when it happened: the next one's index
    std::string detail;
};

namespace event {
inline constexpr const char* kBlockBoundary = "block_boundary";   // the module did not sample in between
inline constexpr const char* kTimeout = "timeout";                // no reply within the limit
inline constexpr const char* kUnplug = "unplug";                  // the module went away
inline constexpr const char* kReplug = "replug";                  // it came back, and the capture went on (--reconnect)
inline constexpr const char* kInterruption = "interruption";      // Ctrl-C or SIGTERM
inline constexpr const char* kFailure = "failure";                // a call failed otherwise
inline constexpr const char* kFileFailure = "file_failure";       // an output took no more
inline constexpr const char* kMissedInterval = "missed_interval";  // a log's reading came late
}  // namespace event

// The outcome of a record: how it ended.
namespace outcome {
inline constexpr const char* kRunning = "running";  // what a file killed before its end still says
inline constexpr const char* kComplete = "complete";
inline constexpr const char* kInterrupted = "interrupted";
inline constexpr const char* kTimedOut = "timed_out";
inline constexpr const char* kFailed = "failed";
}  // namespace outcome

// A whole record in memory: what a reader returns, and what a plot draws.
struct RecordData {
    Json metadata;
    std::vector<BlockRecord> blocks;
    std::vector<RecordEvent> events;
    std::vector<double> volts;  // row after row, one value per channel of the metadata
    Json outcome;

    std::size_t channelCount() const;
    std::size_t rows() const { return volts.size() / channelCount(); }
};

// Version of the record's layout in every format; readers refuse a newer one.
inline constexpr int kRecordVersion = 1;

// The metadata every record starts with; the command adds its own settings
// ("series" for a capture, "interval_s" for a log).
Json baseMetadata(const char* kind, const Module& module, const AnalogSetup& setup,
                  const std::vector<unsigned>& channels, const RecordClock& clock);

// {"state": ..., "samples": n} and, where they apply, "by" (the signal),
// "status" and "status_code" (the failed call's), "detail".
Json outcomeJson(const char* state, std::size_t samples, const std::string& by = {}, std::optional<int> status = {},
                 const std::string& detail = {});

Json blockJson(const BlockRecord& block);
Json eventJson(const RecordEvent& event);
BlockRecord blockFromJson(const Json& j);
RecordEvent eventFromJson(const Json& j);

// ISO 8601 UTC with microseconds: "2026-12-25T06:30:00.123456Z".
std::string isoUtc(double unixSeconds);

}  // namespace usbdaq::tool
