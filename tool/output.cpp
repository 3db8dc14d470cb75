/*
 * Formats results as an aligned table, CSV or JSON text and writes text to stdout. Table collects
 * string cells, and render and csv lay out the same rows. emitJson passes its text to emit, which
 * turns a failed write or flush into a FileFailure.
 */
#include "output.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <unistd.h>

#include "failure.h"

namespace usbdaq::tool {

Table::Table(std::vector<std::string> headers, std::vector<std::size_t> leftColumns)
    : headers_(std::move(headers)), left_(headers_.size(), false) {
    // at() throws for a column number beyond the headers.
    for (std::size_t c : leftColumns) left_.at(c) = true;
}

void Table::add(std::vector<std::string> row) {
    // Pads a short row with empty cells and cuts a long one, so render can index every row by
    // header column.
    row.resize(headers_.size());
    rows_.push_back(std::move(row));
}

namespace {

// Display width of UTF-8 text: code points, not bytes ("±" is one column).
std::size_t width(std::string_view text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string Table::render() const {
    std::vector<std::size_t> widths(headers_.size());
    for (std::size_t c = 0; c < headers_.size(); ++c) {
        widths[c] = width(headers_[c]);
        for (const auto& row : rows_) widths[c] = std::max(widths[c], width(row[c]));
    }
    std::string out;
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            // Cannot wrap below zero, since widths[c] is the maximum over the header and all rows.
            std::string pad(widths[c] - width(cells[c]), ' ');
            if (c > 0) text += "  ";
            text += left_[c] ? cells[c] + pad : pad + cells[c];
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text + '\n';
    };
    line(headers_);
    for (const auto& row : rows_) line(row);
    return out;
}

std::string Table::csv() const {
    std::string out;
    auto line = [&](const std::vector<std::string>& cells) {
        for (std::size_t c = 0; c < cells.size(); ++c) {
            if (c > 0) out += ',';
            out += csvField(cells[c]);
        }
        out += '\n';
    };
    line(headers_);
    for (const auto& row : rows_) line(row);
    return out;
}

Json jsonNumber(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

void emitJson(const Json& value) {
    emit(value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");  // a path need not be UTF-8
}

std::string csvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        // A quote inside the field is doubled: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

std::string humanVolts(double volts) {
    // 5e-7 is half of the last printed decimal, so -0.0000004 prints as "+0.000000 V".
    if (std::abs(volts) < 5e-7) volts = 0.0;  // no "-0.000000 V"
    return fmt::format("{:+.6f} V", volts);
}

std::string exactNumber(double value) { return fmt::format("{}", value); }

void emit(std::string_view text) {
    // The flush is part of the check: fwrite may only fill the buffer, and a full disk then shows
    // up at fflush.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        throw FileFailure("cannot write to standard output");
}

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace usbdaq::tool
