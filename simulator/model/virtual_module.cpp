// The virtual module's model: its inputs and outputs, and its answer to each
// request. What faults do to a reply is faults.cpp; when it leaves,
// reply_timing.cpp.
#include "virtual_module.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "protocol/commands.h"
#include "protocol/values.h"

namespace usbdaq::virtual_module {

namespace {

// Bytes fed in are gathered into requests; each known one is matched to a handler by code and
// length, and its reply frame goes through the faults and the timing to become timed deliveries.
// Nothing runs in the background: outputs keep their settings and start time, and voltages, levels
// and counts are computed for the moment asked about. Counters therefore have to be brought up to
// date before the line they follow changes. Input noise depends on seed, channel and time alone,
// while the snapshot order and fault draws use up one shared random sequence.
constexpr std::uint32_t kDefaultBaud = 115200;

// Scrambles 64 bits; the same input gives the same output, and nothing is stored. The unsigned
// arithmetic wraps by design.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Rounds instead of truncating, so that a nanosecond time turned into milliseconds and back does
// not slip by one.
std::int64_t toNs(double ms) { return std::llround(ms * 1e6); }


// High byte first; bits above the lowest 24 are dropped.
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
    Bytes out;
    out.reserve(payload.size() + wire::kReplyHeaderSize);
    out.push_back(wire::kSync);
    // The length covers the payload alone, not the sync byte or itself: a payload of 3 bytes is
    // sent as sync, 00 00 03 and then the 3 bytes.
    put24(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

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
        // Channels 8 to 15 step by 0.125 V, from 0.125 V to 1 V, so neighbouring inputs can be
        // told apart; from 16 on they read 0.
        default: s.volts = channel < 16 ? 0.125 * (channel - 7) : 0.0; break;
    }
    return s;
}

}  // namespace

// The random state and the fault states are built from options_, so it must stay declared before
// them in the class. faultStates_ has one entry per fault under the same index, and applyFaults
// relies on that.
VirtualModule::VirtualModule(Options options)
    : options_(std::move(options)),
      rngState_(splitmix(options_.seed)),
      faultStates_(options_.faults.size()) {}

// Moves the shared sequence on by one, so an added or dropped call changes each later draw for the
// same seed.
std::uint64_t VirtualModule::draw() {
    rngState_ += 0x9E3779B97F4A7C15ull;
    return splitmix(rngState_);
}

// --- truth -------------------------------------------------------------------

Signal VirtualModule::signalOf(unsigned channel) const {
    // A signal from the options replaces the default as a whole; the two are not merged.
    auto it = options_.signals.find(channel);
    return it != options_.signals.end() ? it->second : defaultSignal(channel);
}

double VirtualModule::inputVolts(unsigned channel, double atMs) const {
    if (channel >= options_.channels) return 0.0;
    const Signal s = signalOf(channel);
    switch (s.kind) {
        case Signal::Kind::Dc: return s.volts;
        case Signal::Kind::Sine:
            // Phase is measured from time 0 of the caller's clock: 50 Hz at 5 ms is a quarter
            // turn, so the amplitude is at its peak.
            return s.offsetVolts +
                   s.volts * std::sin(2.0 * std::numbers::pi * s.frequencyHz * atMs / 1000.0);
        case Signal::Kind::Noise: {
            // A value per microsecond, the same whenever it is asked for.
            const auto tick = static_cast<std::uint64_t>(toNs(atMs) / 1000);
            // Hashing seed, channel and microsecond in place of calling draw() keeps readings
            // independent of how often or in what order they are taken.
            const std::uint64_t h1 = splitmix(options_.seed ^ splitmix(channel * 0x100000001ull ^ tick));
            const std::uint64_t h2 = splitmix(h1);
            // The 1 keeps u1 above 0, where the logarithm would be infinite. u1 and u2 then give a
            // normally distributed value by the Box-Muller formula, scaled by `volts`.
            const double u1 = static_cast<double>((h1 >> 11) + 1) * 0x1.0p-53;
            const double u2 = static_cast<double>(h2 >> 11) * 0x1.0p-53;
            return s.offsetVolts +
                   s.volts * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
        }
        case Signal::Kind::Dac: return dacVolts(s.dacChannel, atMs);
    }
    return 0.0;
}

// Full-scale volts at gain 1 give kSampleMax; higher inputs or gains stay at the limit instead of
// wrapping round.
std::int32_t VirtualModule::toSample(double volts, int gain) {
    const double scaled = std::round(volts * gain / wire::kFullScaleVolts * wire::kSampleMax);
    // Both limits are tested while the value is still a double, because converting one out of
    // range is undefined.
    if (!(scaled > wire::kSampleMin)) return wire::kSampleMin;  // NaN too
    if (scaled > wire::kSampleMax) return wire::kSampleMax;
    return static_cast<std::int32_t>(scaled);
}

std::optional<std::uint8_t> VirtualModule::channelConfig(unsigned channel) const {
    auto it = channelConfig_.find(channel);
    if (it == channelConfig_.end()) return std::nullopt;
    return it->second;
}

std::int32_t VirtualModule::sample(unsigned channel, double atMs) const {
    const auto config = channelConfig(channel);
    // A channel that has not been configured is read at gain 1.
    const int gain = config ? (*config & wire::kChannelGainMask) : 1;
    return toSample(inputVolts(channel, atMs), gain);
}

double VirtualModule::dacVolts(unsigned channel, double atMs) const {
    auto it = dacs_.find(channel);
    // An output that was never written is at 0 V.
    if (it == dacs_.end()) return 0.0;
    const DacOutput& d = it->second;
    if (!d.wave) return d.levelVolts;
    // A wave begins at phase 0 when it is written, not at time 0 of the clock.
    const double seconds = static_cast<double>(toNs(atMs) - d.sinceNs) / 1e9;
    const double cycles = d.frequencyHz * seconds;
    // The fraction of the current cycle, from 0 up to but not including 1: 2 Hz after 0.6 s is 1.2
    // cycles, so 0.2.
    const double phase = cycles - std::floor(cycles);
    const double a = kDacAmplitudeVolts;
    switch (d.waveform) {
        case 1: return phase < 0.5 ? a : -a;                       // square
        // Starts at -a, reaches +a in mid-cycle and falls back.
        case 2: return a - 4.0 * a * std::fabs(phase - 0.5);       // triangle
        case 3: return a * (2.0 * phase - 1.0);                    // sawtooth
        // Waveform codes other than 1 to 3 end up here as well.
        default: return a * std::sin(2.0 * std::numbers::pi * phase);  // sine
    }
}

bool VirtualModule::lineHigh(unsigned line, std::int64_t atNs) const {
    if (line >= kDigitalLines) return false;
    const LineOutput& out = lines_[line];
    switch (out.kind) {
        // An undriven line has a fixed level taken from one bit of a hash of the seed, so it stays
        // the same for the whole run.
        case LineOutput::Kind::Input: return (splitmix(options_.seed ^ 0xD16) >> line & 1) != 0;
        case LineOutput::Kind::Level: return out.high;
        case LineOutput::Kind::Pwm: {
            // Also keeps a period of 0 away from the remainder below.
            if (out.periodNs <= 0 || out.duty == 0) return false;
            if (out.duty >= 100) return true;
            const std::int64_t into = (atNs - out.sinceNs) % out.periodNs;
            // Each period starts high. Multiplying out avoids rounding: with 1,000,000 ns and duty
            // 25 the line is high at 249,999 ns and low at 250,000.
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
    // A duty of 0 or 100 holds the line steady, so there are no edges to count.
    if (out.kind != LineOutput::Kind::Pwm || out.periodNs <= 0 || out.duty == 0 ||
        out.duty >= 100 || toNs <= fromNs) {
        return 0;
    }
    // Each multiple of the period after the start is a rising edge. With a period of 1000, going
    // from 500 to 2000 gives 2 - 0 = 2, and from 2000 to 2500 gives 0, so adjoining spans add up
    // without counting an edge twice.
    const std::int64_t from = std::max(fromNs, out.sinceNs) - out.sinceNs;
    const std::int64_t to = toNs - out.sinceNs;
    return static_cast<std::uint64_t>(to / out.periodNs - from / out.periodNs);
}

// Counter k follows line k. Reading changes nothing: the edges since the last settling are added
// on the fly, and the sum wraps at 32 bits.
std::uint32_t VirtualModule::counterValue(unsigned counter, double atMs) const {
    if (counter >= kCounters) return 0;
    const Counter& c = counters_[counter];
    if (!c.running) return c.base;
    return static_cast<std::uint32_t>(c.base + risingEdges(lines_[counter], c.sinceNs, toNs(atMs)));
}

// Moves the edges so far into base and restarts the span at atNs. This must come before the line
// or the running flag changes, since the count is worked out from the current settings. A stopped
// counter's span moves too, so what passed meanwhile is not added later.
void VirtualModule::settleCounter(unsigned counter, std::int64_t atNs) {
    Counter& c = counters_[counter];
    if (c.running) c.base = static_cast<std::uint32_t>(c.base + risingEdges(lines_[counter], c.sinceNs, atNs));
    c.sinceNs = atNs;
}

void VirtualModule::setLine(unsigned line, const LineOutput& out, std::int64_t atNs) {
    if (line >= kDigitalLines) return;
    // Has to precede the overwrite below: the old waveform's edges cannot be worked out once it is
    // gone.
    if (line < kCounters) settleCounter(line, atNs);
    // The old level is needed to see whether the change is itself a rising edge. Low to high adds
    // one count; a PWM started on a line that is already high adds none.
    const bool wasHigh = lineHigh(line, atNs);
    lines_[line] = out;
    // Replaces any start time in `out`, so a PWM begins its first period now.
    lines_[line].sinceNs = atNs;
    if (line < kCounters && counters_[line].running && !wasHigh && lineHigh(line, atNs)) {
        ++counters_[line].base;
    }
}

// A fixed-point number with 24 fraction bits: a = 3 and b = 1 give 0x01000000 + 8192, which is 1 +
// 2/4096.
std::int32_t VirtualModule::calibrationFirstRaw(std::uint8_t a, std::uint8_t b) {
    return 0x01000000 + 4096 * (int{a} - int{b});  // 1 + (a - b) / 4096
}

// Eight fraction bits: a = 3 and b = 1 give 896, which is 3.5 times 256. With both 0 the result is
// -128, so it has to be sent as a signed value.
std::int32_t VirtualModule::calibrationSecondRaw(std::uint8_t a, std::uint8_t b) {
    return 256 * (int{a} + int{b}) - 128;  // (a + b - 0.5) millionths
}

// --- requests ----------------------------------------------------------------

std::vector<Delivery> VirtualModule::feed(const std::uint8_t* bytes, std::size_t count,
                                          double nowMs, std::uint32_t baud) {
    std::vector<Delivery> out;
    if (baud == 0) baud = kDefaultBaud;
    // A partial request stays in pending_ for the next call. Once Vanish has set goneAtMs_ the
    // rest of the input is ignored, even before that time is reached.
    for (std::size_t i = 0; i < count && !goneAtMs_; ++i) {
        // At the wrong rate the module's receiver sees framing errors, not bytes.
        if (options_.onlyBaud != 0 && baud != options_.onlyBaud) {
            // A request begun at the right rate is lost as well.
            pending_.clear();
            continue;
        }
        // Outside a request, bytes are skipped until a sync byte; inside one, a sync value is
        // ordinary data.
        if (pending_.empty() && bytes[i] != wire::kSync) continue;
        pending_.push_back(bytes[i]);
        if (pending_.size() < 2) continue;
        const std::uint8_t length = pending_[1];
        // Every request needs a command code, and request[2] below relies on it.
        if (length == 0) {
            pending_.clear();
            continue;
        }
        // Sync and length byte are not part of the length: 3 means 5 bytes in all.
        if (pending_.size() < length + 2u) continue;

        Bytes request;
        // Empties pending_ in the same step, so the next byte starts a new request.
        request.swap(pending_);
        const auto command = wire::findCommand(request[2], length);
        if (!command) continue;  // not a request this module knows: no answer
        ++requests_;
        // Starts as now; answer takes it by reference, so that a series can put its reply off
        // until its samples are taken.
        std::int64_t readyNs = toNs(nowMs);
        // The request takes effect here, before any fault is applied: a set command whose reply is
        // silenced has still changed the module.
        Bytes reply = answer(*command, request, toNs(nowMs), readyNs);
        for (Delivery& d :
             applyFaults(command->name, std::move(reply), replyStartMs(readyNs), byteMs(baud))) {
            out.push_back(std::move(d));
        }
    }
    return out;
}

// --- one handler per command --------------------------------------------------

std::uint32_t VirtualModule::Request::operator[](const wire::Field& f) const {
    return wire::fieldValue(bytes.data(), f);
}

// A set command's answer: its own payload back.
Bytes VirtualModule::Request::echo() const {
    // Leaves out the request's sync and length, since frame puts the reply's longer header in
    // front.
    return frame(Bytes(bytes.begin() + wire::kRequestCodeOffset, bytes.end()));
}

// Just the command code; read handlers append their data and then call frame.
Bytes VirtualModule::Request::dataReply() const { return Bytes{command.code}; }

void VirtualModule::putSample(Bytes& out, unsigned channel, double atMs) const {
    // The low 24 bits in two's complement, so -1 goes out as FF FF FF.
    put24(out, static_cast<std::uint32_t>(sample(channel, atMs)) & 0xFFFFFF);
}

// The handlers share one signature so that a table can hold them. Those that set something change
// the module and echo the request; those that read build a payload.
struct VirtualModule::Answers {
    static Bytes ping(VirtualModule&, Request& r) { return r.echo(); }

    static Bytes setADCMode(VirtualModule& m, Request& r) {
        m.mode_ = static_cast<std::uint8_t>(r[wire::field::kMode]);
        m.channelConfig_.clear();  // every channel is configured again after a mode change
        return r.echo();
    }

    static Bytes setADCConf(VirtualModule& m, Request& r) {
        // Stored for any channel number, but the scans stop at the configured count of inputs.
        m.channelConfig_[r[wire::field::kChannel]] = static_cast<std::uint8_t>(r[wire::field::kChannelConfig]);
        return r.echo();
    }

    static Bytes setADCRate(VirtualModule& m, Request& r) {
        m.rate_ = r[wire::field::kRate];
        return r.echo();
    }

    static Bytes setCnterConf(VirtualModule& m, Request& r) {
        const unsigned k = r[wire::field::kCounter];
        if (k < kCounters) {
            // Settling first sets the span's start to now. Starting, even when already running,
            // counts from 0 again; stopping keeps the total readable. An unknown counter is echoed
            // without effect.
            m.settleCounter(k, r.nowNs);
            if (r[wire::field::kCounterFlag] != 0) {
                m.counters_[k].base = 0;
                m.counters_[k].running = true;
            } else {
                m.counters_[k].running = false;
            }
        }
        return r.echo();
    }

    // Makes the line an output. No handler turns it back into an input.
    static Bytes writeDgtStatus(VirtualModule& m, Request& r) {
        LineOutput out;
        out.kind = LineOutput::Kind::Level;
        out.high = r[wire::field::kLineLevel] != 0;
        m.setLine(r[wire::field::kLine], out, r.nowNs);
        return r.echo();
    }

    static Bytes writeDgtPWM(VirtualModule& m, Request& r) {
        LineOutput out;
        out.kind = LineOutput::Kind::Pwm;
        // Widened before the multiplication: 5,000,000 microseconds are 5,000,000,000 ns, more
        // than 32 bits hold.
        out.periodNs = std::int64_t{r[wire::field::kPwmPeriod]} * 1000;  // microseconds on the wire
        out.duty = r[wire::field::kPwmDuty];
        m.setLine(r[wire::field::kLine], out, r.nowNs);
        return r.echo();
    }

    static Bytes writeDACVolt(VirtualModule& m, Request& r) {
        DacOutput out;
        out.sinceNs = r.nowNs;
        // The low 16 bits are read as signed, so 0xFFFF is -1 and not 65535.
        const auto level = static_cast<std::int16_t>(r[wire::field::kDacLevel]);
        out.levelVolts = level * wire::kFullScaleVolts / wire::kDacFullScaleCode;
        m.dacs_[r[wire::field::kChannel]] = out;
        return r.echo();
    }

    static Bytes writeDACWave(VirtualModule& m, Request& r) {
        // A fresh output replaces the old one whole, so writing the same wave again restarts it at
        // phase 0.
        DacOutput out;
        out.sinceNs = r.nowNs;
        out.wave = true;
        out.waveform = static_cast<std::uint8_t>(r[wire::field::kWaveform]);
        out.frequencyHz = r[wire::field::kWaveFrequency] / 1000.0;  // millihertz on the wire
        m.dacs_[r[wire::field::kChannel]] = out;
        return r.echo();
    }

    static Bytes readADC(VirtualModule& m, Request& r) {
        Bytes p = r.dataReply();
        const unsigned channel = r[wire::field::kChannel];
        p.push_back(static_cast<std::uint8_t>(channel));
        m.putSample(p, channel, r.nowMs());
        return frame(p);
    }

    static Bytes readADCEx(VirtualModule& m, Request& r) {
        Bytes p = r.dataReply();
        const unsigned channel = r[wire::field::kChannel];
        const std::uint32_t n = std::min(r[wire::field::kSettingA], wire::kMaxSeriesSamples);
        const std::uint32_t settingB = r[wire::field::kSettingB];
        // With the flag set, settingB is the period in microseconds; otherwise it follows from the
        // rate, in whole nanoseconds: 3000 per second gives 333,333. Both are raised to at least
        // 1, which prevents a division by 0. The first sample is taken now, and with sampleTime on
        // the reply waits for n full periods.
        std::int64_t periodNs = 0;
        if (r[wire::field::kSeriesFlag] != 0) {
            periodNs = std::int64_t{std::max<std::uint32_t>(settingB, 1)} * 1000;
        } else {
            periodNs = 1'000'000'000 / std::max<std::uint32_t>(m.rate_, 1);
        }
        // The request's fields are repeated as received, ahead of the samples, so the count stated
        // there is the one asked for even if n was capped.
        p.insert(p.end(), r.bytes.begin() + wire::kRequestFieldsOffset, r.bytes.end());
        p.reserve(p.size() + std::size_t{n} * wire::kSampleSize);
        for (std::uint32_t i = 0; i < n; ++i) {
            m.putSample(p, channel, static_cast<double>(r.nowNs + periodNs * i) / 1e6);
        }
        // The last sample is taken, then sent.
        if (m.options_.sampleTime) r.readyNs = r.nowNs + periodNs * n;
        return frame(p);
    }

    static Bytes readADCs(VirtualModule& m, Request& r) {
        Bytes p = r.dataReply();
        for (unsigned c = 0; c < m.options_.channels; ++c) {
            auto config = m.channelConfig(c);
            // After a mode change no channel has a configuration, so the reply is the command code
            // alone until channels are enabled again.
            if (!config || !(*config & wire::kChannelEnabled)) continue;
            p.push_back(static_cast<std::uint8_t>(c));
            m.putSample(p, c, r.nowMs());
        }
        return frame(p);
    }

    static Bytes readDgt(VirtualModule& m, Request& r) {
        Bytes p = r.dataReply();
        const unsigned line = r[wire::field::kLine];
        p.push_back(static_cast<std::uint8_t>(line));
        // A line number out of range reads as low.
        p.push_back(static_cast<std::uint8_t>(m.lineHigh(line, r.nowNs)));
        return frame(p);
    }

    static Bytes readDgts(VirtualModule& m, Request& r) {
        Bytes p = r.dataReply();
        for (unsigned l = 0; l < kDigitalLines; ++l) {
            p.push_back(static_cast<std::uint8_t>(l));
            p.push_back(static_cast<std::uint8_t>(m.lineHigh(l, r.nowNs)));
        }
        return frame(p);
    }

    static Bytes readCnter(VirtualModule& m, Request& r) {
        Bytes p = r.dataReply();
        const unsigned k = r[wire::field::kCounter];
        p.push_back(static_cast<std::uint8_t>(k));
        put32(p, m.counterValue(k, r.nowMs()));
        return frame(p);
    }

    static Bytes readCnters(VirtualModule& m, Request& r) {
        Bytes p = r.dataReply();
        for (unsigned k = 0; k < kCounters; ++k) {
            p.push_back(static_cast<std::uint8_t>(k));
            put32(p, m.counterValue(k, r.nowMs()));
        }
        return frame(p);
    }

    static Bytes readAll(VirtualModule& m, Request& r) {
        // One time for all records, so the snapshot is consistent in itself.
        const double nowMs = r.nowMs();
        std::vector<Bytes> records;
        for (unsigned c = 0; c < m.options_.channels; ++c) {
            auto config = m.channelConfig(c);
            if (!config || !(*config & wire::kChannelEnabled)) continue;
            // Tag and channel share the first byte. Records differ in size, 4 bytes for analog, 2
            // for digital and 5 for counters, so a reader needs the tag to find the next one.
            Bytes record{static_cast<std::uint8_t>(wire::kTagAnalog | c)};
            m.putSample(record, c, nowMs);
            records.push_back(std::move(record));
        }
        for (unsigned l = 0; l < kDigitalLines; ++l) {
            records.push_back({static_cast<std::uint8_t>(wire::kTagDigital | l),
                               static_cast<std::uint8_t>(m.lineHigh(l, r.nowNs))});
        }
        for (unsigned k = 0; k < kCounters; ++k) {
            Bytes record{static_cast<std::uint8_t>(wire::kTagCounter | k)};
            put32(record, m.counterValue(k, nowMs));
            records.push_back(std::move(record));
        }
        // The module reports in whatever order its scan ends in: shuffled here.
        for (std::size_t i = records.size(); i > 1; --i) {
            std::swap(records[i - 1], records[m.draw() % i]);
        }
        Bytes p = r.dataReply();
        for (const Bytes& record : records) p.insert(p.end(), record.begin(), record.end());
        return frame(p);
    }

    static Bytes readCalibrator(VirtualModule& m, Request& r) {
        Bytes p = r.dataReply();
        const auto b = static_cast<std::uint8_t>(r[wire::field::kSelectorB]);
        const auto a = static_cast<std::uint8_t>(r[wire::field::kSelectorA]);
        // Selector b is sent before a, while both calculations take a first; swapping them would
        // turn the sign of a - b.
        p.push_back(b);
        p.push_back(a);
        put32(p, static_cast<std::uint32_t>(m.calibrationFirstRaw(a, b)));
        // Masked because the value can be negative, as it is when both selectors are 0.
        put24(p, static_cast<std::uint32_t>(m.calibrationSecondRaw(a, b)) & 0xFFFFFF);
        return frame(p);
    }
};

namespace {

using Handler = Bytes (*)(VirtualModule&, VirtualModule::Request&);
struct Answer {
    const wire::Command& command;
    Handler handler;
};

}  // namespace

Bytes VirtualModule::answer(const wire::Command& command, const Bytes& request, std::int64_t nowNs,
                            std::int64_t& readyNs) {
    static const Answer kAnswers[] = {
        {wire::kPing, &VirtualModule::Answers::ping},
        {wire::kSetADCMode, &VirtualModule::Answers::setADCMode},
        {wire::kSetADCConf, &VirtualModule::Answers::setADCConf},
        {wire::kSetADCRate, &VirtualModule::Answers::setADCRate},
        {wire::kSetCnterConf, &VirtualModule::Answers::setCnterConf},
        {wire::kWriteDgtStatus, &VirtualModule::Answers::writeDgtStatus},
        {wire::kWriteDgtPWM, &VirtualModule::Answers::writeDgtPWM},
        {wire::kWriteDACVolt, &VirtualModule::Answers::writeDACVolt},
        {wire::kWriteDACWave, &VirtualModule::Answers::writeDACWave},
        {wire::kReadADC, &VirtualModule::Answers::readADC},
        {wire::kReadADCEx, &VirtualModule::Answers::readADCEx},
        {wire::kReadADCs, &VirtualModule::Answers::readADCs},
        {wire::kReadDgt, &VirtualModule::Answers::readDgt},
        {wire::kReadDgts, &VirtualModule::Answers::readDgts},
        {wire::kReadCnter, &VirtualModule::Answers::readCnter},
        {wire::kReadCnters, &VirtualModule::Answers::readCnters},
        {wire::kReadAll, &VirtualModule::Answers::readAll},
        {wire::kReadCalibrator, &VirtualModule::Answers::readCalibrator},
    };
    // Compares the counts alone; that each command has its own row is up to whoever edits the
    // table.
    static_assert(std::size(kAnswers) == wire::kCommands.size(), "a command without its handler");
    Request r{command, request, nowNs, readyNs};
    for (const Answer& a : kAnswers) {
        // Code and length tell the commands apart, as they do on the wire.
        if (a.command.code == command.code && a.command.payloadLength == command.payloadLength) {
            return a.handler(*this, r);
        }
    }
    // A command that has no row is echoed and changes nothing.
    return r.echo();
}

}  // namespace usbdaq::virtual_module
