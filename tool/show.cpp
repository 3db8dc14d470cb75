// show and plot: a saved capture or log read back and told, or drawn.
#include <fmt/format.h>

#include "capture_output.h"
#include "commands.h"
#include "readers.h"
#include "record_plot.h"
#include "writers.h"

namespace usbdaq::tool {

namespace {

// Strings go in without the quotes dump() would add; other values, arrays included, become their
// JSON text, such as 5 or null.
std::string leaf(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The metadata's leaves as "key.sub  value" lines.
void metadataRows(Table& t, const Json& j, const std::string& prefix) {
    // Only objects are descended into, with the prefix growing at each level: {"a":{"b":1}} gives
    // the row "a.b  1". An empty object leaves no row.
    for (const auto& [key, value] : j.items()) {
        if (value.is_object()) metadataRows(t, value, prefix + key + ".");
        else t.add({prefix + key, leaf(value)});
    }
}

}  // namespace

void runShow(Format format, const std::string& path) {
    const RecordData r = loadRecord(path);
    if (format == Format::Json) {
        Json blocks = Json::array(), events = Json::array();
        for (const auto& b : r.blocks) blocks.push_back(blockJson(b));
        for (const auto& e : r.events) events.push_back(eventJson(e));
        emitJson({{"file", path}, {"metadata", r.metadata}, {"blocks", blocks}, {"events", events},
                  {"outcome", r.outcome}, {"rows", r.rows()}});
        return;
    }
    Table meta({"field", "value"}, {0, 1});
    metadataRows(meta, r.metadata, "");
    // An outcome that isn't an object adds no rows here, while the JSON form passes it on as it
    // stands.
    if (r.outcome.is_object()) metadataRows(meta, r.outcome, "outcome.");
    meta.add({"rows", fmt::format("{}", r.rows())});
    Table blocks({"block", "first", "count", "request_utc", "request_s", "reply_s", "missed"});
    for (std::size_t i = 0; i < r.blocks.size(); ++i) {
        const BlockRecord& b = r.blocks[i];
        // NaN marks a block with no wall-clock time; its cell stays blank and the monotonic times
        // are still shown.
        blocks.add({fmt::format("{}", i), fmt::format("{}", b.first), fmt::format("{}", b.count),
                    std::isnan(b.requested.unixSeconds) ? "" : isoUtc(b.requested.unixSeconds),
                    fmt::format("{:.6f}", b.requested.monoSeconds), fmt::format("{:.6f}", b.replied.monoSeconds),
                    fmt::format("{}", b.missedBefore)});
    }
    Table events({"event", "sample", "time_s", "detail"}, {0, 3});
    for (const RecordEvent& e : r.events)
        events.add({e.kind, fmt::format("{}", e.sample), fmt::format("{:.6f}", e.at.monoSeconds), e.detail});
    if (format == Format::Csv) {
        emit(meta.csv() + "\n" + blocks.csv() + "\n" + events.csv());
        return;
    }
    // With no events the heading "0 events:" stands alone, without an empty table under it. The
    // plural "s" is dropped for a count of exactly one.
    emit(fmt::format("{}\n{}\n{} block{}:\n{}\n{} event{}:\n{}", path, meta.render(), r.blocks.size(),
                     r.blocks.size() == 1 ? "" : "s", blocks.render(), r.events.size(),
                     r.events.size() == 1 ? "" : "s", events.rows() ? events.render() : ""));
}

// Loads the record before the output is opened, so a record that fails to load with an exception
// never gets as far as the SVG file.
void runPlotFile(const std::string& path, const std::string& svgPath) {
    const RecordData r = loadRecord(path);
    OutputFile svg(svgPath);
    try {
        svg.writeAll(recordSvg(r));
        svg.close();
    } catch (const FileFailure&) {
        // The output is discarded before the failure goes on to the caller; the "wrote" line is
        // reached only after close() has returned.
        svg.discard();
        throw;
    }
    emit(fmt::format("wrote {}\n", svgPath));
}

}  // namespace usbdaq::tool
