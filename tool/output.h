// Output in the three forms the tool speaks: an aligned table for a person,
// JSON and CSV for a script.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace usbdaq::tool {

enum class Format { Human, Json, Csv };

// Columns are right-aligned (numbers) unless named in leftColumns.
class Table {
public:
    explicit Table(std::vector<std::string> headers, std::vector<std::size_t> leftColumns = {});
    void add(std::vector<std::string> row);
    std::size_t rows() const { return rows_.size(); }
    // The table as text, one line per row after the header line.
    std::string render() const;
    // Header line and rows as CSV.
    std::string csv() const;

private:
    std::vector<std::string> headers_;
    std::vector<bool> left_;
    std::vector<std::vector<std::string>> rows_;
};

using Json = nlohmann::ordered_json;  // keys in the order written
// A finite double as a JSON number; null where JSON has none (infinity, not-a-number).
Json jsonNumber(double value);
// One JSON document on one line of stdout.
void emitJson(const Json& value);
// A CSV field, quoted when it holds a comma, quote or line break.
std::string csvField(std::string_view text);
// Volts for a person: "+4.999999 V".
std::string humanVolts(double volts);
// Volts for a script: shortest round-trip text.
std::string exactNumber(double value);

// Writes text to stdout whole; a closed or full stdout is a FileFailure.
void emit(std::string_view text);
bool stdoutIsTerminal();

}  // namespace usbdaq::tool
