// Pseudo-terminal figures: the library through its serial backend against a
// module program (usbdaq-sim) on a pty, beside raw clients on the same pty
// talking to the same program. The raw clients are what an application
// without the library would at least have to do, each waiting its own way:
//   raw-fionread-spin  write the request, then ask ioctl(FIONREAD) again and
//                      again and read what it reports: it spins, as the
//                      library's wait does, and is what that wait is
//                      measured against;
//   raw-read-loop      write, then call read() again and again on the
//                      non-blocking descriptor: a loop that looks like a
//                      spin, but a read that finds nothing waits for the
//                      tty's buffer work, so it sleeps in the pty's read
//                      path (about one voluntary context switch per
//                      transaction on Linux);
//   raw-poll           write, then sleep in poll() until bytes come, then
//                      read: slower to wake, but it costs almost no CPU
//                      while it waits.
// The harness counts each turn's voluntary context switches, so the report
// can say of every client whether it spun or slept.
// Every figure runs its cases in rotating order (bench/harness.h).
//
//   usbdaq_pty_bench transaction DEVICE COUNT ROUNDS
//       DAQ_ReadADC against the raw clients, COUNT transactions per turn,
//       each timed alone (the turn's figure is their median)
//   usbdaq_pty_bench series DEVICE SAMPLES ROUNDS
//       one DAQ_ReadADCEx of SAMPLES per turn (into the caller's array, warm,
//       as the samples come) against reading the same reply raw, into a
//       buffer allocated for the call, the bytes left undecoded
//   usbdaq_pty_bench scale DEVICE SAMPLES
//       one DAQ_ReadADCEx of SAMPLES into a caller array and nothing else
//       (run under /usr/bin/time -v for the peak memory; SAMPLES 0 runs the
//       same code on an empty series, the baseline); prints wall and CPU time
//   usbdaq_pty_bench calls DEVICE COUNT
//       COUNT DAQ_ReadADC calls and nothing else (run under callgrind);
//       prints the read and write system calls and the heap allocations
//       per call
//   usbdaq_pty_bench snapshot-calls DEVICE COUNT
//       the same for DAQ_ReadAll, every channel configured (run it on a
//       module of 64 channels for the longest snapshot)
//   usbdaq_pty_bench reply-timing COUNT ROUNDS DEVICE...
//       one module per device, each answering DAQ_ReadADC's request to a
//       raw FIONREAD client, COUNT transactions per turn (their median)
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/series_request.h"
#include "protocol/commands.h"
#include "tests/support/counted_new.h"
#include "usbdaq.h"

// Every heap allocation of the process is counted, the shared library's too.
namespace {

using Bytes = std::vector<std::uint8_t>;
using usbdaq::bench::Case;

constexpr unsigned kChannel = 3;        // one-sample reads: a 50 Hz sine
constexpr unsigned kSeriesChannel = 0;  // series: DC, cheap for the module to make
constexpr int kGain = 1;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "usbdaq_pty_bench: %s\n", what.c_str());
    std::exit(1);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return NAN;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The raw clients' side: the pty opened non-blocking and set raw with plain
// POSIX calls.
class RawPort {
public:
    explicit RawPort(const char* path) : fd_(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        if (fd_ < 0) fail(std::string("cannot open ") + path + ": " + std::strerror(errno));
        makeRaw();
    }
    // The settings belong to the tty, not to the descriptor: applied again
    // once the library has opened it, they are the raw client's whatever
    // the library set.
    void makeRaw() {
        termios tio{};
        if (::tcgetattr(fd_, &tio) != 0) fail("tcgetattr failed");
        ::cfmakeraw(&tio);  // VMIN 1: an empty tty reads EAGAIN
        if (::tcsetattr(fd_, TCSANOW, &tio) != 0) fail("tcsetattr failed");
    }
    ~RawPort() { ::close(fd_); }
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    void writeAll(const std::uint8_t* bytes, std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = ::write(fd_, bytes + done, count - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                fail("raw write failed");
            } else {
                wait(POLLOUT);
            }
        }
    }

    void readLoop(std::uint8_t* into, std::size_t count) {
        for (std::size_t done = 0; done < count;) done += readSome(into + done, count - done);
    }

    void readFionread(std::uint8_t* into, std::size_t count) {
        for (std::size_t done = 0; done < count;) {
            int waiting = 0;
            if (::ioctl(fd_, FIONREAD, &waiting) != 0) fail("FIONREAD failed");
            if (waiting > 0) {
                done += readSome(into + done, std::min(count - done, static_cast<std::size_t>(waiting)));
            }
        }
    }

    void readPoll(std::uint8_t* into, std::size_t count) {
        for (std::size_t done = 0; done < count;) {
            wait(POLLIN);
            done += readSome(into + done, count - done);
        }
    }

private:
    std::size_t readSome(std::uint8_t* into, std::size_t count) {
        const ssize_t n = ::read(fd_, into, count);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) fail("raw read failed");
        return 0;
    }

    void wait(short events) {
        pollfd p{fd_, events, 0};
        if (::poll(&p, 1, 10'000) <= 0) fail("the module did not answer the raw client within 10 s");
    }

    int fd_;
};

// The library's side: open once, configure the bench channels.
class LibraryModule {
public:
    LibraryModule() {
        const int status = DAQ_Open(&handle_);
        if (status != DAQ_Ok) fail("DAQ_Open returned " + std::to_string(status));
        for (const unsigned channel : {kChannel, kSeriesChannel}) {
            if (DAQ_SetADCConf(handle_, channel, 1, kGain) != DAQ_Ok) fail("DAQ_SetADCConf failed");
        }
        if (DAQ_SetADCRate(handle_, usbdaq::bench::kFastestRate) != DAQ_Ok) fail("DAQ_SetADCRate failed");
    }
    ~LibraryModule() { DAQ_Close(handle_); }
    LibraryModule(const LibraryModule&) = delete;
    LibraryModule& operator=(const LibraryModule&) = delete;
    DAQ_Handle get() const { return handle_; }

private:
    DAQ_Handle handle_ = nullptr;
};

constexpr std::uint8_t kReadADCRequest[] = {usbdaq::wire::kSync, usbdaq::wire::kReadADC.payloadLength,
                                            usbdaq::wire::kReadADC.code, kChannel};
// Reply: header, code, channel, one sample.
constexpr std::size_t kReadADCReply = usbdaq::wire::kReplyItemOffset + 1 + usbdaq::wire::kSampleSize;

int transaction(const char* device, long count, long rounds) {
    RawPort raw(device);  // first: the library's open makes the tty exclusive
    LibraryModule module;
    raw.makeRaw();
    std::vector<double> each(static_cast<std::size_t>(count));
    std::uint8_t reply[kReadADCReply];

    // Each transaction is timed alone and the turn's figure is their median,
    // so a transaction that the machine's load preempted does not count
    // against its side; the turn's wall time (with those) is kept beside it.
    auto timed = [&](auto&& one) {
        return [&, one] {
            for (long i = 0; i < count; ++i) {
                const double start = usbdaq::bench::wallSeconds();
                one();
                each[static_cast<std::size_t>(i)] = usbdaq::bench::wallSeconds() - start;
            }
            return median(each);
        };
    };
    auto rawReply = [&] {
        if (reply[usbdaq::wire::kReplyCodeOffset] != usbdaq::wire::kReadADC.code) fail("raw reply is not a ReadADC reply");
    };
    const std::vector<Case> cases{
        {"library", timed([&] {
             double volts = 0;
             if (DAQ_ReadADC(module.get(), kChannel, &volts) != DAQ_Ok) fail("DAQ_ReadADC failed");
         })},
        {"raw-read-loop", timed([&] {
             raw.writeAll(kReadADCRequest, sizeof kReadADCRequest);
             raw.readLoop(reply, kReadADCReply);
             rawReply();
         })},
        {"raw-fionread-spin", timed([&] {
             raw.writeAll(kReadADCRequest, sizeof kReadADCRequest);
             raw.readFionread(reply, kReadADCReply);
             rawReply();
         })},
        {"raw-poll", timed([&] {
             raw.writeAll(kReadADCRequest, sizeof kReadADCRequest);
             raw.readPoll(reply, kReadADCReply);
             rawReply();
         })},
    };
    usbdaq::bench::measure("transaction", static_cast<double>(count), static_cast<int>(rounds), cases);
    return 0;
}

// The same request to several modules (one per device, each at its own
// reply latency), each answered by a raw client that spins on FIONREAD: the
// modules' reply times side by side, in one process's rounds.
int replyTiming(long count, long rounds, const std::vector<const char*>& devices) {
    std::vector<std::unique_ptr<RawPort>> ports;
    for (const char* device : devices) ports.push_back(std::make_unique<RawPort>(device));
    std::vector<double> each(static_cast<std::size_t>(count));
    std::uint8_t reply[kReadADCReply];
    std::vector<Case> cases;
    for (std::size_t d = 0; d < ports.size(); ++d) {
        RawPort* port = ports[d].get();
        cases.push_back({devices[d], [&, port] {
                             for (long i = 0; i < count; ++i) {
                                 const double start = usbdaq::bench::wallSeconds();
                                 port->writeAll(kReadADCRequest, sizeof kReadADCRequest);
                                 port->readFionread(reply, kReadADCReply);
                                 each[static_cast<std::size_t>(i)] = usbdaq::bench::wallSeconds() - start;
                             }
                             return median(each);
                         }});
    }
    usbdaq::bench::measure("reply-timing", static_cast<double>(count), static_cast<int>(rounds), cases);
    return 0;
}

int series(const char* device, long samples, long rounds) {
    RawPort raw(device);  // first: the library's open makes the tty exclusive
    LibraryModule module;
    raw.makeRaw();
    const auto n = static_cast<std::uint32_t>(samples);
    const Bytes request = usbdaq::bench::seriesRequest(kSeriesChannel, n);
    const std::size_t frameBytes = usbdaq::wire::kSeriesSamplesOffset + std::size_t{n} * usbdaq::wire::kSampleSize;
    // The caller's array, written once before timing as an application's is.
    std::vector<double> volts(n);

    auto library = [&] {
        int count = -1;
        const int status = usbdaq::bench::readSeries(module.get(), kSeriesChannel, n, &count, volts.data());
        if (status != DAQ_Ok || count != samples)
            fail("DAQ_ReadADCEx returned " + std::to_string(status) + " with " + std::to_string(count) + " samples");
        return NAN;
    };
    auto rawWith = [&](void (RawPort::*read)(std::uint8_t*, std::size_t)) {
        return [&, read] {
            const auto frame = std::make_unique_for_overwrite<std::uint8_t[]>(frameBytes);
            raw.writeAll(request.data(), request.size());
            (raw.*read)(frame.get(), frameBytes);
            if (frame[usbdaq::wire::kReplyCodeOffset] != usbdaq::wire::kReadADCEx.code)
                fail("raw reply is not a ReadADCEx reply");
            return NAN;
        };
    };
    const std::vector<Case> cases{
        {"library", library},
        {"raw-fionread-spin", rawWith(&RawPort::readFionread)},
        {"raw-read-loop", rawWith(&RawPort::readLoop)},
        {"raw-poll", rawWith(&RawPort::readPoll)},
    };
    usbdaq::bench::measure("series", static_cast<double>(samples), static_cast<int>(rounds), cases,
                           ", \"frame_bytes\": " + std::to_string(frameBytes));
    return 0;
}

int scale(long samples) {
    LibraryModule module;
    const auto n = static_cast<std::uint32_t>(samples);
    const auto volts = std::make_unique_for_overwrite<double[]>(n);
    const double cpu = usbdaq::bench::cpuSeconds();
    const double wall = usbdaq::bench::wallSeconds();
    int count = -1;
    const int status = usbdaq::bench::readSeries(module.get(), kSeriesChannel, n, &count, volts.get());
    const double seconds = usbdaq::bench::wallSeconds() - wall;
    const double cpuSeconds = usbdaq::bench::cpuSeconds() - cpu;
    if (status != DAQ_Ok || count != samples) fail("DAQ_ReadADCEx returned " + std::to_string(status));
    std::printf("{\"samples\": %ld, \"seconds\": %.6f, \"cpu_s\": %.6f}\n", samples, seconds, cpuSeconds);
    return 0;
}

// COUNT calls of DAQ_ReadADC, or of DAQ_ReadAll with every channel of the
// module configured (the longest snapshot it sends).
int calls(long count, bool snapshot) {
    LibraryModule module;
    if (snapshot) {
        for (unsigned channel = 0; channel < DAQ_MAX_SNAPSHOT_RECORDS; ++channel) {
            if (DAQ_SetADCConf(module.get(), channel, 1, kGain) != DAQ_Ok) fail("DAQ_SetADCConf failed");
        }
    }
    int ids[DAQ_SNAPSHOT_IDS], lines[DAQ_SNAPSHOT_IDS], states[DAQ_SNAPSHOT_VALUES], counters[DAQ_SNAPSHOT_IDS],
        values[DAQ_SNAPSHOT_VALUES];
    double volts[DAQ_SNAPSHOT_VALUES];
    auto one = [&] {
        if (snapshot) {
            if (DAQ_ReadAll(module.get(), ids, volts, lines, states, counters, values) != DAQ_Ok)
                fail("DAQ_ReadAll failed");
        } else if (DAQ_ReadADC(module.get(), kChannel, volts) != DAQ_Ok) {
            fail("DAQ_ReadADC failed");
        }
    };
    one();  // what is made once per process or device is made here
    const usbdaq::bench::SystemCalls first = usbdaq::bench::systemCalls();
    const usbdaq::bench::SystemCalls before = usbdaq::bench::systemCalls();
    const double ownReads = before.reads - first.reads;  // the reading's own call
    const std::size_t allocationsBefore = usbdaq::counted::g_allocations;
    for (long i = 0; i < count; ++i) one();
    const std::size_t allocations = usbdaq::counted::g_allocations - allocationsBefore;
    const usbdaq::bench::SystemCalls after = usbdaq::bench::systemCalls();
    const double n = static_cast<double>(count);
    std::printf("{\"calls\": %ld, \"reads_per_call\": %.3f, \"writes_per_call\": %.3f, "
                "\"allocations_per_call\": %.3f, \"analog_records\": %d}\n",
                count, (after.reads - before.reads - ownReads) / n, (after.writes - before.writes) / n,
                static_cast<double>(allocations) / n, snapshot ? ids[0] : 0);
    return 0;
}

long number(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0) fail(std::string("not a count: ") + text);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: usbdaq_pty_bench transaction DEVICE COUNT ROUNDS\n"
                     "       usbdaq_pty_bench series DEVICE SAMPLES ROUNDS\n"
                     "       usbdaq_pty_bench scale DEVICE SAMPLES\n"
                     "       usbdaq_pty_bench calls DEVICE COUNT\n"
                     "       usbdaq_pty_bench snapshot-calls DEVICE COUNT\n"
                     "       usbdaq_pty_bench reply-timing COUNT ROUNDS DEVICE...\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "reply-timing" && argc >= 5)
        return replyTiming(number(argv[2]), number(argv[3]), std::vector<const char*>(argv + 4, argv + argc));
    const char* device = argv[2];
    ::setenv("USBDAQ_DEVICE", device, 1);  // the serial backend opens this tty
    if (mode == "transaction" && argc == 5) return transaction(device, number(argv[3]), number(argv[4]));
    if (mode == "series" && argc == 5) return series(device, number(argv[3]), number(argv[4]));
    if (mode == "scale" && argc == 4) return scale(number(argv[3]));
    if (mode == "calls" && argc == 4) return calls(number(argv[3]), false);
    if (mode == "snapshot-calls" && argc == 4) return calls(number(argv[3]), true);
    fail("unknown mode or wrong argument count: " + mode);
}
