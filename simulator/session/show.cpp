// A trace in the protocol's words: the program's bytes cut into requests and
// the module's into reply frames as the library's parser takes them, each
// reply given to the request it answers, named by the decoder of
// usbdaq-sim's --trace.
#include <algorithm>
#include <deque>

#include "link/link.h"
#include "protocol/commands.h"
#include "session.h"
#include "trace.h"

namespace usbdaq::session {

namespace {

struct Assembler {
    std::vector<std::uint8_t> held;
    double startMs = 0;
};

// Bytes that never made a request or a frame.
ShownItem stray(const std::vector<std::uint8_t>& bytes, double atMs, bool fromModule, const std::string& what) {
    ShownItem s;
    s.kind = ShownItem::Kind::Stray;
    s.atMs = atMs;
    s.fromModule = fromModule;
    s.request = what;
    s.requestBytes = sim::hexOf(bytes.data(), bytes.size());
    return s;
}

}  // namespace

std::vector<ShownItem> showTrace(const Trace& trace) {
    std::vector<ShownItem> items;
    // Requests without a reply yet, oldest first: where each is in items, and its command code.
    std::deque<std::size_t> waiting;
    std::deque<int> waitingCodes;  // -1: a packet without one
    std::uint32_t baud = 0;
    Assembler host, module;

    auto request = [&](double atMs) {
        ShownItem x;
        x.kind = ShownItem::Kind::Exchange;
        x.atMs = atMs;
        x.value = baud;
        x.request = sim::describeRequest(host.held.data(), host.held.size());
        x.requestBytes = sim::hexOf(host.held.data(), host.held.size());
        // Whatever was waiting is waiting past the next request.
        for (std::size_t i : waiting) items[i].timedOut = true;
        waiting.push_back(items.size());
        waitingCodes.push_back(host.held.size() > 2 ? host.held[2] : -1);
        items.push_back(std::move(x));
        host.held.clear();
    };
    auto reply = [&](double atMs) {
        const auto& f = module.held;
        std::size_t chosen = waiting.size();
        // The latest request of the reply's command, preferring one written at
        // the line's present rate: a module answers what it heard, and hears
        // nothing at another rate.
        for (std::size_t w = waiting.size(); w-- > 0;) {
            if (waitingCodes[w] != f[wire::kReplyCodeOffset]) continue;
            if (chosen == waiting.size()) chosen = w;
            if (items[waiting[w]].value == baud) {
                chosen = w;
                break;
            }
        }
        if (chosen == waiting.size() && !waiting.empty()) chosen = 0;  // a reply with another code: the oldest's
        if (chosen == waiting.size()) {
            items.push_back(stray(f, atMs, true, "reply with no request: " + sim::describeReply(f.data(), f.size())));
        } else {
            ShownItem& q = items[waiting[chosen]];
            q.answered = true;
            q.reply = sim::describeReply(f.data(), f.size());
            q.replyBytes = sim::hexOf(f.data(), f.size());
            q.replyMs = atMs - q.atMs;
            // Past the limit the library waits for it (a ping's window, a
            // request's 5 s; a series waits without one), or after a later request.
            const int code = waitingCodes[chosen];
            const double limit = code == wire::kPing.code ? link::kPingWindowMs
                                 : code == wire::kReadADCEx.code ? -1.0
                                                                : static_cast<double>(link::kCommandLimitMs);
            q.late = (limit >= 0 && q.replyMs >= limit) ||
                     std::any_of(items.begin() + static_cast<std::ptrdiff_t>(waiting[chosen]) + 1, items.end(),
                                 [](const ShownItem& i) { return i.kind == ShownItem::Kind::Exchange; });
            if (q.late) q.timedOut = true;
            waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(chosen));
            waitingCodes.erase(waitingCodes.begin() + static_cast<std::ptrdiff_t>(chosen));
        }
        module.held.clear();
    };

    for (const TraceEvent& e : trace.events) {
        switch (e.kind) {
            case EventKind::Baud: {
                baud = e.value;
                ShownItem b;
                b.kind = ShownItem::Kind::Baud;
                b.atMs = e.atMs;
                b.value = e.value;
                items.push_back(b);
                break;
            }
            case EventKind::Host:
                for (std::uint8_t byte : e.bytes) {
                    auto& h = host.held;
                    if (h.empty()) host.startMs = e.atMs;
                    if (!h.empty() && h[0] != wire::kSync && byte == wire::kSync) {
                        items.push_back(stray(h, host.startMs, false, "bytes that are no request"));
                        h.clear();
                        host.startMs = e.atMs;
                    }
                    h.push_back(byte);
                    if (h[0] == wire::kSync && h.size() >= 2 && h.size() == h[1] + 2u) request(e.atMs);
                }
                break;
            case EventKind::Module:
                for (std::uint8_t byte : e.bytes) {
                    auto& f = module.held;
                    // As the library's parser: hunt for the sync byte, drop a frame of length 0.
                    if (f.empty() && byte != wire::kSync) {
                        if (items.empty() || items.back().kind != ShownItem::Kind::Stray || !items.back().fromModule ||
                            items.back().request != "noise") {
                            items.push_back(stray({}, e.atMs, true, "noise"));
                        }
                        auto& noise = items.back();
                        noise.requestBytes += (noise.requestBytes.empty() ? "" : " ") + sim::hexOf(&byte, 1);
                        continue;
                    }
                    if (f.empty()) module.startMs = e.atMs;
                    f.push_back(byte);
                    if (f.size() == wire::kReplyHeaderSize) {
                        const std::uint32_t length = std::uint32_t{f[1]} << 16 | std::uint32_t{f[2]} << 8 | f[3];
                        if (length == 0) f.clear();
                    }
                    if (f.size() > wire::kReplyHeaderSize) {
                        const std::uint32_t length = std::uint32_t{f[1]} << 16 | std::uint32_t{f[2]} << 8 | f[3];
                        if (f.size() == length + wire::kReplyHeaderSize) reply(e.atMs);
                    }
                }
                break;
            case EventKind::Gone:
            case EventKind::Exit: {
                // What was still coming when the device went away (or the program ended).
                if (!module.held.empty()) {
                    items.push_back(stray(module.held, module.startMs, true, "an unfinished reply frame"));
                    module.held.clear();
                }
                ShownItem g;
                g.kind = e.kind == EventKind::Gone ? ShownItem::Kind::Gone : ShownItem::Kind::Exit;
                g.atMs = e.atMs;
                g.value = e.value;
                items.push_back(g);
                break;
            }
        }
    }
    if (!host.held.empty()) items.push_back(stray(host.held, host.startMs, false, "an unfinished request"));
    if (!module.held.empty()) {
        items.push_back(stray(module.held, module.startMs, true, "an unfinished reply frame"));
    }
    for (std::size_t i : waiting) items[i].timedOut = true;
    return items;
}

}  // namespace usbdaq::session
