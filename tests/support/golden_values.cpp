/*
 * Reads known-good conversion results from two text files and replays them through a set of DAQ
 * functions, comparing each returned double with its expected 64-bit pattern. Parsing builds a
 * GoldenValues, which is then indexed by gain and by raw sample so that each check can pack its
 * samples the way its reply needs. A check scripts a reply frame with `answer`, makes one call
 * that should consume it, and records the outcome in a Tally, whose PathResult it hands back.
 * Channel configuration on the handle is shared state: channels are first set so that number
 * equals gain, and the snapshot check later overwrites that.
 */
#include "support/golden_values.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "link/commands.h"

namespace usbdaq::golden {

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- the files -----------------------------------------------------------

// A field of exactly `digits` hex digits.
bool parseHex(const std::string& field, std::size_t digits, std::uint64_t* out) {
    // The exact length also bounds the value: callers ask for at most 16 digits, so the shifts
    // below cannot push a digit out of 64 bits. Lower-case digits are refused.
    if (field.size() != digits) return false;
    std::uint64_t value = 0;
    for (char c : field) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        // Each digit moves the earlier ones up four bits: "1A" gives 1, then 1 * 16 + 10 = 26.
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    *out = value;
    return true;
}

bool parseGain(const std::string& field, int* out) {
    // Three digits keep the sum at 999 or less, so it cannot overflow before the range test.
    // Leading zeros are accepted: "007" is gain 7.
    if (field.empty() || field.size() > 3) return false;
    int value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 127) return false;
    *out = value;
    return true;
}

// Calls `line` with the fields of every line that is not a comment or blank;
// false (with *error) when the file cannot be read or `line` refuses one.
template <typename Line>
bool forEachLine(const std::string& path, std::string* error, Line&& line) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string text;
    // The count includes skipped comments and empty lines, so the number in an error message is
    // the line's real position in the file.
    for (int number = 1; std::getline(in, text); ++number) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream words(text);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        if (!line(fields)) {
            *error = path + ":" + std::to_string(number) + ": malformed line: " + text;
            return false;
        }
    }
    // A file with nothing but comments also succeeds; readGoldenValues catches that case by
    // finding its list empty.
    return true;
}

std::string joined(const std::string& dir, const char* file) {
    // With no directory the bare name is used, relative to the working directory; adding "/" here
    // would point at the filesystem root.
    if (dir.empty()) return file;
    const char last = dir.back();
    return last == '/' || last == '\\' ? dir + file : dir + "/" + file;
}

// ---- frames the module would send -------------------------------------------

void putBE(Bytes& out, std::uint32_t value, int bytes) {
    // Most significant byte first: 0x012345 in 3 bytes goes out as 01 23 45. Bits above the
    // requested width are dropped, so the caller must pick a width that holds the value.
    for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

// A reply frame around `payload`: the sync byte and its 24-bit length first.
Bytes frame(const Bytes& payload) {
    Bytes out{wire::kSync};
    // The length counts the payload alone, command code included, but not the sync byte or itself.
    // A single-sample reply of code, channel and three sample bytes has length 00 00 05.
    putBE(out, static_cast<std::uint32_t>(payload.size()), 3);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Comparing bits is stricter than comparing doubles with ==: 0.0 and -0.0 differ here, and a NaN
// matches an identical NaN. The copy through memcpy reads the representation without breaking
// aliasing rules.
std::uint64_t bitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

std::string hex64(std::uint64_t bits) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(bits));
    return text;
}

// Records the comparison of one value; keeps the first few failures.
class Tally {
public:
    explicit Tally(const char* function) { result_.function = function; }

    void compare(const std::string& what, std::uint64_t got, std::uint64_t expected) {
        ++result_.checked;
        if (got != expected) fail(what + ": bits " + hex64(got) + ", expected " + hex64(expected));
    }
    // A call that failed outright: every value it should have given counts wrong.
    void callFailed(const std::string& what, int status, std::size_t values) {
        // A whole batch is charged at once but takes only one of the kept messages, so a failed
        // series of 500 samples adds 500 to both counts and one line of text.
        result_.checked += values;
        result_.wrong += values;
        keep(what + ": status " + std::to_string(status) + " (" + std::to_string(values) +
             " values unread)");
    }
    // A value that could not be compared (a record of the wrong channel).
    void unreadable(const std::string& text) {
        ++result_.checked;
        fail(text);
    }
    // Raises `wrong` without touching `checked`; compare and unreadable count the value themselves
    // first. Called directly for a failed configuration, which is no golden value, so a result may
    // show more wrong than checked.
    void fail(const std::string& text) {
        ++result_.wrong;
        keep(text);
    }
    // Moves the result out, so it must be the last use of a Tally.
    PathResult take() { return std::move(result_); }

private:
    void keep(const std::string& text) {
        // Only the text is capped; the counts go on past it.
        if (result_.firstFailures.size() < kKept) result_.firstFailures.push_back(text);
    }

    static constexpr std::size_t kKept = 12;
    PathResult result_;
};

std::string rawName(std::uint32_t raw) {
    char text[16];
    std::snprintf(text, sizeof text, "raw %06X", static_cast<unsigned>(raw));
    return text;
}

std::string sampleName(int gain, std::uint32_t raw) {
    return "gain " + std::to_string(gain) + " " + rawName(raw);
}

// Configures `channel` enabled at `gain`, the module echoing.
bool configure(const Functions& f, DAQ_Handle handle, const AnswerNext& answer,
               unsigned channel, int gain, Tally& tally) {
    // The gain must be within 1..127, which parseGain ensures, so it fills the low seven bits and
    // leaves the top one alone: gain 10 gives 0x8A.
    const std::uint8_t config = static_cast<std::uint8_t>(0x80 | gain);
    // The echo has to be scripted before the call, because `answer` applies to the next request.
    answer(frame({wire::kSetADCConf.code, static_cast<std::uint8_t>(channel), config}));
    const int status = f.setADCConf(handle, channel, 1, gain);
    if (status != DAQ_Ok) {
        tally.fail("DAQ_SetADCConf channel " + std::to_string(channel) + ": status " +
                   std::to_string(status));
    }
    return status == DAQ_Ok;
}

// Golden values grouped by gain (in file order) and by raw sample.
struct Grouped {
    // The pointers refer to elements of the vector given to group, which must outlive this and
    // must not be resized meanwhile. Repeated gain and sample pairs are kept, and each is checked.
    std::map<int, std::vector<const VoltsValue*>> byGain;
    std::map<std::uint32_t, std::vector<const VoltsValue*>> byRaw;
};

Grouped group(const std::vector<VoltsValue>& volts) {
    Grouped g;
    for (const VoltsValue& v : volts) {
        g.byGain[v.gain].push_back(&v);
        g.byRaw[v.raw].push_back(&v);
    }
    return g;
}

// Channel `gain` at gain `gain`: for the three reads that take any channel number.
PathResult checkReadADC(const Grouped& g, const Functions& f, DAQ_Handle h, const AnswerNext& answer) {
    Tally tally("DAQ_ReadADC");
    for (const auto& [gain, values] : g.byGain) {
        // Relies on checkGoldenValues having configured this channel at the same gain; DAQ_ReadADC
        // itself is given no gain. Gains stop at 127, so the cast loses nothing.
        const auto channel = static_cast<std::uint8_t>(gain);
        for (const VoltsValue* v : values) {
            Bytes payload{wire::kReadADC.code, channel};
            putBE(payload, v->raw, 3);
            answer(frame(payload));
            double volts = 0.0;
            const int status = f.readADC(h, channel, &volts);
            if (status != DAQ_Ok) {
                tally.callFailed(sampleName(gain, v->raw), status, 1);
            } else {
                tally.compare(sampleName(gain, v->raw), bitsOf(volts), v->bits);
            }
        }
    }
    return tally.take();
}

// Every sample of a gain in one series.
PathResult checkReadADCEx(const Grouped& g, const Functions& f, DAQ_Handle h,
                          const AnswerNext& answer) {
    Tally tally("DAQ_ReadADCEx");
    for (const auto& [gain, values] : g.byGain) {
        const auto channel = static_cast<std::uint8_t>(gain);
        const auto n = static_cast<std::uint32_t>(values.size());
        // The header mirrors the arguments of the call below: flag 1, settingA n, settingB 1. For
        // two samples it reads code, channel, 01, 00 00 02, 00 00 01, and the six sample bytes
        // follow.
        Bytes payload{wire::kReadADCEx.code, channel, 1};  // flag, then settingA and settingB
        putBE(payload, n, 3);
        putBE(payload, 1, 3);
        for (const VoltsValue* v : values) putBE(payload, v->raw, 3);
        answer(frame(payload));
        std::vector<double> volts(n + 1);
        int count = -1;
        const int status = f.readADCEx(h, channel, 1, static_cast<int>(n), 1, &count, volts.data());
        const std::string what = "gain " + std::to_string(gain) + " series";
        // A different count would leave samples without a reliable partner in `values`, so the
        // whole series counts as wrong instead of being compared in part.
        if (status != DAQ_Ok || count != static_cast<int>(n)) {
            tally.callFailed(what + " of " + std::to_string(n) + " (count " +
                                 std::to_string(count) + ")",
                             status, n);
            continue;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            tally.compare(sampleName(gain, values[i]->raw) + " (sample " + std::to_string(i) + ")",
                          bitsOf(volts[i]), values[i]->bits);
        }
    }
    return tally.take();
}

// One sample at every gain in one multi-channel reply.
PathResult checkReadADCs(const Grouped& g, const Functions& f, DAQ_Handle h,
                         const AnswerNext& answer) {
    Tally tally("DAQ_ReadADCs");
    // Each record is four bytes, a channel number and the same raw sample, so one reply shows that
    // sample converted at each gain listed for it.
    for (const auto& [raw, values] : g.byRaw) {
        Bytes payload{wire::kReadADCs.code};
        for (const VoltsValue* v : values) {
            payload.push_back(static_cast<std::uint8_t>(v->gain));
            putBE(payload, raw, 3);
        }
        answer(frame(payload));
        // Element 0 receives the number of records and the ids follow, so channels[i + 1] belongs
        // to volts[i]. Starting at -1 means a call that returns success without filling the array
        // cannot pass the count test.
        std::vector<int> channels(DAQ_RECORD_IDS, -1);
        std::vector<double> volts(DAQ_RECORD_VALUES);
        const int status = f.readADCs(h, channels.data(), volts.data());
        const std::string what = rawName(raw) + " at every gain";
        if (status != DAQ_Ok || channels[0] != static_cast<int>(values.size())) {
            tally.callFailed(what + " (" + std::to_string(channels[0]) + " records)", status,
                             values.size());
            continue;
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            const VoltsValue* v = values[i];
            // Records are expected in the order they were sent. A wrong id is reported as such,
            // since its voltage may belong to another gain.
            if (channels[i + 1] != v->gain) {
                tally.unreadable(sampleName(v->gain, raw) + ": record names channel " +
                                 std::to_string(channels[i + 1]));
            } else {
                tally.compare(sampleName(v->gain, raw), bitsOf(volts[i]), v->bits);
            }
        }
    }
    return tally.take();
}

// The snapshot's analog ids are six bits: the gains in groups of 64, channel
// i of a group at its i-th gain.
PathResult checkReadAll(const Grouped& g, const Functions& f, DAQ_Handle h,
                        const AnswerNext& answer) {
    Tally tally("DAQ_ReadAll");
    std::vector<int> gains;
    for (const auto& entry : g.byGain) gains.push_back(entry.first);
    // With gains 1 to 127, the first pass puts gains 1..64 on channels 0..63 and the second puts
    // gains 65..127 on channels 0..62.
    for (std::size_t start = 0; start < gains.size(); start += DAQ_MAX_SNAPSHOT_RECORDS) {
        const std::size_t end = std::min(gains.size(), start + DAQ_MAX_SNAPSHOT_RECORDS);
        std::map<int, std::uint8_t> channelOf;
        bool configured = true;
        for (std::size_t i = start; i < end; ++i) {
            const auto channel = static_cast<std::uint8_t>(i - start);
            channelOf[gains[i]] = channel;
            // configure stands left of && so that it still runs after an earlier failure, and each
            // channel that fails gets its own entry.
            configured = configure(f, h, answer, channel, gains[i], tally) && configured;
        }
        // The group's samples are not attempted at all, since their channels may hold other gains;
        // the failed configurations are what show in `wrong`.
        if (!configured) continue;
        for (const auto& [raw, values] : g.byRaw) {
            std::vector<const VoltsValue*> inGroup;
            Bytes payload{wire::kReadAll.code};
            for (const VoltsValue* v : values) {
                // Only gains in the current group have a channel now; a sample's other gains are
                // taken up in their own group's pass.
                const auto it = channelOf.find(v->gain);
                if (it == channelOf.end()) continue;
                inGroup.push_back(v);
                payload.push_back(static_cast<std::uint8_t>(wire::kTagAnalog | it->second));
                putBE(payload, raw, 3);
            }
            // A raw sample listed for no gain of this group has nothing to send, so no reply is
            // scripted and no call is made.
            if (inGroup.empty()) continue;
            answer(frame(payload));
            // The id arrays follow the count-first layout used for DAQ_ReadADCs. Only the analog
            // part is examined afterwards.
            std::vector<int> ids(DAQ_SNAPSHOT_IDS, -1), lines(DAQ_SNAPSHOT_IDS, -1),
                counters(DAQ_SNAPSHOT_IDS, -1), states(DAQ_SNAPSHOT_VALUES), counts(DAQ_SNAPSHOT_VALUES);
            std::vector<double> volts(DAQ_SNAPSHOT_VALUES);
            const int status = f.readAll(h, ids.data(), volts.data(), lines.data(), states.data(),
                                         counters.data(), counts.data());
            if (status != DAQ_Ok || ids[0] != static_cast<int>(inGroup.size())) {
                tally.callFailed(rawName(raw) + " snapshot (" +
                                     std::to_string(ids[0]) + " analog records)",
                                 status, inGroup.size());
                continue;
            }
            for (std::size_t i = 0; i < inGroup.size(); ++i) {
                const VoltsValue* v = inGroup[i];
                // The id that comes back is the channel within the group, not the gain: gain 65 in
                // the second group of a full set returns as channel 0.
                if (ids[i + 1] != channelOf[v->gain]) {
                    tally.unreadable(sampleName(v->gain, raw) + ": record names channel " +
                                     std::to_string(ids[i + 1]));
                } else {
                    tally.compare(sampleName(v->gain, raw), bitsOf(volts[i]), v->bits);
                }
            }
        }
    }
    return tally.take();
}

PathResult checkReadCalibrator(const std::vector<CalibrationValue>& pairs, const Functions& f,
                               DAQ_Handle h, const AnswerNext& answer) {
    Tally tally("DAQ_ReadCalibrator");
    constexpr std::uint8_t kSelectorA = 0x21;
    constexpr std::uint8_t kSelectorB = 0x43;
    for (const CalibrationValue& c : pairs) {
        // selectorB is repeated first, as it is sent.
        Bytes payload{wire::kReadCalibrator.code, kSelectorB, kSelectorA};
        // The widths match the file's fields, 8 hex digits for the first and 6 for the second.
        putBE(payload, c.first, 4);
        putBE(payload, c.second, 3);
        answer(frame(payload));
        double first = 0.0;
        double second = 0.0;
        const int status = f.readCalibrator(h, kSelectorA, kSelectorB, &first, &second);
        // The text takes 22 characters and a terminator, well inside the buffer.
        char what[48];
        std::snprintf(what, sizeof what, "fields %08X %06X", static_cast<unsigned>(c.first),
                      static_cast<unsigned>(c.second));
        if (status != DAQ_Ok) {
            // One call yields both doubles of a pair, hence two values lost.
            tally.callFailed(what, status, 2);
            continue;
        }
        tally.compare(std::string(what) + " first", bitsOf(first), c.firstBits);
        tally.compare(std::string(what) + " second", bitsOf(second), c.secondBits);
    }
    return tally.take();
}

}  // namespace

bool readGoldenValues(const std::string& dir, GoldenValues* out, std::string* error) {
    // Filled locally and moved to *out only at the end, so a failure in either file leaves the
    // caller's values untouched.
    GoldenValues read;
    const bool volts = forEachLine(joined(dir, kVoltsFile), error, [&](const auto& fields) {
        VoltsValue v{};
        std::uint64_t raw = 0;
        // The field count is tested first, which is what makes the indexing after it valid. A line
        // holds a decimal gain, 6 hex digits of sample and 16 of expected bits, and six digits
        // always fit the 32-bit `raw`.
        if (fields.size() != 3 || !parseGain(fields[0], &v.gain) || !parseHex(fields[1], 6, &raw) ||
            !parseHex(fields[2], 16, &v.bits)) {
            return false;
        }
        v.raw = static_cast<std::uint32_t>(raw);
        read.volts.push_back(v);
        return true;
    });
    if (!volts) return false;
    const bool calibration = forEachLine(joined(dir, kCalibrationFile), error, [&](const auto& fields) {
        CalibrationValue c{};
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        if (fields.size() != 4 || !parseHex(fields[0], 8, &first) || !parseHex(fields[1], 6, &second) ||
            !parseHex(fields[2], 16, &c.firstBits) || !parseHex(fields[3], 16, &c.secondBits)) {
            return false;
        }
        c.first = static_cast<std::uint32_t>(first);
        c.second = static_cast<std::uint32_t>(second);
        read.calibration.push_back(c);
        return true;
    });
    if (!calibration) return false;
    // Without this, a file of comments would lead to a check that compares nothing and reports no
    // errors.
    if (read.volts.empty() || read.calibration.empty()) {
        *error = "no golden values in " + dir;
        return false;
    }
    *out = std::move(read);
    return true;
}

std::vector<PathResult> checkGoldenValues(const GoldenValues& golden, const Functions& f,
                                          DAQ_Handle handle, const AnswerNext& answer) {
    const Grouped g = group(golden.volts);
    std::vector<PathResult> results;

    Tally setup("DAQ_SetADCConf");
    // Sets channel number equal to gain for each gain present, the arrangement the first three
    // reads depend on.
    for (const auto& entry : g.byGain) {
        configure(f, handle, answer, static_cast<unsigned>(entry.first), entry.first, setup);
    }
    PathResult configured = setup.take();
    // If any channel could not be set, the setup result is returned alone, because the reads would
    // convert at unknown gains. When all succeed it is left out of the list.
    if (configured.wrong != 0) return {configured};

    results.push_back(checkReadADC(g, f, handle, answer));
    results.push_back(checkReadADCEx(g, f, handle, answer));
    results.push_back(checkReadADCs(g, f, handle, answer));
    // Must follow the three reads above, as it reassigns the low channels. After a full set of
    // gains channel 1 is left at gain 66, and a later DAQ_ReadADC check would no longer match its
    // expected values.
    results.push_back(checkReadAll(g, f, handle, answer));
    results.push_back(checkReadCalibrator(golden.calibration, f, handle, answer));
    return results;
}

// Failures are indented under their function's line. When `wrong` exceeds the number of lines
// below it, the rest were counted but not kept, or several values shared one failed call.
std::string describe(const std::vector<PathResult>& results) {
    std::string out;
    for (const PathResult& r : results) {
        out += r.function + ": " + std::to_string(r.checked) + " values, " +
               std::to_string(r.wrong) + " wrong\n";
        for (const std::string& failure : r.firstFailures) out += "  " + failure + "\n";
    }
    return out;
}

}  // namespace usbdaq::golden
