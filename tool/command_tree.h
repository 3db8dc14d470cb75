// Walking the tool's command tree (CLI11's apps and options): what the
// parser, its suggestions, the bash completion and the help for the man
// page all need.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace usbdaq::tool {

// The command path "dgt set" of a subcommand.
inline std::string pathOf(const CLI::App* sub) {
    std::string path;
    for (const CLI::App* a = sub; a != nullptr && a->get_parent() != nullptr; a = a->get_parent())
        path = a->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

inline std::vector<CLI::App*> subcommandsOf(CLI::App* app) {
    return app->get_subcommands([](CLI::App*) { return true; });
}

inline std::string namesOf(const std::vector<CLI::App*>& subs) {
    std::string out;
    for (std::size_t i = 0; i < subs.size(); ++i)
        out += (i == 0 ? "" : i + 1 == subs.size() ? " or " : ", ") + subs[i]->get_name();
    return out;
}

}  // namespace usbdaq::tool
