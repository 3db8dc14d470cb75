// A record in HDF5: datasets "volts", "blocks" and "events", the metadata as
// attributes of the root group. Every block is appended and the file flushed
// before appendBlock returns, so a run killed (even with SIGKILL) while it
// waits for the module leaves a file that opens with every block so far.
//
// The file keeps the library's oldest format (no SWMR): a file whose writer
// died is then opened by any reader as it is, without h5clear, because that
// format carries no "open for writing" mark. What a kill in the milliseconds
// of a block's own write leaves is up to the HDF5 library.
#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "failure.h"
#include "hdf5_layout.h"
#include "writers.h"

namespace usbdaq::tool {

namespace {

class Hdf5Writer : public RecordWriter {
public:
    void open(const std::string& path, const Json& metadata) override {
        path_ = path;
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // failures are reported as the tool's own lines
        file_ = Id(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
        need(file_.get(), "create the file");
        text_ = textType();

        channels_ = std::max<std::size_t>(1, metadata.value("channels", Json::array()).size());
        // A capture's volts are a column; a log's a row of every channel per reading.
        matrix_ = metadata.value("kind", "") == "log";
        attributes(metadata, "");
        setText("metadata_json", metadata.dump());
        setText("outcome", outcome::kRunning);

        blockType_ = blockRowType();
        eventType_ = eventRowType(text_.get());
        need(blockType_.get(), "lay out a table");
        need(eventType_.get(), "lay out a table");

        volts_ = matrix_ ? extendable("volts", H5T_IEEE_F64LE, 2, 256) : extendable("volts", H5T_IEEE_F64LE, 1, 8192);
        {
            Id space(H5Screate(H5S_SCALAR), H5Sclose);
            Id attr(H5Acreate2(volts_.get(), "units", text_.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
            const char* units = "V";
            need(H5Awrite(attr.get(), text_.get(), &units), "write the units");
        }
        blocks_ = extendable("blocks", blockType_.get(), 1, 64);
        events_ = extendable("events", eventType_.get(), 1, 16);
        flush();
    }

    void appendBlock(const BlockRecord& b, std::span<const double> volts) override {
        append(volts_, H5T_NATIVE_DOUBLE, rows_, b.count, volts.data());
        const BlockRow row{b.first,
                           b.count,
                           b.requested.unixSeconds,
                           b.requested.monoSeconds,
                           b.replied.unixSeconds,
                           b.replied.monoSeconds,
                           b.missedBefore};
        append(blocks_, blockType_.get(), blockCount_, 1, &row);
        flush();
    }

    void addEvent(const RecordEvent& e) override {
        const EventRow row{e.kind.c_str(), e.sample, e.at.unixSeconds, e.at.monoSeconds, e.detail.c_str()};
        append(events_, eventType_.get(), eventCount_, 1, &row);
        flush();
    }

    void close(const Json& outcome) override {
        setText("outcome", outcome.value("state", outcome::kComplete));
        setText("outcome_json", outcome.dump());
        flush();
        volts_.reset();
        blocks_.reset();
        events_.reset();
        need(H5Fclose(file_.release()), "close the file");
    }

private:
    void need(long long result, const char* what) const {
        if (result < 0) throw FileFailure(fmt::format("cannot write {}: HDF5 could not {}", path_, what));
    }
    void flush() { need(H5Fflush(file_.get(), H5F_SCOPE_GLOBAL), "flush the file"); }

    Id extendable(const char* name, hid_t type, int rank, hsize_t chunkRows) {
        const hsize_t width = channels_;
        const hsize_t dims[2] = {0, width}, max[2] = {H5S_UNLIMITED, width}, chunk[2] = {chunkRows, width};
        Id space(H5Screate_simple(rank, dims, max), H5Sclose);
        Id props(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
        need(H5Pset_chunk(props.get(), rank, chunk), "set a chunk size");
        Id ds(H5Dcreate2(file_.get(), name, type, space.get(), H5P_DEFAULT, props.get(), H5P_DEFAULT), H5Dclose);
        need(ds.get(), "create a dataset");
        return ds;
    }

    void append(const Id& ds, hid_t memType, hsize_t& have, hsize_t rows, const void* data) {
        if (rows == 0) return;
        Id current(H5Dget_space(ds.get()), H5Sclose);
        const int rank = H5Sget_simple_extent_ndims(current.get());
        const hsize_t width = rank == 2 ? channels_ : 1;
        const hsize_t dims[2] = {have + rows, width}, start[2] = {have, 0}, count[2] = {rows, width};
        need(H5Dset_extent(ds.get(), dims), "extend a dataset");
        Id space(H5Dget_space(ds.get()), H5Sclose);
        need(H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr), "select rows");
        Id memory(H5Screate_simple(rank, count, nullptr), H5Sclose);
        need(H5Dwrite(ds.get(), memType, memory.get(), space.get(), H5P_DEFAULT, data), "write rows");
        have += rows;
    }

    // A text attribute of the root group, replaced when it is there already.
    void setText(const std::string& name, const std::string& value) {
        if (H5Aexists(file_.get(), name.c_str()) > 0) H5Adelete(file_.get(), name.c_str());
        Id space(H5Screate(H5S_SCALAR), H5Sclose);
        Id attr(H5Acreate2(file_.get(), name.c_str(), text_.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
        need(attr.get(), "create an attribute");
        const char* p = value.c_str();
        need(H5Awrite(attr.get(), text_.get(), &p), "write an attribute");
    }
    template <class T>
    void setNumbers(const std::string& name, hid_t type, const std::vector<T>& values, bool scalar) {
        const hsize_t n = values.size();
        Id space(scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr), H5Sclose);
        Id attr(H5Acreate2(file_.get(), name.c_str(), type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
        need(attr.get(), "create an attribute");
        need(H5Awrite(attr.get(), type, values.data()), "write an attribute");
    }

    // Every metadata value as an attribute of its own, nested objects with
    // their path ("device.path"); numbers and lists of numbers keep their
    // type, anything else is its JSON text. A null (not known) is left out;
    // "metadata_json" holds the whole document as it was.
    void attributes(const Json& j, const std::string& prefix) {
        for (const auto& [key, value] : j.items()) {
            const std::string name = prefix + key;
            if (value.is_object()) attributes(value, name + ".");
            else if (value.is_string()) setText(name, value.get<std::string>());
            else if (value.is_boolean()) setNumbers<std::int8_t>(name, H5T_NATIVE_INT8, {value.get<bool>()}, true);
            else if (value.is_number_integer()) setNumbers<std::int64_t>(name, H5T_NATIVE_INT64, {value.get<std::int64_t>()}, true);
            else if (value.is_number()) setNumbers<double>(name, H5T_NATIVE_DOUBLE, {value.get<double>()}, true);
            else if (value.is_array() && !value.empty() &&
                     std::ranges::all_of(value, [](const Json& v) { return v.is_number_integer(); }))
                setNumbers<std::int64_t>(name, H5T_NATIVE_INT64, value.get<std::vector<std::int64_t>>(), false);
            else if (value.is_array() && !value.empty() &&
                     std::ranges::all_of(value, [](const Json& v) { return v.is_number(); }))
                setNumbers<double>(name, H5T_NATIVE_DOUBLE, value.get<std::vector<double>>(), false);
            else if (!value.is_null()) setText(name, value.dump());
        }
    }

    std::string path_;
    Id file_, text_, blockType_, eventType_, volts_, blocks_, events_;
    std::size_t channels_ = 1;
    bool matrix_ = false;
    hsize_t rows_ = 0, blockCount_ = 0, eventCount_ = 0;
};

}  // namespace

std::unique_ptr<RecordWriter> makeHdf5Writer() { return std::make_unique<Hdf5Writer>(); }

}  // namespace usbdaq::tool
