/*
 * Maps a status number to its name, meaning and remedy, all taken from one constant table. The
 * three text functions share a single lookup and differ only in the field they return and in their
 * answer for a number the table does not hold. Callers that want every entry take the table itself
 * as a span. Nothing here changes at run time, so no call order matters.
 */
#include "api/status_names.h"

#include <array>

#include "usbdaq.h"

namespace usbdaq {

namespace {

// The one table of what each status means. The enum of include/usbdaq.h
// gives the values and names (tests hold this table against it); the tool
// prints the meaning and the remedy, and the Python package's status table
// (python/usbdaq/_statuses.py) is generated from this one, with its own
// remedies, which name its own calls.
constexpr std::array kStatuses{
    StatusEntry{DAQ_Ok, "DAQ_Ok", "success", ""},
    StatusEntry{DAQ_ErrOpen, "DAQ_ErrOpen", "no module could be opened",
                "check that it is plugged in and not held by another program"},
    StatusEntry{DAQ_ErrWrite, "DAQ_ErrWrite", "a request was not written whole to the module",
                "check the cable, then close and reopen"},
    StatusEntry{DAQ_ErrHandshake, "DAQ_ErrHandshake", "the module did not answer the handshake while opening",
                "power-cycle it and open again"},
    StatusEntry{DAQ_ErrTimeout, "DAQ_ErrTimeout", "no complete reply arrived within the time limit",
                "check the module is powered and connected"},
    StatusEntry{DAQ_ErrNullHandle, "DAQ_ErrNullHandle", "the handle is null",
                "open the module first and pass the handle it gave"},
    StatusEntry{DAQ_ErrInvalid, "DAQ_ErrInvalid",
                "refused: a set command was not echoed, a reply had the wrong header, the channel is "
                "disabled, or the PWM duty is outside 1..99",
                ""},
    StatusEntry{DAQ_ErrNotConfigured, "DAQ_ErrNotConfigured", "the analog channel is not configured",
                "call DAQ_SetADCConf after every open and mode change, and again after one that timed out"},
    StatusEntry{DAQ_ErrBadReply, "DAQ_ErrBadReply",
                "the module's reply was short, for another request, malformed or too large", "retry the call"},
    StatusEntry{DAQ_ErrReplyChannel, "DAQ_ErrReplyChannel",
                "the reply names an analog channel that is not configured and enabled",
                "configure every channel the module reports"},
    StatusEntry{DAQ_ErrNoMemory, "DAQ_ErrNoMemory",
                "the library could not allocate memory for a request or reply", "free memory and retry"},
    StatusEntry{DAQ_ErrLinkLost, "DAQ_ErrLinkLost", "the device went away during a series read",
                "close and reopen the module"},
    StatusEntry{DAQ_ErrInternal, "DAQ_ErrInternal", "an unexpected internal failure in the library",
                "please report it"},
};

// Searches by value rather than by index, so the entries may stand in any order and the values may
// have gaps. If two entries shared a value, the first would win. Null means an unknown status, and
// each caller must test for it.
const StatusEntry* find(int status) {
    for (const StatusEntry& e : kStatuses) {
        if (e.value == status) return &e;
    }
    return nullptr;
}

}  // namespace

// The span refers to the constant array itself, which lives as long as the library is loaded, so
// nothing is copied and the caller frees nothing.
std::span<const StatusEntry> statusTable() { return kStatuses; }

// Gives text for any int, never null, so the result can go straight into a message: DAQ_ErrOpen
// gives "DAQ_ErrOpen", and a number outside the table gives "unknown status".
const char* statusName(int status) {
    const StatusEntry* e = find(status);
    return e != nullptr ? e->name : "unknown status";
}

const char* statusMeaning(int status) {
    const StatusEntry* e = find(status);
    return e != nullptr ? e->meaning : "not a status this library returns";
}

const char* statusRemedy(int status) {
    const StatusEntry* e = find(status);
    return e != nullptr ? e->remedy : "";
}

}  // namespace usbdaq
