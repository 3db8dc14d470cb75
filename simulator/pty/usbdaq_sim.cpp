// usbdaq-sim: the virtual module on a pseudo-terminal, for the library's
// serial backend (USBDAQ_DEVICE=/dev/pts/N) exactly as a real module's tty.
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pty_server.h"
#include "virtual_module.h"

namespace {

// The tool's exit codes (tool/failure.h), as a user of both expects them. The
// tool serves this module for --sim, so this program takes nothing of the
// tool's; tests/virtual/sim_arguments_test.py holds the two to each other.
constexpr int kExitOk = 0;
constexpr int kExitUnexpected = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFile = 3;

// Set by the signal handlers and the parent watcher, read by the loop in main. The flags say why
// serving should end; a byte in g_wake is what gets serve() to look at them.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_childExited{false};
int g_wake[2] = {-1, -1};

// Runs inside signal handlers, so it is limited to write(), which is async-signal-safe. If the
// pipe is full the write fails at once, which does no harm: unread bytes are already there to wake
// the reader.
void wake() {
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(g_wake[1], &byte, 1);
}

void onStop(int) {
    g_stop = true;
    wake();
}

void onChild(int) {
    // Set before g_stop, so that whoever sees the stop can also see its cause. The other way
    // round, the loop in main could take the command's own end for a stop request and send it
    // SIGTERM.
    g_childExited = true;
    g_stop = true;
    wake();
}

void installHandlers() {
    if (::pipe(g_wake) == 0) {
        // Non-blocking mode is added to the flags already set, and keeps a handler from hanging in
        // write(). Close-on-exec keeps both ends out of the command that run starts.
        for (int fd : g_wake) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        for (int fd : g_wake) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = onChild;
    // Without this flag a command merely suspended, by Ctrl-Z for example, would raise SIGCHLD and
    // be taken for one that had ended.
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    // Writing to a pipe whose reader has gone then fails with EPIPE and does not kill the process
    // before it has cleaned up.
    signal(SIGPIPE, SIG_IGN);
}

// Returns in the parent only, with the child's pid or -1 when fork fails. The child sets its
// environment, replacing inherited values, and either becomes the command or exits.
pid_t startCommand(const std::vector<std::string>& command, const std::string& device,
                   const std::string& options) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setenv("USBDAQ_DEVICE", device.c_str(), 1);
    // So that a test can build the same model and know what the module measures.
    setenv("USBDAQ_SIM_OPTIONS", options.c_str(), 1);
    std::vector<char*> argv;
    // The pointers borrow the strings in command, which stay alive until exec replaces the
    // process.
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "usbdaq-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
    // 127 is the shell's status for a command that cannot be run. _exit skips the exit handlers
    // and stdio buffers copied from the parent, which are the parent's to run and flush.
    _exit(127);
}

// Ends the serving once the program that started it has ended, however it
// ended: an orphan has a parent other than its own. Asked of the process,
// not of a thread (PR_SET_PDEATHSIG would fire when the starting thread
// ends, while its program goes on), often enough to be gone at once.
void followParent(pid_t parent) {
    std::thread([parent] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals are the main thread's
        while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Only the stop flag is set, so this takes the same path as SIGTERM: a command started by
        // run is terminated too.
        g_stop = true;
        wake();
    }).detach();
}

// Accepts digits alone, to the end of the text: "12x", "-1", " 5", an empty text and a number
// above 64 bits all give nullopt.
std::optional<std::uint64_t> wholeNumber(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A value's check, failing with what the option takes: "--NAME takes WHAT,
// not 'VALUE'" once reworded().
CLI::Validator takes(std::string what, std::function<bool(const std::string&)> ok) {
    // CLI11 takes an empty string from a validator as success and any other as the error message.
    // The message must begin with "takes ", which reworded() searches for.
    return CLI::Validator(
        [what = std::move(what), ok = std::move(ok)](std::string& value) {
            return ok(value) ? std::string() : "takes " + what + ", not '" + value + "'";
        },
        "");
}

// Both bounds are included. Text that is no whole number fails with the same message as one out of
// range.
CLI::Validator wholeNumberIn(std::uint64_t low, std::uint64_t high, std::string what) {
    return takes(std::move(what), [low, high](const std::string& text) {
        const auto n = wholeNumber(text);
        return n && *n >= low && *n <= high;
    });
}

// An item of the option text, checked by the model's parser: its own message
// where it has one (an unknown fault lists the faults), else what the
// option takes.
CLI::Validator optionItem(std::string prefix, std::string what) {
    return CLI::Validator(
        [prefix = std::move(prefix), what = std::move(what)](std::string& value) {
            std::string error;
            // A trial parse whose result is dropped: with prefix "ch", the value "3=dc:1" is tried
            // as the item "ch3=dc:1". main parses the joined text again for the options it uses.
            if (usbdaq::sim::ptyOptions(prefix + value, &error)) return std::string();
            // Tells the parser's general complaint from its specific ones by the opening words, so
            // the two texts must stay in step.
            if (error.rfind("bad virtual module option", 0) != 0) return error;
            return "takes " + what + ", not '" + value + "'";
        },
        "");
}

// CLI11's messages in the tool's words: the option first, then what it takes.
std::string reworded(const CLI::ParseError& e) {
    std::string what = e.what();
    // Erases just the colon: "--seed: takes a whole number, not 'x'" becomes "--seed takes a whole
    // number, not 'x'". These cases rely on the wording of the messages; one that matches none is
    // passed on unchanged.
    if (auto at = what.find(": takes "); at != std::string::npos) return what.erase(at, 1);
    if (what.rfind("The following argument", 0) == 0 && what.find(": ") != std::string::npos) {
        return "unexpected " + what.substr(what.find(": ") + 2);
    }
    if (dynamic_cast<const CLI::RequiredError*>(&e) && what.rfind("command ", 0) == 0) {
        return "run needs the command to run, after --";
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && what.find(": ") != std::string::npos) {
        return what.substr(0, what.find(": ")) + " needs a value";
    }
    return what;
}

// Follows the shell: exit status 3 stays 3, and death by signal 15 becomes 143.
int exitStatusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    namespace vm = usbdaq::virtual_module;
    CLI::App app{
        "usbdaq-sim: serves the virtual module on a pseudo-terminal and prints its path.\n"
        "Point the library at it with USBDAQ_DEVICE=<path>, or let `run` do that for a command.\n"
        "Stops cleanly on SIGINT or SIGTERM (and when `run`'s command ends).",
        "usbdaq-sim"};
    app.set_version_flag("--version", "usbdaq-sim " USBDAQ_VERSION);
    std::string optionText;
    std::vector<std::string> faults, signals;
    // These starting values do not reach the module. app.count() below decides which options are
    // passed on, so an explicit --seed 0 still counts as given.
    std::uint64_t seed = 0;
    std::uint32_t baud = 0;
    double latencyMs = -1;
    unsigned channels = 0;
    bool trace = false;
    std::string link;
    pid_t parent = 0;
    app.add_option("--options", optionText,
                   "Module options in the USBDAQ_SIM_OPTIONS syntax (simulator/model/README.md)")
        ->type_name("TEXT")
        ->check(CLI::Validator(
            [](std::string& text) {
                std::string error;
                return usbdaq::sim::ptyOptions(text, &error) ? std::string() : error;
            },
            ""));
    app.add_option("--seed", seed, "Seed of noise, snapshot order and fault draws")
        ->type_name("N")
        ->check(wholeNumberIn(0, UINT64_MAX, "a whole number"));
    app.add_option("--fault", faults, "A fault, NAME[:VALUE][@COMMAND][%P][#N]; may be repeated")
        ->type_name("FAULT")
        ->check(optionItem("fault=", "NAME[:VALUE][@COMMAND][%P][#N]"));
    app.add_option("--signal", signals, "An input's signal, CH=dc:V | CH=sine:HZ:AMP[:OFFSET] | "
                                        "CH=noise:SIGMA[:OFFSET] | CH=dac:M; may be repeated")
        ->type_name("SIGNAL")
        ->check(optionItem("ch", "CH=dc:V, CH=sine:HZ:AMP[:OFFSET], CH=noise:SIGMA[:OFFSET] or CH=dac:M"));
    app.add_option("--baud", baud, "Answer only at this baud rate")
        ->type_name("RATE")
        ->check(wholeNumberIn(1, UINT32_MAX, "a baud rate, a whole number from 1"));
    app.add_option("--latency", latencyMs, "Milliseconds from a request to its reply's first byte")
        ->type_name("MS")
        ->check(takes("milliseconds, 0 or more", [](const std::string& text) {
            // The model's parser judges the value, so the limits on a latency are kept in one
            // place.
            std::string error;
            return usbdaq::sim::ptyOptions("latency=" + text, &error).has_value();
        }));
    app.add_option("--channels", channels, "Number of analog inputs, 1 to 64")
        ->type_name("N")
        ->check(wholeNumberIn(1, vm::VirtualModule::kMaxChannels,
                              "1 to " + std::to_string(vm::VirtualModule::kMaxChannels)));
    app.add_option("--link", link,
                   "Also make this path a symbolic link to the pseudo-terminal, removed before the module vanishes "
                   "or stops")
        ->type_name("PATH");
    app.add_flag("--trace", trace, "Decode the traffic on standard error");
    // The PID may be left out, and parent is then 0, meaning whichever process is the parent now.
    // The check starts at 1 so that nobody can give 0 as a PID.
    app.add_option("--exit-with-parent", parent,
                   "Stop when the program that started this one ends, however it ends (killed "
                   "too); with PID, when the process PID, which must be the parent, does")
        ->expected(0, 1)
        ->type_name("[PID]")
        ->check(wholeNumberIn(1, INT32_MAX, "the parent's process id"));
    app.footer(std::string("Option items (--options, USBDAQ_SIM_OPTIONS):\n") + vm::optionsHelp() +
               "\nExit status:\n"
               "  " + std::to_string(kExitOk) + "    stopped by SIGINT or SIGTERM, by its parent's end, or by the module's vanishing\n"
               "  " + std::to_string(kExitUnexpected) + "    no pseudo-terminal to be had\n"
               "  " + std::to_string(kExitUsage) + "    bad arguments\n"
               "  " + std::to_string(kExitFile) + "    the --link could not be made\n"
               "  run  exits with its command's status (128 + N for a command ended by signal N)");

    std::vector<std::string> command;
    auto* run = app.add_subcommand(
        "run", "Run a command with USBDAQ_DEVICE set to the pseudo-terminal; exits with its status");
    run->add_option("command", command, "The command and its arguments, after --")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // help, version
        std::fprintf(stderr, "usbdaq-sim: bad arguments: %s; see `usbdaq-sim --help`\n", reworded(e).c_str());
        return kExitUsage;
    }
    if (app.count("--exit-with-parent")) {
        // Read once and handed to the watcher, so both compare against the same process. If the
        // real parent has already died, this is the process that adopted us, which only a given
        // PID can reveal.
        const pid_t started = getppid();
        if (parent != 0 && parent != started) {
            // Signal 0 delivers nothing and only asks whether the process exists. A parent already
            // gone is the very event to stop on, hence success; one that lives but is not our
            // parent is a usage error.
            if (kill(parent, 0) != 0 && errno == ESRCH) return kExitOk;  // gone before we could follow it
            std::fprintf(stderr, "usbdaq-sim: bad arguments: --exit-with-parent %d is not this program's "
                         "parent (%d); see `usbdaq-sim --help`\n", static_cast<int>(parent),
                         static_cast<int>(started));
            return kExitUsage;
        }
        followParent(started);
    }

    // The flags are items of the one option syntax.
    std::string text = optionText;
    // Items are joined by spaces after the --options text: "baud=9600" with --seed 7 and --signal
    // 3=dc:1 becomes "baud=9600 seed=7 ch3=dc:1".
    if (app.count("--seed")) text += " seed=" + std::to_string(seed);
    if (app.count("--baud")) text += " baud=" + std::to_string(baud);
    if (app.count("--latency")) text += " latency=" + std::to_string(latencyMs);
    if (app.count("--channels")) text += " channels=" + std::to_string(channels);
    for (const std::string& f : faults) text += " fault=" + f;
    for (const std::string& s : signals) text += " ch" + s;
    std::string error;
    auto options = usbdaq::sim::ptyOptions(text, &error);
    if (!options) {
        std::fprintf(stderr, "usbdaq-sim: bad arguments: %s; see `usbdaq-sim --help`\n", error.c_str());
        return kExitUsage;
    }

    // Installed before the server and the command start, so that an early signal is recorded in
    // the flags and does not kill the process, and a command that ends at once is still noticed.
    installHandlers();
    usbdaq::sim::PtyServer server(*options, trace);
    if (!server.start(&error)) {
        std::fprintf(stderr, "usbdaq-sim: %s\n", error.c_str());
        return kExitUnexpected;
    }
    // Made before the path is printed or the command starts, so that either may rely on the link.
    if (!link.empty() && !server.makeLink(link, &error)) {
        std::fprintf(stderr, "usbdaq-sim: %s\n", error.c_str());
        return kExitFile;
    }

    pid_t child = -1;
    if (*run) {
        // Goes to standard error, leaving standard output to the command.
        std::fprintf(stderr, "usbdaq-sim: serving %s\n", server.path().c_str());
        child = startCommand(command, server.path(), text);
        if (child < 0) return kExitUnexpected;
    } else {
        std::printf("%s\n", server.path().c_str());
        // Standard output is buffered when it is a pipe, and a script waiting for the path would
        // otherwise get nothing while this program serves.
        std::fflush(stdout);
    }

    int status = 0;
    for (;;) {
        // Comes back for several reasons, told apart below. The command's own end is looked at
        // first, because it sets g_stop as well.
        server.serve(g_stop, g_wake[0]);
        if (child < 0) break;  // serving alone: a stop signal or a vanished module ends it
        if (g_childExited) {
            int raw = 0;
            // WNOHANG keeps the loop from blocking if the child has not in fact ended.
            if (waitpid(child, &raw, WNOHANG) == child) {
                status = exitStatusOf(raw);
                break;
            }
            g_childExited = false;
        }
        if (g_stop && !g_childExited) {
            // A stop request is passed on to the command, whose status is then reported: 143 if
            // SIGTERM killed it, or its own if it handled the signal.
            kill(child, SIGTERM);
            int raw = 0;
            waitpid(child, &raw, 0);
            status = exitStatusOf(raw);
            break;
        }
        if (server.vanished()) {
            // The command goes on without its device; wait for it to notice.
            int raw = 0;
            // A signal arriving during the wait interrupts it with EINTR, so the wait is taken up
            // again.
            while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {
            }
            status = exitStatusOf(raw);
            break;
        }
        g_stop = false;
    }
    if (server.vanished()) std::fprintf(stderr, "usbdaq-sim: the module vanished\n");
    server.hangUp();
    return status;
}
