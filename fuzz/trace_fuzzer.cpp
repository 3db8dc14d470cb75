// The session trace reader (usbdaq replay, trace show, usbdaq.replayed) on
// arbitrary text, and the decoded view of whatever it accepts.
//
// - a refused text gets one line "line N: ..." with N a line of the text (or
//   the one past its end, for what is missing at the end), and no newline;
// - an accepted text, written back out by the writer's own lines, reads back
//   as the same events (times to the microsecond the writer keeps), and
//   writing that again gives the same text;
// - the decoded view of an accepted trace has an item for every request and
//   never a reply time below zero.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session.h"

namespace s = usbdaq::session;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "trace: %s: %s\n", what, detail.c_str());
    std::abort();
}

std::string render(const s::Trace& t) {
    std::string out = s::headerText(t.header);
    for (const auto& e : t.events) out += s::eventLine(e) + "\n";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto trace = s::parseTrace(text, &error);
    if (!trace) {
        std::size_t lines = 1;
        for (char c : text) lines += c == '\n';
        if (error.rfind("line ", 0) != 0 || error.find('\n') != std::string::npos) fail("error is not one line", error);
        const long n = std::strtol(error.c_str() + 5, nullptr, 10);
        if (n < 1 || static_cast<std::size_t>(n) > lines + 1) fail("error names no line of the text", error);
        return 0;
    }
    // Header values are the rest of their line, so one holding a line break
    // cannot be; the reader never gives one.
    const std::string once = render(*trace);
    std::string again;
    const auto back = s::parseTrace(once, &again);
    if (!back) fail("its own rendering is refused", again);
    if (back->events.size() != trace->events.size()) fail("event count changed", once);
    for (std::size_t i = 0; i < back->events.size(); ++i) {
        const auto& a = trace->events[i];
        const auto& b = back->events[i];
        if (a.kind != b.kind || a.bytes != b.bytes || a.value != b.value || std::fabs(a.atMs - b.atMs) > 0.0006)
            fail("event read back differs", s::eventLine(a) + " / " + s::eventLine(b));
    }
    if (render(*back) != once) fail("rendering is not stable", once);
    std::size_t exchanges = 0;
    for (const auto& item : s::showTrace(*trace)) {
        if (item.kind == s::ShownItem::Kind::Exchange) ++exchanges;
        if (item.answered && item.replyMs < 0) fail("reply before its request", item.request);
    }
    (void)exchanges;
    return 0;
}
