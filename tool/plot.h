// A line plot of a sample series as an SVG document, with both axes, their
// units and a title.
#pragma once

#include <string>
#include <vector>

namespace usbdaq::tool {

struct PlotLabels {
    std::string title;
    std::string note;         // a smaller line under the title, when not empty
    std::string xLabel;       // with its unit, e.g. "time (ms)"
    std::string yLabel;       // e.g. "input (V)"
    double xPerSample = 1.0;  // x distance between samples, in the x unit
};

// A run of samples taken without a break: samples[first .. first+count-1],
// the first at x0 and the others xPerSample apart. Segments are drawn as
// separate lines, so a gap between two requests shows as a gap.
struct PlotSegment {
    std::size_t first = 0;
    std::size_t count = 0;
    double x0 = 0.0;
    std::size_t series = 0;  // its colour: one a channel
};

std::string seriesSvg(const std::vector<double>& samples, const std::vector<PlotSegment>& segments,
                      const PlotLabels& labels);

// Tick positions covering [low, high] at a 1-2-5 step, at most about maxTicks.
std::vector<double> niceTicks(double low, double high, int maxTicks);

}  // namespace usbdaq::tool
