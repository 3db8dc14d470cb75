// usbdaq-sim: the virtual module on a pseudo-terminal, for the library's
// serial backend (USBDAQ_DEVICE=/dev/pts/N) exactly as a real module's tty.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pty_server.h"
#include "virtual_module.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_childExited{false};
int g_wake[2] = {-1, -1};

void wake() {
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(g_wake[1], &byte, 1);
}

void onStop(int) {
    g_stop = true;
    wake();
}

void onChild(int) {
    g_childExited = true;
    g_stop = true;
    wake();
}

void installHandlers() {
    if (::pipe(g_wake) == 0) {
        for (int fd : g_wake) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        for (int fd : g_wake) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = onChild;
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

pid_t startCommand(const std::vector<std::string>& command, const std::string& device,
                   const std::string& options) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setenv("USBDAQ_DEVICE", device.c_str(), 1);
    // So that a test can build the same model and know what the module measures.
    setenv("USBDAQ_SIM_OPTIONS", options.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "usbdaq-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

int exitStatusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "usbdaq-sim: serves the virtual module on a pseudo-terminal and prints its path.\n"
        "Point the library at it with USBDAQ_DEVICE=<path>, or let `run` do that for a command.\n"
        "Stops cleanly on SIGINT or SIGTERM (and when `run`'s command ends).",
        "usbdaq-sim"};
    std::string optionText;
    std::vector<std::string> faults, signals;
    std::uint64_t seed = 0;
    std::uint32_t baud = 0;
    double latencyMs = -1;
    unsigned channels = 0;
    bool trace = false;
    std::string link;
    app.add_option("--options", optionText,
                   "Module options in the USBDAQ_SIM_OPTIONS syntax (simulator/model/README.md)");
    app.add_option("--seed", seed, "Seed of noise, snapshot order and fault draws");
    app.add_option("--fault", faults, "A fault, NAME[:VALUE][@COMMAND][%P][#N]; may be repeated");
    app.add_option("--signal", signals, "An input's signal, CH=dc:V | CH=sine:HZ:AMP[:OFFSET] | "
                                        "CH=noise:SIGMA[:OFFSET] | CH=dac:M; may be repeated");
    app.add_option("--baud", baud, "Answer only at this baud rate");
    app.add_option("--latency", latencyMs, "Milliseconds from a request to its reply's first byte");
    app.add_option("--channels", channels, "Number of analog inputs, 1 to 64");
    app.add_option("--link", link, "Also make this path a symbolic link to the pseudo-terminal");
    app.add_flag("--trace", trace, "Decode the traffic on standard error");
    app.footer(std::string("Option items (--options, USBDAQ_SIM_OPTIONS):\n") +
               usbdaq::virtual_module::optionsHelp());

    std::vector<std::string> command;
    auto* run = app.add_subcommand(
        "run", "Run a command with USBDAQ_DEVICE set to the pseudo-terminal; exits with its status");
    run->add_option("command", command, "The command and its arguments, after --")->required();

    CLI11_PARSE(app, argc, argv);

    // The flags are items of the one option syntax.
    std::string text = optionText;
    if (app.count("--seed")) text += " seed=" + std::to_string(seed);
    if (app.count("--baud")) text += " baud=" + std::to_string(baud);
    if (app.count("--latency")) text += " latency=" + std::to_string(latencyMs);
    if (app.count("--channels")) text += " channels=" + std::to_string(channels);
    for (const std::string& f : faults) text += " fault=" + f;
    for (const std::string& s : signals) text += " ch" + s;
    std::string error;
    auto options = usbdaq::sim::ptyOptions(text, &error);
    if (!options) {
        std::fprintf(stderr, "usbdaq-sim: %s (see --help)\n", error.c_str());
        return 2;
    }

    installHandlers();
    usbdaq::sim::PtyServer server(*options, trace);
    if (!server.start(&error)) {
        std::fprintf(stderr, "usbdaq-sim: %s\n", error.c_str());
        return 1;
    }
    if (!link.empty()) {
        ::unlink(link.c_str());
        if (::symlink(server.path().c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "usbdaq-sim: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
            return 1;
        }
    }

    pid_t child = -1;
    if (*run) {
        std::fprintf(stderr, "usbdaq-sim: serving %s\n", server.path().c_str());
        child = startCommand(command, server.path(), text);
        if (child < 0) return 1;
    } else {
        std::printf("%s\n", server.path().c_str());
        std::fflush(stdout);
    }

    int status = 0;
    for (;;) {
        server.serve(g_stop, g_wake[0]);
        if (child < 0) break;  // serving alone: a stop signal or a vanished module ends it
        if (g_childExited) {
            int raw = 0;
            if (waitpid(child, &raw, WNOHANG) == child) {
                status = exitStatusOf(raw);
                break;
            }
            g_childExited = false;
        }
        if (g_stop && !g_childExited) {
            kill(child, SIGTERM);
            int raw = 0;
            waitpid(child, &raw, 0);
            status = exitStatusOf(raw);
            break;
        }
        if (server.vanished()) {
            // The command goes on without its device; wait for it to notice.
            int raw = 0;
            while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {
            }
            status = exitStatusOf(raw);
            break;
        }
        g_stop = false;
    }
    if (server.vanished()) std::fprintf(stderr, "usbdaq-sim: the module vanished\n");
    if (!link.empty()) ::unlink(link.c_str());
    return status;
}
