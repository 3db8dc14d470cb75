// Prints python/usbdaq/_statuses.py from the library's status table, so that
// the Python package says what the tool says. The test
// python_status_table_is_current fails when the committed file differs; to
// bring it up to date:
//   build/tests/usbdaq_python_status_table > python/usbdaq/_statuses.py
#include <cstdio>
#include <string>

#include "api/status_names.h"

namespace {

std::string quoted(const char* text) {
    std::string out = "\"";
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '"') out += '\\';
        out += *c;
    }
    return out + "\"";
}

}  // namespace

int main() {
    std::puts("\"\"\"The library's status codes: value and meaning by the name in include/usbdaq.h.\n"
              "\n"
              "Generated from src/api/status_names.cpp by tests/python_status_table.cpp; do not\n"
              "edit (the test python_status_table_is_current holds it to the table).\n"
              "\"\"\"\n"
              "\n"
              "STATUSES = {");
    for (const usbdaq::StatusEntry& e : usbdaq::statusTable()) {
        std::printf("    %s: (%d, %s),\n", quoted(e.name).c_str(), e.value, quoted(e.meaning).c_str());
    }
    std::puts("}");
    return 0;
}
