// The capture command: a series of one channel (DAQ_ReadADCEx) in blocks,
// streamed to CSV as the blocks arrive and drawn as an SVG plot.
//
// The library's series read waits for the module without a limit, so the
// requests run on a thread of their own, the CSV's writes on another (a
// reader may stop reading), and this thread keeps the plot, the progress
// line, the time limit and the signals: Ctrl-C, SIGTERM, a failed request, a
// module that stays quiet past the limit or an output that takes no more
// never cost the samples already received.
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
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"
#include "failure.h"
#include "protocol/values.h"
#include "api/status_names.h"
#include "capture_output.h"
#include "record.h"
#include "reconnect.h"
#include "record_plot.h"
#include "signals.h"
#include "writers.h"

namespace usbdaq::tool {

namespace {

// The line wire a series reply takes: header, command code, channel, the
// seven echoed bytes, then three bytes a sample; ten bit times a byte.
constexpr double kBitsPerByte = 10.0;
double transferSeconds(std::size_t samples) {
    const double bytes = wire::kSeriesSamplesOffset + wire::kSampleSize * static_cast<double>(samples);
    return bytes * kBitsPerByte / wire::kBaudRates.front();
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
    const auto baud = wire::kBaudRates.front();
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

// Beyond its expected time, the wait a request gets by default: the
// library's own limit for a reply to an ordinary request.
constexpr double kReplyMarginSeconds = 5.0;
// With no period given, the time limit reckons with a sample a second: the
// slowest the smallest --rate means to the virtual module and to capture's
// time_s. What a module makes of its rate is its own; a slower one needs
// --timeout 0.
constexpr double kSlowestPeriodSeconds = 1.0;

// How a capture ends.
enum class Ending { Complete, Signal, TimedOut, CallFailed, FileFailed, Unexpected };

// A module that went away during the capture and came back (--reconnect):
// when the call failed as it went, when its tty was there again, and when,
// opened and configured again, the capture went on.
struct Gap {
    HostTime gone, back, resumed;
    std::string tty;  // its tty now
};

// One request's samples, with the host's times around its call; or, in
// their place among the blocks, a gap.
struct Arrived {
    std::vector<double> volts;
    HostTime requested, replied;
    std::optional<Gap> gap;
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
    std::atomic<bool> away{false};           // waiting for the module to come back
    DAQ_Handle handle = nullptr;             // the open module, another after a reconnection
};

// The expected duration of the whole capture: sampling and transfer.
std::optional<double> estimateSeconds(const CaptureRequest& request, std::optional<double> period, std::size_t blocks) {
    if (!period) return std::nullopt;
    const std::size_t last = request.samples - (blocks - 1) * request.blockSamples;
    return blockSeconds(request.blockSamples, period) * static_cast<double>(blocks - 1) + blockSeconds(last, period);
}

// One capture from its outputs' opening to its last line, a job a method:
// the outputs (before the module, so that a path that cannot be written
// costs no traffic), the module and the record's metadata, the requests on
// their own thread, the blocks as they arrive, the files closed and the plot
// drawn, and what is said at the end.
class CaptureRun {
public:
    CaptureRun(Format format, const AnalogSetup& analog, const CaptureRequest& request)
        : format_(format), request_(request), setup_(analog) {}

    void run() {
        openOutputs();
        Module module;
        configure(module);
        startFiles(module);
        if (request_.reconnect.on) target_ = reconnectTarget(devicePlaces());
        shared_->handle = module.handle();
        requests_ = startRequests();
        collect();
        finishWrites();
        if (finished_) module.adopt(shared_->handle);  // the one open now, if it was opened again
        closeFiles();
        report();
    }

private:
    void openOutputs() {
        // Data on stdout: -o -, or --csv without -o.
        std::string path = request_.csvPath;
        if (path.empty() && format_ == Format::Csv) path = "-";
        fileFormat_ = fileFormatOf(path, fileFormatNamed(request_.fileFormat));
        if (!path.empty()) csvFile_.emplace(path);
        if (!request_.plotPath.empty()) plotFile_.emplace(request_.plotPath);
        // HDF5 and the session are written by their libraries: the file
        // just made shows that the path can be written, and they make it again.
        if (csvFile_ && fileFormat_ != FileFormat::Csv) {
            csvFile_->close();
            recordPath_ = path;
            csvFile_.reset();
        }
        dataOnStdout_ = (csvFile_ && csvFile_->toStdout()) || format_ == Format::Json;
    }

    void configure(const Module& module) {
        setup_.channels.push_back(request_.channel);
        applyAnalogSetup(module, setup_);
        std::set<unsigned> named = setup_.named;
        named.insert(request_.channel);
        requireAnalogChannels(module, setup_, named);
        gain_ = setup_.gainOf(request_.channel);
        if (request_.periodUs) period_ = *request_.periodUs / 1e6;
        else if (setup_.rate && *setup_.rate > 0) period_ = 1.0 / *setup_.rate;
        blocks_ = (request_.samples + request_.blockSamples - 1) / request_.blockSamples;
        flag_ = request_.periodUs ? 1 : 0;
        settingB_ = request_.periodUs ? static_cast<int>(*request_.periodUs) : 0;
    }

    Json metadata(const Module& module) const {
        Json m = baseMetadata("capture", module, setup_, {request_.channel}, clock_);
        const auto estimate = estimateSeconds(request_, period_, blocks_);
        m["series"] = {{"flag", flag_},
                       {"setting_a", request_.blockSamples},
                       {"setting_b", settingB_},
                       {"period_s", period_ ? Json(*period_) : Json(nullptr)},
                       {"samples_asked", request_.samples},
                       {"requests", blocks_},
                       {"estimate_s", estimate ? Json(*estimate) : Json(nullptr)}};
        return m;
    }

    // The estimate and the progress, the record's metadata, then the CSV's
    // header, which goes out before any series is asked for: a file that
    // takes nothing (a full disk, /dev/full) costs no traffic.
    void startFiles(const Module& module) {
        // A person reads the estimate and the progress on stdout unless the data
        // goes there; then on stderr, when that is a terminal.
        std::FILE* statusStream = nullptr;
        bool statusTerminal = false;
        if (format_ == Format::Human && !dataOnStdout_) {
            statusStream = stdout;
            statusTerminal = stdoutIsTerminal();
        } else if (isatty(STDERR_FILENO) == 1) {
            statusStream = stderr;
            statusTerminal = true;
        }
        status_.emplace(statusStream, statusTerminal, request_.samples);
        statusStream_ = statusStream;
        record_.metadata = metadata(module);
        status_->line(estimateLine(request_, period_, blocks_));
        std::fflush(stdout);  // the CSV's writes go past the stream
        record_.volts.reserve(request_.samples);
        signals_.emplace(StopSignals::DuringAWait::LeaveToTheCommand);

        if (csvFile_) {
            csvRows_.emplace(record_.metadata);
            csv_.emplace(*csvFile_);
            csv_->push(csvRows_->header(), 0);
            if (!csv_->drain([] { return stopSignal() != 0; }, false)) {
                const int signal = stopSignal();
                std::fputs(fmt::format("usbdaq: interrupted by {} after 0 of {} samples\n", signalName(signal),
                                       request_.samples)
                               .c_str(),
                           stderr);
                if (plotFile_) plotFile_->discard();
                std::_Exit(128 + signal);  // the header's write still waits for its reader
            }
            if (std::string failure = csv_->failure(); !failure.empty()) {
                if (plotFile_) plotFile_->discard();
                throw FileFailure(failure);
            }
            if (!csvFile_->toStdout()) {
                writer_ = makeSidecarWriter();
                recordPath_ = request_.csvPath;
            }
        } else if (!recordPath_.empty()) {
            writer_ = makeWriter(fileFormat_);
        }
        if (writer_) {
            try {
                writer_->open(recordPath_, record_.metadata);
            } catch (const FileFailure&) {
                if (plotFile_) plotFile_->discard();
                throw;
            }
        }
    }

    // The module decides how many samples a reply holds, so every block gets
    // room for the largest series a reply can carry. Pages never touched are
    // never committed. The request thread never takes the signals; this one does.
    std::thread startRequests() {
        sigset_t stopSignals, previous;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
        std::thread requests([shared = shared_, flag = flag_, settingB = settingB_, clock = clock_,
                              request = request_, target = target_, setup = setup_] {
            auto buffer = std::make_unique_for_overwrite<double[]>(DAQ_MAX_SERIES_SAMPLES);
            std::size_t have = 0;
            DAQ_Handle handle = shared->handle;
            while (have < request.samples) {
                const auto ask = static_cast<int>(std::min<std::size_t>(request.blockSamples, request.samples - have));
                const HostTime requested = clock.now();
                shared->waitingSince = requested.monoSeconds;
                int count = 0;
                const int st = DAQ_ReadADCEx(handle, request.channel, flag, ask, settingB, &count, buffer.get());
                const HostTime replied = clock.now();
                shared->waitingSince = -1.0;
                if (target && wentAway(st, *target, devicePlaces())) {
                    // The samples of the request it broke off are asked again
                    // of the module that comes back; those before stay as they came.
                    shared->away = true;
                    shared->changed.notify_one();
                    const auto back = reconnectModule(&handle, *target, devicePlaces(), request.reconnect.seconds,
                                                      setup, [] { return stopSignal() != 0; });
                    std::lock_guard lock(shared->mutex);
                    shared->handle = handle;
                    shared->away = false;
                    if (back) {
                        const HostTime now = clock.now();
                        auto at = [&](std::chrono::steady_clock::time_point t) {
                            const double before = std::chrono::duration<double>(back->resumedAt - t).count();
                            return HostTime{now.unixSeconds - before, now.monoSeconds - before};
                        };
                        shared->arrived.push_back({{}, {}, {}, Gap{replied, at(back->backAt), now, back->tty}});
                        shared->changed.notify_one();
                        continue;
                    }
                }
                std::lock_guard lock(shared->mutex);
                if (st != DAQ_Ok || count <= 0) {
                    shared->status = st;
                    if (st == DAQ_Ok)
                        shared->error = fmt::format("the module sent no samples for a request of {}", ask);
                    break;
                }
                const auto keep = std::min<std::size_t>(static_cast<std::size_t>(count), request.samples - have);
                shared->arrived.push_back(
                    {std::vector<double>(buffer.get(), buffer.get() + keep), requested, replied, std::nullopt});
                have += keep;
                shared->changed.notify_one();
            }
            std::lock_guard lock(shared->mutex);
            shared->done = true;
            shared->changed.notify_one();
        });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return requests;
    }

    // A write to the record that fails ends the capture as a file failure;
    // the record takes nothing after it.
    template <class Write>
    void toRecord(Write&& write) {
        if (!writer_ || !recordFailure_.empty()) return;
        try {
            write(*writer_);
        } catch (const FileFailure& e) {
            recordFailure_ = e.what();
        }
    }

    void addEvent(const char* kind, const HostTime& at, std::string detail) {
        RecordEvent e{kind, at, record_.volts.size(), std::move(detail)};
        toRecord([&](RecordWriter& w) { w.addEvent(e); });
        record_.events.push_back(std::move(e));
    }

    void takeBlock(Arrived& a) {
        BlockRecord b{record_.volts.size(), a.volts.size(), a.requested, a.replied};
        if (!record_.blocks.empty()) {
            const BlockRecord& before = record_.blocks.back();
            addEvent(event::kBlockBoundary, a.requested,
                     fmt::format("the module did not sample from the reply of block {} ({:.6f} s) to this request",
                                 record_.blocks.size() - 1, before.replied.monoSeconds));
        }
        record_.volts.insert(record_.volts.end(), a.volts.begin(), a.volts.end());
        record_.blocks.push_back(b);
        if (csv_) csv_->push(csvRows_->rows(b, record_.blocks.size() - 1, a.volts), b.count);
        toRecord([&](RecordWriter& w) { w.appendBlock(b, a.volts); });
        status_->newRequest();
        status_->progress(record_.volts.size());
    }

    // The module's going and coming back, in the record where they happened:
    // the unplug, then the replug with the time it took.
    void takeGap(const Gap& g) {
        const std::string who = target_->described();
        addEvent(event::kUnplug, g.gone, fmt::format("{}: the module went away; waiting for {}",
                                                     statusName(DAQ_ErrLinkLost), who));
        addEvent(event::kReplug, g.back,
                 fmt::format("{} back on {} after {:.3f} s; the capture went on {:.3f} s later, configured as before",
                             who, g.tty, g.back.monoSeconds - g.gone.monoSeconds,
                             g.resumed.monoSeconds - g.back.monoSeconds));
        gaps_.push_back(Gap{g.gone, g.back, g.resumed, g.tty});
        gapSamples_.push_back(record_.volts.size());
        note(fmt::format("the module is back on {} after {}; going on", g.tty,
                         seconds(g.back.monoSeconds - g.gone.monoSeconds)));
        notedAway_ = false;
    }

    // A line worth keeping wherever the run's output goes: the status line's
    // stream, or stderr when no person watches it.
    void note(const std::string& text) {
        if (statusStream_ != nullptr) return status_->line(text);
        std::fputs(fmt::format("usbdaq: {}\n", text).c_str(), stderr);
        std::fflush(stderr);
    }

    // How long a request may go unanswered: the user's --timeout (0: no
    // limit), else twice what it should take plus the library's own margin
    // for a reply. Without a period the module samples at a rate the tool
    // does not know: it reckons with the slowest one a rate can be set to.
    std::optional<double> limitFor(std::size_t pending) const {
        if (const std::optional<double> user = waitLimit()) return *user > 0 ? user : std::nullopt;
        return 2 * blockSeconds(pending, period_.value_or(kSlowestPeriodSeconds)) + kReplyMarginSeconds;
    }

    // Takes the blocks as they arrive until the requests end, a signal comes,
    // an output fails or a request waits past its limit.
    void collect() {
        status_->progress(0);
        std::size_t waitedBlock = SIZE_MAX;
        while (true) {
            std::deque<Arrived> batch;
            std::string error;
            {
                std::unique_lock lock(shared_->mutex);
                shared_->changed.wait_for(lock, std::chrono::milliseconds(100), [&] {
                    return !shared_->arrived.empty() || shared_->done || stopSignal() != 0;
                });
                batch.swap(shared_->arrived);
                finished_ = shared_->done;
                failedStatus_ = shared_->status;
                error = shared_->error;
            }
            for (Arrived& a : batch) {
                if (a.gap) takeGap(*a.gap);
                else takeBlock(a);
            }
            if (shared_->away && !notedAway_) {
                note(fmt::format("the module went away after {} samples; waiting {} for {} to come back (--reconnect)",
                                 record_.volts.size(),
                                 request_.reconnect.seconds ? "up to " + seconds(*request_.reconnect.seconds)
                                                           : std::string("without end"),
                                 target_->described()));
                notedAway_ = true;
            }
            if (batch.empty()) toRecord([](RecordWriter& w) { w.idle(); });
            if (csv_) {
                if (std::string failure = csv_->failure(); !failure.empty()) {
                    ending_ = Ending::FileFailed;
                    cause_ = failure;
                    return;
                }
            }
            if (!recordFailure_.empty()) {
                ending_ = Ending::FileFailed;
                cause_ = recordFailure_;
                return;
            }
            if (finished_) {
                if (failedStatus_ != DAQ_Ok) ending_ = Ending::CallFailed;
                else if (!error.empty()) {
                    ending_ = Ending::Unexpected;
                    cause_ = error;
                }
                return;
            }
            if (signal_ = stopSignal(); signal_ != 0) {
                ending_ = Ending::Signal;
                return;
            }
            const double since = shared_->waitingSince;
            if (since < 0) continue;
            const std::size_t pending =
                std::min<std::size_t>(request_.blockSamples, request_.samples - record_.volts.size());
            const double waited = clock_.now().monoSeconds - since;
            if (const auto limit = limitFor(pending); limit && waited >= *limit) {
                ending_ = Ending::TimedOut;
                cause_ = fmt::format("no reply to the request for {} sample{} within {}{} (--timeout S gives it "
                                     "longer, --timeout 0 waits without end)",
                                     pending, pending == 1 ? "" : "s", seconds(*limit),
                                     period_ ? fmt::format(", about {} expected", seconds(blockSeconds(pending, period_)))
                                             : "");
                return;
            }
            if (waited > 2 * blockSeconds(pending, period_) + 1.0) {
                if (waitedBlock != record_.blocks.size()) status_->newRequest();
                waitedBlock = record_.blocks.size();
                status_->waiting(waited, record_.volts.size());
            }
        }
    }

    // The rows still on their way out: all of them for a capture that
    // completed (until a signal, for a reader that stopped), and what the
    // output still takes for one that ended early. Then the end in the
    // record: its event and outcome.
    void finishWrites() {
        status_->finish();
        if (csv_) {
            if (ending_ == Ending::Complete) {
                writerBusy_ = !csv_->drain([&] { return stopSignal() != 0; }, false);
                if (writerBusy_) {
                    ending_ = Ending::Signal;
                    signal_ = stopSignal();
                } else if (std::string failure = csv_->failure(); !failure.empty()) {
                    ending_ = Ending::FileFailed;
                    cause_ = failure;
                }
            } else {
                writerBusy_ = !csv_->drain([&] { return stopSignal() != signal_; }, true);
            }
        }
        requestsBusy_ = !finished_;  // still inside DAQ_ReadADCEx: it cannot be waited for
        if (finished_) requests_.join();
        else requests_.detach();

        const HostTime now = clock_.now();
        const std::size_t held = record_.volts.size();
        switch (ending_) {
            case Ending::Complete: record_.outcome = outcomeJson(outcome::kComplete, held); break;
            case Ending::Signal:
                addEvent(event::kInterruption, now, signalName(signal_));
                record_.outcome = outcomeJson(outcome::kInterrupted, held, signalName(signal_));
                break;
            case Ending::TimedOut:
                addEvent(event::kTimeout, now, cause_);
                record_.outcome = outcomeJson(outcome::kTimedOut, held, {}, DAQ_ErrTimeout, cause_);
                break;
            case Ending::CallFailed:
                addEvent(failedStatus_ == DAQ_ErrLinkLost ? event::kUnplug : event::kFailure, now,
                         statusName(failedStatus_));
                record_.outcome = outcomeJson(outcome::kFailed, held, {}, failedStatus_);
                break;
            case Ending::FileFailed:
                addEvent(event::kFileFailure, now, cause_);
                record_.outcome = outcomeJson(outcome::kFailed, held, {}, {}, cause_);
                break;
            case Ending::Unexpected:
                addEvent(event::kFailure, now, cause_);
                record_.outcome = outcomeJson(outcome::kFailed, held, {}, {}, cause_);
                break;
        }
        toRecord([&](RecordWriter& w) { w.close(record_.outcome); });
        if (!recordFailure_.empty() && ending_ == Ending::Complete) {
            ending_ = Ending::FileFailed;
            cause_ = recordFailure_;
        }
    }

    void fileFailed(const std::string& what) {
        if (ending_ == Ending::Complete) {
            ending_ = Ending::FileFailed;
            cause_ = what;
        }
    }

    // The files: the CSV closed, or emptied of a partial row already; the
    // plot drawn from every sample received, or not left behind at all.
    void closeFiles() {
        const std::size_t samples = record_.volts.size();
        csvRowsHeld_ = csv_ ? csv_->rows() : 0;
        if (csvFile_ && !writerBusy_) {
            const bool csvFailed = !csv_->failure().empty();
            csv_.reset();
            try {
                csvFile_->close();
            } catch (const FileFailure& e) {
                fileFailed(e.what());
            }
            if (!csvFile_->toStdout() && (!csvFailed || csvRowsHeld_ > 0))
                written_.push_back(csvRowsHeld_ < samples
                                       ? fmt::format("{} (its first {} samples)", request_.csvPath, csvRowsHeld_)
                                       : request_.csvPath);
        }
        if (!csvFile_ && !recordPath_.empty() && recordFailure_.empty()) written_.push_back(recordPath_);
        if (writer_ && csvFile_ && recordFailure_.empty()) sidecar_ = sidecarPath(recordPath_);
        if (!plotFile_) return;
        try {
            plotFile_->writeAll(recordSvg(record_));
            plotFile_->close();
            written_.push_back(request_.plotPath);
        } catch (const FileFailure& e) {
            plotFile_->discard();
            fileFailed(e.what());
        }
    }

    void report() {
        const std::vector<double>& samples = record_.volts;
        std::string wrote;
        for (const auto& w : written_) wrote += (wrote.empty() ? "" : ", ") + w;
        const std::string wroteNote = wrote.empty() ? "" : "; wrote " + wrote;
        const std::string what = fmt::format("capture of analog channel {}", request_.channel);
        const std::string after = fmt::format("after {} of {} samples", samples.size(), request_.samples);
        int exitCode = kExitOk;
        std::string line;  // the one line on stderr of a capture that did not complete
        switch (ending_) {
            case Ending::Complete: break;
            case Ending::Signal:
                exitCode = 128 + signal_;
                line = fmt::format("usbdaq: interrupted by {} {}{}", signalName(signal_), after, wroteNote);
                break;
            case Ending::TimedOut:
                exitCode = exitCodeFor(DAQ_ErrTimeout);
                line = failureLine(DaqFailure(fmt::format("{} timed out {}", what, after), DAQ_ErrTimeout, cause_)) +
                       wroteNote;
                break;
            case Ending::CallFailed:
                exitCode = exitCodeFor(failedStatus_);
                line = failureLine(DaqFailure(fmt::format("{} failed {}", what, after), failedStatus_)) + wroteNote;
                break;
            case Ending::FileFailed:
                exitCode = kExitFile;
                line = fmt::format("usbdaq: {}{}: {}; choose a writable path{}", what,
                                   samples.size() < request_.samples ? " failed " + after : "", cause_, wroteNote);
                break;
            case Ending::Unexpected:
                exitCode = kExitUnexpected;
                line = fmt::format("usbdaq: {} failed {}: {}{}", what, after, cause_, wroteNote);
                break;
        }
        if (!line.empty()) {
            std::fputs((line + "\n").c_str(), stderr);
            std::fflush(stderr);
        }

        const double range = wire::kFullScaleVolts / gain_;
        const std::size_t blocks = record_.blocks.size();
        if (format_ == Format::Json) {
            Json volts = Json::array();
            for (double v : samples) volts.push_back(jsonNumber(v));
            Json out{{"channel", request_.channel},
                     {"gain", gain_},
                     {"period_s", period_ ? Json(*period_) : Json(nullptr)},
                     {"count", samples.size()},
                     {"asked", request_.samples},
                     {"complete", ending_ == Ending::Complete},
                     {"blocks", blocks}};
            if (!samples.empty()) {
                const auto [lo, hi] = std::ranges::minmax_element(samples);
                out["min"] = jsonNumber(*lo);
                out["max"] = jsonNumber(*hi);
                out["mean"] = jsonNumber(std::accumulate(samples.begin(), samples.end(), 0.0) /
                                         static_cast<double>(samples.size()));
            }
            out["csv"] = csvFile_ && !csvFile_->toStdout() ? Json(request_.csvPath) : Json(nullptr);
            if (csvFile_) out["csv_rows"] = csvRowsHeld_;
            out["file"] = recordPath_.empty() || !recordFailure_.empty() ? Json(nullptr) : Json(recordPath_);
            out["format"] = recordPath_.empty() ? Json(nullptr) : Json(fileFormatName(fileFormat_));
            out["sidecar"] = sidecar_.empty() ? Json(nullptr) : Json(sidecar_);
            out["plot"] = plotFile_ && std::ranges::find(written_, request_.plotPath) != written_.end()
                              ? Json(request_.plotPath)
                              : Json(nullptr);
            out["outcome"] = record_.outcome;
            if (request_.reconnect.on) {
                Json reconnects = Json::array();
                for (std::size_t i = 0; i < gaps_.size(); ++i) {
                    const Gap& g = gaps_[i];
                    reconnects.push_back({{"sample", gapSamples_[i]},
                                          {"gone_s", g.gone.monoSeconds},
                                          {"back_s", g.back.monoSeconds},
                                          {"resumed_s", g.resumed.monoSeconds},
                                          {"away_s", g.back.monoSeconds - g.gone.monoSeconds},
                                          {"back_to_resumed_s", g.resumed.monoSeconds - g.back.monoSeconds},
                                          {"tty", g.tty}});
                }
                out["reconnects"] = std::move(reconnects);
            }
            out["volts"] = std::move(volts);
            try {
                emitJson(out);
            } catch (const FileFailure&) {
                if (exitCode == kExitOk) exitCode = kExitFile;
            }
        } else if (ending_ == Ending::Complete && !dataOnStdout_) {
            const auto [lo, hi] = std::ranges::minmax_element(samples);
            const double mean =
                std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
            std::string text = fmt::format(
                "captured {} samples of analog channel {} (gain {}, ±{:g} V) in {} block{}{}\n"
                "min {}  max {}  mean {}\n",
                samples.size(), request_.channel, gain_, range, blocks, blocks == 1 ? "" : "s",
                blocks == 1 ? "" : " (separate requests: the time between them is not sampled)", humanVolts(*lo),
                humanVolts(*hi), humanVolts(mean));
            for (std::size_t i = 0; i < gaps_.size(); ++i)
                text += fmt::format("the module was away for {} after {} samples (back on {}; the capture went on {} "
                                    "after it was back)\n",
                                    seconds(gaps_[i].back.monoSeconds - gaps_[i].gone.monoSeconds), gapSamples_[i],
                                    gaps_[i].tty, seconds(gaps_[i].resumed.monoSeconds - gaps_[i].back.monoSeconds));
            for (const auto& w : written_) text += fmt::format("wrote {}\n", w);
            if (!sidecar_.empty()) text += fmt::format("wrote {} (its metadata, blocks and events)\n", sidecar_);
            if (written_.empty()) text += "(-o FILE.csv writes the samples, --plot FILE.svg draws them)\n";
            emit(text);
        }

        if (exitCode == kExitOk) return;
        // A request still waiting for the module holds the library, and a write
        // to a reader that stopped holds the CSV: neither can be waited for, and
        // the files hold what they can.
        std::fflush(stdout);
        if (requestsBusy_ || writerBusy_) std::_Exit(exitCode);
        throw ExitWith(exitCode);
    }

    const Format format_;
    const CaptureRequest request_;
    AnalogSetup setup_;
    RecordClock clock_;
    FileFormat fileFormat_ = FileFormat::Csv;
    std::optional<OutputFile> csvFile_, plotFile_;
    std::string recordPath_;  // the CSV (for its sidecar), HDF5 or session file
    std::string sidecar_;
    bool dataOnStdout_ = false;
    int gain_ = kDefaultGain;
    std::optional<double> period_;
    std::size_t blocks_ = 1;
    int flag_ = 0, settingB_ = 0;

    std::optional<Status> status_;
    std::FILE* statusStream_ = nullptr;
    std::optional<ReconnectTarget> target_;  // --reconnect: what to wait for
    std::vector<Gap> gaps_;                  // the module's comings back, in order
    std::vector<std::size_t> gapSamples_;    // the samples held at each
    bool notedAway_ = false;
    std::optional<StopSignals> signals_;
    std::optional<CsvRows> csvRows_;
    std::optional<CsvStream> csv_;
    std::unique_ptr<RecordWriter> writer_;
    std::string recordFailure_;
    RecordData record_;

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::thread requests_;
    Ending ending_ = Ending::Complete;
    int failedStatus_ = DAQ_Ok;
    std::string cause_;  // what ended the capture early, for its line on stderr
    int signal_ = 0;
    bool finished_ = false, writerBusy_ = false, requestsBusy_ = false;
    std::size_t csvRowsHeld_ = 0;
    std::vector<std::string> written_;
};

}  // namespace

void runCapture(Format format, const AnalogSetup& analog, const CaptureRequest& request) {
    CaptureRun(format, analog, request).run();
}

}  // namespace usbdaq::tool

