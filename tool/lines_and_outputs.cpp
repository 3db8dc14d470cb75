// Digital lines, counters, PWM, analog outputs and calibration values.
#include <cmath>

#include <fmt/format.h>

#include "arguments.h"
#include "commands.h"
#include "failure.h"

namespace usbdaq::tool {

namespace {

// Analog output codes are 16 bits over ±10 V: 16384 is +5 V.
constexpr double kDacVoltsPerCode = 10.0 / 32768.0;

// Prints a list of (id, value) records in the chosen format.
void emitRecords(Format format, const char* idName, const char* valueName,
                 const std::vector<std::pair<int, std::string>>& records, const std::vector<Json>& values) {
    if (format == Format::Json) {
        Json items = Json::array();
        for (std::size_t i = 0; i < records.size(); ++i) items.push_back({{idName, records[i].first}, {valueName, values[i]}});
        emitJson({{fmt::format("{}s", idName), items}});
        return;
    }
    Table t({idName, valueName});
    for (const auto& [id, value] : records) t.add({fmt::format("{}", id), value});
    emit(format == Format::Csv ? t.csv() : t.render());
}

// A command that sets something: a sentence for a person, the settings for a script.
void emitDone(Format format, const std::string& sentence, const Json& fields) {
    switch (format) {
        case Format::Human: emit(sentence + "\n"); break;
        case Format::Json: emitJson(fields); break;
        case Format::Csv: {
            Table t({"field", "value"});
            for (const auto& [name, value] : fields.items())
                t.add({name, value.is_string() ? value.get<std::string>() : value.dump()});
            emit(t.csv());
            break;
        }
    }
}

std::string number(long long v) { return fmt::format("{}", v); }

}  // namespace

void runDgtRead(Format format, std::optional<int> line) {
    Module module;
    std::vector<std::pair<int, std::string>> records;
    std::vector<Json> values;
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
    emitDone(format, fmt::format("digital line {} driven {}", line, state ? "high" : "low"),
             {{"line", line}, {"state", state}});
}

void runCounterRead(Format format, std::optional<int> counter) {
    Module module;
    std::vector<std::pair<int, std::string>> records;
    std::vector<Json> values;
    // Counters are 32-bit values with their bits unchanged; shown unsigned.
    auto add = [&](int id, int v) {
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
        int ids[DAQ_RECORD_IDS], values[DAQ_RECORD_VALUES];
        checked("cannot read the counters", [&] { return DAQ_ReadCnters(module.handle(), ids, values); });
        for (int i = 0; i < ids[0]; ++i) add(ids[i + 1], values[i]);
    }
    emitRecords(format, "counter", "value", records, values);
}

void runCounterConfig(Format format, int counter, int flag) {
    Module module;
    requireCounter(module, counter);
    checked(fmt::format("cannot configure counter {}", counter),
            [&] { return DAQ_SetCnterConf(module.handle(), counter, flag); });
    emitDone(format, fmt::format("counter {} {}", counter, flag ? "reset and counting" : "stopped"),
             {{"counter", counter}, {"flag", flag ? 1 : 0}});
}

void runPwm(Format format, int line, int periodUs, int duty) {
    Module module;
    requireDigitalLine(module, line);
    checked(fmt::format("cannot start PWM on digital line {}", line),
            [&] { return DAQ_WriteDgtPWM(module.handle(), line, periodUs, duty); });
    emitDone(format,
             fmt::format("digital line {} driven with PWM: period {} µs ({:g} Hz), duty {}%", line, periodUs,
                         1e6 / periodUs, duty),
             {{"line", line}, {"period_us", periodUs}, {"duty", duty}});
}

void runDacLevel(Format format, int channel, int level) {
    Module module;
    const double volts = level * kDacVoltsPerCode;
    checked(fmt::format("cannot set analog output {} to level {} ({:+g} V)", channel, level, volts),
            [&] { return DAQ_WriteDACVolt(module.handle(), channel, level); });
    emitDone(format, fmt::format("analog output {} set to level {} ({:+.4f} V)", channel, level, volts),
             {{"channel", channel}, {"level", level}, {"volts", volts}});
}

void runDacWave(Format format, int channel, int waveform, int milliHertz) {
    Module module;
    const auto name = waveformName(waveform);
    const std::string shown = name ? fmt::format("{} (waveform {})", *name, waveform)
                                   : fmt::format("waveform {} (a number the tool has no name for)", waveform);
    checked(fmt::format("cannot start {} on analog output {}", shown, channel),
            [&] { return DAQ_WriteDACWave(module.handle(), channel, milliHertz, waveform); });
    emitDone(format, fmt::format("analog output {} driven with {} at {:g} Hz", channel, shown, milliHertz / 1000.0),
             {{"channel", channel},
              {"waveform", waveform},
              {"waveform_name", name ? Json(*name) : Json(nullptr)},
              {"millihertz", milliHertz}});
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
            emitJson({{"selector_a", selectorA},
                      {"selector_b", selectorB},
                      {"first", jsonNumber(first)},
                      {"second", jsonNumber(second)},
                      {"second_millionths", jsonNumber(millionths)}});
            break;
        case Format::Csv:
            emit(fmt::format("selector_a,selector_b,first,second,second_millionths\n{},{},{},{},{}\n", selectorA,
                             selectorB, exactNumber(first), exactNumber(second), exactNumber(millionths)));
            break;
    }
}

}  // namespace usbdaq::tool
