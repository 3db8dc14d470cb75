// The capture command: a series of one channel (DAQ_ReadADCEx) in blocks,
// streamed to CSV as the blocks arrive and drawn as an SVG plot.
//
// The library's series read waits for the module without a limit, so the
// requests run on a thread of their own and this thread keeps the files, the
// progress line and the signals: Ctrl-C, SIGTERM, a failed request or a
// module that has gone quiet for far longer than expected never cost the
// samples already received.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "commands.h"
#include "failure.h"
#include "link/commands.h"
#include "link/link.h"
#include "plot.h"

namespace usbdaq::tool {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A file opened at its final name before the module is, so an unwritable
// path fails before any traffic; or standard output for "-".
class OutputFile {
public:
    explicit OutputFile(std::string path) : path_(std::move(path)) {
        if (path_ == "-") {
            file_ = stdout;
            return;
        }
        file_ = std::fopen(path_.c_str(), "wb");
        if (file_ == nullptr) throw FileFailure(fmt::format("cannot write {}: {}", path_, std::strerror(errno)));
    }
    ~OutputFile() { close(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Written and flushed: what a crash or a signal leaves is whole rows.
    void write(std::string_view text) {
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0)
            throw FileFailure(fmt::format("cannot write {}: {}", shownName(), std::strerror(errno)));
    }
    void close() {
        if (file_ != nullptr && file_ != stdout && std::fclose(file_) != 0 && !failed_) {
            failed_ = true;
            file_ = nullptr;
            throw FileFailure(fmt::format("cannot write {}: {}", path_, std::strerror(errno)));
        }
        file_ = nullptr;
    }
    bool toStdout() const { return path_ == "-"; }
    std::string shownName() const { return toStdout() ? "standard output" : path_; }

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

// One request's samples. Each request starts a new series on the module, so
// blocks follow each other with a gap (the reply's transfer, at least): a
// sample's time is its block's start on the host's clock, counted from the
// first block's, plus its place in the block times the period.
struct Block {
    std::size_t first = 0;
    std::size_t count = 0;
    double startSeconds = 0.0;
};

struct Arrived {
    std::vector<double> volts;
    double sentAt = 0.0;  // seconds from the start of the capture
};

// What the request thread and this one share.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Arrived> arrived;
    bool done = false;         // the request thread has returned
    int status = DAQ_Ok;       // its failed call's status
    std::string error;         // or a failure of another kind
    std::atomic<double> waitingSince{-1.0};  // when the pending request was sent; -1 between requests
};

std::atomic<int> g_signal{0};
extern "C" void onCaptureSignal(int signal) { g_signal = signal; }

// Ctrl-C and SIGTERM end the capture; the previous handlers come back afterwards.
class CaptureSignals {
public:
    CaptureSignals() {
        g_signal = 0;
        struct sigaction action {};
        action.sa_handler = onCaptureSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &oldInt_);
        sigaction(SIGTERM, &action, &oldTerm_);
    }
    ~CaptureSignals() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    CaptureSignals(const CaptureSignals&) = delete;
    CaptureSignals& operator=(const CaptureSignals&) = delete;

private:
    struct sigaction oldInt_ {}, oldTerm_ {};
};

// The line wire a series reply takes: header, command code, channel, the
// seven echoed bytes, then three bytes a sample; ten bit times a byte.
constexpr double kBitsPerByte = 10.0;
double transferSeconds(std::size_t samples) {
    const double bytes = wire::kSeriesSamplesOffset + wire::kSampleSize * static_cast<double>(samples);
    return bytes * kBitsPerByte / link::kBaudTable.front();
}

// How long one request for `samples` should take, from the settings.
double blockSeconds(std::size_t samples, std::optional<double> period) {
    return (period ? *period * static_cast<double>(samples) : 0.0) + transferSeconds(samples);
}

std::string seconds(double s) {
    if (s < 0.1) return fmt::format("{:.0f} ms", s * 1e3);
    if (s < 100) return fmt::format("{:.1f} s", s);
    if (s < 5400) return fmt::format("{:.0f} s ({:.0f} min)", s, s / 60);
    return fmt::format("{:.0f} s ({:.1f} h)", s, s / 3600);
}

std::string estimateLine(const CaptureRequest& request, std::optional<double> period, std::size_t blocks) {
    const std::size_t last = request.samples - (blocks - 1) * request.blockSamples;
    const double transfer = transferSeconds(request.blockSamples) * static_cast<double>(blocks - 1) +
                            transferSeconds(last);
    std::string what = fmt::format("capture of {} samples of analog channel {}", request.samples, request.channel);
    std::string inBlocks = blocks == 1 ? "in 1 request"
                                       : fmt::format("in {} requests of up to {}", blocks, request.blockSamples);
    const auto baud = link::kBaudTable.front();
    if (!period)
        return fmt::format("{} at the module's own rate {}: {} of transfer at {} baud, plus the sampling time, "
                           "which the tool does not know (give --period or --rate)",
                           what, inBlocks, seconds(transfer), baud);
    const double signal = *period * request.samples;
    return fmt::format("{} ({} of signal, {:g} µs apart) {}: about {} ({} sampling, {} transfer at {} baud{})", what,
                       seconds(signal), *period * 1e6, inBlocks, seconds(signal + transfer), seconds(signal),
                       seconds(transfer), baud,
                       blocks == 1 ? "" : "; the module does not sample between requests");
}

// The line a person watches: a bar while blocks arrive, or how long the module
// has been quiet. On a terminal it is redrawn in place; elsewhere only the
// first word about a quiet module is written, once per request.
class Status {
public:
    Status(std::FILE* stream, bool terminal, std::size_t total) : stream_(stream), terminal_(terminal), total_(total) {}
    ~Status() { finish(); }
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    void line(const std::string& text) {
        if (stream_ == nullptr) return;
        finish();
        std::fputs((text + "\n").c_str(), stream_);
        std::fflush(stream_);
    }
    void progress(std::size_t done) {
        if (!terminal_ || stream_ == nullptr) return;
        constexpr std::size_t kCells = 40;
        std::size_t filled = total_ == 0 ? kCells : done * kCells / total_;
        draw(fmt::format("[{}{}] {:3}%  {}/{} samples", std::string(filled, '#'), std::string(kCells - filled, '.'),
                         total_ == 0 ? 100 : done * 100 / total_, done, total_));
        waitedNoted_ = false;
    }
    void waiting(double forSeconds, std::size_t kept) {
        const std::string text = fmt::format("waiting for the module for {:.0f} s; Ctrl-C keeps the {} samples so far",
                                             forSeconds, kept);
        if (terminal_ && stream_ != nullptr) {
            draw(text);
        } else if (!waitedNoted_) {
            std::FILE* to = stream_ ? stream_ : stderr;
            std::fputs(fmt::format("usbdaq: {}\n", text).c_str(), to);
            std::fflush(to);
            waitedNoted_ = true;
        }
    }
    void newRequest() { waitedNoted_ = false; }
    // Wipes the line, leaving no trace before what is printed next.
    void finish() {
        if (!drawn_) return;
        std::fputs("\r\x1b[K", stream_);
        std::fflush(stream_);
        drawn_ = false;
    }

private:
    void draw(const std::string& text) {
        std::fputs(("\r" + text + "\x1b[K").c_str(), stream_);
        std::fflush(stream_);
        drawn_ = true;
    }

    std::FILE* stream_;
    bool terminal_;
    std::size_t total_;
    bool drawn_ = false;
    bool waitedNoted_ = false;
};

std::string csvRows(const std::vector<double>& samples, const Block& block, std::size_t index,
                    std::optional<double> period) {
    std::string out;
    out.reserve(block.count * 40);
    for (std::size_t i = 0; i < block.count; ++i) {
        const std::size_t n = block.first + i;
        if (period) {
            const double t = block.startSeconds + static_cast<double>(i) * *period;
            out += fmt::format("{},{},{:.9f},{}\n", n, index, t, exactNumber(samples[n]));
        } else {
            out += fmt::format("{},{},,{}\n", n, index, exactNumber(samples[n]));
        }
    }
    return out;
}

constexpr const char* kCsvHeader = "sample,block,time_s,volts\n";

}  // namespace

void runCapture(Format format, const AnalogSetup& analog, const CaptureRequest& request) {
    // Data on stdout: -o -, or --csv without -o.
    std::string csvPath = request.csvPath;
    if (csvPath.empty() && format == Format::Csv) csvPath = "-";
    std::optional<OutputFile> csvFile, plotFile;
    if (!csvPath.empty()) csvFile.emplace(csvPath);
    if (!request.plotPath.empty()) plotFile.emplace(request.plotPath);
    const bool dataOnStdout = (csvFile && csvFile->toStdout()) || format == Format::Json;

    Module module;
    AnalogSetup setup = analog;
    setup.channels.push_back(request.channel);
    applyAnalogSetup(module, setup);
    std::set<unsigned> named = setup.named;
    named.insert(request.channel);
    requireAnalogChannels(module, setup, named);
    const int gain = setup.gainOf(request.channel);

    std::optional<double> period;
    if (request.periodUs) period = *request.periodUs / 1e6;
    else if (setup.rate && *setup.rate > 0) period = 1.0 / *setup.rate;
    const std::size_t blocks = (request.samples + request.blockSamples - 1) / request.blockSamples;

    // A person reads the estimate and the progress on stdout unless the data
    // goes there; then on stderr, when that is a terminal.
    std::FILE* statusStream = nullptr;
    bool statusTerminal = false;
    if (format == Format::Human && !dataOnStdout) {
        statusStream = stdout;
        statusTerminal = stdoutIsTerminal();
    } else if (isatty(STDERR_FILENO) == 1) {
        statusStream = stderr;
        statusTerminal = true;
    }
    Status status(statusStream, statusTerminal, request.samples);
    status.line(estimateLine(request, period, blocks));

    if (csvFile) csvFile->write(kCsvHeader);
    std::vector<double> samples;
    samples.reserve(request.samples);
    std::vector<Block> done;

    CaptureSignals signals;
    auto shared = std::make_shared<Shared>();
    const auto start = Clock::now();
    const DAQ_Handle handle = module.handle();
    const int flag = request.periodUs ? 1 : 0;
    const int settingB = request.periodUs ? static_cast<int>(*request.periodUs) : 0;

    // The request thread never takes the signals; this one does.
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    std::thread requests([shared, handle, flag, settingB, start, &request] {
        // The module decides how many samples a reply holds, so every block
        // gets room for the largest series a reply can carry. Pages never
        // touched are never committed.
        auto buffer = std::make_unique_for_overwrite<double[]>(DAQ_MAX_SERIES_SAMPLES);
        std::size_t have = 0;
        while (have < request.samples) {
            const auto ask = static_cast<int>(std::min<std::size_t>(request.blockSamples, request.samples - have));
            const double sentAt = secondsSince(start);
            shared->waitingSince = sentAt;
            int count = 0;
            const int st = DAQ_ReadADCEx(handle, request.channel, flag, ask, settingB, &count, buffer.get());
            shared->waitingSince = -1.0;
            std::lock_guard lock(shared->mutex);
            if (st != DAQ_Ok || count <= 0) {
                shared->status = st;
                if (st == DAQ_Ok)
                    shared->error = fmt::format("the module sent no samples for a request of {}", ask);
                break;
            }
            const auto keep = std::min<std::size_t>(static_cast<std::size_t>(count), request.samples - have);
            shared->arrived.push_back({std::vector<double>(buffer.get(), buffer.get() + keep), sentAt});
            have += keep;
            shared->changed.notify_one();
        }
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->changed.notify_one();
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    status.progress(0);
    bool finished = false;
    int failedStatus = DAQ_Ok;
    std::string failure;       // a line for stderr, when the capture ends early
    int exitCode = kExitOk;
    double firstSentAt = -1.0;
    std::size_t waitedBlock = SIZE_MAX;
    while (true) {
        std::deque<Arrived> batch;
        {
            std::unique_lock lock(shared->mutex);
            shared->changed.wait_for(lock, std::chrono::milliseconds(100),
                                     [&] { return !shared->arrived.empty() || shared->done || g_signal != 0; });
            batch.swap(shared->arrived);
            finished = shared->done;
            failedStatus = shared->status;
            if (finished && !shared->error.empty()) failure = shared->error;
        }
        try {
            for (Arrived& a : batch) {
                if (firstSentAt < 0) firstSentAt = a.sentAt;
                Block b{samples.size(), a.volts.size(), a.sentAt - firstSentAt};
                samples.insert(samples.end(), a.volts.begin(), a.volts.end());
                done.push_back(b);
                if (csvFile) csvFile->write(csvRows(samples, b, done.size() - 1, period));
                status.newRequest();
                status.progress(samples.size());
            }
        } catch (const FileFailure& e) {
            failure = e.what();
            exitCode = kExitFile;
            break;
        }
        if (finished) break;
        if (const int signal = g_signal; signal != 0) {
            exitCode = 128 + signal;
            failure = fmt::format("{}", signal == SIGINT ? "Ctrl-C" : "SIGTERM");
            break;
        }
        const double since = shared->waitingSince;
        if (since >= 0) {
            const std::size_t pending = std::min<std::size_t>(request.blockSamples, request.samples - samples.size());
            const double waited = secondsSince(start) - since;
            if (waited > 2 * blockSeconds(pending, period) + 1.0) {
                if (waitedBlock != done.size()) status.newRequest();
                waitedBlock = done.size();
                status.waiting(waited, samples.size());
            }
        }
    }
    status.finish();

    const bool complete = finished && failedStatus == DAQ_Ok && failure.empty() && exitCode == kExitOk;
    const bool requestsBusy = !finished;  // still inside DAQ_ReadADCEx: it cannot be waited for
    if (finished) requests.join();
    else requests.detach();
    if (!complete && exitCode == kExitOk) exitCode = failedStatus != DAQ_Ok ? exitCodeFor(failedStatus) : kExitUnexpected;

    const double range = kFullScaleVolts / gain;
    std::vector<std::string> written;
    try {
        if (csvFile) {
            csvFile->close();
            if (!csvFile->toStdout()) written.push_back(request.csvPath);
        }
        if (plotFile) {
            PlotLabels labels;
            labels.title = fmt::format("Analog channel {}: {} samples, gain {} (±{:g} V)", request.channel,
                                       samples.size(), gain, range);
            if (!complete) labels.title += fmt::format(" of {} asked", request.samples);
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
            plotFile->write(seriesSvg(samples, segments, labels));
            plotFile->close();
            written.push_back(request.plotPath);
        }
    } catch (const FileFailure& e) {
        if (failure.empty() || exitCode != kExitFile) failure = e.what();
        exitCode = kExitFile;
    }

    std::string wrote;
    for (const auto& w : written) wrote += (wrote.empty() ? "" : ", ") + w;
    if (!complete) {
        // The cause first (a failed call's own line, a file, a signal), then what was kept.
        if (failedStatus != DAQ_Ok) {
            std::fputs((failureLine(DaqFailure(fmt::format("capture of analog channel {} failed after {} of {} samples",
                                                           request.channel, samples.size(), request.samples),
                                               failedStatus)) +
                        "\n")
                           .c_str(),
                       stderr);
        } else if (exitCode == kExitFile || exitCode == kExitUnexpected) {
            std::fputs(fmt::format("usbdaq: capture of analog channel {}: {}{}\n", request.channel, failure,
                                   exitCode == kExitFile ? "; choose a writable path" : "")
                           .c_str(),
                       stderr);
        }
        const std::string cause = exitCode > 128 ? fmt::format(" by {}", failure) : "";
        if (!samples.empty() || !wrote.empty() || dataOnStdout)
            std::fputs(fmt::format("usbdaq: interrupted{} after {} of {} samples{}{}\n", cause, samples.size(),
                                   request.samples, wrote.empty() ? "" : "; wrote ", wrote)
                           .c_str(),
                       stderr);
    }

    if (format == Format::Json) {
        Json volts = Json::array();
        for (double v : samples) volts.push_back(jsonNumber(v));
        Json out{{"channel", request.channel},
                 {"gain", gain},
                 {"period_s", period ? Json(*period) : Json(nullptr)},
                 {"count", samples.size()},
                 {"asked", request.samples},
                 {"complete", complete},
                 {"blocks", done.size()}};
        if (!samples.empty()) {
            const auto [lo, hi] = std::ranges::minmax_element(samples);
            out["min"] = jsonNumber(*lo);
            out["max"] = jsonNumber(*hi);
            out["mean"] = jsonNumber(std::accumulate(samples.begin(), samples.end(), 0.0) /
                                     static_cast<double>(samples.size()));
        }
        out["csv"] = csvFile && !csvFile->toStdout() ? Json(request.csvPath) : Json(nullptr);
        out["plot"] = plotFile ? Json(request.plotPath) : Json(nullptr);
        out["volts"] = std::move(volts);
        try {
            emitJson(out);
        } catch (const FileFailure&) {
            exitCode = complete ? kExitFile : exitCode;
        }
    } else if (complete && !dataOnStdout) {
        const auto [lo, hi] = std::ranges::minmax_element(samples);
        const double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
        std::string text = fmt::format(
            "captured {} samples of analog channel {} (gain {}, ±{:g} V) in {} block{}{}\n"
            "min {}  max {}  mean {}\n",
            samples.size(), request.channel, gain, range, done.size(), done.size() == 1 ? "" : "s",
            done.size() == 1 ? "" : " (separate requests: the time between them is not sampled)", humanVolts(*lo),
            humanVolts(*hi), humanVolts(mean));
        for (const auto& w : written) text += fmt::format("wrote {}\n", w);
        if (written.empty()) text += "(-o FILE.csv writes the samples, --plot FILE.svg draws them)\n";
        emit(text);
    }

    if (complete && exitCode == kExitOk) return;
    std::fflush(stdout);
    std::fflush(stderr);
    // A request still waiting for the module holds the library: neither it
    // nor the close can be waited for, and the files are complete.
    if (requestsBusy) std::_Exit(exitCode);
    throw ExitWith(exitCode);
}

}  // namespace usbdaq::tool
