/*
 * Builds the JSON that describes a record and turns its blocks and events back into structs.
 * RecordClock fixes the start once; baseMetadata writes that start, and the monotonic times of
 * blocks and events count from it. The writing and reading functions share their key names, so a
 * key changed in one has to change in the other. The UTC texts are for people: reading back uses
 * the numeric seconds.
 */
#include "record.h"

#include <dlfcn.h>
#include <time.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "api/status_names.h"
#include "commands.h"

namespace usbdaq::tool {

namespace {

// The calendar clock, which can be set while a run goes on; durations are taken from the monotonic
// clock instead.
double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The library this run loaded, found from one of its functions: its file
// name carries the version the loader chose, which may differ from the
// tool's own.
Json libraryJson() {
    Dl_info info{};
    Json out{{"version", nullptr}, {"path", nullptr}};
    // On failure both fields stay null, so a record can still be written without knowing the
    // library.
    if (dladdr(reinterpret_cast<void*>(&DAQ_Open), &info) == 0 || info.dli_fname == nullptr) return out;
    std::error_code error;
    // Follows the links to the real file, whose name usually carries the fuller version. If that
    // fails, the loader's own name is used.
    const auto path = std::filesystem::canonical(info.dli_fname, error);
    const std::string file = error ? std::string(info.dli_fname) : path.string();
    out["path"] = file;
    const std::string name = std::filesystem::path(file).filename().string();
    // Takes what follows ".so.", four characters on: "libx.so.1.2.3" gives "1.2.3". A name ending
    // in plain ".so" leaves the version null.
    if (const auto so = name.find(".so."); so != std::string::npos) out["version"] = name.substr(so + 4);
    return out;
}

// A missing key or a value of another type reads as empty instead of throwing.
std::string text(const Json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}
// The JSON library writes NaN as null, so an unknown time saved that way comes back here as NaN,
// not as an error or as 0.
double number(const Json& j, const char* key) {
    return j.contains(key) && j[key].is_number() ? j[key].get<double>() : std::nan("");
}

}  // namespace

// Gives at least 1, even for metadata that is no object or lists no channels, because rows()
// divides by it.
std::size_t RecordData::channelCount() const {
    const std::size_t n = metadata.is_object() ? metadata.value("channels", Json::array()).size() : 0;
    return n == 0 ? 1 : n;
}

// The two clocks are read one right after the other, so both starts stand for practically the same
// moment.
RecordClock::RecordClock() : start_(std::chrono::steady_clock::now()), startUnix_(unixNow()) {}

// The calendar time is read afresh, not derived from the start, so a clock set during the run
// shows as a difference between the two values.
HostTime RecordClock::now() const {
    const auto mono = std::chrono::steady_clock::now();
    return {unixNow(), std::chrono::duration<double>(mono - start_).count()};
}

std::string RecordClock::startUtc() const { return isoUtc(startUnix_); }

// The clock's reading since its own epoch, not since the record began, so it can be set against
// other readings of the same clock.
double RecordClock::startMonotonicSeconds() const {
    return std::chrono::duration<double>(start_.time_since_epoch()).count();
}

std::string isoUtc(double unixSeconds) {
    // floor, not truncation, keeps the fraction positive before 1970 too: -0.25 splits into second
    // -1 and 750000 microseconds.
    const double whole = std::floor(unixSeconds);
    const auto t = static_cast<time_t>(whole);
    auto micros = static_cast<long>(std::lround((unixSeconds - whole) * 1e6));
    // Rounding can reach a full second: a fraction of 0.9999996 gives 1000000, which would need
    // seven digits. It is held at 999999 rather than carried into the seconds already taken.
    if (micros >= 1'000'000) micros = 999'999;
    struct tm utc {};
    gmtime_r(&t, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
}

Json baseMetadata(const char* kind, const Module& module, const AnalogSetup& setup,
                  const std::vector<unsigned>& channels, const RecordClock& clock) {
    Json gains = Json::array(), ranges = Json::array();
    // Gains and ranges run parallel to the channel list, entry by entry. The range is the full
    // scale divided by the gain, so a gain of 4 leaves a quarter of it.
    for (unsigned c : channels) {
        gains.push_back(setup.gainOf(c));
        ranges.push_back(wire::kFullScaleVolts / setup.gainOf(c));
    }
    const DeviceIdentity device = deviceIdentity();
    // Settings the run did not make and identities that are not known are written as null, so the
    // keys are present in every record and a reader can tell "unknown" from a value.
    Json out{{"usbdaq_record", kRecordVersion},
             {"kind", kind},
             {"channels", channels},
             {"gains", gains},
             {"ranges_v", ranges},
             {"mode", setup.mode ? Json(*setup.mode) : Json(nullptr)},
             {"rate", setup.rate ? Json(*setup.rate) : Json(nullptr)},
             {"module", moduleInfoJson(module)},
             {"device", {{"path", device.path.empty() ? Json(nullptr) : Json(device.path)},
                         {"serial", device.serial.empty() ? Json(nullptr) : Json(device.serial)}}},
             {"tool_version", USBDAQ_VERSION},
             {"library", libraryJson()},
             {"virtual_module", onVirtualModule() ? Json{{"options", virtualModuleOptions()}} : Json(nullptr)},
             {"start_utc", clock.startUtc()},
             {"start_unix_s", clock.startUnixSeconds()},
             {"start_monotonic_s", clock.startMonotonicSeconds()}};
    return out;
}

// The optional keys are left out when they do not apply. The status is an optional, not a number
// with a special value, so that any code, 0 included, can be recorded.
Json outcomeJson(const char* state, std::size_t samples, const std::string& by, std::optional<int> status,
                 const std::string& detail) {
    Json out{{"state", state}, {"samples", samples}};
    if (!by.empty()) out["by"] = by;
    if (status) {
        out["status"] = statusName(*status);
        out["status_code"] = *status;
    }
    if (!detail.empty()) out["detail"] = detail;
    return out;
}

// Each moment is written three ways: as readable text, as calendar seconds and as seconds from the
// record's start.
Json blockJson(const BlockRecord& b) {
    return {{"first", b.first},
            {"count", b.count},
            {"request_utc", isoUtc(b.requested.unixSeconds)},
            {"request_unix_s", b.requested.unixSeconds},
            {"request_monotonic_s", b.requested.monoSeconds},
            {"reply_utc", isoUtc(b.replied.unixSeconds)},
            {"reply_unix_s", b.replied.unixSeconds},
            {"reply_monotonic_s", b.replied.monoSeconds},
            {"missed_before", b.missedBefore}};
}

Json eventJson(const RecordEvent& e) {
    return {{"kind", e.kind},
            {"sample", e.sample},
            {"utc", isoUtc(e.at.unixSeconds)},
            {"unix_s", e.at.unixSeconds},
            {"monotonic_s", e.at.monoSeconds},
            {"detail", e.detail}};
}

// Missing counts become 0 but missing times become NaN, since 0 would pass for a real moment at
// the start of the record.
BlockRecord blockFromJson(const Json& j) {
    BlockRecord b;
    b.first = j.value("first", std::size_t{0});
    b.count = j.value("count", std::size_t{0});
    b.requested = {number(j, "request_unix_s"), number(j, "request_monotonic_s")};
    b.replied = {number(j, "reply_unix_s"), number(j, "reply_monotonic_s")};
    b.missedBefore = j.value("missed_before", std::size_t{0});
    return b;
}

// The kind is taken as it stands, without checking it against the known ones, so a kind this tool
// does not write is kept.
RecordEvent eventFromJson(const Json& j) {
    RecordEvent e;
    e.kind = text(j, "kind");
    e.sample = j.value("sample", std::size_t{0});
    e.at = {number(j, "unix_s"), number(j, "monotonic_s")};
    e.detail = text(j, "detail");
    return e;
}

}  // namespace usbdaq::tool
