// Pseudo-terminal figures: the library through its serial backend against a
// module program on a pty, side by side with a minimal raw client on the same
// pty talking to the same program. The raw client is what an application
// without the library would at least have to do: write the request, wait
// for the reply with poll(), read it.
//
//   usbdaq_pty_bench transaction DEVICE COUNT ROUNDS
//       DAQ_ReadADC against the raw round trip, COUNT of each per round
//   usbdaq_pty_bench series DEVICE SAMPLES ROUNDS
//       one DAQ_ReadADCEx of SAMPLES against reading the same reply raw
//   usbdaq_pty_bench scale DEVICE SAMPLES
//       one DAQ_ReadADCEx of SAMPLES into a caller array, nothing else (run
//       under /usr/bin/time -v for the peak memory); SAMPLES 0 runs the same
//       code on an empty series, the baseline
//
// Rounds alternate library and raw so that both see the same machine load.
// Each mode prints one JSON object on stdout.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/series_request.h"
#include "protocol/commands.h"
#include "usbdaq.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr unsigned kChannel = 3;
constexpr int kGain = 1;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "usbdaq_pty_bench: %s\n", what.c_str());
    std::exit(1);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (const double v : values) sum += v;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// The value below which `fraction` of the values lie (nearest rank).
double quantile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[rank];
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The raw client: the pty opened and set raw with plain POSIX calls.
class RawPort {
public:
    explicit RawPort(const char* path) : fd_(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        if (fd_ < 0) fail(std::string("cannot open ") + path + ": " + std::strerror(errno));
        termios tio{};
        if (::tcgetattr(fd_, &tio) != 0) fail("tcgetattr failed");
        ::cfmakeraw(&tio);
        if (::tcsetattr(fd_, TCSANOW, &tio) != 0) fail("tcsetattr failed");
    }
    ~RawPort() { ::close(fd_); }
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    void writeAll(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                fail("raw write failed");
            } else {
                waitFor(POLLOUT);
            }
        }
    }

    // Reads exactly `count` bytes into `into`, sleeping in poll() between
    // bursts; *firstByte (when given) receives when the first byte was read.
    void readExactly(std::uint8_t* into, std::size_t count, Clock::time_point* firstByte = nullptr) {
        std::size_t done = 0;
        while (done < count) {
            waitFor(POLLIN);
            const ssize_t n = ::read(fd_, into + done, count - done);
            if (n > 0) {
                if (done == 0 && firstByte != nullptr) *firstByte = Clock::now();
                done += static_cast<std::size_t>(n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                fail("raw read failed");
            }
        }
    }

private:
    void waitFor(short events) {
        pollfd p{fd_, events, 0};
        if (::poll(&p, 1, 10'000) <= 0) fail("the module did not answer the raw client within 10 s");
    }

    int fd_;
};

// The library's side: open once, configure the bench channel.
class LibraryModule {
public:
    LibraryModule() {
        const int status = DAQ_Open(&handle_);
        if (status != DAQ_Ok) fail("DAQ_Open returned " + std::to_string(status));
        if (DAQ_SetADCConf(handle_, kChannel, 1, kGain) != DAQ_Ok) fail("DAQ_SetADCConf failed");
        if (DAQ_SetADCRate(handle_, usbdaq::bench::kFastestRate) != DAQ_Ok) fail("DAQ_SetADCRate failed");
    }
    ~LibraryModule() { DAQ_Close(handle_); }
    LibraryModule(const LibraryModule&) = delete;
    LibraryModule& operator=(const LibraryModule&) = delete;
    DAQ_Handle get() const { return handle_; }

private:
    DAQ_Handle handle_ = nullptr;
};

Bytes readADCRequest() {
    return {usbdaq::wire::kSync, usbdaq::wire::kReadADC.payloadLength, usbdaq::wire::kReadADC.code,
            static_cast<std::uint8_t>(kChannel)};
}

int transaction(const char* device, long count, long rounds) {
    RawPort raw(device);  // first: the library's open makes the tty exclusive
    LibraryModule module;
    const Bytes request = readADCRequest();
    // Reply: header, code, channel, one sample.
    constexpr std::size_t kReplySize = usbdaq::wire::kReplyItemOffset + 1 + usbdaq::wire::kSampleSize;
    std::uint8_t reply[kReplySize];

    // Every transaction is timed alone: the medians are the figure, so a
    // round trip that the machine's load preempted does not count against
    // either side; the means (with those) are printed beside them.
    std::vector<double> libraryUs;
    std::vector<double> rawUs;
    libraryUs.reserve(static_cast<std::size_t>(count * rounds));
    rawUs.reserve(static_cast<std::size_t>(count * rounds));
    double sink = 0;
    for (long r = 0; r < rounds; ++r) {
        for (long i = 0; i < count; ++i) {
            const auto start = Clock::now();
            double volts = 0;
            if (DAQ_ReadADC(module.get(), kChannel, &volts) != DAQ_Ok) fail("DAQ_ReadADC failed");
            libraryUs.push_back(secondsSince(start) * 1e6);
            sink += volts;
        }
        for (long i = 0; i < count; ++i) {
            const auto start = Clock::now();
            raw.writeAll(request);
            raw.readExactly(reply, kReplySize);
            rawUs.push_back(secondsSince(start) * 1e6);
            if (reply[usbdaq::wire::kReplyCodeOffset] != usbdaq::wire::kReadADC.code)
                fail("raw reply is not a ReadADC reply");
        }
    }
    std::printf("{\"library_us\": %.3f, \"raw_us\": %.3f, \"library_mean_us\": %.3f, "
                "\"raw_mean_us\": %.3f, \"library_p10_us\": %.3f, \"raw_p10_us\": %.3f, "
                "\"library_p90_us\": %.3f, \"raw_p90_us\": %.3f, \"count\": %ld, \"rounds\": %ld, "
                "\"volts_sum\": %g}\n",
                median(libraryUs), median(rawUs), mean(libraryUs), mean(rawUs), quantile(libraryUs, 0.1),
                quantile(rawUs, 0.1), quantile(libraryUs, 0.9), quantile(rawUs, 0.9), count, rounds, sink);
    return 0;
}

int series(const char* device, long samples, long rounds) {
    RawPort raw(device);  // first: the library's open makes the tty exclusive
    LibraryModule module;
    const auto n = static_cast<std::uint32_t>(samples);
    const Bytes request = usbdaq::bench::seriesRequest(kChannel, n);
    const std::size_t frameBytes = usbdaq::wire::kSeriesSamplesOffset + std::size_t{n} * usbdaq::wire::kSampleSize;
    const auto volts = std::make_unique<double[]>(n);
    const auto rawFrame = std::make_unique_for_overwrite<std::uint8_t[]>(frameBytes);

    std::vector<double> librarySeconds;
    std::vector<double> rawSeconds;
    std::vector<double> firstByteSeconds;  // the module's share: acquiring the samples
    for (long r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        int count = -1;
        const int status = usbdaq::bench::readSeries(module.get(), kChannel, n, &count, volts.get());
        if (status != DAQ_Ok || count != samples)
            fail("DAQ_ReadADCEx returned " + std::to_string(status) + " with " + std::to_string(count) + " samples");
        librarySeconds.push_back(secondsSince(start));

        start = Clock::now();
        Clock::time_point firstByte;
        raw.writeAll(request);
        raw.readExactly(rawFrame.get(), frameBytes, &firstByte);
        rawSeconds.push_back(secondsSince(start));
        firstByteSeconds.push_back(std::chrono::duration<double>(firstByte - start).count());
        if (rawFrame[usbdaq::wire::kReplyCodeOffset] != usbdaq::wire::kReadADCEx.code)
            fail("raw reply is not a ReadADCEx reply");
    }
    std::printf("{\"library_s\": %.6f, \"raw_s\": %.6f, \"raw_first_byte_s\": %.6f, "
                "\"frame_bytes\": %zu, \"rounds\": %ld}\n",
                median(librarySeconds), median(rawSeconds), median(firstByteSeconds), frameBytes, rounds);
    return 0;
}

int scale(long samples) {
    LibraryModule module;
    const auto n = static_cast<std::uint32_t>(samples);
    const auto volts = std::make_unique_for_overwrite<double[]>(n);
    const auto start = Clock::now();
    int count = -1;
    const int status = usbdaq::bench::readSeries(module.get(), kChannel, n, &count, volts.get());
    const double seconds = secondsSince(start);
    if (status != DAQ_Ok || count != samples) fail("DAQ_ReadADCEx returned " + std::to_string(status));
    std::printf("{\"samples\": %ld, \"seconds\": %.6f}\n", samples, seconds);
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
                     "       usbdaq_pty_bench scale DEVICE SAMPLES\n");
        return 2;
    }
    const std::string mode = argv[1];
    const char* device = argv[2];
    ::setenv("USBDAQ_DEVICE", device, 1);  // the serial backend opens this tty
    if (mode == "transaction" && argc == 5) return transaction(device, number(argv[3]), number(argv[4]));
    if (mode == "series" && argc == 5) return series(device, number(argv[3]), number(argv[4]));
    if (mode == "scale" && argc == 4) return scale(number(argv[3]));
    fail("unknown mode or wrong argument count: " + mode);
}
