// usbdaq serve: the module's inputs on a page in the browser. One thread
// reads the module (acquisition.h), the HTTP server hands the page its files,
// what was read as Server-Sent Events, and the outputs to the acquisition
// thread when the run allows them (--control).
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "arguments.h"
#include "commands.h"
#include "failure.h"
#include "formats.h"
#include "serve/acquisition.h"
#include "serve/guard.h"

namespace usbdaq::tool {

namespace {

using namespace serve;

// What every answer says to the browser: scripts only from this server (no
// inline script, so a value shown on the page can never run), nothing framed,
// no token in a Referer, nothing kept in a cache.
void secureHeaders(httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
                   "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    // Keeps the browser to the declared Content-Type instead of guessing one from the body.
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
}

void answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// The page's files: in the installed tree beside the tool, else in the source tree it was built from.
std::string webDirectory() {
    char exe[4096];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<std::size_t>(n));
        dir = dir.substr(0, dir.rfind('/'));
        const std::string installed = dir + "/../" USBDAQ_WEB_RELATIVE_DIR;
        // The installed directory counts only if its index.html can be opened.
        if (std::ifstream(installed + "/index.html")) return installed;
    }
    return USBDAQ_WEB_SOURCE_DIR;
}

// Throws when the file cannot be opened; missingHint is added to the message to tell the user what
// to install.
std::string readWhole(const std::string& path, const char* missingHint) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot read {}{}", path, missingHint));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The handler does no more than store the number; runServe polls it, so nothing that locks or
// allocates runs inside the handler.
std::atomic<int> g_signal{0};
extern "C" void onServeSignal(int signal) { g_signal = signal; }

// A value from the page's request as the word the tool's own parser checks:
// a whole number, or a word of letters (high, sine); nothing that could read
// as an option.
std::optional<std::string> argumentWord(const Json& body, const char* key) {
    // A body that was not valid JSON arrives as a discarded value, which is no object either, so
    // it ends here as a missing key does.
    if (!body.is_object() || !body.contains(key)) return std::nullopt;
    const Json& v = body[key];
    // Only numbers written as integers pass: 3 becomes "3", while 3.0 is held as floating point
    // and is refused.
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        // At most 31 letters. The cast matters because isalpha is undefined for a negative char.
        if (!s.empty() && s.size() < 32 && std::all_of(s.begin(), s.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
            return s;
    }
    return std::nullopt;
}

struct OutputRoute {
    const char* path;
    std::vector<std::string> words;  // the command's words; "{key}" is taken from the request's body
};

// A body of {"line": 3, "state": "high"} sent to the first route becomes the words dgt set 3 high,
// as if typed on the command line. A placeholder's name is the key looked up in the body, so
// renaming one changes what the page must send.
const std::vector<OutputRoute> kOutputRoutes{
    {"/api/dgt", {"dgt", "set", "{line}", "{state}"}},
    {"/api/pwm", {"pwm", "{line}", "--period", "{period}", "--duty", "{duty}"}},
    {"/api/dac/level", {"dac", "level", "{channel}", "{level}"}},
    {"/api/dac/wave", {"dac", "wave", "{channel}", "{waveform}", "--millihertz", "{millihertz}"}},
};

// Drives the output the parsed invocation names, on the acquisition thread.
Outcome driveOutput(const Invocation& inv, DAQ_Handle handle, const Reported& reported) {
    // A value out of range is the request's mistake and gives 400; a failed library call gives 502
    // further down.
    auto refused = [](const std::exception& e) { return Outcome{400, Json{{"error", e.what()}}.dump()}; };
    std::string what, done;
    int status = DAQ_Ok;
    try {
        switch (inv.command) {
            case Command::DgtSet:
                // The lines come from the last good snapshot. The acquisition loop takes one
                // before it runs its first task, so the set is filled by then unless that read
                // failed.
                requireReported("digital line", "digital lines", {static_cast<unsigned>(inv.line)}, reported.lines);
                what = fmt::format("cannot drive digital line {} {}", inv.line, inv.state ? "high" : "low");
                status = DAQ_WriteDgtStatus(handle, inv.line, inv.state);
                done = fmt::format("digital line {} driven {}", inv.line, inv.state ? "high" : "low");
                break;
            case Command::Pwm:
                requireReported("digital line", "digital lines", {static_cast<unsigned>(inv.line)}, reported.lines);
                what = fmt::format("cannot start PWM on digital line {}", inv.line);
                status = DAQ_WriteDgtPWM(handle, inv.line, inv.periodUs, inv.duty);
                done = fmt::format("digital line {} driven with PWM: setting {}, duty {}%", inv.line, inv.periodUs,
                                   inv.duty);
                break;
            case Command::DacLevel:
                // No check against the snapshot here: Reported holds digital lines and counters,
                // not analog outputs.
                what = fmt::format("cannot set analog output {} to level {}", inv.dacChannel, inv.level);
                status = DAQ_WriteDACVolt(handle, inv.dacChannel, inv.level);
                done = fmt::format("analog output {} set to level {}", inv.dacChannel, inv.level);
                break;
            case Command::DacWave:
                what = fmt::format("cannot start waveform {} on analog output {}", inv.waveform, inv.dacChannel);
                status = DAQ_WriteDACWave(handle, inv.dacChannel, inv.milliHertz, inv.waveform);
                done = fmt::format("analog output {} driven with waveform {}, wave setting {}", inv.dacChannel,
                                   inv.waveform, inv.milliHertz);
                break;
            default: return {500, Json{{"error", "not an output"}}.dump()};
        }
    } catch (const RangeFailure& e) {
        return refused(e);
    }
    // what was worded before the call so that a failure can name the action; done is used only
    // once the status is good.
    if (status != DAQ_Ok) return {502, Json{{"error", failureLine(DaqFailure(what, status))}}.dump()};
    return {200, Json{{"done", done}}.dump()};
}

}  // namespace

void runServe(Format format, const AnalogSetup& analog, const ServeRequest& request) {
    // The files are read before the module is set up, so a missing one ends the run before any
    // channel is configured. The route handlers refer to these strings, which must therefore
    // outlive the server's last request.
    const std::string web = webDirectory();
    const std::string page = readWhole(web + "/index.html", "");
    const std::string script = readWhole(web + "/serve.js", "");
    const std::string style = readWhole(web + "/serve.css", "");
    const std::string chart = readWhole(USBDAQ_CHART_JS, " (the page's chart library: install libjs-chart.js)");

    Module module;
    AnalogSetup setup = analog;
    // The defaults must go in before the charted channels are appended, or the list would no
    // longer be empty and the defaults would be lost.
    if (setup.channels.empty()) setup.channels = defaultChannels();
    setup.channels.insert(setup.channels.end(), request.charted.begin(), request.charted.end());
    applyAnalogSetup(module, setup);
    // The charted channels count as named by the user too, so they are checked along with those of
    // the setup.
    std::set<unsigned> named = setup.named;
    named.insert(request.charted.begin(), request.charted.end());
    requireAnalogChannels(module, setup, named);

    const std::string device = deviceDescription();
    // An empty token makes the guard ask for none; only a run that allows remote access gets one.
    const std::string token = request.allowRemote ? randomToken() : "";
    httplib::Server server;
    // An open event stream keeps a worker busy until it ends, so the pool needs room for several
    // pages as well as their short requests.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // One request a connection: a connection kept waiting for the next would
    // hold Ctrl-C up for as long as it waits.
    server.set_keep_alive_max_count(1);
    // The bodies expected are a few short settings; httplib refuses longer ones before a route
    // sees them.
    server.set_payload_max_length(4096);
    // Port 0 lets the system choose and returns its choice; a given port is kept if the bind
    // succeeds. Both failures end up as -1.
    const int port = request.port == 0 ? server.bind_to_any_port(request.host)
                     : server.bind_to_port(request.host, static_cast<int>(request.port)) ? static_cast<int>(request.port)
                                                                                       : -1;
    if (port <= 0)
        throw std::runtime_error(fmt::format("cannot listen on {}:{}: {}; choose another --http", request.host,
                                             request.port, std::strerror(errno)));
    // Built only after the bind, because the Host values it accepts contain the real port, which
    // is not known earlier when port 0 was asked for.
    const Guard guard(request.host, static_cast<unsigned>(port), token);

    EventStream events;
    // Zero of every time the page is sent: blocks, snapshots and marks all count seconds from
    // here.
    const auto start = Clock::now();
    Acquisition acquisition(module.handle(), setup, request, events, start);

    // Runs before any route is looked up, so the headers and the guard cover unknown paths and the
    // page's files as well as the API.
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        secureHeaders(res);
        const std::optional<std::string> origin =
            req.has_header("Origin") ? std::optional<std::string>(req.get_header_value("Origin")) : std::nullopt;
        // Any method but GET and HEAD counts as a change and so needs an Origin. An absent token
        // or Cookie reads as an empty string, which never matches a token.
        const GuardVerdict v = guard.check(req.get_header_value("Host"), origin, req.get_param_value("token"),
                                           req.get_header_value("Cookie"), req.method != "GET" && req.method != "HEAD");
        if (!v.allowed) {
            answer(res, 403, {{"error", v.why}});
            return httplib::Server::HandlerResponse::Handled;
        }
        // The page loads its script, style and events by plain paths, so after the first URL the
        // cookie has to carry the token. HttpOnly keeps it from scripts, SameSite=Strict from
        // requests started by other sites.
        if (v.setCookie)
            res.set_header("Set-Cookie",
                           fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", Guard::kCookie, guard.token()));
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // body is captured by reference to avoid a copy per file, so pass only strings that live as
    // long as the server, never a temporary.
    auto file = [&](const char* path, const std::string& body, const char* type) {
        server.Get(path, [&body, type](const httplib::Request&, httplib::Response& res) { res.set_content(body, type); });
    };
    file("/", page, "text/html; charset=utf-8");
    file("/index.html", page, "text/html; charset=utf-8");
    file("/serve.js", script, "text/javascript; charset=utf-8");
    file("/serve.css", style, "text/css; charset=utf-8");
    file("/lib/chart.js", chart, "text/javascript; charset=utf-8");
    // The browser asks for an icon; the page has none.
    server.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

    // Must stay the same formula as in Acquisition, whose period goes out as dt with each block. A
    // periodUs of 500 gives 0.0005 s, a rate of 1000 gives 0.001 s; max() avoids a division by
    // zero.
    const double period = request.periodUs ? *request.periodUs / 1e6 : 1.0 / std::max(1, setup.rate.value_or(1));
    server.Get("/api/info", [&](const httplib::Request&, httplib::Response& res) {
        Json channels = Json::array();
        for (unsigned c : request.charted) {
            const int gain = setup.gainOf(c);
            channels.push_back({{"channel", c}, {"gain", gain}, {"range_volts", wire::kFullScaleVolts / gain}});
        }
        // Both calls return copies made under the acquisition's lock, so the answer can be built
        // while the thread reads on.
        const auto gone = acquisition.gone();
        // Stored as event text, so it is parsed again below to nest as an object rather than as a
        // quoted string; before the first snapshot the page gets null.
        const std::string snapshot = acquisition.lastSnapshot();
        answer(res, 200,
               {{"device", device},
                {"channels", channels},
                {"period_s", period},
                {"block", request.blockSamples},
                {"control", request.control},
                {"module", gone ? "gone" : "present"},
                {"gone", gone ? Json(*gone) : Json(nullptr)},
                {"t", acquisition.secondsNow()},
                {"snapshot", snapshot.empty() ? Json(nullptr) : Json::parse(snapshot)}});
    });

    server.Get("/api/events", [&](const httplib::Request&, httplib::Response& res) {
        // A new connection starts after the newest event and gets no replay; /api/info supplies
        // the last snapshot instead. The position is shared because the provider outlives this
        // handler and is called again and again.
        auto after = std::make_shared<std::uint64_t>(events.newest());
        // Asks a reverse proxy that honours this header to pass events on at once instead of
        // collecting them.
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider("text/event-stream", [&events, after](std::size_t, httplib::DataSink& sink) {
            // Ended: after the last event the connection is dropped, not
            // finished, so that the page's EventSource does not reconnect.
            if (events.closed() && events.newest() == *after) return false;
            // Returns early when an event comes or the stream closes; the one-second limit sets
            // how often a quiet connection is tested.
            std::string text = events.takeAfter(*after, std::chrono::milliseconds(1000));
            // A line starting with a colon is a comment in an event stream, so the page sees no
            // event.
            if (text.empty()) text = ": still here\n\n";  // finds a page that has gone
            return sink.write(text.data(), text.size());
        });
    });

    for (const OutputRoute& route : kOutputRoutes) {
        server.Get(route.path, [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Allow", "POST");
            answer(res, 405, {{"error", "an output is driven with POST"}});
        });
        server.Post(route.path, [&, route](const httplib::Request& req, httplib::Response& res) {
            // Checked before the body is looked at, so a read-only run never queues a task for the
            // module.
            if (!request.control)
                return answer(res, 403, {{"error", "this page only reads: start usbdaq serve with --control to drive "
                                                   "the outputs from it"}});
            // A prefix test, so a charset after the type is accepted. An HTML form cannot send
            // this type.
            if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
                return answer(res, 415, {{"error", "send the settings as application/json"}});
            // With false as the third argument bad JSON gives a discarded value instead of an
            // exception; the first placeholder then answers 400.
            const Json body = Json::parse(req.body, nullptr, false);
            std::vector<std::string> args;
            for (const std::string& w : route.words) {
                if (w.front() != '{') {
                    args.push_back(w);
                    continue;
                }
                // Drops the braces: "{line}" has 6 characters, and the 4 from index 1 are "line".
                const std::string key = w.substr(1, w.size() - 2);
                auto word = argumentWord(body, key.c_str());
                if (!word) return answer(res, 400, {{"error", fmt::format("'{}' must be a whole number or a word", key)}});
                args.push_back(*word);
            }
            Parsed parsed = parseArguments(args);  // the tool's own checks, with its own messages
            if (!parsed.invocation) {
                // Some parses yield no invocation but leave their text in out; it is used when err
                // is empty.
                std::string why = parsed.err.empty() ? parsed.out : parsed.err;
                while (!why.empty() && why.back() == '\n') why.pop_back();
                return answer(res, 400, {{"error", why}});
            }
            const Invocation inv = *parsed.invocation;
            // inv is captured by copy because control() can give up with 504 while the task is
            // still queued; it may then run after this handler has returned, when a reference
            // would dangle.
            const Outcome o = acquisition.control([inv](DAQ_Handle h, const Reported& r) { return driveOutput(inv, h, r); });
            res.status = o.http;
            res.set_content(o.body, "application/json");
            // Only a body that came with 200 has the "done" text read here; the mark tells every
            // connected page, not just the one that asked.
            if (o.http == 200)
                events.publish(Json{{"type", "mark"}, {"kind", "output"}, {"t", acquisition.secondsNow()},
                                    {"text", Json::parse(o.body)["done"]}, {"channel", nullptr}}
                                   .dump());
        });
    }

    // Ctrl-C and SIGTERM are watched here; every other thread leaves them alone.
    struct sigaction action {}, oldInt {}, oldTerm {};
    action.sa_handler = onServeSignal;
    sigemptyset(&action.sa_mask);
    // The old actions are kept so that they can be put back once the threads are down.
    sigaction(SIGINT, &action, &oldInt);
    sigaction(SIGTERM, &action, &oldTerm);
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A new thread inherits the mask of its creator, so the signals are blocked before the two
    // threads start and unblocked here afterwards. The workers the HTTP thread creates inherit the
    // block as well. Starting a thread outside this stretch would let it take the signal.
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    acquisition.start();
    // The socket is already bound; this call serves until server.stop(), so it needs its own
    // thread.
    std::thread http([&] { server.listen_after_bind(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    const std::string url = fmt::format("http://{}/{}", guard.authority(), token.empty() ? "" : "?token=" + token);
    if (format == Format::Json)
        emitJson({{"url", url}, {"device", device}, {"control", request.control}});
    else
        emit(fmt::format("usbdaq serve: {} on {}\nopen {} in a browser{}; Ctrl-C to stop\n", device,
                         guard.authority(), url,
                         token.empty() ? "" : " (the token in it is needed by every request)"));
    // Output to a pipe is buffered, and a program waiting for the URL would otherwise not see it
    // while the server runs.
    std::fflush(stdout);

    while (g_signal == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The acquisition thread is stuck inside the library call when this matters, so the report
        // has to come from here. overdue() gives its text once per request, which keeps the 20 ms
        // polling from repeating the mark.
        if (auto late = acquisition.overdue())
            events.publish(Json{{"type", "mark"}, {"kind", "timeout"}, {"t", acquisition.secondsNow()},
                                {"text", *late}, {"channel", nullptr}}
                               .dump());
    }
    // Read once, so that a second signal during shutdown cannot change the text or the exit code.
    const int signal = g_signal;
    events.publish(Json{{"type", "end"}, {"t", acquisition.secondsNow()},
                        {"text", fmt::format("usbdaq serve was stopped ({})", signal == SIGINT ? "Ctrl-C" : "SIGTERM")}}
                       .dump());
    // The end event must be published before this, since a stream drops its connection once it is
    // closed and fully sent. Closing must also precede the join below: an open stream would
    // otherwise keep its worker busy with keep-alives.
    events.close();
    // A library call cannot be interrupted, so the wait is bounded. If the thread does end, it
    // drops the queued tasks, and handlers still waiting in control() get their answer before the
    // server is joined.
    const bool returned = acquisition.stop(std::chrono::milliseconds(1500));
    server.stop();
    http.join();
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    // Returning normally would run the destructors of the module and of the objects the stuck
    // thread still uses.
    if (!returned) {
        // Still inside the library: no close handshake with a module that does not answer.
        std::fputs(fmt::format("usbdaq: interrupted by {}: the module had not answered\n",
                               signal == SIGINT ? "Ctrl-C" : "SIGTERM")
                       .c_str(),
                   stderr);
        // _Exit need not flush the C streams, so it is done by hand.
        std::fflush(stdout);
        // The shell's convention for a signal: 130 for SIGINT (2), 143 for SIGTERM (15).
        std::_Exit(128 + signal);
    }
    // A module lost during the run still decides the exit code after an orderly stop; its message
    // went to stderr when the loss was noticed.
    if (auto gone = acquisition.gone()) throw ExitWith(exitCodeFor(DAQ_ErrLinkLost));
}

}  // namespace usbdaq::tool
