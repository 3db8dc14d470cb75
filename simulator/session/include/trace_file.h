// A session trace: the bytes that passed between a program and its module,
// one event a line, as `usbdaq record` writes them and `usbdaq replay` and
// `usbdaq trace show` read them (docs/trace-format.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usbdaq::session {

inline constexpr int kTraceFormatVersion = 1;
inline constexpr std::string_view kTraceMagic = "usbdaq-trace";

struct TraceHeader {
    int version = kTraceFormatVersion;
    std::string start;     // UTC, ISO 8601: 2026-12-25T06:30:00.123Z
    std::string device;    // the tty recorded
    std::string serial;    // the chip's USB serial number; empty where the system shows none
    std::string recorder;  // "usbdaq 1.0.0"
};

enum class EventKind {
    Baud,    // the line's rate from here on, as the program set it
    Host,    // bytes the program wrote, towards the module
    Module,  // bytes the module sent, towards the program
    Gone,    // the device went away
    Exit,    // the program ended with this status
};

struct TraceEvent {
    EventKind kind = EventKind::Host;
    double atMs = 0;                  // monotonic, from the start of the recording
    std::vector<std::uint8_t> bytes;  // Host, Module
    std::uint32_t value = 0;          // Baud: the rate; Exit: the status
    std::size_t line = 0;             // where it was read (0 for one not read from a file)
};

struct Trace {
    TraceHeader header;
    std::vector<TraceEvent> events;
};

// The whole text of a trace; nullopt and one line "line N: what is wrong" in *error.
std::optional<Trace> parseTrace(std::string_view text, std::string* error);
// The same for a file; the error line starts with the file's name
// ("session.trace:12: ...") or says why it cannot be read.
std::optional<Trace> readTrace(const std::string& path, std::string* error);

// One event's line without its newline, as the writer writes it.
std::string eventLine(const TraceEvent& event);
std::string headerText(const TraceHeader& header);

// Writes a trace as it happens: every event reaches the file at once, so a
// recorder that is killed leaves all it saw.
class TraceWriter {
public:
    TraceWriter() = default;
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    // false, with the reason in *error, if the file cannot be made.
    bool open(const std::string& path, const TraceHeader& header, std::string* error);
    void write(const TraceEvent& event);
    // Whether every line so far reached the file.
    bool ok() const { return ok_; }
    bool close();

private:
    void put(const std::string& text);
    std::FILE* file_ = nullptr;
    bool ok_ = true;
};

// "2026-12-25T06:30:00.123Z": now, in UTC.
std::string utcNow();

}  // namespace usbdaq::session
