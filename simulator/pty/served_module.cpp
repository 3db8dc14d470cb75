/*
 * Runs a PtyServer on a background thread for the lifetime of a ServedModule. The constructor
 * starts the server and makes the wake pipe before launching the thread that uses both; the
 * destructor raises the stop flag, writes to the pipe and joins. ServedVirtualModule wraps this
 * behind a path and an option string.
 */
#include "served_module.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "usbdaq_sim/served_module.h"

namespace usbdaq::sim {

ServedModule::ServedModule(virtual_module::Options options) : server_(std::move(options), false) {
    std::string error;
    if (!server_.start(&error)) throw std::runtime_error(error);
    // Non-blocking, so the destructor's write cannot hang; close-on-exec, so programs the host
    // starts do not inherit the pipe.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] {
        // Signals are the program's business: they go to its other threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        server_.serve(stop_, wake_[0]);
    });
}

ServedModule::~ServedModule() {
    stop_ = true;
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(wake_[1], &byte, 1);
    thread_.join();
    server_.hangUp();
    // Closed only after the join, since the thread's serve() is given wake_[0].
    for (int fd : wake_) ::close(fd);
}

std::string servedOptionsError(std::string_view options) {
    std::string error;
    return ptyOptions(options, &error) ? std::string() : error;
}

struct ServedVirtualModule::Served {
    ServedModule module;
};

namespace {

virtual_module::Options servedOptions(std::string_view text) {
    std::string error;
    auto options = ptyOptions(text, &error);
    if (!options) throw std::invalid_argument(error);
    return std::move(*options);
}

}  // namespace

// ServedModule can be neither copied nor moved, so it is built in place inside Served.
ServedVirtualModule::ServedVirtualModule(std::string_view options)
    : served_(new Served{ServedModule(servedOptions(options))}) {}

ServedVirtualModule::~ServedVirtualModule() = default;

const std::string& ServedVirtualModule::path() const { return served_->module.path(); }

}  // namespace usbdaq::sim
