// What the tool says about a command line it cannot take: an unknown
// command or option named with the closest one ("did you mean ...?"), a
// group without its command, and CLI11's own messages reworded where they
// mislead.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace usbdaq::tool {

// Walks the words as the parser will, to name what it cannot: an unknown
// command or option, a group without its command. Returns the error line or
// "", and the deepest command named.
std::string prescan(CLI::App& app, const std::vector<std::string>& args, std::string* path);

// CLI11's messages, reworded where they mislead.
std::string reworded(const CLI::ParseError& e);

}  // namespace usbdaq::tool
