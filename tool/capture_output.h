// The files a capture streams to: an output opened at its final name before
// the module is, and the CSV's text written by a thread of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure.h"
#include "signals.h"

namespace usbdaq::tool {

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
        blockStopSignals();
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

}  // namespace usbdaq::tool
