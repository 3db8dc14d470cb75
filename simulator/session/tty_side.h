// What the recorder and the replayer share on POSIX: the pseudo-terminal the
// program is given, the rates a tty can be set to, the program's process and
// the signals that end a session.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace usbdaq::session {

std::uint32_t baudOf(speed_t speed);  // 0 for a rate without a number here
bool speedOf(std::uint32_t baud, speed_t* speed);
std::int64_t steadyNs();

// A pseudo-terminal whose slave side we keep open, so that the tty keeps its
// settings between the program's opens, raw from the start.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    ~Pty() { hangUp(); }
    bool open(std::uint32_t baud, std::string* error);
    // The program's rate, as it last set it on its side.
    std::uint32_t baud() const;
    // Closes both sides: the program's tty is hung up, as a module's is when unplugged.
    void hangUp();
};

// Bytes waiting for a descriptor that is not taking them now.
struct Outbox {
    std::deque<std::uint8_t> bytes;
    void add(const std::uint8_t* b, std::size_t n) { bytes.insert(bytes.end(), b, b + n); }
    // Writes what the descriptor takes; false if it failed for good.
    bool flush(int fd);
};

// The program, started with USBDAQ_DEVICE set to `tty`.
class Program {
public:
    bool start(const std::vector<std::string>& argv, const std::string& tty, std::string* error);
    // Whether it has ended; then status() is its exit status (128 + N for signal N).
    bool ended();
    int status() const { return status_; }
    void signal(int signal);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

// SIGCHLD, SIGINT and SIGTERM wake the session's poll through this pipe's read end.
// stopSignal() is the SIGINT or SIGTERM that came, or 0.
int installSessionSignals();
int stopSignal();
void drainWake();

}  // namespace usbdaq::session
