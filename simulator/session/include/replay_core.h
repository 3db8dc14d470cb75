// The replay of a trace, apart from where it is served: what the program
// writes is held against the recorded requests, and what the module did
// after each falls due at its recorded time. The POSIX replayer serves it on
// a pseudo-terminal (replayer.cpp), the stand-in FTD2XX.dll on Windows
// through the driver's entry points.
//
// A request that went unanswered and was written again at once (the
// handshake's pings, sent every 100 ms until one is echoed, at each rate of
// its search) is sent as many times as the program's own clock says: a
// loaded machine sends one more or one fewer in the same time. Such a run of
// copies is matched as a whole: each copy the program writes gets nothing,
// until one comes at the rate of the copy that was answered, which gets the
// recorded reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trace_file.h"

namespace usbdaq::session {

class ReplayCore {
public:
    // Recorded delays are multiplied by `scale` (1 / --speed; 0 for --fast).
    ReplayCore(Trace trace, double scale);
    ReplayCore(const ReplayCore&) = delete;
    ReplayCore& operator=(const ReplayCore&) = delete;

    // The line's rate at the start of the recording.
    std::uint32_t firstBaud() const { return firstBaud_; }

    // The program wrote `n` bytes at `atMs` with the line at `baud`. The
    // divergence's one line when they leave the trace.
    std::optional<std::string> take(const std::uint8_t* bytes, std::size_t n, std::uint32_t baud, double atMs);
    // A request begun and not finished within a moment, or at the end, is
    // held against the trace as it is.
    std::optional<std::string> takeStale(double nowMs);
    std::optional<std::string> takeRest(double nowMs);
    bool writing() const { return !written_.empty(); }

    // What the module sends by `nowMs` and whether it has gone; `waitMs`, how
    // long until the next thing falls due (at most `idleMs`).
    struct Due {
        std::vector<std::uint8_t> bytes;
        bool gone = false;
        double waitMs = 0;
    };
    Due due(double nowMs, double idleMs);

    // Whether what is left of the trace may go unwritten: nothing, or the
    // unanswered copies at the end of a run the program has begun.
    bool finished() const;
    // The divergence of a program that ended (`how`) before the next request.
    std::string endedEarly(const std::string& how, double nowMs) const;

    // How long a begun request may take to come whole.
    static constexpr double kRestOfRequestMs = 50;

private:
    struct Request {
        std::vector<std::uint8_t> bytes;
        double atMs = 0;          // when its last byte was written
        std::uint32_t baud = 0;   // the line's rate then; 0: not known
        std::size_t runEnd = 0;   // the last copy of the run of identical requests it is in
        bool answered = false;    // the module sent something, or went away, after it
    };
    // Something the module did in the recording: bytes sent, or going away.
    struct Response {
        std::size_t event = 0;  // in trace_.events
        long trigger = -1;      // the request it follows (-1: none, from the start)
        double delayMs = 0;     // after that request's last byte (or the start)
    };

    std::optional<std::string> match(double atMs);
    bool allAtOtherRates(std::size_t from, std::size_t to, std::uint32_t baud) const;

    Trace trace_;
    double scale_;
    std::uint32_t firstBaud_ = 115200;
    std::vector<Request> requests_;
    std::vector<Response> responses_;
    std::size_t next_ = 0;          // the next recorded request to be written
    std::vector<double> doneAt_;    // when the program wrote the copy that matched
    std::size_t nextResponse_ = 0;
    bool gone_ = false;
    std::vector<std::uint8_t> written_;  // the request the program is writing
    std::uint32_t writtenBaud_ = 0;      // the rate as its first byte came
    double writtenSince_ = 0;
};

}  // namespace usbdaq::session
