// Digital lines, counters, PWM, analog outputs and calibration values.
#include <cmath>

#include <fmt/format.h>

#include "arguments.h"
#include "commands.h"
#include "failure.h"

namespace usbdaq::tool {

namespace {

// What a level, a waveform number, a wave or PWM setting or a counter flag
// means is the module's own: the library sends the numbers. Each command says
// what it sent, and on the tool's own virtual module (--sim) what that module
// makes of it, named as the virtual module's.
//
// The virtual module's output code: 16 bits over ±10 V, so 16384 is +5 V.
constexpr double kVirtualDacVoltsPerCode = wire::kFullScaleVolts / wire::kDacFullScaleCode;

// Prints a list of (id, value) records in the chosen format.
void emitRecords(Format format, const char* idName, const char* valueName,
                 const std::vector<std::pair<int, std::string>>& records, const std::vector<Json>& values) {
    // Entry i of records and entry i of values describe the same record: records holds the text
    // for tables, values the typed value for JSON. The loop indexes values by the size of records,
    // so a caller must add to both for each record.
    if (format == Format::Json) {
        Json items = Json::array();
        for (std::size_t i = 0; i < records.size(); ++i) items.push_back({{idName, records[i].first}, {valueName, values[i]}});
        // The top-level key is idName with an "s" added: "line" gives {"lines": [{"line": 3,
        // "state": 1}]}. An idName therefore needs a plain "s" plural. An empty record list still
        // gives the key, with an empty array.
        emitJson({{fmt::format("{}s", idName), items}});
        return;
    }
    // Both text formats come from this one table and ignore values, so whatever a person or a CSV
    // reader should see has to be in the text of records already.
    Table t({idName, valueName});
    for (const auto& [id, value] : records) t.add({fmt::format("{}", id), value});
    emit(format == Format::Csv ? t.csv() : t.render());
}

// A command that sets something: a sentence for a person, the settings for a script.
void emitDone(Format format, const std::string& sentence, const Json& fields) {
    // The sentence is used for Human only; JSON and CSV carry nothing but fields, so a fact a
    // script needs must be in fields too.
    switch (format) {
        case Format::Human: emit(sentence + "\n"); break;
        case Format::Json: emitJson(fields); break;
        case Format::Csv: {
            Table t({"field", "value"});
            // CSV gets one row per field. A string is taken out with get because dump() would wrap
            // it in JSON quotes; numbers go through dump(), so 5 becomes 5.
            for (const auto& [name, value] : fields.items())
                t.add({name, value.is_string() ? value.get<std::string>() : value.dump()});
            emit(t.csv());
            break;
        }
    }
}

// The long long parameter holds an int and a std::uint32_t alike, so a counter value of 4294967295
// prints unchanged instead of turning negative.
std::string number(long long v) { return fmt::format("{}", v); }

}  // namespace

// One line and all lines end in the same add and emitRecords calls, so asking for one line gives a
// list with a single record, not another shape.
void runDgtRead(Format format, std::optional<int> line) {
    Module module;
    std::vector<std::pair<int, std::string>> records;
    std::vector<Json> values;
    // Adds to both lists at once, which keeps them in step for emitRecords. A person reads "high"
    // for any nonzero state; CSV and JSON keep the number as it was read.
    auto add = [&](int id, int state) {
        records.emplace_back(id, format == Format::Human ? std::string(state != 0 ? "high" : "low") : number(state));
        values.emplace_back(state);
    };
    if (line) {
        requireDigitalLine(module, *line);
        int state = 0;
        checked(fmt::format("cannot read digital line {}", *line),
                [&] { return DAQ_ReadDgt(module.handle(), *line, &state); });
        add(*line, state);
    } else {
        int lines[DAQ_RECORD_IDS], states[DAQ_RECORD_VALUES];
        checked("cannot read the digital lines", [&] { return DAQ_ReadDgts(module.handle(), lines, states); });
        for (int i = 0; i < lines[0]; ++i) add(lines[i + 1], states[i]);
    }
    emitRecords(format, "line", "state", records, values);
}

void runDgtSet(Format format, int line, int state) {
    Module module;
    requireDigitalLine(module, line);
    checked(fmt::format("cannot drive digital line {} {}", line, state ? "high" : "low"),
            [&] { return DAQ_WriteDgtStatus(module.handle(), line, state); });
    // Reached only once checked has returned, so the sentence reports a write that went through.
    emitDone(format, fmt::format("digital line {} driven {}", line, state ? "high" : "low"),
             {{"line", line}, {"state", state}});
}

void runCounterRead(Format format, std::optional<int> counter) {
    Module module;
    std::vector<std::pair<int, std::string>> records;
    std::vector<Json> values;
    // Counters are 32-bit values with their bits unchanged; shown unsigned.
    auto add = [&](int id, int v) {
        // The library hands the count over in an int. The cast brings back the upper half of the
        // range: -1 is shown as 4294967295. The JSON value needs the same cast, or the formats
        // would disagree above 2147483647.
        records.emplace_back(id, number(static_cast<std::uint32_t>(v)));
        values.emplace_back(static_cast<std::uint32_t>(v));
    };
    if (counter) {
        requireCounter(module, *counter);
        int value = 0;
        checked(fmt::format("cannot read counter {}", *counter),
                [&] { return DAQ_ReadCnter(module.handle(), *counter, &value); });
        add(*counter, value);
    } else {
        // Same layout as for the digital lines: the count in ids[0], the ids from ids[1], the
        // counts from counts[0].
        int ids[DAQ_RECORD_IDS], counts[DAQ_RECORD_VALUES];
        checked("cannot read the counters", [&] { return DAQ_ReadCnters(module.handle(), ids, counts); });
        for (int i = 0; i < ids[0]; ++i) add(ids[i + 1], counts[i]);
    }
    emitRecords(format, "counter", "value", records, values);
}

void runCounterConfig(Format format, int counter, int flag) {
    Module module;
    requireCounter(module, counter);
    checked(fmt::format("cannot configure counter {}", counter),
            [&] { return DAQ_SetCnterConf(module.handle(), counter, flag); });
    // This part of the sentence holds for any module; what the flag did is added below only on the
    // virtual module. The JSON and CSV fields are the same in both cases.
    const std::string sent = fmt::format("counter {} configured with flag {} ({})", counter, flag ? 1 : 0,
                                         flag ? "on" : "off");
    emitDone(format,
             onVirtualModule() ? fmt::format("{}: the virtual module {}", sent,
                                             flag ? "has reset it and counts" : "has stopped it")
                               : sent,
             {{"counter", counter}, {"flag", flag ? 1 : 0}});
}

void runPwm(Format format, int line, int periodUs, int duty) {
    Module module;
    requireDigitalLine(module, line);
    checked(fmt::format("cannot start PWM on digital line {}", line),
            [&] { return DAQ_WriteDgtPWM(module.handle(), line, periodUs, duty); });
    // The number is called a "setting" here, without a unit. Only the virtual module's sentence
    // reads it as microseconds: 1000 gives 1000 Hz and 3000 gives 333.333 Hz, with 1e6 making the
    // division a floating-point one.
    const std::string sent = fmt::format("digital line {} driven with PWM: setting {}, duty {}%", line, periodUs, duty);
    emitDone(format,
             onVirtualModule() ? fmt::format("{} (on the virtual module a period of {} µs, {:g} Hz)", sent, periodUs,
                                             1e6 / periodUs)
                               : sent,
             {{"line", line}, {"period_us", periodUs}, {"duty", duty}});
}

void runDacLevel(Format format, int channel, int level) {
    Module module;
    checked(fmt::format("cannot set analog output {} to level {}", channel, level),
            [&] { return DAQ_WriteDACVolt(module.handle(), channel, level); });
    const std::string sent = fmt::format("analog output {} set to level {}", channel, level);
    Json fields{{"channel", channel}, {"level", level}};
    // On a real module the fields end here, so virtual_module_volts is missing rather than null,
    // and a script has to treat it as optional.
    if (!onVirtualModule()) return emitDone(format, sent, fields);
    // The level is signed and scales linearly: 16384 prints as +5.0000 V and -8192 as -2.5000 V.
    const double volts = level * kVirtualDacVoltsPerCode;
    fields["virtual_module_volts"] = volts;
    emitDone(format, fmt::format("{} (the virtual module drives {:+.4f} V)", sent, volts), fields);
}

void runDacWave(Format format, int channel, int waveform, int milliHertz) {
    Module module;
    // The library call takes the wave setting before the waveform, the reverse of this function's
    // own parameters. Both are ints, so the compiler would not notice a swap.
    checked(fmt::format("cannot start waveform {} on analog output {}", waveform, channel),
            [&] { return DAQ_WriteDACWave(module.handle(), channel, milliHertz, waveform); });
    const std::string sent =
        fmt::format("analog output {} driven with waveform {}, wave setting {}", channel, waveform, milliHertz);
    Json fields{{"channel", channel}, {"waveform", waveform}, {"millihertz", milliHertz}};
    if (!onVirtualModule()) return emitDone(format, sent, fields);
    // The name can be absent. The JSON key is then still there with null, and the sentence falls
    // back to the waveform number.
    const auto name = waveformName(waveform);
    // Dividing by 1000.0 keeps the fraction: 1500 gives 1.5 Hz.
    const double hertz = milliHertz / 1000.0;
    fields["virtual_module_waveform"] = name ? Json(*name) : Json(nullptr);
    fields["virtual_module_hz"] = hertz;
    emitDone(format,
             name ? fmt::format("{} (on the virtual module a {} at {:g} Hz)", sent, *name, hertz)
                  : fmt::format("{} (on the virtual module waveform {} at {:g} Hz; the tool has no name for it)",
                                sent, waveform, hertz),
             fields);
}

void runCal(Format format, int selectorA, int selectorB) {
    Module module;
    double first = 0.0, second = 0.0;
    checked(fmt::format("cannot read the calibration pair for selectors {} and {}", selectorA, selectorB),
            [&] { return DAQ_ReadCalibrator(module.handle(), selectorA, selectorB, &first, &second); });
    // The module sends the first as a plain number (8.24 fixed point) and the
    // second in millionths (16.8 fixed point); the library scales that to a fraction.
    const double millionths = std::round(second * 1e6 * 256.0) / 256.0;  // the field's exact value
    switch (format) {
        case Format::Human: {
            Table t({"field", "value", "unit"}, {0, 2});
            t.add({"first", exactNumber(first), "plain number (8.24 fixed point)"});
            t.add({"second", exactNumber(second), fmt::format("fraction: {:g} millionths (16.8 fixed point)",
                                                              millionths)});
            emit(fmt::format("calibration pair for selectors A={} B={}\n{}", selectorA, selectorB, t.render()));
            break;
        }
        case Format::Json:
            // Both forms of the second value are given: the fraction as the library returns it and
            // the millionths worked out above.
            emitJson({{"selector_a", selectorA},
                      {"selector_b", selectorB},
                      {"first", jsonNumber(first)},
                      {"second", jsonNumber(second)},
                      {"second_millionths", jsonNumber(millionths)}});
            break;
        case Format::Csv:
            // Unlike emitDone, this writes one row with a column per value. The header is typed by
            // hand, so its names and the arguments after it must stay in the same order.
            emit(fmt::format("selector_a,selector_b,first,second,second_millionths\n{},{},{},{},{}\n", selectorA,
                             selectorB, exactNumber(first), exactNumber(second), exactNumber(millionths)));
            break;
    }
}

}  // namespace usbdaq::tool
