// The virtual module: a model of the data-acquisition module that answers
// every request of the wire format as the real one does. It does no I/O and
// reads no clock: a transport feeds it the bytes the host wrote and the time
// they were written, and gets back the bytes the module sends and when. The
// same model serves the in-process backend, the usbdaq-sim program on a
// pseudo-terminal and the Windows stand-in driver.
//
// Deterministic: the same options (seed included) and the same requests at
// the same times give the same replies, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/values.h"

namespace usbdaq::virtual_module {

using Bytes = std::vector<std::uint8_t>;

// What an analog input sees. Volts before the gain; the module scales by the
// configured gain and clips to the 24-bit range.
struct Signal {
    enum class Kind { Dc, Sine, Noise, Dac };
    Kind kind = Kind::Dc;
    double volts = 0.0;        // Dc: the level; Sine: the amplitude; Noise: the standard deviation
    double frequencyHz = 0.0;  // Sine
    double offsetVolts = 0.0;  // Sine and Noise: the level they ride on
    unsigned dacChannel = 0;   // Dac: the analog output looped back to this input
};

enum class FaultKind {
    Silence,       // no reply at all
    Delay,         // reply `value` ms later (default 100)
    Late,          // reply after the request's time limit: 5100 ms, 150 ms for a ping
    Split,         // reply in `value` pieces (default 3), 2 ms apart
    Noise,         // `value` bytes of noise, never 0xAA, before the frame (default 8)
    Corrupt,       // one byte after the command code flipped (a wrong echo for set commands);
                   // also named wrong-echo
    WrongCommand,  // command code byte of the reply changed
    WrongItem,     // channel/line/counter/selector byte at offset 5 changed
    Truncate,      // last byte dropped, length field shortened to match
    Cut,           // length field right, last half of the frame never sent
    HugeLength,    // length field announces 0xFFFFFF bytes; the frame never completes
    ExtraRecords,  // multi-record replies carry one record more than the library's bound
    BadTag,        // snapshot gets a record tagged 0xC5 (kind bits 11) in the middle
    Vanish,        // the first half of the reply is sent, then the module is gone for good
};

// The faults by name, the one table of them: the option parser, --help,
// the error for an unknown name, the soak's draw and, through
// fuzz/make_corpus.py, the fuzz dictionary take their faults from here, and a
// test holds README.md's table of faults to it. A kind may have a second
// name; its first row names it. Adding a fault kind: its enumerator above, its
// row here, what it does in faults.cpp, its row in README.md and its expected
// status in the soak.
struct FaultName {
    FaultKind kind;
    std::string_view name;
    std::string_view value;  // what its :VALUE means, as README.md writes it; "" if it takes none
};
inline constexpr FaultName kFaultNames[] = {
    {FaultKind::Silence, "silence", ""},
    {FaultKind::Delay, "delay", "MS"},
    {FaultKind::Late, "late", "MS"},
    {FaultKind::Split, "split", "N"},
    {FaultKind::Noise, "noise", "N"},
    {FaultKind::Corrupt, "corrupt", ""},
    {FaultKind::Corrupt, "wrong-echo", ""},  // the same fault, by what it does to a set command
    {FaultKind::WrongCommand, "wrong-command", ""},
    {FaultKind::WrongItem, "wrong-item", ""},
    {FaultKind::Truncate, "truncate", ""},
    {FaultKind::Cut, "cut", ""},
    {FaultKind::HugeLength, "huge-length", ""},
    {FaultKind::ExtraRecords, "extra-records", ""},
    {FaultKind::BadTag, "bad-tag", ""},
    {FaultKind::Vanish, "vanish", ""},
};
// Every kind once, in the table's order.
std::vector<FaultKind> faultKinds();

struct Fault {
    FaultKind kind = FaultKind::Silence;
    std::optional<double> value;          // the fault's parameter, when it takes one
    std::optional<std::string> command;   // only requests of this command (its name in the
                                          // command table, or "all"); default: all but the ping
    double probability = 1.0;             // drawn from the seeded generator
    std::uint32_t only = 0;               // 0: every matching request; N: only the N-th
};

struct Options {
    std::uint64_t seed = 1;
    unsigned channels = 16;       // analog inputs 0..channels-1 (at most 64)
    std::uint32_t onlyBaud = 0;   // 0: answers at any baud rate; else only at this one
    double latencyMs = 0.2;       // from the end of a request to the first reply byte
    bool byteTime = true;         // replies take 10 bit times per byte at the line's rate
    // A series waits n periods before its reply leaves; off, it leaves at
    // once with the same samples, as if taken already (for benchmarks).
    bool sampleTime = true;
    bool virtualClock = false;    // in-process backend: time moves only when polled
    std::map<unsigned, Signal> signals;  // overrides of the default signals
    std::vector<Fault> faults;
};

// Parses options such as "seed=7 ch3=sine:50:2 fault=late@ReadADC". Items are
// separated by spaces, commas or semicolons; README.md lists every item.
// Returns nullopt and describes the first bad item in *error.
std::optional<Options> parseOptions(std::string_view text, std::string* error = nullptr);
// One help line per option item, for --help texts.
std::string optionsHelp();
// Every fault's name, as "silence, delay, ...", for messages and help.
std::string faultNames();
std::optional<FaultKind> faultByName(std::string_view name);
const char* faultName(FaultKind kind);

// Bytes the module sends, due at a time on the transport's clock.
struct Delivery {
    double atMs = 0.0;
    Bytes bytes;
};

class VirtualModule {
public:
    static constexpr unsigned kMaxChannels = wire::kMaxSnapshotRecords;  // snapshot ids are six bits
    static constexpr unsigned kDigitalLines = 16;
    static constexpr unsigned kCounters = 4;      // counter k counts rising edges of line k
    static constexpr unsigned kDacChannels = 2;
    static constexpr std::uint32_t kDefaultRate = 1000;  // samples per second at power-up
    static constexpr double kDacAmplitudeVolts = 5.0;    // waveform outputs swing +-5 V

    explicit VirtualModule(Options options = {});

    // The host wrote these bytes at `nowMs` on a line running at `baud`
    // (0: unknown, taken as 115200). Returns what the module sends in reply,
    // in order of arrival. A partial request is kept for the next call.
    std::vector<Delivery> feed(const std::uint8_t* bytes, std::size_t count, double nowMs,
                               std::uint32_t baud);
    std::vector<Delivery> feed(const Bytes& bytes, double nowMs, std::uint32_t baud) {
        return feed(bytes.data(), bytes.size(), nowMs, baud);
    }
    // The driver's reset: a partly received request is forgotten.
    void purge() { pending_.clear(); }

    // A vanish fault fired: from this time on the module is gone for good.
    std::optional<double> goneAtMs() const { return goneAtMs_; }
    const Options& options() const { return options_; }

    // --- the module's truth, for tests and traces ----------------------------
    double inputVolts(unsigned channel, double atMs) const;
    // Volts to a 24-bit sample at `gain` (gain 0 reads as 0), rounded and clipped.
    static std::int32_t toSample(double volts, int gain);
    // The sample the module reports for `channel` with its configured gain.
    std::int32_t sample(unsigned channel, double atMs) const;
    int digitalLevel(unsigned line, double atMs) const;
    std::uint32_t counterValue(unsigned counter, double atMs) const;
    double dacVolts(unsigned channel, double atMs) const;
    // The calibration pair for selectors (a, b) as its raw wire fields: 8.24
    // fixed point, and 16.8 fixed point in millionths (low 24 bits used).
    static std::int32_t calibrationFirstRaw(std::uint8_t a, std::uint8_t b);
    static std::int32_t calibrationSecondRaw(std::uint8_t a, std::uint8_t b);
    // Configuration byte (bit 7 enable, bits 0..6 gain), when configured.
    std::optional<std::uint8_t> channelConfig(unsigned channel) const;
    std::uint8_t adcMode() const { return mode_; }
    std::uint32_t adcRate() const { return rate_; }
    bool counterRunning(unsigned counter) const { return counters_[counter].running; }
    // Requests answered so far and faults that fired, by kind.
    std::uint64_t requestsSeen() const { return requests_; }
    std::uint64_t faultsFired() const { return faultsFired_; }

private:
    struct LineOutput {
        enum class Kind { Input, Level, Pwm };
        Kind kind = Kind::Input;
        bool high = false;
        std::int64_t periodNs = 0;
        unsigned duty = 0;
        std::int64_t sinceNs = 0;
    };
    struct Counter {
        bool running = true;
        std::uint32_t base = 0;    // value at sinceNs
        std::int64_t sinceNs = 0;
    };
    struct DacOutput {
        bool wave = false;
        double levelVolts = 0.0;
        std::uint8_t waveform = 0;
        double frequencyHz = 0.0;
        std::int64_t sinceNs = 0;
    };
    struct FaultState {
        std::uint32_t matched = 0;
    };

public:
    // One request being answered: its command and bytes, when it came, and
    // when its reply is ready to leave (a series moves that on).
    struct Request {
        const wire::Command& command;
        const Bytes& bytes;
        std::int64_t nowNs;
        std::int64_t& readyNs;

        // A field's value, as the command table lays it out.
        std::uint32_t operator[](const wire::Field& f) const;
        double nowMs() const { return static_cast<double>(nowNs) / 1e6; }
        Bytes echo() const;
        Bytes dataReply() const;  // a data reply's payload so far: its command code
    };

private:
    // The model (virtual_module.cpp): the command's handler answers.
    Bytes answer(const wire::Command& command, const Bytes& request, std::int64_t nowNs,
                 std::int64_t& readyNs);
    // One handler per command of the table, and the table of them
    // (virtual_module.cpp): a command is added there alone.
    struct Answers;
    // The sample the module reports for `channel` at `atMs`, 24 bits big-endian.
    void putSample(Bytes& out, unsigned channel, double atMs) const;
    // Faults (faults.cpp).
    std::vector<Delivery> applyFaults(std::string_view command, Bytes reply, double readyMs,
                                      double byteMs);
    // Reply timing (reply_timing.cpp): when a reply ready at `readyNs` starts
    // to leave, how long a byte takes at `baud`, and when its pieces arrive.
    double replyStartMs(std::int64_t readyNs) const;
    double byteMs(std::uint32_t baud) const;
    std::vector<Delivery> schedule(const Bytes& stream, double startMs, double byteMs,
                                   unsigned pieces, double gapMs);
    bool lineHigh(unsigned line, std::int64_t atNs) const;
    std::uint64_t risingEdges(const LineOutput& out, std::int64_t fromNs, std::int64_t toNs) const;
    void settleCounter(unsigned counter, std::int64_t atNs);
    void setLine(unsigned line, const LineOutput& out, std::int64_t atNs);
    Signal signalOf(unsigned channel) const;
    std::uint64_t draw();
    double uniform() { return static_cast<double>(draw() >> 11) * 0x1.0p-53; }

    Options options_;
    Bytes pending_;
    std::uint64_t rngState_;
    std::optional<double> goneAtMs_;
    std::uint8_t mode_ = 0;
    std::uint32_t rate_ = kDefaultRate;
    std::map<unsigned, std::uint8_t> channelConfig_;
    LineOutput lines_[kDigitalLines];
    Counter counters_[kCounters];
    std::map<unsigned, DacOutput> dacs_;
    std::vector<FaultState> faultStates_;
    double lineFreeMs_ = 0.0;  // replies leave one after another on the one line
    std::uint64_t requests_ = 0;
    std::uint64_t faultsFired_ = 0;
};

}  // namespace usbdaq::virtual_module
