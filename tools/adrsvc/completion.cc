// adrsvc completion: the shell completion scripts, the candidates they ask
// for, and a plain listing of the commands and their options, all taken
// from the command tree that main builds out of the one command table, so
// none can fall behind it.
//
// Each script only hands the command line to "adrsvc completion SHELL --
// WORD..." and offers what comes back: command words (a unique prefix leads
// on, as it does when the command runs), options, interface names from the
// services the line names, or ":dirs" / ":files" for the shell to complete
// itself.
#include <CLI/CLI.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "session.h"

namespace adrsvc_tool {

namespace {

// The command tree's root, taken when the completion command is declared and
// complete by the time it runs.
const CLI::App *tree_root = nullptr;
std::string chosen_shell;
std::vector<std::string> line_words;

constexpr const char *shells[] = {"bash", "zsh", "fish"};

std::vector<std::string> option_names(const CLI::Option &opt) {
    std::vector<std::string> names;
    for (const auto &l : opt.get_lnames()) names.push_back("--" + l);
    for (const auto &s : opt.get_snames()) names.push_back("-" + s);
    return names;
}

const CLI::Option *find_option(const CLI::App &app, const std::string &word) {
    for (const CLI::Option *opt : app.get_options()) {
        if (opt->get_positional()) continue;
        for (const auto &name : option_names(*opt))
            if (name == word) return opt;
    }
    return nullptr;
}

std::vector<const CLI::App *> children(const CLI::App &app) {
    auto subs = app.get_subcommands([](const CLI::App *) { return true; });
    return {subs.begin(), subs.end()};
}

// The child a word names: itself, or the one child it is a unique prefix of.
const CLI::App *child_named(const CLI::App &app, const std::string &word) {
    const CLI::App *found = nullptr;
    for (const CLI::App *sub : children(app)) {
        if (sub->get_name() == word) return sub;
        if (sub->get_name().starts_with(word)) {
            if (found) return nullptr;
            found = sub;
        }
    }
    return found;
}

// Where the words before the cursor lead.
struct Place {
    const CLI::App *node = nullptr;
    int positionals = 0;                    // arguments given to node so far
    std::vector<std::string> given;         // option names on the line
    const CLI::Option *value_of = nullptr;  // the option the cursor's word is a value of
    std::string config, transport;
};

Place walk(const std::vector<std::string> &before) {
    Place place;
    place.node = tree_root;
    for (size_t i = 1; i < before.size(); ++i) {
        const std::string &word = before[i];
        if (word.starts_with("-")) {
            const CLI::Option *opt = find_option(*place.node, word);
            if (!opt) opt = find_option(*tree_root, word);
            if (!opt) continue;
            for (const auto &name : option_names(*opt)) place.given.push_back(name);
            if (opt->get_expected_max() == 0) continue;
            if (i + 1 == before.size()) {
                place.value_of = opt;
                break;
            }
            const std::string &value = before[++i];
            if (opt->check_lname("config")) place.config = value;
            if (opt->check_lname("transport")) place.transport = value;
            continue;
        }
        if (const CLI::App *sub = child_named(*place.node, word)) {
            // "help" takes the words of a command.
            place.node =
                sub->get_name() == "help" && sub->get_parent() == tree_root ? tree_root : sub;
            place.positionals = 0;
        } else {
            ++place.positionals;
        }
    }
    return place;
}

// The interface names the services report; none when they cannot be asked.
std::vector<std::string> interface_names(const Place &place) {
    std::vector<std::string> names;
    try {
        ServicesChoice choice;
        choice.config_path = place.config;
        choice.transport_dir = place.transport;
        choice.sample =
            std::find(place.given.begin(), place.given.end(), "--sample") != place.given.end();
        choice.quiet = true;
        Session session(std::move(choice));
        adrsvc_if_addr_list *raw = nullptr;
        if (adrsvc_get_if_inet_addrs(session.endpoint(), ADRSVC_IF_INDEX_ALL, &raw) != ADRSVC_OK)
            return names;
        Owned<adrsvc_if_addr_list> list(raw);
        for (uint32_t i = 0, n = ntohl(list->count); i < n; ++i) {
            const std::string name = interface_name(list->entries[i].ifindex);
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
    } catch (const std::exception &) {
    }
    return names;
}

// The positional argument a node's next argument fills, if any (one that
// takes several takes the rest).
const CLI::Option *positional_at(const CLI::App &app, int index) {
    for (const CLI::Option *opt : app.get_options()) {
        if (!opt->get_positional()) continue;
        if (index-- == 0 || opt->get_items_expected_max() > 1) return opt;
    }
    return nullptr;
}

// What may stand at the cursor: one candidate per line.
std::vector<std::string> candidates(const std::vector<std::string> &words) {
    if (words.empty()) return {};
    const std::string cur = words.back();
    const Place place = walk({words.begin(), words.end() - 1});
    std::vector<std::string> out, offered;
    // fish shows a description after a tab; the other shells take the word.
    const auto offer = [&](const std::string &word, const std::string &description = "") {
        if (!word.starts_with(cur) ||
            std::find(offered.begin(), offered.end(), word) != offered.end())
            return;
        offered.push_back(word);
        const std::string line = description.substr(0, description.find('\n'));
        out.push_back(chosen_shell == "fish" && !line.empty() ? word + "\t" + line : word);
    };
    if (place.value_of) {
        const std::string type = place.value_of->get_type_name();
        if (type == "DIR") return {":dirs"};
        if (type == "FILE") return {":files"};
        if (type == "NAME")
            for (const auto &name : interface_names(place)) offer(name);
        return out;
    }
    if (cur.starts_with("-")) {
        // Each option once, under its long name (its short one only when the
        // word is one), and not again once it is on the line.
        for (const CLI::App *app : {place.node, tree_root}) {
            for (const CLI::Option *opt : app->get_options()) {
                if (opt->get_positional()) continue;
                const auto names = option_names(*opt);
                if (std::any_of(names.begin(), names.end(), [&](const std::string &n) {
                        return std::count(place.given.begin(), place.given.end(), n) > 0;
                    }))
                    continue;
                if (!cur.starts_with("--") && cur.size() > 1 && !opt->get_snames().empty())
                    offer("-" + opt->get_snames().front(), opt->get_description());
                else
                    offer(names.front(), opt->get_description());
            }
            if (place.node == tree_root) break;
        }
        return out;
    }
    for (const CLI::App *sub : children(*place.node))
        offer(sub->get_name(), sub->get_description());
    if (place.node->get_name() == "completion" && place.positionals == 0)
        for (const char *shell : shells) offer(shell);
    const CLI::Option *next = positional_at(*place.node, place.positionals);
    const std::string arg = next ? next->get_name() : "";
    if (arg == "NAME")
        for (const auto &name : interface_names(place)) offer(name);
    // The VSANs whose interfaces the services report.
    if (arg == "N" && place.node->get_name() == "vsan")
        for (const auto &name : interface_names(place))
            if (name.starts_with("vsan")) offer(name.substr(4));
    if (arg == "WHAT")
        for (const char *kind : {"address", "route", "link"}) offer(kind);
    if (arg == "STATE")
        for (const char *state : {"master", "backup"}) offer(state);
    return out;
}

// Each command's words, then a tab and its options: the listing that the
// manual page is checked against.
void print_commands(const CLI::App &app, const std::string &path) {
    std::string options;
    for (const CLI::Option *opt : app.get_options()) {
        if (opt->get_positional()) continue;
        for (const auto &s : opt->get_snames()) options += (options.empty() ? "-" : " -") + s;
        for (const auto &l : opt->get_lnames()) options += (options.empty() ? "--" : " --") + l;
    }
    std::printf("%s\t%s\n", path.c_str(), options.c_str());
    for (const CLI::App *sub : children(app)) print_commands(*sub, path + " " + sub->get_name());
}

constexpr const char *bash_script =
    R"script(# bash completion for adrsvc; written by "adrsvc completion bash".
_adrsvc() {
    local IFS=$'\n' cur=${COMP_WORDS[COMP_CWORD]}
    local -a replies
    replies=($("${COMP_WORDS[0]}" completion bash -- "${COMP_WORDS[@]:0:COMP_CWORD+1}" 2>/dev/null))
    case ${replies[0]-} in
    :dirs) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")) ;;
    :files) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")) ;;
    *) COMPREPLY=("${replies[@]}") ;;
    esac
}
complete -F _adrsvc adrsvc
)script";

constexpr const char *zsh_script = R"script(#compdef adrsvc
# zsh completion for adrsvc; written by "adrsvc completion zsh".
_adrsvc() {
    local -a replies
    replies=("${(@f)$(${words[1]} completion zsh -- "${(@)words[1,CURRENT]}" 2>/dev/null)}")
    case ${replies[1]-} in
    (:dirs) _directories ;;
    (:files) _files ;;
    (*) [[ -n ${replies[1]-} ]] && compadd -- "${replies[@]}" ;;
    esac
}
if [[ ${funcstack[1]-} == _adrsvc ]]; then _adrsvc "$@"; else compdef _adrsvc adrsvc; fi
)script";

constexpr const char *fish_script =
    R"script(# fish completion for adrsvc; written by "adrsvc completion fish".
function __adrsvc_complete
    set -l cur "$(commandline -ct)"
    set -l words (commandline -opc) $cur
    set -l replies ($words[1] completion fish -- $words 2>/dev/null)
    switch "$replies[1]"
        case :dirs
            __fish_complete_directories $cur
        case :files
            __fish_complete_path $cur
        case '*'
            printf '%s\n' $replies
    end
end
complete -c adrsvc -f -a '(__adrsvc_complete)'
)script";

}  // namespace

void completion_args(CLI::App &app, Args &) {
    tree_root = app.get_parent();
    app.add_option("SHELL", chosen_shell,
                   "bash, zsh or fish: its completion script; commands: each command and its "
                   "options")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh", "fish", "commands"}));
    app.add_option("WORDS", line_words,
                   "After --: a command line to complete, as the shell's script passes it");
}

int completion(Invocation &) {
    if (!line_words.empty()) {
        for (const auto &word : candidates(line_words)) std::printf("%s\n", word.c_str());
    } else if (chosen_shell == "bash") {
        std::fputs(bash_script, stdout);
    } else if (chosen_shell == "zsh") {
        std::fputs(zsh_script, stdout);
    } else if (chosen_shell == "fish") {
        std::fputs(fish_script, stdout);
    } else {
        print_commands(*tree_root, "adrsvc");
    }
    return 0;
}

}  // namespace adrsvc_tool
