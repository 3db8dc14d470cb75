/*
 * Turns a record into one SVG by way of a single series and a list of segments, each giving the
 * start and count of a run of samples and the x of its first one. A log is regrouped by channel
 * and its rows are joined until an interval was missed. Any other record is drawn from its volts
 * as they stand, one segment per block when the period is known and one for everything otherwise.
 * Both paths end in seriesSvg with labels taken from the metadata.
 */
#include "record_plot.h"

#include <fmt/format.h>

#include "commands.h"
#include "plot.h"
#include "writers.h"

namespace usbdaq::tool {

namespace {

// A record without a channel list gives an empty vector, which the capture title below tests
// before it takes the first entry.
std::vector<unsigned> channelsOf(const Json& metadata) {
    std::vector<unsigned> out;
    for (const Json& c : metadata.value("channels", Json::array())) out.push_back(c.get<unsigned>());
    return out;
}

}  // namespace

std::string recordSvg(const RecordData& record) {
    const Json& m = record.metadata;
    const std::optional<double> period = recordPeriod(m);
    const std::size_t channels = record.channelCount();
    const std::size_t rows = record.rows();
    const std::vector<unsigned> ids = channelsOf(m);
    PlotLabels labels;
    labels.yLabel = "input (V)";
    std::vector<PlotSegment> segments;
    // Zero of the time axis; without blocks there is no front() to read.
    const double firstRequest = record.blocks.empty() ? 0.0 : record.blocks.front().requested.monoSeconds;
    if (m.value("kind", "") == "log") {
        labels.title = fmt::format("Analog channel{} {}: {} reading{}{}", ids.size() == 1 ? "" : "s",
                                   idRanges({ids.begin(), ids.end()}), rows, rows == 1 ? "" : "s",
                                   period ? fmt::format(" every {:g} s", *period) : "");
        std::size_t missed = 0;
        for (const BlockRecord& b : record.blocks) missed += b.missedBefore;
        if (missed > 0) labels.note = fmt::format("{} interval{} missed (gaps)", missed, missed == 1 ? "" : "s");
        labels.xLabel = "time (s)";
        labels.xPerSample = period.value_or(1.0);
        // Rows follow each other at the interval; a missed one breaks the line.
        std::vector<double> series(rows * channels);
        // From row by row to channel by channel, since a segment needs its samples side by side.
        // With 2 channels and 5 rows, row 3 of channel 1 moves from volts[7] to series[8].
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t r = 0; r < rows; ++r) series[c * rows + r] = record.volts[r * channels + c];
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t i = 0; i < record.blocks.size();) {
                // Block i opens the run whatever its own missedBefore; j stops at the next block
                // that follows a gap. With three one-row blocks, the third after a gap, the
                // segments hold 2 rows and 1 row.
                std::size_t j = i + 1;
                while (j < record.blocks.size() && record.blocks[j].missedBefore == 0) ++j;
                const BlockRecord& b = record.blocks[i];
                const std::size_t count = record.blocks[j - 1].first + record.blocks[j - 1].count - b.first;
                segments.push_back({c * rows + b.first, count, b.requested.monoSeconds - firstRequest, c});
                i = j;
            }
        }
        return seriesSvg(series, segments, labels);
    }
    const Json gains = m.value("gains", Json::array());
    if (ids.empty() || gains.empty()) {  // a CSV without its sidecar: no channel known
        labels.title = fmt::format("Capture: {} samples", rows);
    } else {
        const int gain = gains.front().get<int>();
        labels.title = fmt::format("Analog channel {}: {} samples, gain {} (±{:g} V)", ids.front(), rows, gain,
                                   m.value("ranges_v", Json::array({10.0})).front().get<double>());
    }
    // value() throws on anything but an object, so a null or absent series becomes an empty one.
    const Json series = m.contains("series") && m["series"].is_object() ? m["series"] : Json::object();
    const std::size_t asked = series.value("samples_asked", rows);
    if (rows < asked) labels.title += fmt::format(" of {} asked", asked);
    if (record.blocks.size() > 1)
        labels.note = fmt::format("{} requests of up to {} samples; the module does not sample between them",
                                  record.blocks.size(), series.value("setting_a", record.blocks.front().count));
    if (period) {
        labels.xLabel = "time (ms)";
        labels.xPerSample = *period * 1e3;
        for (const BlockRecord& b : record.blocks)
            segments.push_back({b.first, b.count, (b.requested.monoSeconds - firstRequest) * 1e3});
    } else {  // no time known: the samples one after the other
        labels.xLabel = "sample number";
        segments.push_back({0, rows, 0.0});
    }
    return seriesSvg(record.volts, segments, labels);
}

}  // namespace usbdaq::tool
