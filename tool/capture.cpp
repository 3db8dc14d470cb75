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
#include "protocol/commands.h"
#include "link/link.h"
#include "plot.h"
#include "reconnect.h"

namespace usbdaq::tool {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A file opened at its final name before the module is, so an unwritable
// path fails before any traffic; or standard output for "-". Written with
// write(2), so the tool knows how much of the text reached the file.
class OutputFile {
public:
    explicit OutputFile(std::string path) : path_(std::move(path)) {
        if (path_ == "-") {
            fd_ = STDOUT_FILENO;
            return;
        }
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) throw FileFailure(failed(errno));
        struct stat st {};
        regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    }
    ~OutputFile() {
        if (fd_ >= 0 && !toStdout()) ::close(fd_);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes as much of text as the file takes: all of it, or what got out
    // before the write failed with *error.
    std::size_t write(std::string_view text, int* error) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                sent_ += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR) {
                *error = errno;
                break;
            } else if (n == 0) {
                *error = ENOSPC;
                break;
            }
        }
        return done;
    }
    void writeAll(std::string_view text) {
        int error = 0;
        if (write(text, &error) != text.size()) throw FileFailure(failed(error));
    }
    // Cuts a regular file back to its first `length` bytes.
    void truncate(std::size_t length) {
        if (regular_) (void)!::ftruncate(fd_, static_cast<off_t>(length));
    }
    void close() {
        if (fd_ < 0 || toStdout()) return;
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) throw FileFailure(failed(errno));
    }
    // Removes a regular file this run created or emptied and could not fill.
    void discard() {
        if (fd_ >= 0 && !toStdout()) ::close(std::exchange(fd_, -1));
        if (regular_) ::unlink(path_.c_str());
    }
    // Bytes written so far, from any thread: whether a reader still reads.
    std::size_t sent() const { return sent_; }
    bool toStdout() const { return path_ == "-"; }
    std::string shownName() const { return toStdout() ? "standard output" : path_; }
    std::string failed(int error) const {
        return fmt::format("cannot write {}: {}", shownName(), std::strerror(error));
    }

private:
    std::string path_;
    int fd_ = -1;
    bool regular_ = false;
    std::atomic<std::size_t> sent_{0};
};

// The CSV's text, written by a thread of its own: a reader that stops
// reading (a stalled pipe or FIFO) blocks that thread, never the one that
// keeps the signals, the time limit and the plot. The file holds whole rows
// only: a write that fails part way is cut back to the last whole row.
class CsvStream {
public:
    explicit CsvStream(OutputFile& file) : file_(file), thread_([this] { run(); }) {}
    ~CsvStream() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    CsvStream(const CsvStream&) = delete;
    CsvStream& operator=(const CsvStream&) = delete;

    // `rows` rows of text; 0 for the header.
    void push(std::string text, std::size_t rows) {
        {
            std::lock_guard lock(mutex_);
            if (!failure_.empty()) return;
            queue_.push_back({std::move(text), rows});
        }
        changed_.notify_all();
    }
    // Waits while the writes go on: true once everything pushed is written
    // (or the writing failed); false when `stop` says so, or, with
    // `untilQuiet`, when the output took nothing for a while (a reader that
    // stopped reading).
    template <class Stop>
    bool drain(Stop&& stop, bool untilQuiet) {
        std::unique_lock lock(mutex_);
        std::size_t before = file_.sent();
        int quiet = 0;
        while (!changed_.wait_for(lock, std::chrono::milliseconds(100),
                                  [&] { return (queue_.empty() && !writing_) || !failure_.empty(); })) {
            if (stop()) return false;
            const std::size_t now = file_.sent();
            quiet = now == before ? quiet + 1 : 0;
            before = now;
            if (untilQuiet && quiet >= kQuietTicks) return false;
        }
        return true;
    }
    // Whole rows the file holds.
    std::size_t rows() {
        std::lock_guard lock(mutex_);
        return rows_;
    }
    // Why it holds no more: "" unless a write failed.
    std::string failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    struct Chunk {
        std::string text;
        std::size_t rows = 0;
    };
    // Two ticks of 100 ms in which a stalled output took nothing.
    static constexpr int kQuietTicks = 2;

    void run() {
        // The capture's main thread takes Ctrl-C and SIGTERM. A reader that
        // went away still ends the run with SIGPIPE, as for any program.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Chunk chunk = std::move(queue_.front());
            queue_.pop_front();
            writing_ = true;
            lock.unlock();
            int error = 0;
            const std::size_t out = file_.write(chunk.text, &error);
            lock.lock();
            writing_ = false;
            if (out == chunk.text.size()) {
                bytes_ += out;
                rows_ += chunk.rows;
            } else {
                // Whole rows of what got out stay (the header counts as none).
                std::size_t keep = 0;
                if (chunk.rows != 0 && out > 0) {
                    const std::size_t end = chunk.text.rfind('\n', out - 1);
                    if (end != std::string::npos) keep = end + 1;
                }
                rows_ += static_cast<std::size_t>(
                    std::count(chunk.text.begin(), chunk.text.begin() + static_cast<std::ptrdiff_t>(keep), '\n'));
                bytes_ += keep;
                file_.truncate(bytes_);
                failure_ = file_.failed(error);
                queue_.clear();
            }
            changed_.notify_all();
        }
    }

    OutputFile& file_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> queue_;
    bool writing_ = false;
    bool closing_ = false;
    std::size_t bytes_ = 0;
    std::size_t rows_ = 0;
    std::string failure_;
    std::thread thread_;  // last: it starts once the rest is there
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

// A module that went away during the capture and came back (--reconnect),
// in seconds from the start of the capture; `sample` is the next one's index.
struct Gap {
    std::size_t sample = 0;
    double goneAt = 0.0, backAt = 0.0, resumedAt = 0.0;
    std::string tty;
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
    std::vector<Gap> gaps;                   // the module's comings back, in order
    DAQ_Handle handle = nullptr;             // the open module, another after a reconnection
};

std::atomic<int> g_signal{0};
extern "C" void onCaptureSignal(int signal) { g_signal = signal; }
const char* signalName(int signal) { return signal == SIGINT ? "Ctrl-C" : "SIGTERM"; }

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
    // A line worth keeping wherever the run's output goes: on stderr when no
    // person watches the status.
    void note(const std::string& text) {
        if (stream_ != nullptr) return line(text);
        std::fputs(fmt::format("usbdaq: {}\n", text).c_str(), stderr);
        std::fflush(stderr);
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
    std::fflush(stdout);  // the CSV's writes go past the stream

    std::vector<double> samples;
    samples.reserve(request.samples);
    std::vector<Block> done;

    CaptureSignals signals;
    std::optional<CsvStream> csv;
    if (csvFile) {
        // The header goes out before any series is asked for: a file that
        // takes nothing (a full disk, /dev/full) costs no traffic.
        csv.emplace(*csvFile);
        csv->push(kCsvHeader, 0);
        if (!csv->drain([] { return g_signal != 0; }, false)) {
            const int signal = g_signal;
            std::fputs(fmt::format("usbdaq: interrupted by {} after 0 of {} samples\n", signalName(signal),
                                   request.samples)
                           .c_str(),
                       stderr);
            if (plotFile) plotFile->discard();
            std::_Exit(128 + signal);  // the header's write still waits for its reader
        }
        if (std::string failure = csv->failure(); !failure.empty()) {
            if (plotFile) plotFile->discard();
            throw FileFailure(failure);
        }
    }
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
    shared->handle = handle;
    std::optional<ReconnectTarget> target;
    if (request.reconnect) target = reconnectTarget(devicePlaces());
    std::thread requests([shared, flag, settingB, start, &request, target, setup] {
        // The module decides how many samples a reply holds, so every block
        // gets room for the largest series a reply can carry. Pages never
        // touched are never committed.
        auto buffer = std::make_unique_for_overwrite<double[]>(DAQ_MAX_SERIES_SAMPLES);
        std::size_t have = 0;
        DAQ_Handle handle = shared->handle;
        auto at = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
        while (have < request.samples) {
            const auto ask = static_cast<int>(std::min<std::size_t>(request.blockSamples, request.samples - have));
            const double sentAt = secondsSince(start);
            shared->waitingSince = sentAt;
            int count = 0;
            const int st = DAQ_ReadADCEx(handle, request.channel, flag, ask, settingB, &count, buffer.get());
            shared->waitingSince = -1.0;
            if (target && wentAway(st)) {
                // The samples of the request it broke off are asked again of
                // the module that comes back; those before stay as they came.
                shared->away = true;
                shared->changed.notify_one();
                const auto back = reconnectModule(&handle, *target, devicePlaces(), request.reconnectSeconds, setup,
                                                  [] { return g_signal != 0; });
                std::lock_guard lock(shared->mutex);
                shared->handle = handle;
                shared->away = false;
                if (back) {
                    shared->gaps.push_back({have, at(back->goneAt), at(back->backAt), at(back->resumedAt), back->tty});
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
            shared->arrived.push_back({std::vector<double>(buffer.get(), buffer.get() + keep), sentAt});
            have += keep;
            shared->changed.notify_one();
        }
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->changed.notify_one();
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    // How long a request may go unanswered: the user's --timeout (0: no
    // limit), else twice what it should take plus the library's own margin
    // for a reply. Without a period the module samples at a rate the tool
    // does not know: it reckons with the slowest one a rate can be set to.
    const std::optional<double> userLimit = waitLimit();
    auto limitFor = [&](std::size_t pending) -> std::optional<double> {
        if (userLimit) return *userLimit > 0 ? userLimit : std::nullopt;
        return 2 * blockSeconds(pending, period.value_or(kSlowestPeriodSeconds)) + kReplyMarginSeconds;
    };

    status.progress(0);
    Ending ending = Ending::Complete;
    int failedStatus = DAQ_Ok;
    std::string cause;  // what ended the capture early, for its line on stderr
    int signal = 0;
    std::size_t waitedBlock = SIZE_MAX;
    double firstSentAt = -1.0;
    bool finished = false;
    bool notedAway = false;
    while (true) {
        std::deque<Arrived> batch;
        std::string error;
        {
            std::unique_lock lock(shared->mutex);
            shared->changed.wait_for(lock, std::chrono::milliseconds(100),
                                     [&] { return !shared->arrived.empty() || shared->done || g_signal != 0; });
            batch.swap(shared->arrived);
            finished = shared->done;
            failedStatus = shared->status;
            error = shared->error;
        }
        for (Arrived& a : batch) {
            if (firstSentAt < 0) firstSentAt = a.sentAt;
            Block b{samples.size(), a.volts.size(), a.sentAt - firstSentAt};
            samples.insert(samples.end(), a.volts.begin(), a.volts.end());
            done.push_back(b);
            if (csv) csv->push(csvRows(samples, b, done.size() - 1, period), b.count);
            status.newRequest();
            status.progress(samples.size());
        }
        if (csv) {
            if (std::string failure = csv->failure(); !failure.empty()) {
                ending = Ending::FileFailed;
                cause = failure;
                break;
            }
        }
        if (finished) {
            if (failedStatus != DAQ_Ok) ending = Ending::CallFailed;
            else if (!error.empty()) {
                ending = Ending::Unexpected;
                cause = error;
            }
            break;
        }
        if (signal = g_signal; signal != 0) {
            ending = Ending::Signal;
            break;
        }
        if (shared->away && !notedAway) {
            status.note(fmt::format("the module went away after {} samples; waiting {} for {} to come back "
                                    "(--reconnect)",
                                    samples.size(),
                                    request.reconnectSeconds ? "up to " + seconds(*request.reconnectSeconds)
                                                             : std::string("without end"),
                                    target->described()));
            notedAway = true;
        }
        if (!shared->away && notedAway) {
            std::lock_guard lock(shared->mutex);
            if (!shared->gaps.empty()) {
                const Gap& g = shared->gaps.back();
                status.note(fmt::format("the module is back on {} after {}; going on", g.tty, seconds(g.backAt - g.goneAt)));
            }
            notedAway = false;
        }
        const double since = shared->waitingSince;
        if (since >= 0) {
            const std::size_t pending = std::min<std::size_t>(request.blockSamples, request.samples - samples.size());
            const double waited = secondsSince(start) - since;
            if (const auto limit = limitFor(pending); limit && waited >= *limit) {
                ending = Ending::TimedOut;
                cause = fmt::format("no reply to the request for {} sample{} within {}{} (--timeout S gives it "
                                    "longer, --timeout 0 waits without end)",
                                    pending, pending == 1 ? "" : "s", seconds(*limit),
                                    period ? fmt::format(", about {} expected", seconds(blockSeconds(pending, period)))
                                           : "");
                break;
            }
            if (waited > 2 * blockSeconds(pending, period) + 1.0) {
                if (waitedBlock != done.size()) status.newRequest();
                waitedBlock = done.size();
                status.waiting(waited, samples.size());
            }
        }
    }
    status.finish();

    // The rows still on their way out: all of them for a capture that
    // completed (until a signal, for a reader that stopped), and what the
    // output still takes for one that ended early.
    bool writerBusy = false;
    if (csv) {
        if (ending == Ending::Complete) {
            writerBusy = !csv->drain([&] { return g_signal != 0; }, false);
            if (writerBusy) {
                ending = Ending::Signal;
                signal = g_signal;
            } else if (std::string failure = csv->failure(); !failure.empty()) {
                ending = Ending::FileFailed;
                cause = failure;
            }
        } else {
            writerBusy = !csv->drain([&] { return g_signal != signal; }, true);
        }
    }

    const bool complete = ending == Ending::Complete;
    const bool requestsBusy = !finished;  // still inside DAQ_ReadADCEx: it cannot be waited for
    std::vector<Gap> gaps;
    if (finished) {
        requests.join();
        module.adopt(shared->handle);
        gaps = shared->gaps;
    } else {
        requests.detach();
    }

    // The files: the CSV closed, or emptied of a partial row already; the
    // plot drawn from every sample received, or not left behind at all.
    const std::size_t csvRowsHeld = csv ? csv->rows() : 0;
    std::vector<std::string> written;
    auto fileFailed = [&](const std::string& what) {
        if (ending == Ending::Complete) {
            ending = Ending::FileFailed;
            cause = what;
        }
    };
    if (csvFile && !writerBusy) {
        const bool csvFailed = !csv->failure().empty();
        csv.reset();
        try {
            csvFile->close();
        } catch (const FileFailure& e) {
            fileFailed(e.what());
        }
        if (!csvFile->toStdout() && (!csvFailed || csvRowsHeld > 0))
            written.push_back(csvRowsHeld < samples.size()
                                  ? fmt::format("{} (its first {} samples)", request.csvPath, csvRowsHeld)
                                  : request.csvPath);
    }
    const double range = wire::kFullScaleVolts / gain;
    if (plotFile) {
        PlotLabels labels;
        labels.title = fmt::format("Analog channel {}: {} samples, gain {} (±{:g} V)", request.channel,
                                   samples.size(), gain, range);
        if (samples.size() < request.samples) labels.title += fmt::format(" of {} asked", request.samples);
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
        try {
            plotFile->writeAll(seriesSvg(samples, segments, labels));
            plotFile->close();
            written.push_back(request.plotPath);
        } catch (const FileFailure& e) {
            plotFile->discard();
            fileFailed(e.what());
        }
    }

    std::string wrote;
    for (const auto& w : written) wrote += (wrote.empty() ? "" : ", ") + w;
    const std::string wroteNote = wrote.empty() ? "" : "; wrote " + wrote;
    const std::string what = fmt::format("capture of analog channel {}", request.channel);
    const std::string after = fmt::format("after {} of {} samples", samples.size(), request.samples);
    int exitCode = kExitOk;
    std::string line;  // the one line on stderr of a capture that did not complete
    switch (ending) {
        case Ending::Complete: break;
        case Ending::Signal:
            exitCode = 128 + signal;
            line = fmt::format("usbdaq: interrupted by {} {}{}", signalName(signal), after, wroteNote);
            break;
        case Ending::TimedOut:
            exitCode = exitCodeFor(DAQ_ErrTimeout);
            line = failureLine(DaqFailure(fmt::format("{} timed out {}", what, after), DAQ_ErrTimeout, cause)) +
                   wroteNote;
            break;
        case Ending::CallFailed:
            exitCode = exitCodeFor(failedStatus);
            line = failureLine(DaqFailure(fmt::format("{} failed {}", what, after), failedStatus)) + wroteNote;
            break;
        case Ending::FileFailed:
            exitCode = kExitFile;
            line = fmt::format("usbdaq: {}{}: {}; choose a writable path{}", what,
                               samples.size() < request.samples ? " failed " + after : "", cause, wroteNote);
            break;
        case Ending::Unexpected:
            exitCode = kExitUnexpected;
            line = fmt::format("usbdaq: {} failed {}: {}{}", what, after, cause, wroteNote);
            break;
    }
    if (!line.empty()) {
        std::fputs((line + "\n").c_str(), stderr);
        std::fflush(stderr);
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
        if (csvFile) out["csv_rows"] = csvRowsHeld;
        out["plot"] = plotFile && std::ranges::find(written, request.plotPath) != written.end()
                          ? Json(request.plotPath)
                          : Json(nullptr);
        if (request.reconnect) {
            Json reconnects = Json::array();
            for (const Gap& g : gaps)
                reconnects.push_back({{"sample", g.sample},
                                      {"gone_s", g.goneAt},
                                      {"back_s", g.backAt},
                                      {"resumed_s", g.resumedAt},
                                      {"away_s", g.backAt - g.goneAt},
                                      {"back_to_resumed_s", g.resumedAt - g.backAt},
                                      {"tty", g.tty}});
            out["reconnects"] = std::move(reconnects);
        }
        out["volts"] = std::move(volts);
        try {
            emitJson(out);
        } catch (const FileFailure&) {
            if (exitCode == kExitOk) exitCode = kExitFile;
        }
    } else if (ending == Ending::Complete && !dataOnStdout) {
        const auto [lo, hi] = std::ranges::minmax_element(samples);
        const double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
        std::string text = fmt::format(
            "captured {} samples of analog channel {} (gain {}, ±{:g} V) in {} block{}{}\n"
            "min {}  max {}  mean {}\n",
            samples.size(), request.channel, gain, range, done.size(), done.size() == 1 ? "" : "s",
            done.size() == 1 ? "" : " (separate requests: the time between them is not sampled)", humanVolts(*lo),
            humanVolts(*hi), humanVolts(mean));
        for (const Gap& g : gaps)
            text += fmt::format("the module was away for {} after {} samples (back on {}; the capture went on {} "
                                "after it was back)\n",
                                seconds(g.backAt - g.goneAt), g.sample, g.tty, seconds(g.resumedAt - g.backAt));
        for (const auto& w : written) text += fmt::format("wrote {}\n", w);
        if (written.empty()) text += "(-o FILE.csv writes the samples, --plot FILE.svg draws them)\n";
        emit(text);
    }

    if (exitCode == kExitOk) return;
    // A request still waiting for the module holds the library, and a write
    // to a reader that stopped holds the CSV: neither can be waited for, and
    // the files hold what they can.
    std::fflush(stdout);
    if (requestsBusy || writerBusy) std::_Exit(exitCode);
    throw ExitWith(exitCode);
}

}  // namespace usbdaq::tool
