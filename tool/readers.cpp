// A saved record read back from any of its files, for show and plot: the
// CSV with its sidecar (or, without one, what its columns tell), HDF5, and
// the sigrok session (with the record the tool put in it, or only the
// session's own metadata for one another program wrote).
#include "readers.h"

#include <zip.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#if USBDAQ_TOOL_HDF5
#include "hdf5_layout.h"
#endif
#include "writers.h"

namespace usbdaq::tool {

namespace {

// Readers report their own failures through here, so they share the "cannot read PATH: why" form.
// Being noreturn, it lets a caller carry on below the check without a return of its own.
[[noreturn]] void unreadable(const std::string& path, const std::string& why) {
    throw std::runtime_error(fmt::format("cannot read {}: {}", path, why));
}

// Splits on bare commas, without any quoting. An empty line gives no fields at all, which the
// callers' size checks then skip.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) out.push_back(field);
    // getline yields nothing after a final comma, so the empty last field is added by hand: "1,2,"
    // becomes "1", "2" and "". Without it a row whose last cell is blank would come out one column
    // short.
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
}

// A blank cell is a missing value and becomes NaN, so the row keeps its width. Text that is not a
// number makes stod throw.
double toNumber(const std::string& text) { return text.empty() ? std::nan("") : std::stod(text); }

// Metadata without a version counts as version 0 and passes, which lets files without a record
// through. An older or equal layout is accepted; a higher one is refused.
void checkVersion(const std::string& path, const Json& metadata) {
    if (metadata.value("usbdaq_record", 0) > kRecordVersion)
        unreadable(path, fmt::format("its record is of a newer layout ({}) than this tool reads ({})",
                                     metadata.value("usbdaq_record", 0), kRecordVersion));
}

// Takes the JSON layout shared by a CSV's sidecar and the usbdaq.json entry of a session. A key
// that is absent leaves its part empty, and an absent outcome is null.
void fromSidecar(RecordData& r, const Json& j) {
    r.metadata = j.value("metadata", Json::object());
    for (const Json& b : j.value("blocks", Json::array())) r.blocks.push_back(blockFromJson(b));
    for (const Json& e : j.value("events", Json::array())) r.events.push_back(eventFromJson(e));
    r.outcome = j.value("outcome", Json(nullptr));
}

RecordData readCsv(const std::string& path) {
    std::ifstream in(path);
    if (!in) unreadable(path, "no such file");
    RecordData r;
    r.metadata = Json::object();
    std::ifstream side(sidecarPath(path));
    if (side) {
        // A missing sidecar is accepted, but one that is there and does not parse stops the read.
        // The error then names the sidecar's path rather than the CSV's.
        try {
            fromSidecar(r, Json::parse(side));
        } catch (const Json::exception& e) {
            unreadable(sidecarPath(path), e.what());
        }
    }
    checkVersion(path, r.metadata);
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> header = split(line);
    // The first column's name decides between the two CSV layouts: "row" means a log, anything
    // else is tried as a capture.
    const bool log = !header.empty() && header.front() == "row";
    if (log) {
        // A log's rows are its block table.
        const std::size_t firstChannel = 5;
        // Without channels in the metadata they come from the header, one for each column from the
        // sixth on. The number is read from the third character of the name, and stoul stops at
        // the first character that is not a digit.
        if (!r.metadata.contains("channels")) {
            Json channels = Json::array();
            for (std::size_t c = firstChannel; c < header.size(); ++c) channels.push_back(std::stoul(header[c].substr(2)));
            r.metadata["channels"] = channels;
            r.metadata["kind"] = "log";
        }
        // The times in the rows count from the start of the record, so the calendar time is this
        // start plus the row's seconds: a start of 1000 and a cell of 2.5 give 1002.5.
        const double startUnix = r.metadata.value("start_unix_s", 0.0);
        // Each row below makes a block of its own, so blocks already taken from the sidecar have
        // to go first or they would be there twice.
        r.blocks.clear();
        while (std::getline(in, line)) {
            const auto f = split(line);
            if (f.size() < firstChannel) continue;
            BlockRecord b;
            b.first = std::stoul(f[0]);
            b.count = 1;
            b.requested = {startUnix + toNumber(f[2]), toNumber(f[2])};
            b.replied = {startUnix + toNumber(f[3]), toNumber(f[3])};
            b.missedBefore = std::stoul(f[4]);
            r.blocks.push_back(b);
            // Values go in row after row, the order RecordData::rows() counts on when it divides
            // by the number of channels.
            for (std::size_t c = firstChannel; c < f.size(); ++c) r.volts.push_back(toNumber(f[c]));
        }
        return r;
    }
    if (header.size() < 4 || header[3] != "volts") unreadable(path, "neither a capture's nor a log's CSV");
    // Without a sidecar the block column still tells where the series broke,
    // and time_s the period and when each block began.
    const bool blocksKnown = !r.blocks.empty();
    // No real block number is expected to equal this, so the first row read opens a block.
    std::size_t lastBlock = SIZE_MAX;
    std::vector<double> times;
    while (std::getline(in, line)) {
        const auto f = split(line);
        if (f.size() < 4) continue;
        r.volts.push_back(toNumber(f[3]));
        // With the sidecar's block table at hand the volts are all that is needed from the rows;
        // the block and time columns are left unread.
        if (blocksKnown) continue;
        const std::size_t block = std::stoul(f[1]);
        times.push_back(toNumber(f[2]));
        if (block != lastBlock) {
            const double t = times.back();
            // The row's value has already been pushed, so its index is size minus one: with 1001
            // values held, the new block begins at 1000. The calendar time of the request is
            // unknown and stays NaN; the sample's time stands in for the monotonic one, or 0 where
            // that cell is blank.
            r.blocks.push_back({r.volts.size() - 1, 0, {std::nan(""), std::isnan(t) ? 0.0 : t}, {}});
            lastBlock = block;
        }
        // A block opens with count 0 and grows here with every row, its first one included.
        ++r.blocks.back().count;
    }
    if (!blocksKnown && !r.blocks.empty()) {
        // The period is the distance between the first two samples, and the count check makes sure
        // both lie in the first block, so no gap between blocks gets into it. Times 0.000 and
        // 0.001 give 0.001 s; with a single sample, or a blank second time, the period is null.
        const bool timed = r.blocks.front().count > 1 && !std::isnan(times[1]);
        r.metadata = {{"kind", "capture"},
                      {"channels", Json::array()},
                      {"series", {{"period_s", timed ? Json(times[1] - times[0]) : Json(nullptr)},
                                  {"setting_a", r.blocks.front().count},
                                  {"samples_asked", r.volts.size()}}}};
    }
    // Reached without a kind when, for instance, the file has a header but no rows. The empty
    // channel list is counted as one channel by channelCount().
    if (!r.metadata.contains("kind")) r.metadata = {{"kind", "capture"}, {"channels", Json::array()}};
    return r;
}

#if USBDAQ_TOOL_HDF5
// An absent or unreadable attribute comes back as an empty string, which the caller tells apart
// itself.
std::string textAttribute(hid_t file, const char* name) {
    if (H5Aexists(file, name) <= 0) return {};
    Id attr(H5Aopen(file, name, H5P_DEFAULT), H5Aclose);
    Id text = textType();
    char* value = nullptr;
    if (H5Aread(attr.get(), text.get(), &value) < 0 || value == nullptr) return {};
    std::string out(value);
    // The library allocated this string during the read, so it has to be freed by the library's
    // own function, after the copy is made.
    H5free_memory(value);
    return out;
}

RecordData readHdf5(const std::string& path) {
    // Stops the library printing its own error stack. Failures are still seen from the return
    // values checked below.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (file.get() < 0) unreadable(path, "not an HDF5 file the library can open");
    RecordData r;
    try {
        // When the attribute is absent the text is empty, which is not valid JSON, so parsing
        // throws and the file is refused in the catch below.
        r.metadata = Json::parse(textAttribute(file.get(), "metadata_json"));
        const std::string outcome = textAttribute(file.get(), "outcome_json");
        // The full outcome is preferred; without it the plain "outcome" attribute still gives the
        // state.
        r.outcome = outcome.empty() ? Json{{"state", textAttribute(file.get(), "outcome")}} : Json::parse(outcome);
    } catch (const Json::exception&) {
        unreadable(path, "no usbdaq record in its attributes");
    }
    checkVersion(path, r.metadata);
    // Opens the dataset into *ds for the read that follows and returns its number of elements, not
    // rows: a 1000 by 2 table of volts gives 2000, a plain list of 7 blocks gives 7.
    auto rowsOf = [&](const char* name, Id* ds) -> hsize_t {
        *ds = Id(H5Dopen2(file.get(), name, H5P_DEFAULT), H5Dclose);
        if (ds->get() < 0) unreadable(path, fmt::format("no dataset {}", name));
        Id space(H5Dget_space(ds->get()), H5Sclose);
        hsize_t dims[2] = {0, 0};
        H5Sget_simple_extent_dims(space.get(), dims, nullptr);
        return dims[0] * (H5Sget_simple_extent_ndims(space.get()) == 2 ? dims[1] : 1);
    };
    Id volts, blocks, events;
    r.volts.resize(rowsOf("volts", &volts));
    // An empty dataset is valid, as for a record that ended before its first sample, and its read
    // is skipped.
    if (!r.volts.empty() && H5Dread(volts.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, r.volts.data()) < 0)
        unreadable(path, "its volts do not read");
    std::vector<BlockRow> blockRows(rowsOf("blocks", &blocks));
    Id blockType = blockRowType();
    if (!blockRows.empty() && H5Dread(blocks.get(), blockType.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, blockRows.data()) < 0)
        unreadable(path, "its block table does not read");
    for (const BlockRow& b : blockRows)
        r.blocks.push_back({b.first, b.count, {b.requestUnix, b.requestMono}, {b.replyUnix, b.replyMono}, b.missedBefore});
    std::vector<EventRow> eventRows(rowsOf("events", &events));
    Id text = textType();
    Id eventType = eventRowType(text.get());
    if (!eventRows.empty()) {
        if (H5Dread(events.get(), eventType.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, eventRows.data()) < 0)
            unreadable(path, "its events do not read");
        // The texts are pointers into memory the library allocated. They are copied into strings
        // here, with null taken as empty.
        for (const EventRow& e : eventRows)
            r.events.push_back({e.kind ? e.kind : "", {e.unix, e.mono}, e.sample, e.detail ? e.detail : ""});
        Id space(H5Dget_space(events.get()), H5Sclose);
        // Frees the texts behind the rows, so it must come after the loop above has copied them.
        // It needs the same memory type and dataspace as the read to find them.
        H5Dvlen_reclaim(eventType.get(), space.get(), H5P_DEFAULT, eventRows.data());
    }
    return r;
}
#endif

// Returns an entry's whole content. `found` separates an entry that is absent from one that is
// merely empty, which the returned string alone cannot do.
std::string zipEntry(zip_t* zip, const std::string& name, bool* found) {
    zip_stat_t st;
    *found = zip_stat(zip, name.c_str(), 0, &st) == 0;
    if (!*found) return {};
    zip_file_t* f = zip_fopen(zip, name.c_str(), 0);
    if (f == nullptr) return {};
    std::string out(st.size, '\0');
    const zip_int64_t n = zip_fread(f, out.data(), st.size);
    zip_fclose(f);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

RecordData readSigrok(const std::string& path) {
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (zip == nullptr) unreadable(path, "not a zip file");
    // Closes the archive on every way out from here on, exceptions included. Discarding fits a
    // reader, as it closes without writing anything back.
    struct Closer {
        zip_t* z;
        ~Closer() { zip_discard(z); }
    } closer{zip};
    RecordData r;
    bool found = false;
    const std::string record = zipEntry(zip, "usbdaq.json", &found);
    if (found) {
        try {
            fromSidecar(r, Json::parse(record));
        } catch (const Json::exception& e) {
            unreadable(path, e.what());
        }
    }
    checkVersion(path, r.metadata);
    const std::string ini = zipEntry(zip, "metadata", &found);
    if (!found) unreadable(path, "no session metadata");
    // The analog channels' places among all the session's channels, in order.
    std::vector<std::size_t> places;
    std::istringstream lines(ini);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("analog", 0) == 0 && line.find('=') != std::string::npos && line.rfind("analog", 0) == 0 &&
            std::isdigit(static_cast<unsigned char>(line[6])))
            places.push_back(std::stoul(line.substr(6)));
    if (places.empty()) unreadable(path, "no analog channel in the session");
    std::vector<std::vector<float>> columns;
    for (std::size_t place : places) {
        std::vector<float> values;
        // A channel's samples are split over entries numbered from 1; the first number that is
        // absent ends the channel.
        for (int chunk = 1;; ++chunk) {
            const std::string data = zipEntry(zip, fmt::format("analog-1-{}-{}", place, chunk), &found);
            if (!found) break;
            // Whole floats are counted, so a chunk of 10 bytes gives 2 and the odd bytes are
            // dropped. The copy goes through memcpy because the string's bytes are not float
            // objects.
            const std::size_t n = data.size() / sizeof(float);
            const std::size_t at = values.size();
            values.resize(at + n);
            std::memcpy(values.data() + at, data.data(), n * sizeof(float));
        }
        columns.push_back(std::move(values));
    }
    // For a session without a record the channels are numbered 0, 1, 2 by their order, not by
    // their places, and all samples form one block with zero times.
    if (!r.metadata.contains("channels")) {
        Json channels = Json::array();
        for (std::size_t c = 0; c < columns.size(); ++c) channels.push_back(c);
        r.metadata = {{"kind", "capture"}, {"channels", channels}};
        r.blocks.push_back({0, columns.front().size(), {}, {}});
    }
    const std::size_t rows = columns.front().size();
    r.volts.reserve(rows * columns.size());
    // Turns the columns into rows: channels A and B become A0, B0, A1, B1. The first channel sets
    // the number of rows, and a shorter column is filled up with NaN so that later values keep
    // their channel.
    for (std::size_t i = 0; i < rows; ++i)
        for (const auto& column : columns) r.volts.push_back(i < column.size() ? column[i] : std::nan(""));
    return r;
}

}  // namespace

// The extension picks the reader, not the content; whatever is neither HDF5 nor a session goes to
// the CSV reader.
RecordData loadRecord(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) unreadable(path, "no such file");
    switch (fileFormatOf(path)) {
        case FileFormat::Hdf5:
            requireBuilt(FileFormat::Hdf5);
#if USBDAQ_TOOL_HDF5
            return readHdf5(path);
#else
            break;
#endif
        case FileFormat::Sigrok: return readSigrok(path);
        case FileFormat::Csv: break;
    }
    return readCsv(path);
}

}  // namespace usbdaq::tool
