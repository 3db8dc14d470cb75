// A line plot of a sample series as an SVG document, with both axes, their
// units and a title.
#pragma once

#include <string>
#include <vector>

namespace usbdaq::tool {

struct PlotLabels {
    std::string title;
    std::string xLabel;       // with its unit, e.g. "time (ms)"
    std::string yLabel;       // e.g. "input (V)"
    double xPerSample = 1.0;  // x distance between samples, in the x unit
};

std::string seriesSvg(const std::vector<double>& samples, const PlotLabels& labels);

// Tick positions covering [low, high] at a 1-2-5 step, at most about maxTicks.
std::vector<double> niceTicks(double low, double high, int maxTicks);

}  // namespace usbdaq::tool
