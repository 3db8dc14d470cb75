// The status-name table against the public header: every enumerator of
// enum DAQ_Status has exactly one entry, with its own name and value.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/status_names.h"
#include "instrument_table.h"
#include "usbdaq.h"

namespace usbdaq {
namespace {

std::string headerText() {
    std::ifstream in(USBDAQ_PUBLIC_HEADER);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Enumerator name -> value, read from the header's enum DAQ_Status.
std::map<std::string, int> headerStatuses() {
    const std::string all = headerText();
    const std::size_t begin = all.find("enum DAQ_Status {");
    const std::size_t end = all.find("};", begin);
    if (begin == std::string::npos || end == std::string::npos) return {};
    // Comments may mention other names; only "NAME = VALUE" declares one.
    std::string body = std::regex_replace(all.substr(begin, end - begin),
                                          std::regex(R"(/\*[\s\S]*?\*/)"), "");
    std::map<std::string, int> out;
    const std::regex entry(R"((DAQ_\w+)\s*=\s*(\d+))");
    for (std::sregex_iterator it(body.begin(), body.end(), entry), last; it != last; ++it) {
        out[(*it)[1].str()] = std::stoi((*it)[2].str());
    }
    return out;
}

TEST(StatusNames, EveryHeaderValueHasItsNameAndMeaning) {
    const std::map<std::string, int> header = headerStatuses();
    ASSERT_GE(header.size(), 10u) << "could not read enum DAQ_Status from " << USBDAQ_PUBLIC_HEADER;
    for (const auto& [name, value] : header) {
        SCOPED_TRACE(name);
        EXPECT_EQ(statusName(value), name);
        EXPECT_GT(std::string(statusMeaning(value)).size(), 5u);
        EXPECT_EQ(std::string(statusMeaning(value)).find('\n'), std::string::npos);
    }
    // And the table holds nothing the header does not declare.
    std::set<int> values;
    for (const StatusEntry& e : statusTable()) {
        EXPECT_TRUE(header.contains(e.name)) << e.name;
        EXPECT_TRUE(values.insert(e.value).second) << "duplicate value " << e.value;
    }
    EXPECT_EQ(statusTable().size(), header.size());
}

TEST(StatusNames, CompiledValuesAgree) {
    EXPECT_STREQ(statusName(DAQ_Ok), "DAQ_Ok");
    EXPECT_STREQ(statusName(DAQ_ErrTimeout), "DAQ_ErrTimeout");
    EXPECT_STREQ(statusName(DAQ_ErrReplyChannel), "DAQ_ErrReplyChannel");
    EXPECT_STREQ(statusName(DAQ_ErrInternal), "DAQ_ErrInternal");
}

TEST(StatusNames, UnknownValues) {
    for (int v : {3, -1, 10, 101, 106}) {
        SCOPED_TRACE(v);
        EXPECT_STREQ(statusName(v), "unknown status");
        EXPECT_STRNE(statusMeaning(v), statusMeaning(DAQ_Ok));
    }
}

TEST(StatusNames, TableIsAscending) {
    const auto table = statusTable();
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].value, table[i].value);
}

// The comment of one enumerator in the header, whitespace folded.
std::string headerComment(const std::string& enumerator) {
    const std::string all = headerText();
    const std::regex comment(enumerator + R"(\s*=\s*\d+,?\s*/\*([\s\S]*?)\*/)");
    std::smatch m;
    if (!std::regex_search(all, m, comment)) return {};
    return std::regex_replace(m[1].str(), std::regex(R"(\s+)"), " ");
}

// The single-item reads answered with a frame for another item: the header's
// word on DAQ_ErrInvalid (which of them it names) is what each returns, and
// each one it does not name gives DAQ_ErrBadReply.
TEST(StatusNames, TheHeaderNamesTheReadsThatRefuseAForeignHeader) {
    const std::string invalid = headerComment("DAQ_ErrInvalid");
    ASSERT_NE(invalid.find("wrong reply header"), std::string::npos) << invalid;
    const std::string listed = invalid.substr(invalid.find("wrong reply header"));
    const auto named = [&](const std::string& function) {
        // Named in the list, not as the one that gives another status.
        return listed.find(function + ",") != std::string::npos ||
               listed.find(function + ";") != std::string::npos;
    };
    using test::Outputs;
    struct Case {
        std::string function;
        std::function<int(DAQ_Handle, Outputs&)> call;
        std::string request;
        std::string foreignReply;  // the right command for another item
        test::CacheEntries cache;
    };
    const std::vector<Case> cases = {
        {"DAQ_ReadADC", [](DAQ_Handle h, Outputs& o) { return DAQ_ReadADC(h, 3, &o.volts[0]); },
         "AA 02 00 03", "AA 00 00 05 00 04 40 00 00", {{3, 0x81}}},
        {"DAQ_ReadDgt", [](DAQ_Handle h, Outputs& o) { return DAQ_ReadDgt(h, 4, &o.values[0]); },
         "AA 02 08 04", "AA 00 00 03 08 05 01", {}},
        {"DAQ_ReadCnter", [](DAQ_Handle h, Outputs& o) { return DAQ_ReadCnter(h, 1, &o.values[0]); },
         "AA 02 10 01", "AA 00 00 06 10 02 00 00 00 01", {}},
        {"DAQ_ReadADCEx",
         [](DAQ_Handle h, Outputs& o) { return DAQ_ReadADCEx(h, 2, 0, 0, 0, &o.count, o.volts.data()); },
         "AA 09 48 02 00 00 00 00 00 00 00", test::frame("48 03 00 00 00 00 00 00 00 40 00 00"), {{2, 0x81}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        const int expected = named(c.function) ? DAQ_ErrInvalid : DAQ_ErrBadReply;
        test::runRow({c.function.c_str(), c.call, c.request, c.foreignReply, expected, {}, c.cache});
    }
}

// Each status's remedy is its row's, a status with none has "", and a number
// that is no status has none either.
TEST(StatusNames, EachRemedyIsItsStatusRowsOwn) {
    std::size_t withRemedy = 0;
    for (const StatusEntry& e : statusTable()) {
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(statusRemedy(e.value), e.remedy);
        if (e.remedy[0] != '\0') ++withRemedy;
    }
    EXPECT_GT(withRemedy, 0u);
    EXPECT_STREQ(statusRemedy(-12345), "");
}

}  // namespace
}  // namespace usbdaq
