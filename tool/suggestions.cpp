/*
 * Checks a command line against the CLI11 command tree before the real parse, so that a mistyped
 * option or command gets a message with a near match. prescan walks the arguments while keeping
 * the chain of commands entered so far, looks options up along that chain, and returns an empty
 * string when it has no complaint. reworded serves the parse itself, putting some of CLI11's own
 * errors into plainer words.
 */
#include "suggestions.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "command_tree.h"

namespace usbdaq::tool {

namespace {

// Names are compared with their dashes put back, since CLI11 stores them without; options that are
// purely positional are passed over.
const CLI::Option* findOption(const CLI::App* app, const std::string& name) {
    for (const CLI::Option* o : app->get_options()) {
        if (!o->nonpositional()) continue;
        for (const auto& l : o->get_lnames())
            if (name == "--" + l) return o;
        for (const auto& s : o->get_snames())
            if (name == "-" + s) return o;
    }
    return nullptr;
}

// Levenshtein distance in a single row: before row[j] is overwritten it holds the value from the
// line above, and diagonal keeps that line's value for j - 1. Swapped letters cost two edits, so
// "lgo" to "log" is 2.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The closest of `candidates` to `word`, when it is close enough to be a slip.
std::string suggestion(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    // Two edits make most three-letter words another ("foo", "log"): only one is a slip there.
    std::size_t bestDistance = word.size() <= 3 ? 2 : 3;
    for (const auto& c : candidates) {
        std::size_t d = editDistance(word, c);
        // Strictly less, so the starting value is one above the edits allowed, and the earlier of
        // two equally close candidates wins.
        if (d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    return best.empty() ? "" : fmt::format(" (did you mean {}?)", best);
}

// Lets "-5" and "-.5" through as values instead of unknown options.
bool looksLikeNumber(const std::string& t) {
    return t.size() > 1 && t[0] == '-' && (std::isdigit(static_cast<unsigned char>(t[1])) || t[1] == '.');
}

}  // namespace

std::string prescan(CLI::App& app, const std::vector<std::string>& args, std::string* path) {
    std::vector<CLI::App*> chain{&app};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& t = args[i];
        if (t == "--") break;
        if (t.size() > 1 && t[0] == '-' && !looksLikeNumber(t)) {
            const std::string name = t.substr(0, t.find('='));
            const CLI::Option* found = nullptr;
            // Searches from the innermost command outwards, so a parent's options are also
            // accepted after a subcommand.
            for (auto it = chain.rbegin(); it != chain.rend() && !found; ++it) found = findOption(*it, name);
            // Help ends the scan with no complaint, even if later arguments are wrong, and leaves
            // *path untouched.
            if (name == "-h" || name == "--help") return "";
            if (!found) {
                std::vector<std::string> known{"--help"};
                for (CLI::App* a : chain)
                    for (const CLI::Option* o : a->get_options())
                        if (o->get_group() != "")
                            for (const auto& l : o->get_lnames()) known.push_back("--" + l);
                *path = pathOf(chain.back());
                return fmt::format("unknown option '{}' for `usbdaq{}`{}", name, path->empty() ? "" : " " + *path,
                                   suggestion(name, known));
            }
            // In "--name value" the next argument is skipped, or it would be taken for a command;
            // "--name=value" already holds its value, and an option that can go without one skips
            // nothing.
            if (found->get_expected_min() != 0 && t.find('=') == std::string::npos) ++i;  // its value
            continue;
        }
        auto subs = subcommandsOf(chain.back());
        if (subs.empty()) continue;  // a value for the command's positionals
        auto match = std::find_if(subs.begin(), subs.end(), [&](CLI::App* s) { return s->get_name() == t; });
        if (match == subs.end()) {
            *path = pathOf(chain.back());
            std::vector<std::string> names;
            for (CLI::App* s : subs) names.push_back(s->get_name());
            std::string all;
            for (const auto& n : names) all += (all.empty() ? "" : ", ") + n;
            return fmt::format("unknown command '{}'{}; the commands are {}", path->empty() ? t : *path + " " + t,
                               suggestion(t, names), all);
        }
        // Later words are matched against this command's own subcommands.
        chain.push_back(*match);
    }
    *path = pathOf(chain.back());
    // The arguments ran out, or "--" was met, while the innermost command still has subcommands to
    // choose from.
    auto subs = subcommandsOf(chain.back());
    if (!subs.empty()) {
        std::string all;
        for (CLI::App* sub : subs) all += (all.empty() ? "" : ", ") + sub->get_name();
        if (chain.size() == 1) return fmt::format("no command given; the commands are {}", all);
        return fmt::format("`usbdaq {}` needs a command: {}", *path, namesOf(subs));
    }
    return "";
}

std::string reworded(const CLI::ParseError& e) {
    std::string what = e.what();
    // The 10 is the length of " excludes " with both spaces: "--a excludes --b" becomes "--a and
    // --b cannot be used together".
    if (auto at = what.find(" excludes "); at != std::string::npos)
        return fmt::format("{} and {} cannot be used together", what.substr(0, at), what.substr(at + 10));
    if (auto at = what.find(": At Most 1 required but received "); at != std::string::npos)
        return fmt::format("{} is given more than once", what.substr(0, at));
    if (what.rfind("The following arguments were not expected: ", 0) == 0)
        return "unexpected " + what.substr(44);
    return what;
}

}  // namespace usbdaq::tool
