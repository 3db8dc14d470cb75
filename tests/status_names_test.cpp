// The status-name table against the public header: every enumerator of
// enum DAQ_Status has exactly one entry, with its own name and value.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "api/status_names.h"
#include "usbdaq.h"

namespace usbdaq {
namespace {

// Enumerator name -> value, read from the header's enum DAQ_Status.
std::map<std::string, int> headerStatuses() {
    std::ifstream in(USBDAQ_PUBLIC_HEADER);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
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

}  // namespace
}  // namespace usbdaq
