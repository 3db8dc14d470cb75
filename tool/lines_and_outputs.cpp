// Digital lines, counters, PWM, analog outputs and calibration values.
#include <fmt/format.h>

#include "commands.h"
#include "failure.h"

namespace usbdaq::tool {

namespace {

// Prints a list of (id, value) records in the chosen format.
void emitRecords(Format format, const char* idName, const char* valueName,
                 const std::vector<std::pair<int, std::string>>& records) {
    if (format == Format::Json) {
        std::string items;
        for (const auto& [id, value] : records)
            items += fmt::format("{}{{\"{}\":{},\"{}\":{}}}", items.empty() ? "" : ",", idName, id, valueName, value);
        emit(fmt::format("{{\"{}s\":[{}]}}\n", idName, items));
        return;
    }
    Table t({idName, valueName});
    for (const auto& [id, value] : records) t.add({fmt::format("{}", id), value});
    emit(format == Format::Csv ? t.csv() : t.render());
}

// A command that sets something: a sentence for a person, the settings for a script.
void emitDone(Format format, const std::string& sentence,
              const std::vector<std::pair<std::string, std::string>>& fields) {
    switch (format) {
        case Format::Human: emit(sentence + "\n"); break;
        case Format::Json: {
            std::string items;
            for (const auto& [name, value] : fields)
                items += fmt::format("{}{}:{}", items.empty() ? "" : ",", jsonString(name), value);
            emit("{" + items + "}\n");
            break;
        }
        case Format::Csv: {
            Table t({"field", "value"});
            for (const auto& [name, value] : fields) t.add({name, value});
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
    auto shown = [&](int state) {
        return format == Format::Human ? std::string(state != 0 ? "high" : "low") : number(state);
    };
    if (line) {
        int state = 0;
        check(DAQ_ReadDgt(module.handle(), *line, &state), fmt::format("cannot read digital line {}", *line));
        records.emplace_back(*line, shown(state));
    } else {
        int lines[DAQ_RECORD_IDS], states[DAQ_RECORD_VALUES];
        check(DAQ_ReadDgts(module.handle(), lines, states), "cannot read the digital lines");
        for (int i = 0; i < lines[0]; ++i) records.emplace_back(lines[i + 1], shown(states[i]));
    }
    emitRecords(format, "line", "state", records);
}

void runDgtSet(Format format, int line, int state) {
    Module module;
    check(DAQ_WriteDgtStatus(module.handle(), line, state),
          fmt::format("cannot drive digital line {} {}", line, state ? "high" : "low"));
    emitDone(format, fmt::format("digital line {} driven {}", line, state ? "high" : "low"),
             {{"line", number(line)}, {"state", number(state)}});
}

void runCounterRead(Format format, std::optional<int> counter) {
    Module module;
    std::vector<std::pair<int, std::string>> records;
    auto shown = [](int v) { return number(static_cast<std::uint32_t>(v)); };
    if (counter) {
        int value = 0;
        check(DAQ_ReadCnter(module.handle(), *counter, &value), fmt::format("cannot read counter {}", *counter));
        records.emplace_back(*counter, shown(value));
    } else {
        int ids[DAQ_RECORD_IDS], values[DAQ_RECORD_VALUES];
        check(DAQ_ReadCnters(module.handle(), ids, values), "cannot read the counters");
        for (int i = 0; i < ids[0]; ++i) records.emplace_back(ids[i + 1], shown(values[i]));
    }
    emitRecords(format, "counter", "value", records);
}

void runCounterConfig(Format format, int counter, int flag) {
    Module module;
    check(DAQ_SetCnterConf(module.handle(), counter, flag), fmt::format("cannot configure counter {}", counter));
    emitDone(format, fmt::format("counter {} configured with flag {} ({})", counter, flag ? 1 : 0,
                                 flag ? "reset and counting" : "stopped"),
             {{"counter", number(counter)}, {"flag", number(flag ? 1 : 0)}});
}

void runPwm(Format format, int line, int periodUs, int duty) {
    Module module;
    check(DAQ_WriteDgtPWM(module.handle(), line, periodUs, duty),
          fmt::format("cannot start PWM on digital line {}", line));
    emitDone(format, fmt::format("digital line {} driven with PWM: period {} µs, duty {}%", line, periodUs, duty),
             {{"line", number(line)}, {"period_us", number(periodUs)}, {"duty", number(duty)}});
}

void runDacLevel(Format format, int channel, int level) {
    Module module;
    check(DAQ_WriteDACVolt(module.handle(), channel, level),
          fmt::format("cannot set analog output {} to level {}", channel, level));
    emitDone(format, fmt::format("analog output {} set to level {}", channel, level),
             {{"channel", number(channel)}, {"level", number(level)}});
}

void runDacWave(Format format, int channel, int waveform, int milliHertz) {
    Module module;
    check(DAQ_WriteDACWave(module.handle(), channel, milliHertz, waveform),
          fmt::format("cannot start waveform {} on analog output {}", waveform, channel));
    emitDone(format,
             fmt::format("analog output {} driven with waveform {} at {:g} Hz", channel, waveform, milliHertz / 1000.0),
             {{"channel", number(channel)}, {"waveform", number(waveform)}, {"millihertz", number(milliHertz)}});
}

void runCal(Format format, int selectorA, int selectorB) {
    Module module;
    double first = 0.0, second = 0.0;
    check(DAQ_ReadCalibrator(module.handle(), selectorA, selectorB, &first, &second),
          fmt::format("cannot read calibration values {} {}", selectorA, selectorB));
    switch (format) {
        case Format::Human:
            emit(fmt::format("calibration {} {}: first {}  second {}\n", selectorA, selectorB, exactNumber(first),
                             exactNumber(second)));
            break;
        case Format::Json:
            emit(fmt::format("{{\"selector_a\":{},\"selector_b\":{},\"first\":{},\"second\":{}}}\n", selectorA,
                             selectorB, jsonNumber(first), jsonNumber(second)));
            break;
        case Format::Csv:
            emit(fmt::format("selector_a,selector_b,first,second\n{},{},{},{}\n", selectorA, selectorB,
                             exactNumber(first), exactNumber(second)));
            break;
    }
}

}  // namespace usbdaq::tool
