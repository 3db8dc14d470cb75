// The capture command: a series of one channel (DAQ_ReadADCEx) in blocks, to
// CSV and an SVG plot.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>

#include <fmt/format.h>

#include "commands.h"
#include "failure.h"
#include "plot.h"

namespace usbdaq::tool {

namespace {

// A file written beside its final name and moved there only when whole, so a
// failed run leaves no half-written file (and no file at all if it was new).
// Opened before the module is, so an unwritable path fails before any traffic.
class OutputFile {
public:
    explicit OutputFile(std::string path) : path_(std::move(path)), temp_(path_ + ".part") {
        file_ = std::fopen(temp_.c_str(), "wb");
        if (file_ == nullptr) throw FileFailure(fmt::format("cannot write {}: {}", path_, std::strerror(errno)));
    }
    ~OutputFile() {
        if (file_ != nullptr) std::fclose(file_);
        if (!committed_) std::remove(temp_.c_str());
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void commit(std::string_view text) {
        bool ok = std::fwrite(text.data(), 1, text.size(), file_) == text.size();
        ok = std::fclose(file_) == 0 && ok;
        file_ = nullptr;
        if (!ok || std::rename(temp_.c_str(), path_.c_str()) != 0)
            throw FileFailure(fmt::format("cannot write {}: {}", path_, std::strerror(errno)));
        committed_ = true;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_, temp_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

// A bar on the terminal while blocks arrive; nothing when stdout is a file or
// a pipe, or when the capture is one block.
class ProgressBar {
public:
    ProgressBar(bool shown, std::size_t total) : shown_(shown), total_(total) {}
    ~ProgressBar() { finish(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(std::size_t done) {
        if (!shown_) return;
        constexpr std::size_t kCells = 40;
        std::size_t filled = total_ == 0 ? kCells : done * kCells / total_;
        std::string bar = std::string(filled, '#') + std::string(kCells - filled, '.');
        std::fputs(fmt::format("\r[{}] {:3}%  {}/{} samples", bar, total_ == 0 ? 100 : done * 100 / total_, done, total_).c_str(),
                   stdout);
        std::fflush(stdout);
        drawn_ = true;
    }

    // Wipes the bar, leaving no trace before what is printed next.
    void finish() {
        if (!drawn_) return;
        std::fputs("\r\x1b[K", stdout);
        std::fflush(stdout);
        drawn_ = false;
    }

private:
    bool shown_;
    std::size_t total_;
    bool drawn_ = false;
};

// One request's samples. Each request starts a new series on the module, so
// blocks follow each other with a gap (the reply's transfer, at least): a
// sample's time is its block's start on the host's clock plus its place in
// the block times the period.
struct Block {
    std::size_t first = 0;
    std::size_t count = 0;
    double startSeconds = 0.0;  // when the request was sent, from the first request on
};

std::string seriesCsv(const std::vector<double>& samples, const std::vector<Block>& blocks,
                      std::optional<double> periodSeconds) {
    std::string out = periodSeconds ? "sample,block,time_s,volts\n" : "sample,block,volts\n";
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (std::size_t i = blocks[b].first; i < blocks[b].first + blocks[b].count; ++i) {
            if (periodSeconds) {
                double t = blocks[b].startSeconds + static_cast<double>(i - blocks[b].first) * *periodSeconds;
                out += fmt::format("{},{},{:.9f},{}\n", i, b, t, exactNumber(samples[i]));
            } else {
                out += fmt::format("{},{},{}\n", i, b, exactNumber(samples[i]));
            }
        }
    }
    return out;
}

}  // namespace

void runCapture(Format format, const AnalogSetup& analog, const CaptureRequest& request) {
    std::optional<OutputFile> csvFile, plotFile;
    if (!request.csvPath.empty()) csvFile.emplace(request.csvPath);
    if (!request.plotPath.empty()) plotFile.emplace(request.plotPath);

    Module module;
    AnalogSetup setup = analog;
    setup.channels.push_back(request.channel);
    applyAnalogSetup(module, setup);
    const int gain = setup.gainOf(request.channel);

    // The module decides how many samples a reply holds, so every block gets
    // room for the largest series a reply can carry. Pages never touched are
    // never committed.
    auto block = std::make_unique_for_overwrite<double[]>(DAQ_MAX_SERIES_SAMPLES);
    std::vector<double> samples;
    samples.reserve(request.samples);
    const int flag = request.periodUs ? 1 : 0;
    const int settingB = request.periodUs ? static_cast<int>(*request.periodUs) : 0;
    const std::size_t blocks = (request.samples + request.blockSamples - 1) / request.blockSamples;
    const bool dataOnStdout = format != Format::Human && request.csvPath.empty();
    ProgressBar progress(blocks > 1 && stdoutIsTerminal() && !dataOnStdout, request.samples);
    progress.update(0);
    std::vector<Block> done;
    const auto start = std::chrono::steady_clock::now();
    while (samples.size() < request.samples) {
        const double sentAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto ask = static_cast<int>(std::min<std::size_t>(request.blockSamples, request.samples - samples.size()));
        int count = 0;
        check(DAQ_ReadADCEx(module.handle(), request.channel, flag, ask, settingB, &count, block.get()),
              fmt::format("capture of analog channel {} failed after {} of {} samples", request.channel,
                          samples.size(), request.samples));
        if (count <= 0)
            throw std::runtime_error(fmt::format("capture of analog channel {}: the module sent no samples "
                                                 "for a request of {}", request.channel, ask));
        const auto keep = std::min<std::size_t>(static_cast<std::size_t>(count), request.samples - samples.size());
        done.push_back({samples.size(), keep, sentAt});
        samples.insert(samples.end(), block.get(), block.get() + keep);
        progress.update(samples.size());
    }
    progress.finish();

    std::optional<double> period;
    if (request.periodUs) period = *request.periodUs / 1e6;
    else if (setup.rate && *setup.rate > 0) period = 1.0 / *setup.rate;
    const double range = wire::kFullScaleVolts / gain;
    if (csvFile) csvFile->commit(seriesCsv(samples, done, period));
    if (plotFile) {
        PlotLabels labels;
        labels.title = fmt::format("Analog channel {}: {} samples, gain {} (±{:g} V)", request.channel,
                                   samples.size(), gain, range);
        labels.yLabel = "input (V)";
        if (done.size() > 1)
            labels.note = fmt::format("{} requests of up to {} samples; the module does not sample between them",
                                      done.size(), request.blockSamples);
        std::vector<PlotSegment> segments;
        if (period) {
            labels.xLabel = "time (ms)";
            labels.xPerSample = *period * 1e3;
            for (const Block& b : done) segments.push_back({b.first, b.count, b.startSeconds * 1e3});
        } else {  // no time known: the samples one after the other
            labels.xLabel = "sample number";
            segments.push_back({0, samples.size(), 0.0});
        }
        plotFile->commit(seriesSvg(samples, segments, labels));
    }

    const auto [lo, hi] = std::ranges::minmax_element(samples);
    const double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
    switch (format) {
        case Format::Json: {
            std::string volts;
            volts.reserve(samples.size() * 12);
            for (double v : samples) volts += (volts.empty() ? "" : ",") + jsonNumber(v);
            emit(fmt::format("{{\"channel\":{},\"gain\":{},\"period_s\":{},\"count\":{},\"blocks\":{},"
                             "\"min\":{},\"max\":{},\"mean\":{},\"csv\":{},\"plot\":{},\"volts\":[{}]}}\n",
                             request.channel, gain, period ? jsonNumber(*period) : "null", samples.size(), done.size(),
                             jsonNumber(*lo), jsonNumber(*hi), jsonNumber(mean),
                             csvFile ? jsonString(csvFile->path()) : "null",
                             plotFile ? jsonString(plotFile->path()) : "null", volts));
            break;
        }
        case Format::Csv:
            if (!csvFile) {
                emit(seriesCsv(samples, done, period));
                break;
            }
            [[fallthrough]];
        case Format::Human: {
            std::string text = fmt::format(
                "captured {} samples of analog channel {} (gain {}, ±{:g} V) in {} block{}{}\n"
                "min {}  max {}  mean {}\n",
                samples.size(), request.channel, gain, range, done.size(), done.size() == 1 ? "" : "s",
                done.size() == 1 ? "" : " (separate requests: the time between them is not sampled)", humanVolts(*lo),
                humanVolts(*hi), humanVolts(mean));
            if (csvFile) text += fmt::format("wrote {}\n", csvFile->path());
            if (plotFile) text += fmt::format("wrote {}\n", plotFile->path());
            if (!csvFile && !plotFile) text += "(-o FILE.csv writes the samples, --plot FILE.svg draws them)\n";
            emit(text);
            break;
        }
    }
}

}  // namespace usbdaq::tool
