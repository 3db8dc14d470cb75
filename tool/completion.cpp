/*
 * Turns the parser's command tree into a bash script. One recursive walk fills three strings: the
 * steps from one command path to the next, the words offered at a path, and the options that take
 * a value; a format template then sets them into a shell function. At run time that function
 * follows the typed words to a path, then offers files, nothing or that path's words. Paths are
 * subcommand names joined by slashes, and the keys of the value table must be spelled the same
 * way.
 */
#include "completion.h"

#include <functional>
#include <map>

#include <fmt/format.h>

#include "command_tree.h"

namespace usbdaq::tool {

namespace {

// Words a value can take, for completion.
const std::map<std::string, std::string> kValueWords{
    {"dgt/set", "high low on off"},
    {"counter/config", "on off"},
    {"dac/wave", "sine square triangle sawtooth"},
};

}  // namespace

std::string bashCompletion(CLI::App& app) {
    std::string cases, words, valued;
    std::function<void(CLI::App*, const std::string&)> walk = [&](CLI::App* a, const std::string& key) {
        std::string w;
        for (CLI::App* s : subcommandsOf(a)) {
            std::string sub = key.empty() ? s->get_name() : key + "/" + s->get_name();
            // Under "dgt" the subcommand "set" gives "dgt:set") path=dgt/set. A typed word that
            // matches no step, such as a value, leaves the path as it was.
            cases += fmt::format("            \"{}:{}\") path={} ;;\n", key, s->get_name(), sub);
            w += s->get_name() + " ";
            walk(s, sub);
        }
        for (const CLI::Option* o : a->get_options()) {
            if (o->get_group().empty() || !o->nonpositional()) continue;
            for (const auto& l : o->get_lnames()) {
                w += "--" + l + " ";
                // The space on both sides keeps "--out" from being taken as already there because
                // of "--output".
                if (o->get_expected_min() != 0 && valued.find(" --" + l + " ") == std::string::npos)
                    valued += " --" + l + " ";
            }
            for (const auto& s : o->get_snames()) {
                w += "-" + s + " ";
                if (o->get_expected_min() != 0 && valued.find(" -" + s + " ") == std::string::npos)
                    valued += " -" + s + " ";
            }
        }
        if (auto v = kValueWords.find(key); v != kValueWords.end()) w += v->second + " ";
        if (!w.empty()) w.pop_back();
        words += fmt::format("        \"{}\") words=\"{}\" ;;\n", key, w);
    };
    walk(&app, "");
    std::string valuedCase;
    for (std::size_t at = 0; (at = valued.find_first_not_of(' ', at)) != std::string::npos;) {
        std::size_t end = valued.find(' ', at);
        std::string o = valued.substr(at, end - at);
        // These four have arms of their own in the script, which complete file names.
        if (o != "-o" && o != "--output" && o != "--plot" && o != "--device")
            valuedCase += (valuedCase.empty() ? "" : "|") + o;
        at = end;
    }
    // Doubled braces come out as single ones; the three bare pairs take cases, valuedCase and
    // words in that order.
    return fmt::format(R"(# bash completion for usbdaq; written by `usbdaq --bash-completion` at build time.
_usbdaq() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}" prev="" path="" word words i
    ((COMP_CWORD > 0)) && prev="${{COMP_WORDS[COMP_CWORD - 1]}}"
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${{COMP_WORDS[i]}}"
        case "$path:$word" in
{}        esac
    done
    case "$prev" in
        -o|--output|--plot) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --device) COMPREPLY=($(compgen -f -- "${{cur:-/dev/tty}}")); return ;;
        {}) COMPREPLY=(); return ;;
    esac
    case "$path" in
{}    esac
    COMPREPLY=($(compgen -W "$words --help" -- "$cur"))
}}
complete -F _usbdaq usbdaq
)",
                       cases, valuedCase, words);
}

}  // namespace usbdaq::tool
