// The library on the kernel's FTDI serial driver, run inside the kernel
// suite's guest (tests/kernel/kernel_guest.py) against usbdaq-sim behind
// QEMU's emulated chip. Each command is one step of the guest's script and
// prints its results as lines the host reads:
//   @@ CHECK ok|FAIL <name>: <what was seen>
//   @@ FIGURE <name> <value> <unit>
//   @@ HOST <action>       (the host acts: unplug)
//   @@ CAPTURE ...         (the host compares the series with the module's truth)
// `truth` runs on the host: the digest of the series the module measured.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "instrument/sample_conversion.h"
#include "usbdaq.h"
#include "virtual_module.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int g_failures = 0;

void check(bool ok, const std::string& name, const std::string& seen) {
    std::printf("@@ CHECK %s %s: %s\n", ok ? "ok" : "FAIL", name.c_str(), seen.c_str());
    std::fflush(stdout);
    if (!ok) ++g_failures;
}

void figure(const std::string& name, double value, const char* unit) {
    std::printf("@@ FIGURE %s %.3f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char buffer[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return buffer;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string readLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return in || !line.empty() ? line : "(unreadable)";
}

fs::path sysTty(const std::string& tty) { return fs::path("/sys/class/tty") / tty; }

// The driver a tty's device is bound to, as the kernel names it.
std::string driverOf(const std::string& tty) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(sysTty(tty) / "device" / "driver", ec);
    return ec ? "" : target.filename().string();
}

// The ttys this process has open, as /proc/self/fd names them.
std::vector<std::string> openTtys() {
    std::vector<std::string> ttys;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const std::string target = fs::read_symlink(entry.path(), linkError).string();
        if (!linkError && target.rfind("/dev/tty", 0) == 0) ttys.push_back(target);
    }
    return ttys;
}

std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : " ") + item;
    return text.empty() ? "(none)" : text;
}

// FNV-1a over the bits of each value: the host computes the same over the
// module's truth, so one line carries a whole series.
std::uint64_t digest(const double* values, std::size_t count) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &values[i], sizeof bits);
        for (int b = 0; b < 8; ++b) {
            h ^= (bits >> (8 * b)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

// The calibration pair is a fixed function of its selectors
// (simulator/model/README.md): a request that went through whole.
bool calibrationAnswers(DAQ_Handle h) {
    double first = 0, second = 0;
    return DAQ_ReadCalibrator(h, 2, 7, &first, &second) == DAQ_Ok && first == 1.0 - 5.0 / 4096 &&
           second == 8.5 * 0.000001;
}

speed_t keptSpeed(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    termios t{};
    const speed_t speed = tcgetattr(fd, &t) == 0 ? cfgetospeed(&t) : 0;
    ::close(fd);
    return speed;
}

// Discovery, the latency timer, the baud search and the kept rate, on a
// module that answers only at 57600 baud.
int openSteps(const std::string& tty) {
    const fs::path latency = sysTty(tty) / "device" / "latency_timer";
    const std::string driver = driverOf(tty);
    check(driver == "ftdi_sio", "the kernel binds " + tty + " to ftdi_sio", "driver '" + driver + "'");
    // Ttys of other drivers sort before it (ttyS0 and the consoles): a
    // discovery that did not look at the driver would open one of those.
    std::vector<std::string> others;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/tty", ec)) {
        const std::string name = entry.path().filename().string();
        const std::string d = driverOf(name);
        if (!d.empty() && d != "ftdi_sio") others.push_back(name + "(" + d + ")");
    }
    std::sort(others.begin(), others.end());
    check(!others.empty(), "ttys of other drivers are present", join(others));

    const std::string before = readLine(latency);
    check(before != "2", "latency timer before DAQ_Open", before);

    unsetenv("USBDAQ_DEVICE");
    DAQ_Handle h = nullptr;
    auto start = Clock::now();
    int status = DAQ_Open(&h);
    const double firstOpen = secondsSince(start);
    figure("first-open", firstOpen, "s");
    check(status == DAQ_Ok, "DAQ_Open by discovery", format("status %d after %.2f s", status, firstOpen));
    if (status != DAQ_Ok) return 1;
    const std::vector<std::string> ttys = openTtys();
    check(ttys.size() == 1 && ttys[0] == "/dev/" + tty, "discovery opened the ftdi_sio tty", join(ttys));
    const std::string after = readLine(latency);
    check(after == "2", "DAQ_Open wrote 2 to " + latency.string(), after);
    // The tty starts at 9600 baud; the plain handshake spends its 5 s there
    // before the search through 115200, 19200 and 57600 finds the module.
    check(firstOpen >= 5.0 && firstOpen < 8.0, "the first open found 57600 baud by the search",
          format("%.2f s", firstOpen));
    check(calibrationAnswers(h), "a request after the search", "DAQ_ReadCalibrator(2, 7)");
    DAQ_Close(h);

    const speed_t kept = keptSpeed("/dev/" + tty);
    check(kept == B57600, "the tty keeps 57600 baud after close",
          format("speed code %u (B57600 is %u)", unsigned(kept), unsigned(B57600)));

    start = Clock::now();
    status = DAQ_Open(&h);
    const double secondOpen = secondsSince(start);
    figure("second-open", secondOpen, "s");
    check(status == DAQ_Ok && secondOpen < 1.0, "a second open answers at once at the kept rate",
          format("status %d after %.3f s", status, secondOpen));
    if (status != DAQ_Ok) return 1;
    check(calibrationAnswers(h), "a request after the second open", "DAQ_ReadCalibrator(2, 7)");
    // Bytes a tty left cooked would map or swallow (newline, carriage
    // return, XON, XOFF), in requests: set commands come back as echoes, and
    // the calibration pair is a function of its selectors.
    const int rate = DAQ_SetADCRate(h, 0x0A0D11);
    const int pwm = DAQ_WriteDgtPWM(h, 10, 0x13110D, 0x13);
    double first = 0, second = 0;
    const int calibration = DAQ_ReadCalibrator(h, 0x0A, 0x0D, &first, &second);
    check(rate == DAQ_Ok && pwm == DAQ_Ok && calibration == DAQ_Ok && first == 1.0 - 3.0 / 4096 &&
              second == 22.5 * 0.000001,
          "requests holding 0A 0D 11 13 go through unchanged",
          format("DAQ_SetADCRate %d, DAQ_WriteDgtPWM %d, DAQ_ReadCalibrator %d (%.9g, %.9g)", rate, pwm,
                 calibration, first, second));
    DAQ_Close(h);
    return 0;
}

// One long series at 1 us per sample, so that the module's acquisition is
// short next to the transfer through the emulated chip.
int captureStep(std::uint32_t count, unsigned channel, int gain) {
    DAQ_Handle h = nullptr;
    int status = DAQ_Open(&h);
    check(status == DAQ_Ok, "DAQ_Open for the capture", format("status %d", status));
    if (status != DAQ_Ok) return 1;
    status = DAQ_SetADCConf(h, channel, 1, gain);
    check(status == DAQ_Ok, "DAQ_SetADCConf for the capture", format("status %d", status));
    constexpr double kUntouched = -1234.5;
    std::vector<double> volts(std::size_t{count} + 1, kUntouched);
    int got = -1;
    const auto start = Clock::now();
    status = DAQ_ReadADCEx(h, channel, 1, count, 1, &got, volts.data());
    const double seconds = secondsSince(start);
    check(status == DAQ_Ok && got == static_cast<int>(count), "DAQ_ReadADCEx of the whole series",
          format("status %d, %d of %u samples in %.2f s", status, got, count, seconds));
    check(volts[count] == kUntouched, "nothing written past the series", format("%g", volts[count]));
    if (status == DAQ_Ok && got == static_cast<int>(count)) {
        const double acquisition = count * 1e-6;
        const double bytes = 3.0 * count;
        figure("capture-seconds", seconds, "s");
        figure("capture-throughput", bytes / std::max(seconds - acquisition, 1e-6) / 1e6, "MB/s");
        std::printf("@@ CAPTURE channel=%u gain=%d count=%u digest=%016" PRIx64
                    " first=%.9g,%.9g,%.9g last=%.9g\n",
                    channel, gain, count, digest(volts.data(), count), volts[0], volts[1], volts[2],
                    volts[count - 1]);
        std::fflush(stdout);
    }
    DAQ_Close(h);
    return 0;
}

// Opens the module and keeps it open, so that another program can try.
int holdStep(const std::string& marker, int milliseconds) {
    DAQ_Handle h = nullptr;
    const int status = DAQ_Open(&h);
    if (status != DAQ_Ok) {
        std::printf("hold: DAQ_Open returned %d\n", status);
        return 1;
    }
    std::ofstream(marker) << getpid() << '\n';
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    DAQ_Close(h);
    fs::remove(marker);
    return 0;
}

// The close of an unplugged module: its handshake cannot write a ping to the
// tty that went away, and ends at once instead of trying for 5 s.
void closeAfterUnplug(DAQ_Handle h) {
    const auto start = Clock::now();
    const int status = DAQ_Close(h);
    const double seconds = secondsSince(start);
    figure("close-after-unplug", seconds, "s");
    check(status == DAQ_Ok && seconds < 0.1, "DAQ_Close after the unplug ends at once",
          format("status %d after %.3f s", status, seconds));
}

// An unlimited series read while the host unplugs the chip: it must end
// with DAQ_ErrLinkLost about a second after the tty went away, every later
// call must fail at once, and so must the close's handshake.
int unplugStep(const std::string& tty) {
    DAQ_Handle h = nullptr;
    int status = DAQ_Open(&h);
    check(status == DAQ_Ok, "DAQ_Open before the unplug", format("status %d", status));
    if (status != DAQ_Ok) return 1;
    DAQ_SetADCConf(h, 0, 1, 1);

    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    Clock::time_point gone{};
    bool sawGone = false;
    std::thread watcher([&] {
        while (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request is out
        std::printf("@@ HOST unplug\n");
        std::fflush(stdout);
        while (!done) {
            if (!fs::exists(sysTty(tty))) {
                gone = Clock::now();
                sawGone = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // A read that never notices the hang-up would wait for ever.
        while (sawGone && !done) {
            if (secondsSince(gone) > 10.0) {
                check(false, "the unplug ends an unlimited DAQ_ReadADCEx",
                      "still waiting 10 s after the tty left sysfs");
                std::_Exit(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // 2,000,000 samples 5 us apart: the module stays silent for 10 s.
    std::vector<double> volts(2'000'000);
    int got = -1;
    const auto start = Clock::now();
    reading = true;
    status = DAQ_ReadADCEx(h, 0, 1, 2'000'000, 5, &got, volts.data());
    const auto end = Clock::now();
    done = true;
    watcher.join();
    check(status == DAQ_ErrLinkLost && got == -1, "the unplug ends an unlimited DAQ_ReadADCEx",
          format("status %d (DAQ_ErrLinkLost is %d), count %d, after %.2f s", status, DAQ_ErrLinkLost, got,
                 std::chrono::duration<double>(end - start).count()));
    check(sawGone, "the tty left sysfs during the read", sysTty(tty).string());
    if (sawGone) {
        const double afterGone = std::chrono::duration<double>(end - gone).count();
        figure("unplug-to-return", afterGone, "s");
        check(afterGone < 1.5, "DAQ_ReadADCEx returned about 1 s after the unplug",
              format("%.3f s", afterGone));
    }
    // Each timed on its own: a call that waits first for a reply still owed
    // by the dead device is as wrong as one that does not fail.
    struct Later {
        const char* name;
        int status;
        double seconds;
    };
    std::vector<Later> later;
    auto timed = [&](const char* name, auto call) {
        const auto callStart = Clock::now();
        const int callStatus = call();
        later.push_back({name, callStatus, secondsSince(callStart)});
    };
    double v = 0;
    int state = 0;
    timed("DAQ_ReadADC", [&] { return DAQ_ReadADC(h, 0, &v); });
    timed("DAQ_SetADCConf", [&] { return DAQ_SetADCConf(h, 1, 1, 1); });
    timed("DAQ_ReadADCEx", [&] { return DAQ_ReadADCEx(h, 0, 1, 10, 1, &got, volts.data()); });
    timed("DAQ_ReadDgt", [&] { return DAQ_ReadDgt(h, 0, &state); });
    std::string seen;
    bool atOnce = true;
    for (const Later& l : later) {
        seen += format("%s %d in %.3f s; ", l.name, l.status, l.seconds);
        atOnce = atOnce && l.status == DAQ_ErrWrite && l.seconds < 0.05;
    }
    check(atOnce, "later calls fail at once with DAQ_ErrWrite", seen);
    closeAfterUnplug(h);
    return 0;
}

int reopenStep() {
    DAQ_Handle h = nullptr;
    const auto start = Clock::now();
    const int status = DAQ_Open(&h);
    const double seconds = secondsSince(start);
    check(status == DAQ_Ok, "DAQ_Open by discovery after the replug",
          format("status %d after %.2f s; open: %s", status, seconds, join(openTtys()).c_str()));
    if (status != DAQ_Ok) return 1;
    check(calibrationAnswers(h), "a request after the replug", "DAQ_ReadCalibrator(2, 7)");
    DAQ_Close(h);
    return 0;
}

// Host side: the digest of the series the module measured, for a series
// whose request reached it at `firstTickUs` (its clock, in microseconds).
int truthStep(const std::string& optionText, unsigned channel, int gain, std::uint32_t count,
              std::int64_t firstTickUs) {
    std::string error;
    const auto options = usbdaq::virtual_module::parseOptions(optionText, &error);
    if (!options) {
        std::fprintf(stderr, "truth: %s\n", error.c_str());
        return 2;
    }
    const usbdaq::virtual_module::VirtualModule module(*options);
    std::vector<double> volts(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const double atMs = static_cast<double>(firstTickUs + i) / 1000.0;
        volts[i] = usbdaq::instrument::sampleToVolts(
            usbdaq::virtual_module::VirtualModule::toSample(module.inputVolts(channel, atMs), gain), gain);
    }
    std::printf("%016" PRIx64 " first=%.9g,%.9g,%.9g last=%.9g\n", digest(volts.data(), count), volts[0],
                volts[1], volts[2], volts[count - 1]);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: usbdaq_kernel_checks open TTY | capture COUNT CHANNEL GAIN | hold MARKER MS |\n"
                 "       unplug TTY | reopen | truth OPTIONS CHANNEL GAIN COUNT FIRST-TICK-US\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string& step = args[0];
    int status = 0;
    if (step == "open" && args.size() == 2) {
        status = openSteps(args[1]);
    } else if (step == "capture" && args.size() == 4) {
        status = captureStep(std::stoul(args[1]), std::stoul(args[2]), std::stoi(args[3]));
    } else if (step == "hold" && args.size() == 3) {
        return holdStep(args[1], std::stoi(args[2]));
    } else if (step == "unplug" && args.size() == 2) {
        status = unplugStep(args[1]);
    } else if (step == "reopen" && args.size() == 1) {
        status = reopenStep();
    } else if (step == "truth" && args.size() == 6) {
        return truthStep(args[1], std::stoul(args[2]), std::stoi(args[3]), std::stoul(args[4]),
                         std::stoll(args[5]));
    } else {
        return usage();
    }
    return status != 0 || g_failures != 0 ? 1 : 0;
}
