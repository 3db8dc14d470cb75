/*
 * Draws samples as one self-contained SVG text. seriesSvg first fixes the x and y scales, then
 * appends title, grid, frame and one shape per drawable segment, in painting order. Each segment
 * is a window (first, count) into the shared samples, placed at its own x0. The windows must lie
 * inside samples, and xPerSample must be positive.
 */
#include "plot.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace usbdaq::tool {

namespace {

constexpr double kWidth = 900, kHeight = 480;
constexpr double kLeft = 90, kRight = 30, kTop = 56, kBottom = 60;
// 900 - 90 - 30 = 780 wide and 480 - 56 - 60 = 364 high.
constexpr double kPlotW = kWidth - kLeft - kRight, kPlotH = kHeight - kTop - kBottom;
// Bounds the intervals rather than the labels: eight whole steps have nine ticks, both ends
// included.
constexpr int kMaxTicks = 8;
// The first series keeps the colour it always had.
constexpr const char* kColours[] = {"#1f5fbf", "#c0392b", "#27ae60", "#8e44ad", "#d68910", "#17a589", "#7f8c8d",
                                    "#2c3e50"};

// Rounds span / maxTicks up to 1, 2, 5 or 10 times a power of ten. Span 3.3 with 8 ticks gives raw
// 0.4125 and magnitude 0.1, so the step is 0.5. The span must be above zero for the logarithm.
double niceStep(double span, int maxTicks) {
    double raw = span / maxTicks;
    double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * magnitude >= raw) return m * magnitude;
    // Reached only if rounding leaves ten magnitudes just under raw.
    return 10.0 * magnitude;
}

// Enough decimals to tell neighbouring ticks apart.
std::string tickLabel(double value, double step) {
    // Step 0.5 has log10 of about -0.3, floor -1, so one decimal; step 20 gets none. The 1e-9
    // stops a power of ten whose logarithm lands just low from gaining a decimal.
    int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    // Repeated addition in niceTicks can leave a tiny residue where zero is meant.
    if (std::abs(value) < step * 1e-6) value = 0.0;  // no "-0.0"
    return fmt::format("{:.{}f}", value, decimals);
}

std::string escapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

struct Range {
    double low, high;
};

Range valueRange(const std::vector<double>& samples) {
    double low = INFINITY, high = -INFINITY;
    for (double v : samples) {
        if (!std::isfinite(v)) continue;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    // Still infinite when samples is empty or holds no finite value.
    if (low > high) return {-1.0, 1.0};  // nothing to show
    // Samples from 0 to 2 get a pad of 0.1; a constant 5 gets 0.5, and a constant 0 gets 0.001.
    // The range thus keeps a height, which py divides by and niceStep takes the logarithm of.
    double pad = high - low > 1e-12 ? (high - low) * 0.05 : std::max(1e-3, std::abs(high) * 0.1);
    return {low - pad, high + pad};
}

}  // namespace

std::vector<double> niceTicks(double low, double high, int maxTicks) {
    std::vector<double> ticks;
    // Written as a negation so that a NaN bound also returns no ticks.
    if (!(high > low) || maxTicks < 1) return ticks;
    double step = niceStep(high - low, maxTicks);
    // Starts at the first multiple of step not below low: -0.1 to 2.1 with step 0.5 gives 0, 0.5,
    // 1, 1.5, 2. The tolerances keep an end tick that rounding pushed slightly outside.
    for (double t = std::ceil(low / step - 1e-9) * step; t <= high + step * 1e-9; t += step)
        ticks.push_back(t);
    return ticks;
}

std::string seriesSvg(const std::vector<double>& samples, const std::vector<PlotSegment>& segments,
                      const PlotLabels& labels) {
    double xEnd = 0.0;
    // Empty segments are skipped because count is unsigned and count - 1 would wrap.
    for (const PlotSegment& seg : segments)
        if (seg.count > 0) xEnd = std::max(xEnd, seg.x0 + static_cast<double>(seg.count - 1) * labels.xPerSample);
    // A lone sample at x = 0 has no extent; one sample interval stands in, so px does not divide
    // by zero.
    const double xSpan = xEnd > 0.0 ? xEnd : labels.xPerSample;
    Range y = valueRange(samples);
    {  // widen to whole ticks so the frame starts and ends on a labelled value
        double step = niceStep(y.high - y.low, kMaxTicks);
        // Samples from 0 to 3 are padded to -0.15 to 3.15, the step is 0.5, and the frame becomes
        // -0.5 to 3.5.
        y = {std::floor(y.low / step) * step, std::ceil(y.high / step) * step};
    }
    auto px = [&](double x) { return kLeft + x / xSpan * kPlotW; };
    // SVG's y grows downwards, so y.high lands on kTop and y.low on the bottom edge.
    auto py = [&](double v) { return kTop + (y.high - v) / (y.high - y.low) * kPlotH; };

    std::string svg = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
        "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"13\">\n"
        "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        "<text x=\"{2}\" y=\"28\" text-anchor=\"middle\" font-size=\"17\">{3}</text>\n",
        kWidth, kHeight, kLeft + kPlotW / 2, escapeXml(labels.title));
    if (!labels.note.empty())
        svg += fmt::format("<text x=\"{}\" y=\"44\" text-anchor=\"middle\" font-size=\"12\" fill=\"#555\">{}</text>\n",
                           kLeft + kPlotW / 2, escapeXml(labels.note));

    for (double t : niceTicks(y.low, y.high, kMaxTicks)) {
        double yy = py(t);
        // The step given to tickLabel comes from the same span and tick limit as niceTicks uses,
        // so the decimals fit the spacing.
        svg += fmt::format(
            "<line x1=\"{0}\" y1=\"{1:.1f}\" x2=\"{2}\" y2=\"{1:.1f}\" stroke=\"#e4e4e4\"/>\n"
            "<text x=\"{3}\" y=\"{4:.1f}\" text-anchor=\"end\">{5}</text>\n",
            kLeft, yy, kLeft + kPlotW, kLeft - 8, yy + 4, tickLabel(t, niceStep(y.high - y.low, kMaxTicks)));
    }
    double xStep = niceStep(xSpan, kMaxTicks);
    // The x axis starts at 0 whatever the segments' x0, and is not widened, so the last tick may
    // fall short of the right edge.
    for (double t : niceTicks(0.0, xSpan, kMaxTicks)) {
        double xx = px(t);
        svg += fmt::format(
            "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#e4e4e4\"/>\n"
            "<text x=\"{0:.1f}\" y=\"{3}\" text-anchor=\"middle\">{4}</text>\n",
            xx, kTop, kTop + kPlotH, kTop + kPlotH + 20, tickLabel(t, xStep));
    }
    svg += fmt::format(
        "<rect x=\"{0}\" y=\"{1}\" width=\"{2}\" height=\"{3}\" fill=\"none\" stroke=\"black\"/>\n"
        "<text x=\"{4}\" y=\"{5}\" text-anchor=\"middle\">{6}</text>\n"
        "<text x=\"22\" y=\"{7}\" text-anchor=\"middle\" transform=\"rotate(-90 22 {7})\">{8}</text>\n",
        kLeft, kTop, kPlotW, kPlotH, kLeft + kPlotW / 2, kHeight - 14, escapeXml(labels.xLabel),
        kTop + kPlotH / 2, escapeXml(labels.yLabel));

    // More samples than pixel columns: each column shows its lowest and
    // highest sample, so peaks survive and the file stays small.
    for (const PlotSegment& seg : segments) {
        if (seg.count == 0) continue;
        std::string points;
        auto point = [&](std::size_t i) {
            double x = seg.x0 + static_cast<double>(i - seg.first) * labels.xPerSample;
            // A non-finite sample is left out, and the line joins its neighbours directly.
            if (std::isfinite(samples[i])) points += fmt::format("{:.1f},{:.1f} ", px(x), py(samples[i]));
        };
        const double segWidth = static_cast<double>(seg.count - 1) * labels.xPerSample / xSpan * kPlotW;
        // At least one column, since a single sample has zero width.
        const auto columns = static_cast<std::size_t>(std::max(1.0, std::ceil(segWidth)));
        // Reducing pays only above two samples per column: across the full 780 pixels, more than
        // 1560 samples.
        if (seg.count <= 2 * columns) {
            for (std::size_t i = seg.first; i < seg.first + seg.count; ++i) point(i);
        } else {
            for (std::size_t c = 0; c < columns; ++c) {
                // Integer division makes the columns adjoin without gap or overlap: 2000 samples
                // in 780 columns give offsets 0-1, then 2-4. Having more than two samples per
                // column on average also means none is empty.
                std::size_t begin = seg.first + c * seg.count / columns;
                std::size_t end = seg.first + (c + 1) * seg.count / columns;
                auto [lo, hi] = std::minmax_element(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                                                    samples.begin() + static_cast<std::ptrdiff_t>(end));
                std::size_t a = static_cast<std::size_t>(lo - samples.begin());
                std::size_t b = static_cast<std::size_t>(hi - samples.begin());
                // Lower index first, so the line never runs backwards in x.
                point(std::min(a, b));
                if (a != b) point(std::max(a, b));
            }
        }
        // A segment without a finite sample draws nothing.
        if (points.empty()) continue;
        // The trailing space must go before the search below, where a space means more than one
        // point.
        points.pop_back();
        // Colours repeat after eight, so series 8 looks like series 0.
        const char* colour = kColours[seg.series % std::size(kColours)];
        // A polyline with one point would paint nothing.
        if (points.find(' ') == std::string::npos) {  // a single sample: a dot
            auto comma = points.find(',');
            svg += fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"2.5\" fill=\"{}\"/>\n", points.substr(0, comma),
                               points.substr(comma + 1), colour);
        } else {
            svg += fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"1.2\" points=\"{}\"/>\n",
                               colour, points);
        }
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace usbdaq::tool
