// Names and one-line meanings of the status codes, for tools and tests that
// print them. Not part of the shared library's interface.
#pragma once

#include <span>

namespace usbdaq {

struct StatusEntry {
    int value;
    const char* name;     // the enumerator, e.g. "DAQ_ErrTimeout"
    const char* meaning;  // what happened
    const char* remedy;   // what to do, in the C interface's words; "" if nothing
};

// Every value of enum DAQ_Status, in ascending order.
std::span<const StatusEntry> statusTable();

// "DAQ_Ok" ... for a known status; "unknown status" for any other value.
const char* statusName(int status);
const char* statusMeaning(int status);
// What to do about it; "" for a status without advice or an unknown value.
const char* statusRemedy(int status);

}  // namespace usbdaq
