/*
 * Turns a recorded session into text and back again. Writing starts with the header, then adds one
 * line per event and flushes each piece as it goes. Reading loads the whole file, and the parser
 * walks it line by line through three stages: the magic line, the header lines and the events. It
 * stops at the first fault and reports it with a line number, which the file reader then rewrites
 * with the path in front. Both directions take the event names from one table.
 */
#include "trace_file.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace usbdaq::session {

namespace {

// Chunks are what one read of a tty gives; a line of more than this many
// bytes is not one the recorder writes, and a reader must not be made to
// hold an endless one.
constexpr std::size_t kMaxChunkBytes = 65536;

struct KindName {
    EventKind kind;
    std::string_view name;
};
// Searched by kind when writing and by name when parsing, so one entry here serves both
// directions. A new kind also needs its own case in the parser's switch, or whatever follows its
// name is accepted unchecked.
constexpr KindName kKinds[] = {
    {EventKind::Baud, "baud"}, {EventKind::Host, "host"},  {EventKind::Module, "module"},
    {EventKind::Gone, "gone"}, {EventKind::Exit, "exit"},
};

std::string_view nameOf(EventKind kind) {
    for (const auto& k : kKinds)
        if (k.kind == kind) return k.name;
    return "?";
}

// The words of a line, split at spaces and tabs.
std::vector<std::string_view> wordsOf(std::string_view line) {
    // The words are views into the caller's text, not copies, so that text must outlive them.
    // parseTrace also uses a word's address to find where a header value begins.
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        // Blanks at the end of the line leave at and end equal, and no empty word may be added for
        // them.
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// Accepts decimal digits alone: from_chars reports overflow and takes no sign here, and the end
// test refuses trailing characters. "115200" gives 115200, while "-1", "12x" and "4294967296" give
// nothing.
std::optional<std::uint32_t> whole(std::string_view word) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return v;
}

// Milliseconds: digits, optionally a point and more digits.
std::optional<double> milliseconds(std::string_view word) {
    if (word.empty() || word.size() > 32) return std::nullopt;
    bool point = false, digits = false;
    for (char c : word) {
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            digits = true;
        } else {
            return std::nullopt;
        }
    }
    // A lone "." gets through the loop, so a digit is asked for separately; "5." is accepted.
    if (!digits) return std::nullopt;
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    const double v = std::strtod(std::string(word).c_str(), nullptr);
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// readTrace looks for this "line " prefix and cuts it off by length, so the two must change
// together.
std::string lineError(std::size_t line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

}  // namespace

std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The clock is read once, so the seconds and the milliseconds belong to the same instant. The
    // remainder keeps the part within the second: a count of 1700000000123 gives 123, printed as
    // ".123".
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms));
    return out;
}

// The magic line has to come first, because the parser refuses anything else but blanks and
// comments before it. The serial is the one line that may be left out, as the parser does not ask
// for it.
std::string headerText(const TraceHeader& h) {
    std::string out = std::string(kTraceMagic) + " " + std::to_string(h.version) + "\n";
    out += "start " + h.start + "\n";
    out += "device " + h.device + "\n";
    if (!h.serial.empty()) out += "serial " + h.serial + "\n";
    out += "recorder " + h.recorder + "\n";
    out += "# milliseconds since the start, then: baud RATE | host BYTES | module BYTES | gone | exit STATUS\n";
    return out;
}

// Gives the line without its line end, which TraceWriter::write adds. A Host event at 12.3456 ms
// with bytes 10 and 255 becomes "12.346 host 0A FF".
std::string eventLine(const TraceEvent& e) {
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", e.atMs);
    std::string out = std::string(time) + " " + std::string(nameOf(e.kind));
    // Only these two kinds carry a number; the parser refuses a gone line with anything after it.
    if (e.kind == EventKind::Baud || e.kind == EventKind::Exit) out += " " + std::to_string(e.value);
    static const char kHex[] = "0123456789ABCDEF";
    for (std::uint8_t b : e.bytes) {
        out += ' ';
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Returns nothing on the first fault and describes it in *error, which must therefore point to a
// string. Events come out in file order, with times that never decrease.
std::optional<Trace> parseTrace(std::string_view text, std::string* error) {
    Trace trace;
    bool magicSeen = false, startSeen = false, deviceSeen = false, recorderSeen = false;
    bool inEvents = false, goneSeen = false, exitSeen = false;
    double lastMs = 0;
    std::size_t number = 0;
    std::size_t at = 0;
    // Captures by reference, so the message names the line that number has reached when the fault
    // is found.
    auto fail = [&](const std::string& what) {
        *error = lineError(number, what);
        return std::nullopt;
    };
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A last line without a line end is still parsed; at then passes the end of the text and
        // the loop stops.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\0') != std::string_view::npos) return fail("holds a NUL byte; a trace is text");
        const auto words = wordsOf(line);
        // Blank lines and comments may stand anywhere, even before the magic line, but they have
        // already been counted, so reported numbers match what an editor shows.
        if (words.empty() || words[0][0] == '#') continue;
        if (!magicSeen) {
            if (words[0] != kTraceMagic || words.size() != 2)
                return fail("not a usbdaq trace: it must start with '" + std::string(kTraceMagic) + " VERSION'");
            const auto version = whole(words[1]);
            if (!version || *version == 0) return fail("the format version must be a whole number, not '" + std::string(words[1]) + "'");
            if (*version > static_cast<std::uint32_t>(kTraceFormatVersion))
                return fail("format version " + std::to_string(*version) + " is newer than this reader's " +
                            std::to_string(kTraceFormatVersion));
            trace.header.version = static_cast<int>(*version);
            magicSeen = true;
            continue;
        }
        // The first character alone tells an event from a header line: a time begins with a digit,
        // and no header word read here does.
        const bool isEvent = words[0][0] >= '0' && words[0][0] <= '9';
        if (!isEvent) {
            if (inEvents) return fail("a header line ('" + std::string(words[0]) + "') after the first event");
            // The rest of the line, as written.
            const std::string_view value = line.substr(words.size() > 1 ? static_cast<std::size_t>(words[1].data() - line.data()) : line.size());
            // The value runs from the second word to the end of the line and keeps its inner
            // spaces. A keyword with nothing after it gives an empty value but still counts as
            // seen.
            std::string rest(value);
            while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.pop_back();
            if (words[0] == "start") {
                trace.header.start = rest;
                startSeen = true;
            } else if (words[0] == "device") {
                trace.header.device = rest;
                deviceSeen = true;
            } else if (words[0] == "serial") {
                trace.header.serial = rest;
            } else if (words[0] == "recorder") {
                trace.header.recorder = rest;
                recorderSeen = true;
            }
            // Any other header line is a later version's addition, and is passed over.
            continue;
        }
        // The first event closes the header, so the required lines are checked here once, before
        // any event is stored.
        if (!inEvents) {
            if (!startSeen) return fail("the header has no 'start' line");
            if (!deviceSeen) return fail("the header has no 'device' line");
            if (!recorderSeen) return fail("the header has no 'recorder' line");
            inEvents = true;
        }
        TraceEvent e;
        e.line = number;
        const auto ms = milliseconds(words[0]);
        if (!ms) return fail("the time must be milliseconds such as 12.345, not '" + std::string(words[0]) + "'");
        // Equal times are allowed, since two events can fall within the same printed thousandth.
        if (*ms < lastMs) return fail("the time goes back, to " + std::string(words[0]) + " ms");
        e.atMs = lastMs = *ms;
        if (words.size() < 2) return fail("an event needs a kind after its time: baud, host, module, gone or exit");
        const KindName* kind = nullptr;
        for (const auto& k : kKinds)
            if (k.name == words[1]) kind = &k;
        if (kind == nullptr) return fail("unknown event '" + std::string(words[1]) + "'; the events are baud, host, module, gone and exit");
        e.kind = kind->kind;
        if (exitSeen) return fail("an event after the program's exit");
        switch (e.kind) {
            case EventKind::Baud:
            case EventKind::Exit: {
                // Any word count but three leaves v empty, so a missing and an extra operand are
                // refused alike. A status of 0 is valid; a rate of 0 is not.
                const auto v = words.size() == 3 ? whole(words[2]) : std::nullopt;
                if (!v || (e.kind == EventKind::Baud && *v == 0))
                    return fail(std::string(kind->name) + (e.kind == EventKind::Baud ? " takes one rate in baud" : " takes one status"));
                e.value = *v;
                if (e.kind == EventKind::Exit) exitSeen = true;
                break;
            }
            case EventKind::Gone:
                if (words.size() != 2) return fail("gone takes nothing after it");
                if (goneSeen) return fail("the device goes away twice");
                goneSeen = true;
                break;
            case EventKind::Host:
            case EventKind::Module:
                if (goneSeen) return fail(std::string(kind->name) + " bytes after the device went away");
                if (words.size() < 3) return fail(std::string(kind->name) + " needs at least one byte");
                // The time and the kind are the two words subtracted. Testing before the loop
                // keeps an overlong line from being decoded first; exactly 65536 bytes still pass.
                if (words.size() - 2 > kMaxChunkBytes) return fail("more than " + std::to_string(kMaxChunkBytes) + " bytes on one line");
                for (std::size_t i = 2; i < words.size(); ++i) {
                    const std::string_view w = words[i];
                    // The length is tested before indexing, so a word such as "A" or "0A1" yields
                    // -1 instead of a read past its end or a dropped digit.
                    const int hi = w.size() == 2 ? hexDigit(w[0]) : -1;
                    const int lo = w.size() == 2 ? hexDigit(w[1]) : -1;
                    if (hi < 0 || lo < 0) return fail("byte " + std::to_string(i - 1) + " must be two hex digits, not '" + std::string(w) + "'");
                    // The first digit is the high half: "3F" gives 3 << 4 | 15, which is 63.
                    e.bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
                }
                break;
        }
        trace.events.push_back(std::move(e));
    }
    ++number;
    if (!magicSeen) return fail("empty: not a usbdaq trace");
    // A trace without events is valid, but its header must be as complete as any other.
    if (!inEvents) {
        if (!startSeen) return fail("the header has no 'start' line");
        if (!deviceSeen) return fail("the header has no 'device' line");
        if (!recorderSeen) return fail("the header has no 'recorder' line");
    }
    return trace;
}

std::optional<Trace> readTrace(const std::string& path, std::string* error) {
    // Binary mode hands the parser the bytes as stored; it deals with CR and NUL itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string why;
    auto trace = parseTrace(text.str(), &why);
    if (!trace) {
        // "line 12: ..." becomes "session.trace:12: ...", as a compiler says it.
        *error = why.rfind("line ", 0) == 0 ? path + ":" + why.substr(5) : path + ": " + why;
    }
    return trace;
}

// A failure found while closing is lost here, so a caller who needs the result calls close()
// first.
TraceWriter::~TraceWriter() { close(); }

bool TraceWriter::open(const std::string& path, const TraceHeader& header, std::string* error) {
    // Binary: LF line ends on every system, so that a trace diffs the same anywhere.
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    put(headerText(header));
    return ok_;
}

// Flushing after each piece means that a session cut short leaves on file what was written so far.
// One failure clears ok_ for good, and close() reports it at the end.
void TraceWriter::put(const std::string& text) {
    if (file_ == nullptr) return;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) ok_ = false;
}

void TraceWriter::write(const TraceEvent& event) { put(eventLine(event) + "\n"); }

bool TraceWriter::close() {
    if (file_ != nullptr && std::fclose(file_) != 0) ok_ = false;
    // Forgetting the file makes a second close, such as the destructor's, harmless, and turns
    // later writes into no-ops.
    file_ = nullptr;
    return ok_;
}

}  // namespace usbdaq::session
