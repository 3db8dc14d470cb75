// The bash completion of the tool, written from its own command tree (at
// build time, by `usbdaq --bash-completion`).
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace usbdaq::tool {

std::string bashCompletion(CLI::App& app);

}  // namespace usbdaq::tool
