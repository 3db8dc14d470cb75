// The HDF5 file's tables as the writer lays them out and the reader reads
// them: one C struct a row, one compound type each.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <utility>

namespace usbdaq::tool {

// Fixes how the two record tables look in HDF5: each struct is one row in memory, and a matching
// function builds the compound type that maps its fields to named columns. The quoted names are
// what the file stores, so changing one changes the format, while the offsets come from the struct
// and follow its padding. A field added to a struct stays out of the table until it gets an
// H5Tinsert of its own. The identifiers made here are held by Id, which closes them.
struct BlockRow {
    std::uint64_t first, count;
    double requestUnix, requestMono, replyUnix, replyMono;
    std::uint64_t missedBefore;
};

// The row only points at its two texts, so they must stay alive until the row has been written.
struct EventRow {
    const char* kind;
    std::uint64_t sample;
    double unix, mono;
    const char* detail;
};

// An HDF5 identifier closed with its own function when it goes.
class Id {
public:
    Id() = default;
    Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Id() { reset(); }
    Id(Id&& o) noexcept : id_(std::exchange(o.id_, -1)), close_(o.close_) {}
    // Closes the identifier held so far before taking over the other's, which is left at -1 and so
    // closes nothing.
    Id& operator=(Id&& o) noexcept {
        reset();
        id_ = std::exchange(o.id_, -1);
        close_ = o.close_;
        return *this;
    }
    hid_t get() const { return id_; }
    // Hands the identifier to the caller, who must then close it.
    hid_t release() { return std::exchange(id_, -1); }
    void reset() {
        // A failed HDF5 call returns a negative identifier, which is not closed. The member
        // becomes -1 before the close function runs, so a second reset does nothing.
        if (id_ >= 0 && close_ != nullptr) close_(std::exchange(id_, -1));
    }

private:
    hid_t id_ = -1;
    herr_t (*close_)(hid_t) = nullptr;
};


inline Id blockRowType() {
    Id t(H5Tcreate(H5T_COMPOUND, sizeof(BlockRow)), H5Tclose);
    H5Tinsert(t.get(), "first", HOFFSET(BlockRow, first), H5T_NATIVE_UINT64);
    H5Tinsert(t.get(), "count", HOFFSET(BlockRow, count), H5T_NATIVE_UINT64);
    H5Tinsert(t.get(), "request_unix_s", HOFFSET(BlockRow, requestUnix), H5T_NATIVE_DOUBLE);
    H5Tinsert(t.get(), "request_monotonic_s", HOFFSET(BlockRow, requestMono), H5T_NATIVE_DOUBLE);
    H5Tinsert(t.get(), "reply_unix_s", HOFFSET(BlockRow, replyUnix), H5T_NATIVE_DOUBLE);
    H5Tinsert(t.get(), "reply_monotonic_s", HOFFSET(BlockRow, replyMono), H5T_NATIVE_DOUBLE);
    H5Tinsert(t.get(), "missed_before", HOFFSET(BlockRow, missedBefore), H5T_NATIVE_UINT64);
    return t;
}

// `text` must describe a char pointer in memory, as textType's result does. H5Tinsert copies it,
// so the caller may close it afterwards.
inline Id eventRowType(hid_t text) {
    Id t(H5Tcreate(H5T_COMPOUND, sizeof(EventRow)), H5Tclose);
    H5Tinsert(t.get(), "kind", HOFFSET(EventRow, kind), text);
    H5Tinsert(t.get(), "sample", HOFFSET(EventRow, sample), H5T_NATIVE_UINT64);
    H5Tinsert(t.get(), "unix_s", HOFFSET(EventRow, unix), H5T_NATIVE_DOUBLE);
    H5Tinsert(t.get(), "monotonic_s", HOFFSET(EventRow, mono), H5T_NATIVE_DOUBLE);
    H5Tinsert(t.get(), "detail", HOFFSET(EventRow, detail), text);
    return t;
}

// Variable-length UTF-8 text.
inline Id textType() {
    // The predefined string type cannot be altered, so a copy is changed.
    Id t(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(t.get(), H5T_VARIABLE);
    H5Tset_cset(t.get(), H5T_CSET_UTF8);
    return t;
}

}  // namespace usbdaq::tool
