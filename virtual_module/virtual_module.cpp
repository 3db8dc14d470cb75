/*
 * Simulates a measuring module at the byte level: request bytes go in, and reply bytes come out
 * stamped with the time at which they arrive. feed() reassembles requests, answer() applies each
 * to the simulated state and builds a reply frame, applyFaults() damages or delays that frame as
 * the options ask, and schedule() turns it into timed deliveries. Signals, DAC outputs, lines and
 * counters are computed from the time asked about instead of being advanced by a clock, so request
 * times should move forward. Randomness comes from the seed, so the same options and requests give
 * the same run.
 */
#include "virtual_module.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "link/commands.h"
#include "usbdaq.h"

namespace usbdaq::virtual_module {

namespace {

// The input that reaches full scale at gain 1; the same figure scales the DAC's 16-bit levels.
constexpr double kFullScaleVolts = 10.0;
constexpr std::int32_t kSampleMax = 0x7FFFFF;
constexpr std::int32_t kSampleMin = -0x800000;
constexpr std::uint32_t kMaxPayload = 0xFFFFFF;  // the reply's 24-bit length field
// The most samples one series reply can carry.
constexpr std::uint32_t kMaxSeriesSamples =
    (kMaxPayload - (wire::kSeriesSamplesOffset - wire::kReplyHeaderSize)) / wire::kSampleSize;
// Stands in when feed() is told a baud rate of 0, which would otherwise divide by zero in the byte
// time.
constexpr std::uint32_t kDefaultBaud = 115200;
constexpr double kBitsPerByte = 10.0;  // start, eight data bits, stop
constexpr std::size_t kUsbPacketBytes = 4096;
constexpr double kLateRequestMs = 5100.0;  // past the 5000 ms limit of ordinary requests
constexpr double kLatePingMs = 150.0;      // past the handshake's 100 ms ping window
constexpr double kDefaultDelayMs = 100.0;
constexpr unsigned kDefaultSplitPieces = 3;
constexpr double kSplitGapMs = 2.0;
constexpr double kVanishAfterMs = 1.0;
constexpr std::size_t kDefaultNoiseBytes = 8;
constexpr double kMaxFaultCount = 65536;  // noise bytes and pieces, whatever the option says

// A pure mixing function whose unsigned arithmetic wraps by design. It serves both as the output
// step of draw() and as a hash, which lets noise and idle line levels be recomputed for any moment
// without storing them.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::int64_t toNs(double ms) { return std::llround(ms * 1e6); }

// Big-endian, so 00 03 E8 is 1000. The caller must know that three bytes exist from `at`.
std::uint32_t be24(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at + 2];
}

// The top eight bits are dropped, which is how a negative sample travels as 24-bit two's
// complement: -1 goes out as FF FF FF.
void put24(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    put24(out, v);
}

// A reply frame around `payload` (command code first).
Bytes frame(const Bytes& payload) {
    // The length field counts the payload alone, not the sync byte or the three length bytes: a
    // payload of 5 bytes is announced as 00 00 05.
    Bytes out;
    out.reserve(payload.size() + wire::kReplyHeaderSize);
    out.push_back(wire::kSync);
    put24(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Needed after every edit that adds or removes bytes, because frame() wrote the length of the
// reply as it was then.
void fixLength(Bytes& reply) {
    const auto length = static_cast<std::uint32_t>(reply.size() - wire::kReplyHeaderSize);
    reply[1] = static_cast<std::uint8_t>(length >> 16);
    reply[2] = static_cast<std::uint8_t>(length >> 8);
    reply[3] = static_cast<std::uint8_t>(length);
}

// What a channel carries when the options give it no signal. Channels 6 and 7 follow DAC outputs,
// so a written voltage can be read back, and 8 to 15 are told apart by steps of 0.125 V: 0.125 V
// on channel 8, 1.0 V on channel 15.
Signal defaultSignal(unsigned channel) {
    Signal s;
    switch (channel) {
        case 0: s.volts = 1.0; break;
        case 1: s.volts = -2.5; break;
        case 2: s = {Signal::Kind::Sine, 5.0, 1.0, 0.0, 0}; break;
        case 3: s = {Signal::Kind::Sine, 2.0, 50.0, 0.0, 0}; break;
        case 4: s = {Signal::Kind::Noise, 0.05, 0.0, 0.0, 0}; break;
        case 5: s.volts = 9.5; break;  // clips at gain 2 and above
        case 6: s = {Signal::Kind::Dac, 0.0, 0.0, 0.0, 0}; break;
        case 7: s = {Signal::Kind::Dac, 0.0, 0.0, 0.0, 1}; break;
        default: s.volts = channel < 16 ? 0.125 * (channel - 7) : 0.0; break;
    }
    return s;
}

}  // namespace

// The seed and the number of faults are read from options_, not from the moved-from parameter, so
// options_ has to be declared ahead of the two members built from it. faultStates_ runs parallel
// to options_.faults, index by index.
VirtualModule::VirtualModule(Options options)
    : options_(std::move(options)),
      rngState_(splitmix(options_.seed)),
      faultStates_(options_.faults.size()) {}

// The snapshot shuffle and the Corrupt and Noise faults draw from this one sequence, so an extra
// draw anywhere changes every later one for the same seed.
std::uint64_t VirtualModule::draw() {
    rngState_ += 0x9E3779B97F4A7C15ull;
    return splitmix(rngState_);
}

// --- truth -------------------------------------------------------------------

Signal VirtualModule::signalOf(unsigned channel) const {
    // A signal from the options replaces the default whole; the two are not merged field by field.
    auto it = options_.signals.find(channel);
    return it != options_.signals.end() ? it->second : defaultSignal(channel);
}

// The voltage at the input before gain and clipping. It depends on the time and the present DAC
// settings alone, so asking twice for the same moment gives the same answer.
double VirtualModule::inputVolts(unsigned channel, double atMs) const {
    if (channel >= options_.channels) return 0.0;
    const Signal s = signalOf(channel);
    switch (s.kind) {
        case Signal::Kind::Dc: return s.volts;
        case Signal::Kind::Sine:
            return s.offsetVolts +
                   s.volts * std::sin(2.0 * std::numbers::pi * s.frequencyHz * atMs / 1000.0);
        case Signal::Kind::Noise: {
            // A value per microsecond, the same whenever it is asked for.
            const auto tick = static_cast<std::uint64_t>(toNs(atMs) / 1000);
            // The multiplier puts the channel number in both halves of the 64-bit word before the
            // tick is mixed in, so channels get unrelated noise at the same microsecond.
            const std::uint64_t h1 = splitmix(options_.seed ^ splitmix(channel * 0x100000001ull ^ tick));
            const std::uint64_t h2 = splitmix(h1);
            // Adding 1 keeps u1 above zero, where the logarithm below would be infinite. The two
            // uniform values become one normally distributed value (Box-Muller), with s.volts as
            // its standard deviation.
            const double u1 = static_cast<double>((h1 >> 11) + 1) * 0x1.0p-53;
            const double u2 = static_cast<double>(h2 >> 11) * 0x1.0p-53;
            return s.offsetVolts +
                   s.volts * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
        }
        case Signal::Kind::Dac: return dacVolts(s.dacChannel, atMs);
    }
    return 0.0;
}

// Scales so that 10 V at gain 1 gives kSampleMax: 5 V becomes 4194304, while 9.5 V at gain 2 would
// be 1.9 times full scale and is held at 8388607. The limits are applied before the cast because
// converting an out-of-range double to an integer is undefined.
std::int32_t VirtualModule::toSample(double volts, int gain) {
    const double scaled = std::round(volts * gain / kFullScaleVolts * kSampleMax);
    if (!(scaled > kSampleMin)) return kSampleMin;  // NaN too
    if (scaled > kSampleMax) return kSampleMax;
    return static_cast<std::int32_t>(scaled);
}

// nullopt means not configured since the last mode change, which differs from a configuration byte
// of 0.
std::optional<std::uint8_t> VirtualModule::channelConfig(unsigned channel) const {
    auto it = channelConfig_.find(channel);
    if (it == channelConfig_.end()) return std::nullopt;
    return it->second;
}

// The low seven bits of the configuration are the gain and bit 7 marks the channel for the scans,
// so 0x82 reads at gain 2. An unconfigured channel can still be read, at gain 1.
std::int32_t VirtualModule::sample(unsigned channel, double atMs) const {
    const auto config = channelConfig(channel);
    const int gain = config ? (*config & 0x7F) : 1;
    return toSample(inputVolts(channel, atMs), gain);
}

// A channel never written gives 0 V. A wave starts its first cycle at the moment it was written.
double VirtualModule::dacVolts(unsigned channel, double atMs) const {
    auto it = dacs_.find(channel);
    if (it == dacs_.end()) return 0.0;
    const DacOutput& d = it->second;
    if (!d.wave) return d.levelVolts;
    const double seconds = static_cast<double>(toNs(atMs) - d.sinceNs) / 1e9;
    const double cycles = d.frequencyHz * seconds;
    // Keeps the fraction of the current cycle. At 2 Hz, 0.375 s after the start, the phase is
    // 0.75: the square is at -a, the triangle at 0, the sawtooth at a / 2 and the sine at -a.
    const double phase = cycles - std::floor(cycles);
    const double a = kDacAmplitudeVolts;
    switch (d.waveform) {
        case 1: return phase < 0.5 ? a : -a;                       // square
        case 2: return a - 4.0 * a * std::fabs(phase - 0.5);       // triangle
        case 3: return a * (2.0 * phase - 1.0);                    // sawtooth
        default: return a * std::sin(2.0 * std::numbers::pi * phase);  // sine
    }
}

bool VirtualModule::lineHigh(unsigned line, std::int64_t atNs) const {
    if (line >= kDigitalLines) return false;
    const LineOutput& out = lines_[line];
    switch (out.kind) {
        // A line nobody drives reads one bit of a hash of the seed: it differs between lines but
        // stays the same for the whole run.
        case LineOutput::Kind::Input: return (splitmix(options_.seed ^ 0xD16) >> line & 1) != 0;
        case LineOutput::Kind::Level: return out.high;
        case LineOutput::Kind::Pwm: {
            // A zero period must be caught before the remainder below, and duty 0 or 100 is a
            // constant level without edges.
            if (out.periodNs <= 0 || out.duty == 0) return false;
            if (out.duty >= 100) return true;
            // Each period begins high. With a period of 1000000 ns and duty 25 the line is high
            // for the first 250000 ns; multiplying by 100 instead of dividing keeps the comparison
            // exact.
            const std::int64_t into = (atNs - out.sinceNs) % out.periodNs;
            return into * 100 < out.periodNs * static_cast<std::int64_t>(out.duty);
        }
    }
    return false;
}

int VirtualModule::digitalLevel(unsigned line, double atMs) const {
    return lineHigh(line, toNs(atMs)) ? 1 : 0;
}

// Rising edges of a PWM output in (fromNs, toNs], not counting the one that
// starts the output (setLine counts that).
std::uint64_t VirtualModule::risingEdges(const LineOutput& out, std::int64_t fromNs,
                                         std::int64_t toNs) const {
    if (out.kind != LineOutput::Kind::Pwm || out.periodNs <= 0 || out.duty == 0 ||
        out.duty >= 100 || toNs <= fromNs) {
        return 0;
    }
    // Edges lie at whole periods after the output's start, so the difference of two divisions
    // counts them. With a period of 1000 ns, from 1000 to 3000 gives 3 - 1 = 2: the edge at 1000
    // belongs to the previous interval, so adjoining intervals count no edge twice.
    const std::int64_t from = std::max(fromNs, out.sinceNs) - out.sinceNs;
    const std::int64_t to = toNs - out.sinceNs;
    return static_cast<std::uint64_t>(to / out.periodNs - from / out.periodNs);
}

// Counter k counts line k. The value is computed without storing anything, so reads do not disturb
// the count; it wraps at 32 bits.
std::uint32_t VirtualModule::counterValue(unsigned counter, double atMs) const {
    if (counter >= kCounters) return 0;
    const Counter& c = counters_[counter];
    if (!c.running) return c.base;
    return static_cast<std::uint32_t>(c.base + risingEdges(lines_[counter], c.sinceNs, toNs(atMs)));
}

// Moves the edges so far into base and starts a new interval at atNs. It must run before the
// line's output or the running flag changes, since past edges are worked out from the present
// settings. A stopped counter only moves its start, so edges during the stop are lost. The caller
// checks the index.
void VirtualModule::settleCounter(unsigned counter, std::int64_t atNs) {
    Counter& c = counters_[counter];
    if (c.running) c.base = static_cast<std::uint32_t>(c.base + risingEdges(lines_[counter], c.sinceNs, atNs));
    c.sinceNs = atNs;
}

// The order matters: the counter is settled and the old level read while the old output is still
// in place, and only then is the output replaced and its start set to atNs.
void VirtualModule::setLine(unsigned line, const LineOutput& out, std::int64_t atNs) {
    if (line >= kDigitalLines) return;
    if (line < kCounters) settleCounter(line, atNs);
    const bool wasHigh = lineHigh(line, atNs);
    lines_[line] = out;
    lines_[line].sinceNs = atNs;
    // A change from low to high is itself an edge, and risingEdges() leaves it out. A line that
    // was already high gains nothing when it is set high or its PWM restarts.
    if (line < kCounters && counters_[line].running && !wasHigh && lineHigh(line, atNs)) {
        ++counters_[line].base;
    }
}

// Fixed point with 24 fraction bits, where 0x01000000 is 1. With a = 3 and b = 1 the result is
// 16777216 + 8192 = 16785408.
std::int32_t VirtualModule::calibrationFirstRaw(std::uint8_t a, std::uint8_t b) {
    return 0x01000000 + 4096 * (int{a} - int{b});  // 1 + (a - b) / 4096
}

// In units of 1/256 millionth. The range runs from -128 (both zero) to 130432 (both 255), which
// fits the signed 24 bits it is sent in.
std::int32_t VirtualModule::calibrationSecondRaw(std::uint8_t a, std::uint8_t b) {
    return 256 * (int{a} + int{b}) - 128;  // (a + b - 0.5) millionths
}

// --- requests ----------------------------------------------------------------

std::vector<Delivery> VirtualModule::feed(const std::uint8_t* bytes, std::size_t count,
                                          double nowMs, std::uint32_t baud) {
    // Requests may arrive in any slicing: an unfinished one waits in pending_ for the next call,
    // and one call may complete several. The deliveries carry absolute times on the same scale as
    // nowMs.
    std::vector<Delivery> out;
    if (baud == 0) baud = kDefaultBaud;
    // The test is made for every byte because a Vanish fault on one request has to leave the rest
    // of the same buffer unread.
    for (std::size_t i = 0; i < count && !goneAtMs_; ++i) {
        // At the wrong rate the module's receiver sees framing errors, not bytes.
        if (options_.onlyBaud != 0 && baud != options_.onlyBaud) {
            // Also drops a request begun at the right rate, so its first half cannot join bytes
            // that come after the rate is put right.
            pending_.clear();
            continue;
        }
        // Between requests, anything but a sync byte is skipped, which is how the parser finds its
        // footing after stray bytes.
        if (pending_.empty() && bytes[i] != wire::kSync) continue;
        pending_.push_back(bytes[i]);
        if (pending_.size() < 2) continue;
        const std::uint8_t length = pending_[1];
        // A length of 0 leaves no room for a command code, so the parser goes back to looking for
        // a sync byte.
        if (length == 0) {
            pending_.clear();
            continue;
        }
        // The length counts the code and its arguments, not the sync and length bytes: a length of
        // 5 means 7 bytes in all.
        if (pending_.size() < length + 2u) continue;

        Bytes request;
        // Swapping takes the request and empties pending_ in one step, so the next byte starts
        // afresh whether or not the command is known.
        request.swap(pending_);
        const auto command = wire::findCommand(request[2], length);
        if (!command) continue;  // not a request this module knows: no answer
        ++requests_;
        std::int64_t readyNs = toNs(nowMs);
        Bytes reply = answer(request, toNs(nowMs), readyNs);
        // At 115200 baud a byte takes 10000 / 115200, about 0.087 ms. Without byteTime the
        // transfer takes no time.
        const double byteMs = options_.byteTime ? kBitsPerByte * 1000.0 / baud : 0.0;
        const double readyMs = static_cast<double>(readyNs) / 1e6 + options_.latencyMs;
        for (Delivery& d : applyFaults(command->name, std::move(reply), readyMs, byteMs)) {
            out.push_back(std::move(d));
        }
    }
    return out;
}

// Reads arguments at fixed offsets with no bounds check, relying on findCommand() having matched
// both code and length. State changes happen here, before faults are applied, so a command whose
// reply is silenced has still taken effect.
Bytes VirtualModule::answer(const Bytes& request, std::int64_t nowNs, std::int64_t& readyNs) {
    const std::uint8_t code = request[2];
    const std::uint8_t length = request[1];
    const double nowMs = static_cast<double>(nowNs) / 1e6;
    const Bytes echo(request.begin() + 2, request.end());
    Bytes p{code};

    auto sampleBytes = [&](unsigned channel, double atMs) {
        put24(p, static_cast<std::uint32_t>(sample(channel, atMs)) & 0xFFFFFF);
    };

    if (code == wire::kPing.code) return frame(echo);
    if (code == wire::kSetADCMode.code) {
        mode_ = request[3];
        channelConfig_.clear();  // every channel is configured again after a mode change
        return frame(echo);
    }
    if (code == wire::kSetADCConf.code) {
        channelConfig_[request[3]] = request[4];
        return frame(echo);
    }
    if (code == wire::kSetADCRate.code) {
        rate_ = be24(request, 3);
        return frame(echo);
    }
    if (code == wire::kSetCnterConf.code) {
        const unsigned k = request[3];
        if (k < kCounters) {
            // Settling first moves the counter's interval up to now; the base is then cleared, so
            // edges from before the start are not counted. A nonzero byte restarts even a running
            // counter from 0, and zero stops it with its value kept.
            settleCounter(k, nowNs);
            if (request[4] != 0) {
                counters_[k].base = 0;
                counters_[k].running = true;
            } else {
                counters_[k].running = false;
            }
        }
        return frame(echo);
    }
    if (code == wire::kWriteDgtStatus.code) {
        LineOutput out;
        // One command code has two forms, told apart by length: this one sets a steady level, the
        // other a PWM output.
        if (length == wire::kWriteDgtStatus.payloadLength) {
            out.kind = LineOutput::Kind::Level;
            out.high = request[5] != 0;
        } else {
            out.kind = LineOutput::Kind::Pwm;
            out.periodNs = std::int64_t{be24(request, 5)} * 1000;  // microseconds on the wire
            out.duty = request[8];
        }
        setLine(request[3], out, nowNs);
        return frame(echo);
    }
    if (code == wire::kWriteDACVolt.code) {
        DacOutput out;
        out.sinceNs = nowNs;
        if (length == wire::kWriteDACVolt.payloadLength) {
            // The cast restores the sign: C0 00 is -16384, which gives -5 V.
            const auto level = static_cast<std::int16_t>(request[5] << 8 | request[6]);
            out.levelVolts = level * kFullScaleVolts / 32768.0;
        } else {
            out.wave = true;
            out.waveform = request[4];
            out.frequencyHz = be24(request, 5) / 1000.0;  // millihertz on the wire
        }
        // Replaces the output whole, so writing the same wave again restarts it at phase 0.
        dacs_[request[3]] = out;
        return frame(echo);
    }
    if (code == wire::kReadADC.code) {
        p.push_back(request[3]);
        sampleBytes(request[3], nowMs);
        return frame(p);
    }
    if (code == wire::kReadADCEx.code) {
        const unsigned channel = request[3];
        // Capped so that the finished payload still fits the 24-bit length field.
        const std::uint32_t n = std::min(be24(request, 5), kMaxSeriesSamples);
        const std::uint32_t settingB = be24(request, 8);
        std::int64_t periodNs = 0;
        // A nonzero byte means the period is in the request, in microseconds: 250 gives 250000 ns.
        // Zero means the rate set earlier, in samples per second: 1000 gives 1000000 ns. The floor
        // of 1 avoids a zero period and a division by zero.
        if (request[4] != 0) {
            periodNs = std::int64_t{std::max<std::uint32_t>(settingB, 1)} * 1000;
        } else {
            periodNs = 1'000'000'000 / std::max<std::uint32_t>(rate_, 1);
        }
        p.insert(p.end(), request.begin() + 3, request.end());
        p.reserve(p.size() + std::size_t{n} * wire::kSampleSize);
        for (std::uint32_t i = 0; i < n; ++i) {
            // Sample i is taken i periods after the request, so a series follows its waveform even
            // though the whole reply is computed at once.
            sampleBytes(channel, static_cast<double>(nowNs + periodNs * i) / 1e6);
        }
        // The last sample is taken, then sent.
        if (options_.sampleTime) readyNs = nowNs + periodNs * n;
        return frame(p);
    }
    if (code == wire::kReadADCs.code) {
        // Channels count only once configured with bit 7 set, so after a mode change the reply
        // holds the command code and no records.
        for (unsigned c = 0; c < options_.channels; ++c) {
            auto config = channelConfig(c);
            if (!config || !(*config & 0x80)) continue;
            p.push_back(static_cast<std::uint8_t>(c));
            sampleBytes(c, nowMs);
        }
        return frame(p);
    }
    if (code == wire::kReadDgt.code) {
        p.push_back(request[3]);
        p.push_back(static_cast<std::uint8_t>(lineHigh(request[3], nowNs)));
        return frame(p);
    }
    if (code == wire::kReadDgts.code) {
        for (unsigned l = 0; l < kDigitalLines; ++l) {
            p.push_back(static_cast<std::uint8_t>(l));
            p.push_back(static_cast<std::uint8_t>(lineHigh(l, nowNs)));
        }
        return frame(p);
    }
    if (code == wire::kReadCnter.code) {
        p.push_back(request[3]);
        put32(p, counterValue(request[3], nowMs));
        return frame(p);
    }
    if (code == wire::kReadCnters.code) {
        for (unsigned k = 0; k < kCounters; ++k) {
            p.push_back(static_cast<std::uint8_t>(k));
            put32(p, counterValue(k, nowMs));
        }
        return frame(p);
    }
    if (code == wire::kReadAll.code) {
        // Kept as separate records, since they differ in length and the shuffle must move each one
        // whole. A record's first byte joins its type tag with its index.
        std::vector<Bytes> records;
        for (unsigned c = 0; c < options_.channels; ++c) {
            auto config = channelConfig(c);
            if (!config || !(*config & 0x80)) continue;
            Bytes r{static_cast<std::uint8_t>(wire::kTagAnalog | c)};
            put24(r, static_cast<std::uint32_t>(sample(c, nowMs)) & 0xFFFFFF);
            records.push_back(std::move(r));
        }
        for (unsigned l = 0; l < kDigitalLines; ++l) {
            records.push_back({static_cast<std::uint8_t>(wire::kTagDigital | l),
                               static_cast<std::uint8_t>(lineHigh(l, nowNs))});
        }
        for (unsigned k = 0; k < kCounters; ++k) {
            Bytes r{static_cast<std::uint8_t>(wire::kTagCounter | k)};
            put32(r, counterValue(k, nowMs));
            records.push_back(std::move(r));
        }
        // The module reports in whatever order its scan ends in: shuffled here.
        for (std::size_t i = records.size(); i > 1; --i) {
            std::swap(records[i - 1], records[draw() % i]);
        }
        for (const Bytes& r : records) p.insert(p.end(), r.begin(), r.end());
        return frame(p);
    }
    if (code == wire::kReadCalibrator.code) {
        // On the wire b comes before a, in the request and in the reply, while the calibration
        // functions take a first. Swapping them would turn the sign of a - b in the first value.
        const std::uint8_t b = request[3];
        const std::uint8_t a = request[4];
        p.push_back(b);
        p.push_back(a);
        put32(p, static_cast<std::uint32_t>(calibrationFirstRaw(a, b)));
        put24(p, static_cast<std::uint32_t>(calibrationSecondRaw(a, b)) & 0xFFFFFF);
        return frame(p);
    }
    // A known command without a branch of its own is acknowledged by echoing its code and
    // arguments.
    return frame(echo);
}

// --- faults and timing -------------------------------------------------------

namespace {

// Appends records until one more than the library's bound is there.
void addExtraRecords(Bytes& reply, std::string_view command) {
    // Tops the reply up to bound + 1 records: with a bound of 64 and 16 present, i runs from 16 to
    // 64 and adds 49. Untagged records take i as their identifier and are otherwise zero.
    auto grow = [&](std::size_t recordSize, std::size_t bound, std::uint8_t tagOrId, bool tagged) {
        const std::size_t have = (reply.size() - wire::kReplyItemOffset) / recordSize;
        Bytes record(recordSize, 0);
        for (std::size_t i = have; i <= bound; ++i) {
            record[0] = tagged ? tagOrId : static_cast<std::uint8_t>(i);
            reply.insert(reply.end(), record.begin(), record.end());
        }
    };
    if (command == wire::kReadADCs.name) {
        // Copies of the first record, so that every channel named is one the host enabled.
        if (reply.size() < wire::kReplyItemOffset + wire::kADCRecordSize) {
            grow(wire::kADCRecordSize, DAQ_MAX_RECORDS, 0, true);
            return;
        }
        // Copied out first, because inserting into the reply may move its storage.
        const Bytes first(reply.begin() + wire::kReplyItemOffset,
                          reply.begin() + wire::kReplyItemOffset + wire::kADCRecordSize);
        const std::size_t have = (reply.size() - wire::kReplyItemOffset) / wire::kADCRecordSize;
        for (std::size_t i = have; i <= DAQ_MAX_RECORDS; ++i) reply.insert(reply.end(), first.begin(), first.end());
    } else if (command == wire::kReadDgts.name) {
        grow(wire::kDgtRecordSize, DAQ_MAX_RECORDS, 0, false);
    } else if (command == wire::kReadCnters.name) {
        grow(wire::kCnterRecordSize, DAQ_MAX_RECORDS, 0, false);
    } else if (command == wire::kReadAll.name) {
        // Digital records of line 0 beyond the snapshot bound.
        Bytes record{wire::kTagDigital, 0};
        // Snapshot records vary in length, so those present cannot be counted by a division; bound
        // + 1 new ones exceed the bound whatever was there.
        for (unsigned i = 0; i <= DAQ_MAX_SNAPSHOT_RECORDS; ++i) {
            reply.insert(reply.end(), record.begin(), record.end());
        }
    } else {
        return;
    }
    fixLength(reply);
}

}  // namespace

// Stamps each chunk with the time its last byte arrives and leaves the end time in lineFreeMs_, so
// replies queue behind each other and never overlap.
std::vector<Delivery> VirtualModule::schedule(const Bytes& stream, double startMs, double byteMs,
                                              unsigned pieces, double gapMs) {
    std::vector<Delivery> out;
    if (stream.empty()) return out;
    // The line is busy until the previous reply has left.
    double atMs = std::max(startMs, lineFreeMs_);
    pieces = std::clamp<unsigned>(pieces, 1, static_cast<unsigned>(stream.size()));
    // Rounded up, so 10 bytes in 3 pieces go as 4, 4 and 2. Rounding can also give fewer pieces
    // than asked: 5 bytes in 4 go as 2, 2 and 1.
    const std::size_t pieceSize = (stream.size() + pieces - 1) / pieces;
    std::size_t offset = 0;
    while (offset < stream.size()) {
        const std::size_t end = std::min(stream.size(), offset + pieceSize);
        // Long pieces come up in USB packets as their bytes arrive.
        for (std::size_t at = offset; at < end; at += kUsbPacketBytes) {
            const std::size_t n = std::min(kUsbPacketBytes, end - at);
            // At 115200 baud a 5000-byte reply comes up as 4096 bytes after about 356 ms and the
            // other 904 after about 434 ms.
            atMs += byteMs * static_cast<double>(n);
            out.push_back({atMs, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                       stream.begin() + static_cast<std::ptrdiff_t>(at + n))});
        }
        offset = end;
        // No gap follows the last piece, which would hold up the next reply for nothing.
        if (offset < stream.size()) atMs += gapMs;
    }
    lineFreeMs_ = atMs;
    return out;
}

// Works in three stages whose order matters: choose the faults that fire, change the frame, then
// change what is sent and when. Several faults can act on one reply.
std::vector<Delivery> VirtualModule::applyFaults(std::string_view command, Bytes reply,
                                                 double readyMs, double byteMs) {
    const bool isPing = command == wire::kPing.name;
    std::vector<const Fault*> fired;
    for (std::size_t i = 0; i < options_.faults.size(); ++i) {
        const Fault& f = options_.faults[i];
        // A fault that names no command spares pings, so the handshake still succeeds; "all"
        // includes them.
        const bool matches = f.command ? (*f.command == "all" || *f.command == command) : !isPing;
        if (!matches) continue;
        // Counts matching requests, not firings, so `only` = 3 picks the third match even if the
        // probability then decides against it.
        const std::uint32_t nth = ++faultStates_[i].matched;
        if (f.only != 0 && nth != f.only) continue;
        if (f.probability < 1.0 && !(uniform() < f.probability)) continue;
        fired.push_back(&f);
    }
    if (fired.empty()) return schedule(reply, readyMs, byteMs, 1, 0.0);
    // Counts every fault chosen, including one that has no effect on this reply, such as BadTag on
    // a command other than the snapshot.
    faultsFired_ += fired.size();

    // Of two fired faults of the same kind, the one listed first supplies the value.
    auto has = [&](FaultKind kind) -> const Fault* {
        for (const Fault* f : fired) {
            if (f->kind == kind) return f;
        }
        return nullptr;
    };
    // Returns before schedule(), so a silenced reply does not occupy the line.
    if (has(FaultKind::Silence)) return {};

    // What the frame says.
    if (has(FaultKind::ExtraRecords)) addExtraRecords(reply, command);
    if (has(FaultKind::BadTag) && command == wire::kReadAll.name) {
        // Put ahead of the genuine records, with the length corrected, so that the tag is what is
        // wrong and not the framing.
        const Bytes bad{static_cast<std::uint8_t>(wire::kTagInvalid | 0x05), 0, 0, 0};
        reply.insert(reply.begin() + wire::kReplyItemOffset, bad.begin(), bad.end());
        fixLength(reply);
    }
    if (has(FaultKind::WrongCommand)) reply[wire::kReplyCodeOffset] ^= 0x01;
    if (has(FaultKind::WrongItem) && reply.size() > wire::kReplyItemOffset) {
        reply[wire::kReplyItemOffset] ^= 0x01;
    }
    if (has(FaultKind::Corrupt)) {
        // Picks a byte after the command code; a reply that has none gets its code changed
        // instead.
        const std::size_t first = wire::kReplyItemOffset;
        const std::size_t at = reply.size() > first ? first + draw() % (reply.size() - first)
                                                    : wire::kReplyCodeOffset;
        reply[at] ^= 0x01;
    }
    // The length is corrected, so the frame arrives complete with a payload one byte short. Cut,
    // further down, leaves the length announcing bytes that never come.
    if (has(FaultKind::Truncate) && reply.size() > wire::kReplyItemOffset) {
        reply.pop_back();
        fixLength(reply);
    }
    // Has to follow the other frame edits, since a later fixLength() would overwrite it.
    if (has(FaultKind::HugeLength)) reply[1] = reply[2] = reply[3] = 0xFF;

    // What travels.
    Bytes stream;
    if (const Fault* f = has(FaultKind::Noise)) {
        const auto n = static_cast<std::size_t>(
            std::min(f->value.value_or(kDefaultNoiseBytes), kMaxFaultCount));
        for (std::size_t i = 0; i < n; ++i) {
            auto b = static_cast<std::uint8_t>(draw());
            // A stray sync byte would look like the start of a frame, so it is replaced.
            stream.push_back(b == wire::kSync ? 0x55 : b);
        }
    }
    stream.insert(stream.end(), reply.begin(), reply.end());
    if (has(FaultKind::Cut)) stream.resize(std::max<std::size_t>(1, stream.size() / 2));
    const bool vanish = has(FaultKind::Vanish) != nullptr;
    // Cut and Vanish together halve twice: 40 bytes become 20, then 10. At least one byte is kept,
    // and noise in front counts towards the half.
    if (vanish) stream.resize(std::max<std::size_t>(1, stream.size() / 2));

    // Delay and Late add up, and because the line stays busy until this reply has left, later
    // replies wait behind it.
    if (const Fault* f = has(FaultKind::Delay)) readyMs += f->value.value_or(kDefaultDelayMs);
    if (const Fault* f = has(FaultKind::Late)) {
        readyMs += f->value.value_or(isPing ? kLatePingMs : kLateRequestMs);
    }
    unsigned pieces = 1;
    if (const Fault* f = has(FaultKind::Split)) {
        pieces = static_cast<unsigned>(std::min(f->value.value_or(kDefaultSplitPieces), kMaxFaultCount));
    }
    std::vector<Delivery> out = schedule(stream, readyMs, byteMs, pieces, kSplitGapMs);
    // Gone just after its last byte, so that a transport hands that byte over first.
    if (vanish) goneAtMs_ = (out.empty() ? readyMs : out.back().atMs) + kVanishAfterMs;
    return out;
}

}  // namespace usbdaq::virtual_module
