// The files a record is saved in, each behind the same small interface, so
// that a capture, a log or anything else holding a record writes any of
// them: CSV with a JSON sidecar, HDF5, and the sigrok session (.sr).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "formats.h"
#include "record.h"

namespace usbdaq::tool {

enum class FileFormat { Csv, Hdf5, Sigrok };

// "csv", "hdf5" (or "h5"), "sr" (or "sigrok"); nullopt for any other name.
std::optional<FileFormat> fileFormatNamed(std::string_view name);
// The format a path is written in: `chosen` (--format), else its
// extension (.h5, .hdf5, .sr), else CSV.
FileFormat fileFormatOf(const std::string& path, std::optional<FileFormat> chosen = {});
const char* fileFormatName(FileFormat format);
// Throws a RangeFailure (a bad argument) when this build can neither write
// nor read `format`: HDF5 in a tool built without its library.
void requireBuilt(FileFormat format);

// The sidecar of a CSV file: its name with ".json" added ("run.csv.json"),
// so that it sorts beside it and no other file's sidecar takes its name.
std::string sidecarPath(const std::string& csvPath);

// A record being written. open() creates the file (a FileFailure when it
// cannot); every appendBlock() and addEvent() reaches the file before it
// returns wherever the format allows (CSV, its sidecar and HDF5: a run
// killed after it leaves them readable); close() writes the outcome.
//
// Volts come a block at a time, `block.count` rows of one value per
// channel of the metadata's "channels", row after row.
class RecordWriter {
public:
    virtual ~RecordWriter() = default;
    virtual void open(const std::string& path, const Json& metadata) = 0;
    virtual void appendBlock(const BlockRecord& block, std::span<const double> volts) = 0;
    virtual void addEvent(const RecordEvent& event) = 0;
    virtual void close(const Json& outcome) = 0;
    // Nothing new for now (the caller waits for the module): a writer that
    // held something back writes it.
    virtual void idle() {}
};

std::unique_ptr<RecordWriter> makeWriter(FileFormat format);
// Only the sidecar of a CSV whose rows the caller writes itself (a capture
// streams them, also to a pipe); open() takes the CSV's path.
std::unique_ptr<RecordWriter> makeSidecarWriter();

// The CSV's rows. A capture's keep their columns, sample,block,time_s,volts
// (time from the first block's request, empty without a period); a log's
// are row,request_utc,request_monotonic_s,reply_monotonic_s,missed, then
// one column a channel ("ch3").
class CsvRows {
public:
    explicit CsvRows(const Json& metadata);
    std::string header() const;
    std::string rows(const BlockRecord& block, std::size_t index, std::span<const double> volts);

private:
    bool log_ = false;
    std::size_t channels_ = 1;
    std::optional<double> period_;
    std::optional<double> firstRequest_;
    std::string header_;  // a log's channel columns
};

// What a CSV's sidecar holds: {"metadata", "blocks" (a capture's), "events", "outcome"}.
Json sidecarJson(const Json& metadata, const Json& blocks, const Json& events, const Json& outcome);

// The record's period, from the metadata: a capture's "series"."period_s",
// a log's "interval_s"; nullopt when neither is known.
std::optional<double> recordPeriod(const Json& metadata);

// Creates (empties) `path` to show it can be written, before any traffic;
// a FileFailure when it cannot.
void probeWritable(const std::string& path);

// Internal: the HDF5 and sigrok writers, in their own files.
std::unique_ptr<RecordWriter> makeHdf5Writer();
std::unique_ptr<RecordWriter> makeSigrokWriter();

}  // namespace usbdaq::tool
