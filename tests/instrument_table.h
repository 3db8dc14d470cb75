// Table-driven checks of the exported instrument functions against the fake
// module. A row names the call, the channel cache before it, the one packet
// it must send, the module's answer, and the status and outputs expected.
// Every output array starts filled with a sentinel, so a row also proves what
// was NOT written: counts on failure, entries past the records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "usbdaq.h"

namespace usbdaq::test {

inline constexpr int kUnwritten = -7777;
inline constexpr double kUnwrittenVolts = -7777.5;

// Room for the largest count-prefixed arrays plus a guard beyond them.
inline constexpr std::size_t kOutputLength = DAQ_RECORD_IDS + 8;

struct Outputs {
    std::vector<int> ids = std::vector<int>(kOutputLength, kUnwritten);
    std::vector<double> volts = std::vector<double>(kOutputLength, kUnwrittenVolts);
    std::vector<int> values = std::vector<int>(kOutputLength, kUnwritten);
    // The snapshot's digital and counter arrays (ids/volts hold its analog ones).
    std::vector<int> dgtIds = std::vector<int>(kOutputLength, kUnwritten);
    std::vector<int> dgtStates = std::vector<int>(kOutputLength, kUnwritten);
    std::vector<int> cntIds = std::vector<int>(kOutputLength, kUnwritten);
    std::vector<int> cntValues = std::vector<int>(kOutputLength, kUnwritten);
    int count = kUnwritten;
    double second = kUnwrittenVolts;  // ReadCalibrator's second value
};

// Leading elements of each array after the call; the rest must be unwritten.
// Write kUnwritten where an element must be left alone (e.g. a count).
struct Expected {
    std::vector<int> ids = {};
    std::vector<double> volts = {};
    std::vector<int> values = {};
    std::vector<int> dgtIds = {};
    std::vector<int> dgtStates = {};
    std::vector<int> cntIds = {};
    std::vector<int> cntValues = {};
    int count = kUnwritten;
    double second = kUnwrittenVolts;
};

using CacheEntries = std::map<std::uint32_t, std::int32_t>;

// The module's answer to the packet.
inline const std::string kEcho = "echo";               // repeats the request's payload
inline const std::string kSilent = "";                 // never answers (time limit)
inline const std::string kWriteFails = "write fails";  // the driver refuses the write
inline const std::string kDeviceGone = "device gone";  // every queue poll fails from now on
// The request of a row that must not reach the driver at all.
inline const std::string kNothingSent = "";

struct Row {
    const char* name;
    std::function<int(DAQ_Handle, Outputs&)> call;
    std::string request;  // hex, or kNothingSent
    std::string reply;    // hex, or kEcho / kSilent / kWriteFails / kDeviceGone
    int status;
    Expected expect = {};
    CacheEntries cacheBefore = {};
    std::optional<CacheEntries> cacheAfter = std::nullopt;  // default: unchanged
};

// Runs one row on a fresh fake module; failures name the row.
void runRow(const Row& row);
void runTable(const std::vector<Row>& rows);

// The frame a module sends back for a request it echoes.
std::string echoOf(const std::string& requestHex);

}  // namespace usbdaq::test

namespace usbdaq::test {

// A reply frame around this payload (command code first): AA, 24-bit length.
std::string frame(const std::string& payloadHex);
// `count` copies of a hex record, space-separated.
std::string repeat(const std::string& recordHex, std::size_t count);

}  // namespace usbdaq::test
