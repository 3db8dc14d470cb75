// The tool's command line (usbdaq's arguments) on arbitrary words.
//
// Input: the arguments, separated by NUL or newline bytes (so no argument
// holds a line break), at most 32 of them. Whatever the words, parsing
// throws nothing and ends in exactly one of three ways:
// - an invocation to run: exit code 0, nothing to print;
// - text for stdout (help, version, completion): exit code 0, no invocation;
// - a bad argument: the usage exit code and one line on stderr that says so,
//   no invocation.
// The same words parse to the same outcome a second time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arguments.h"
#include "failure.h"

namespace {

[[noreturn]] void fail(const char* what, const std::vector<std::string>& args) {
    std::fprintf(stderr, "arguments: %s for:", what);
    for (const std::string& a : args) std::fprintf(stderr, " '%s'", a.c_str());
    std::fprintf(stderr, "\n");
    std::abort();
}

constexpr std::size_t kMaxArguments = 32;

std::vector<std::string> argumentsOf(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0 || data[i] == '\n') {
            if (args.size() == kMaxArguments) break;
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    if (size == 0) args.clear();
    return args;
}

bool oneLine(const std::string& text) {
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace usbdaq::tool;
    const std::vector<std::string> args = argumentsOf(data, size);
    const Parsed first = parseArguments(args);

    if (first.invocation) {
        if (first.exitCode != 0 || !first.out.empty() || !first.err.empty()) fail("an invocation with output", args);
    } else if (!first.out.empty()) {
        if (first.exitCode != 0 || !first.err.empty()) fail("stdout text with an error", args);
    } else {
        if (first.exitCode != kExitUsage) fail("no invocation, no text and not a usage error", args);
        if (!oneLine(first.err)) fail("the usage error is not one line", args);
        if (first.err.rfind("usbdaq: bad arguments: ", 0) != 0) fail("the usage error does not say so", args);
    }

    const Parsed again = parseArguments(args);
    if (again.exitCode != first.exitCode || again.out != first.out || again.err != first.err ||
        again.invocation.has_value() != first.invocation.has_value()) {
        fail("a second parse differs", args);
    }
    return 0;
}
