// A record as a sigrok session (.sr): the zip container holding "version"
// (2), "metadata" (an ini text naming the device's channels and sample
// rate) and one file of float32 little-endian values per analog channel,
// "analog-1-N-1", N the channel's place among all channels.
//
// The session's time axis is uniform, so the blocks cannot keep their gaps
// there: a logic channel "block", probe 1, flips at every block boundary
// (0 in the first block, 1 in the second, ...), and the analog channels
// come after it (analog2, analog3, ...). The whole record (metadata, block
// table with the host's times, events, outcome) rides along as
// "usbdaq.json", which sigrok's readers pass over.
//
// A zip is only whole once its directory is written at the end: the values
// are kept until close(), and a run killed before leaves the empty file
// that open() created to make sure the path is writable.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "failure.h"
#include "writers.h"

namespace usbdaq::tool {

namespace {

static_assert(std::endian::native == std::endian::little, "the session's values are written as they lie in memory");

// "12.5 kHz", as the session's metadata has it: an integer count of Hz,
// kHz or MHz where the rate is one, else Hz with its fraction.
std::string rateText(double hz) {
    const double rounded = std::round(hz);
    if (std::fabs(hz - rounded) > 1e-6 * hz) return fmt::format("{:g} Hz", hz);
    const auto n = static_cast<std::uint64_t>(rounded);
    if (n % 1000000 == 0 && n != 0) return fmt::format("{} MHz", n / 1000000);
    if (n % 1000 == 0 && n != 0) return fmt::format("{} kHz", n / 1000);
    return fmt::format("{} Hz", n);
}

class SigrokWriter : public RecordWriter {
public:
    void open(const std::string& path, const Json& metadata) override {
        path_ = path;
        metadata_ = metadata;
        channels_ = std::max<std::size_t>(1, metadata.value("channels", Json::array()).size());
        values_.resize(channels_);
        probeWritable(path);
    }
    void appendBlock(const BlockRecord& b, std::span<const double> volts) override {
        const std::uint8_t level = blocks_.size() % 2;
        for (std::size_t r = 0; r < b.count; ++r) {
            for (std::size_t c = 0; c < channels_; ++c)
                values_[c].push_back(static_cast<float>(volts[r * channels_ + c]));
            marks_.push_back(level);
        }
        blocks_.push_back(blockJson(b));
    }
    void addEvent(const RecordEvent& e) override { events_.push_back(eventJson(e)); }
    void close(const Json& outcome) override {
        int error = 0;
        zip_t* zip = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (zip == nullptr) throw FileFailure(fmt::format("cannot write {}: the zip library refused it", path_));
        texts_.clear();
        texts_.push_back("2");
        texts_.push_back(metadataText());
        texts_.push_back(sidecarJson(metadata_, blocks_, events_, outcome).dump(1) + "\n");
        bool ok = add(zip, "version", texts_[0].data(), texts_[0].size()) &&
                  add(zip, "metadata", texts_[1].data(), texts_[1].size()) &&
                  add(zip, "logic-1-1", marks_.data(), marks_.size());
        for (std::size_t c = 0; ok && c < channels_; ++c)
            ok = add(zip, fmt::format("analog-1-{}-1", c + 2), values_[c].data(), values_[c].size() * sizeof(float));
        ok = ok && add(zip, "usbdaq.json", texts_[2].data(), texts_[2].size());
        if (!ok || zip_close(zip) != 0) {
            const std::string why = zip_strerror(zip);
            zip_discard(zip);
            throw FileFailure(fmt::format("cannot write {}: {}", path_, why));
        }
    }

private:
    static bool add(zip_t* zip, const std::string& name, const void* data, std::size_t size) {
        zip_source_t* source = zip_source_buffer(zip, data, size, 0);
        if (source == nullptr) return false;
        if (zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            return false;
        }
        return true;
    }

    std::string metadataText() const {
        std::string out = "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\ntotal probes=1\n";
        if (const auto period = recordPeriod(metadata_); period && *period > 0)
            out += fmt::format("samplerate={}\n", rateText(1.0 / *period));
        out += fmt::format("total analog={}\nprobe1=block\n", channels_);
        const Json channels = metadata_.value("channels", Json::array());
        for (std::size_t c = 0; c < channels_; ++c)
            out += fmt::format("analog{}=A{}\n", c + 2, c < channels.size() ? channels[c].get<unsigned>() : c);
        out += "unitsize=1\n";
        return out;
    }

    std::string path_;
    Json metadata_;
    std::size_t channels_ = 1;
    std::vector<std::vector<float>> values_;
    std::vector<std::uint8_t> marks_;
    Json blocks_ = Json::array();
    Json events_ = Json::array();
    std::vector<std::string> texts_;  // alive until the zip is closed: it reads them then
};

}  // namespace

std::unique_ptr<RecordWriter> makeSigrokWriter() { return std::make_unique<SigrokWriter>(); }

}  // namespace usbdaq::tool
