// The CSV writer and its JSON sidecar, and which writer a path gets.
#include "writers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "failure.h"

namespace usbdaq::tool {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Writes all of `text` to `fd` or throws the FileFailure naming `path`.
void writeWhole(int fd, std::string_view text, const std::string& path) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw FileFailure(fmt::format("cannot write {}: {}", path, std::strerror(n < 0 ? errno : ENOSPC)));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The sidecar, written whole to a temporary name and renamed over the last
// one: a reader (or a run killed half way) finds the previous whole
// document or the new one, never a part. Rewritten a whole document at a
// time, it would cost a capture of many short blocks time that grows with
// the square of their number (1000 blocks of 20 samples: 18.9 s instead of
// 7.8 s), and so would a log whose module misses interval after interval:
// after a block, a boundary or a missed interval it is written when the
// last writing is old enough (a quarter of a second, and twenty times what
// that writing took, so that it never takes more than a twentieth of the
// run), else once the caller is idle and it is; any other event and the
// close write it at once.
class SidecarWriter : public RecordWriter {
public:
    void open(const std::string& csvPath, const Json& metadata) override {
        path_ = sidecarPath(csvPath);
        metadata_ = metadata;
        log_ = metadata.value("kind", "") == "log";
        outcome_ = outcomeJson(outcome::kRunning, 0);
        save();
    }
    void appendBlock(const BlockRecord& block, std::span<const double>) override {
        samples_ = block.first + block.count;
        outcome_["samples"] = samples_;
        // A log's rows carry their own times; its sidecar stays small for days.
        if (log_) return;
        blocks_.push_back(blockJson(block));
        saveSoon();
    }
    void addEvent(const RecordEvent& event) override {
        events_.push_back(eventJson(event));
        if (event.kind == event::kBlockBoundary || event.kind == event::kMissedInterval) saveSoon();
        else save();
    }
    void close(const Json& outcome) override {
        outcome_ = outcome;
        save();
    }
    void idle() override {
        if (behind_ && due()) save();
    }

private:
    static constexpr std::chrono::milliseconds kRewriteEvery{250};

    bool due() const { return std::chrono::steady_clock::now() >= next_; }
    void saveSoon() {
        behind_ = true;
        if (due()) save();
    }
    void save() {
        const auto started = std::chrono::steady_clock::now();
        behind_ = false;
        const std::string temporary = path_ + ".part";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) throw FileFailure(fmt::format("cannot write {}: {}", path_, std::strerror(errno)));
        try {
            writeWhole(fd, sidecarJson(metadata_, log_ ? Json(nullptr) : blocks_, events_, outcome_).dump(1) + "\n",
                       path_);
        } catch (...) {
            ::close(fd);
            ::unlink(temporary.c_str());
            throw;
        }
        ::close(fd);
        if (::rename(temporary.c_str(), path_.c_str()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            throw FileFailure(fmt::format("cannot write {}: {}", path_, std::strerror(error)));
        }
        const auto took = std::chrono::steady_clock::now() - started;
        next_ = started + std::max<std::chrono::steady_clock::duration>(kRewriteEvery, took * 20);
    }

    std::string path_;
    Json metadata_;
    Json blocks_ = Json::array();
    Json events_ = Json::array();
    Json outcome_;
    bool log_ = false;
    std::size_t samples_ = 0;
    std::chrono::steady_clock::time_point next_;  // the earliest rewrite for what can wait
    bool behind_ = false;  // blocks or boundaries not yet in the file
};

// The CSV's rows straight to the file, a block (a log's row) per write: what
// a write returned is in the file even if the run is killed next.
class CsvWriter : public RecordWriter {
public:
    ~CsvWriter() override {
        if (fd_ >= 0) ::close(fd_);
    }
    void open(const std::string& path, const Json& metadata) override {
        path_ = path;
        rows_.emplace(metadata);
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) throw FileFailure(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
        writeWhole(fd_, rows_->header(), path_);
        sidecar_.open(path, metadata);
    }
    void appendBlock(const BlockRecord& block, std::span<const double> volts) override {
        writeWhole(fd_, rows_->rows(block, blocks_++, volts), path_);
        sidecar_.appendBlock(block, volts);
    }
    void addEvent(const RecordEvent& event) override { sidecar_.addEvent(event); }
    void idle() override { sidecar_.idle(); }
    void close(const Json& outcome) override {
        if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0)
            throw FileFailure(fmt::format("cannot write {}: {}", path_, std::strerror(errno)));
        sidecar_.close(outcome);
    }

private:
    std::string path_;
    int fd_ = -1;
    std::optional<CsvRows> rows_;
    std::size_t blocks_ = 0;
    SidecarWriter sidecar_;
};

}  // namespace

std::optional<FileFormat> fileFormatNamed(std::string_view name) {
    const std::string n = lower(name);
    if (n == "csv") return FileFormat::Csv;
    if (n == "hdf5" || n == "h5") return FileFormat::Hdf5;
    if (n == "sr" || n == "sigrok") return FileFormat::Sigrok;
    return std::nullopt;
}

FileFormat fileFormatOf(const std::string& path, std::optional<FileFormat> chosen) {
    if (chosen) return *chosen;
    const std::string ext = lower(std::filesystem::path(path).extension().string());
    if (ext == ".h5" || ext == ".hdf5") return FileFormat::Hdf5;
    if (ext == ".sr") return FileFormat::Sigrok;
    return FileFormat::Csv;
}

const char* fileFormatName(FileFormat format) {
    switch (format) {
        case FileFormat::Csv: return "csv";
        case FileFormat::Hdf5: return "hdf5";
        case FileFormat::Sigrok: return "sr";
    }
    return "csv";
}

void requireBuilt(FileFormat format) {
    if (format == FileFormat::Hdf5 && !USBDAQ_TOOL_HDF5)
        throw RangeFailure("this usbdaq was built without HDF5, so it neither writes nor reads .h5 files: "
                           "use CSV or a sigrok session (.sr), or build it with libhdf5-dev");
}

std::string sidecarPath(const std::string& csvPath) { return csvPath + ".json"; }

void probeWritable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw FileFailure(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    ::close(fd);
}

std::unique_ptr<RecordWriter> makeWriter(FileFormat format) {
    switch (format) {
        case FileFormat::Csv: return std::make_unique<CsvWriter>();
        case FileFormat::Hdf5:
            requireBuilt(format);
#if USBDAQ_TOOL_HDF5
            return makeHdf5Writer();
#else
            return nullptr;
#endif
        case FileFormat::Sigrok: return makeSigrokWriter();
    }
    return nullptr;
}

std::unique_ptr<RecordWriter> makeSidecarWriter() { return std::make_unique<SidecarWriter>(); }

std::optional<double> recordPeriod(const Json& metadata) {
    if (metadata.contains("interval_s") && metadata["interval_s"].is_number()) return metadata["interval_s"].get<double>();
    if (metadata.contains("series") && metadata["series"].is_object()) {
        const Json& s = metadata["series"];
        if (s.contains("period_s") && s["period_s"].is_number()) return s["period_s"].get<double>();
    }
    return std::nullopt;
}

CsvRows::CsvRows(const Json& metadata)
    : log_(metadata.value("kind", "") == "log"),
      channels_(std::max<std::size_t>(1, metadata.value("channels", Json::array()).size())),
      period_(recordPeriod(metadata)) {
    for (const Json& c : metadata.value("channels", Json::array())) header_ += fmt::format(",ch{}", c.get<unsigned>());
}

std::string CsvRows::header() const {
    if (!log_) return "sample,block,time_s,volts\n";
    return "row,request_utc,request_monotonic_s,reply_monotonic_s,missed" + header_ + "\n";
}

std::string CsvRows::rows(const BlockRecord& block, std::size_t index, std::span<const double> volts) {
    std::string out;
    if (log_) {
        for (std::size_t r = 0; r < block.count; ++r) {
            out += fmt::format("{},{},{:.6f},{:.6f},{}", block.first + r, isoUtc(block.requested.unixSeconds),
                               block.requested.monoSeconds, block.replied.monoSeconds, block.missedBefore);
            for (std::size_t c = 0; c < channels_; ++c) out += "," + exactNumber(volts[r * channels_ + c]);
            out += '\n';
        }
        return out;
    }
    // Each request starts a new series on the module: a sample's time is its
    // block's request on the host's clock, counted from the first block's,
    // plus its place in the block times the period.
    if (!firstRequest_) firstRequest_ = block.requested.monoSeconds;
    const double start = block.requested.monoSeconds - *firstRequest_;
    out.reserve(block.count * 40);
    for (std::size_t i = 0; i < block.count; ++i) {
        const std::size_t n = block.first + i;
        if (period_) out += fmt::format("{},{},{:.9f},{}\n", n, index, start + static_cast<double>(i) * *period_,
                                        exactNumber(volts[i]));
        else out += fmt::format("{},{},,{}\n", n, index, exactNumber(volts[i]));
    }
    return out;
}

Json sidecarJson(const Json& metadata, const Json& blocks, const Json& events, const Json& outcome) {
    Json out{{"metadata", metadata}};
    if (!blocks.is_null()) out["blocks"] = blocks;
    out["events"] = events;
    out["outcome"] = outcome;
    return out;
}

}  // namespace usbdaq::tool
