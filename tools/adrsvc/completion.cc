// adrsvc completion: the bash completion script, and a plain listing of the
// commands and their options, both written from the command tree that main
// builds out of the one command table, so neither can fall behind it.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

namespace adrsvc_tool {

namespace {

// The command tree's root, taken when the completion command is declared and
// complete by the time it runs.
const CLI::App *tree_root = nullptr;
std::string chosen_shell;

struct Node {
    std::string path;                   // "adrsvc show ip", "adrsvc" for the root
    std::vector<std::string> children;  // the words that may follow
    std::vector<std::string> options;   // -x and --long names
    std::vector<std::string> value_options;
    int name_position = -1;  // which positional is an interface name
};

void collect(const CLI::App &app, const std::string &path, std::vector<Node> &nodes) {
    Node node{path, {}, {}, {}, -1};
    int positional = 0;
    for (const CLI::Option *opt : app.get_options()) {
        if (opt->get_positional()) {
            if (opt->get_name() == "NAME" && node.name_position < 0)
                node.name_position = positional;
            ++positional;
            continue;
        }
        std::vector<std::string> names;
        for (const auto &s : opt->get_snames()) names.push_back("-" + s);
        for (const auto &l : opt->get_lnames()) names.push_back("--" + l);
        node.options.insert(node.options.end(), names.begin(), names.end());
        if (opt->get_expected_max() > 0)
            node.value_options.insert(node.value_options.end(), names.begin(), names.end());
    }
    const auto subs = app.get_subcommands([](const CLI::App *) { return true; });
    for (const CLI::App *sub : subs) node.children.push_back(sub->get_name());
    nodes.push_back(node);
    for (const CLI::App *sub : subs) collect(*sub, path + " " + sub->get_name(), nodes);
}

std::string joined(const std::vector<std::string> &words) {
    std::string out;
    for (const auto &w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Each command's words, then a tab and its options: the listing that the
// manual page is checked against.
void print_commands(const std::vector<Node> &nodes) {
    for (const Node &node : nodes)
        std::printf("%s\t%s\n", node.path.c_str(), joined(node.options).c_str());
}

constexpr const char *bash_function = R"bash(
# The words so far lead through the command tree; an option taking a value
# skips that value. An interface name is completed from the interfaces the
# services report, asked with the line's own global options (--config,
# --transport).
_adrsvc() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local path=adrsvc positionals=0 word i
    local -a global=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ " ${_adrsvc_value_options[adrsvc]-} " == *" $word "* ]]; then
            global+=("$word" "${COMP_WORDS[i+1]}")
            i=$((i + 1))
        elif [[ " ${_adrsvc_value_options[$path]-} " == *" $word "* ]]; then
            i=$((i + 1))
        elif [[ $word == -* ]]; then
            :
        elif [[ " ${_adrsvc_children[$path]-} " == *" $word "* ]]; then
            path+=" $word"
            positionals=0
        else
            positionals=$((positionals + 1))
        fi
    done
    if [[ " ${_adrsvc_value_options[adrsvc]-} ${_adrsvc_value_options[$path]-} " == *" $prev "* ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        local options=${_adrsvc_options[$path]-}
        [[ $path == adrsvc ]] || options+=" ${_adrsvc_options[adrsvc]}"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    local words=${_adrsvc_children[$path]-}
    if [[ ${_adrsvc_name_position[$path]-} == "$positionals" ]]; then
        words+=" $("${COMP_WORDS[0]}" "${global[@]}" show ip interface brief 2>/dev/null |
                   awk 'NR > 1 {print $1}')"
    fi
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F _adrsvc adrsvc
)bash";

void print_bash(const std::vector<Node> &nodes) {
    std::printf("# bash completion for adrsvc; written by \"adrsvc completion bash\".\n");
    const auto table = [&nodes](const char *name, auto field) {
        std::printf("declare -gA %s=(\n", name);
        for (const Node &node : nodes) {
            const std::string value = field(node);
            if (!value.empty())
                std::printf("    [\"%s\"]=\"%s\"\n", node.path.c_str(), value.c_str());
        }
        std::printf(")\n");
    };
    table("_adrsvc_children", [](const Node &n) { return joined(n.children); });
    table("_adrsvc_options", [](const Node &n) { return joined(n.options); });
    table("_adrsvc_value_options", [](const Node &n) { return joined(n.value_options); });
    table("_adrsvc_name_position", [](const Node &n) {
        return n.name_position < 0 ? std::string() : std::to_string(n.name_position);
    });
    std::fputs(bash_function, stdout);
}

}  // namespace

void completion_args(CLI::App &app, Args &) {
    tree_root = app.get_parent();
    app.add_option("SHELL", chosen_shell,
                   "bash: the completion script; commands: each command and its options")
        ->required()
        ->check(CLI::IsMember({"bash", "commands"}));
}

int completion(Invocation &) {
    std::vector<Node> nodes;
    collect(*tree_root, "adrsvc", nodes);
    if (chosen_shell == "bash")
        print_bash(nodes);
    else
        print_commands(nodes);
    return 0;
}

}  // namespace adrsvc_tool
