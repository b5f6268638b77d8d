// adrsvc: asks the switch's address-configuration, VRRP and context services,
// and checks addresses and routes, through libadrsvc.
//
// Exit codes: 0 done (a check: usable); 1 a query failed or a check refused;
// 2 bad command line or bad switch description.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>

#include "cli.h"
#include "session.h"

namespace {

using namespace adrsvc_tool;

constexpr const char *footer =
    "Without --transport the services emulator runs inside adrsvc on its built-in sample "
    "switch (or the --config description).\nExit codes: 0 done, 1 a query failed or a "
    "check refused, 2 bad input.";

// The subcommand for a command's words, creating the groups on the way.
CLI::App &subcommand_for(CLI::App &app, const std::string &path, const char *help,
                         std::map<std::string, CLI::App *> &made) {
    CLI::App *node = &app;
    std::string prefix;
    std::istringstream words(path);
    for (std::string word; words >> word;) {
        prefix += prefix.empty() ? word : " " + word;
        auto it = made.find(prefix);
        if (it == made.end()) {
            CLI::App *child = node->add_subcommand(word, prefix == path ? help : "");
            child->require_subcommand(0, 1);
            it = made.emplace(prefix, child).first;
        } else if (prefix == path) {
            it->second->description(help);
        }
        node = it->second;
    }
    return *node;
}

// The full command words of a subcommand ("show ip interface").
std::string words_of(const CLI::App *app) {
    std::string words;
    for (; app && app->get_parent(); app = app->get_parent())
        words = app->get_name() + (words.empty() ? "" : " " + words);
    return words;
}

const CLI::App *deepest_parsed(const CLI::App *app) {
    for (const CLI::App *sub : app->get_subcommands())
        if (sub->parsed()) return deepest_parsed(sub);
    return app;
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "adrsvc: %s\n", message.c_str());
    return 2;
}

// One line for a refused command line.
std::string parse_error_line(const CLI::App &app, const CLI::ParseError &e) {
    const CLI::App *where = deepest_parsed(&app);
    const std::string words = words_of(where);
    const std::string prefix = (words.empty() ? "" : words + ": ");
    const std::string what = e.what();
    if (dynamic_cast<const CLI::RequiredError *>(&e) ||
        dynamic_cast<const CLI::ExtrasError *>(&e)) {
        auto rest = where->remaining();
        if (rest.empty()) rest = app.remaining();
        if (!rest.empty()) {
            const std::string &word = rest.front();
            if (word.starts_with("-")) return prefix + "unknown option '" + word + "' (try --help)";
            if (what.find("subcommand") != std::string::npos)
                return prefix + "unknown command '" + word + "' (try --help)";
            return prefix + "unexpected argument '" + word + "' (try --help)";
        }
        if (what.find("subcommand") != std::string::npos)
            return prefix + "a command is required (try --help)";
    }
    return prefix + what + " (try --help)";
}

}  // namespace

int main(int argc, char **argv) {
    // A closed output pipe must not kill the program before it has stopped
    // the emulator and removed its transport directory.
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"adrsvc: the IP configuration of the switch's interfaces, through libadrsvc.",
                 "adrsvc"};
    app.fallthrough();
    app.require_subcommand(1);
    app.footer(footer);

    std::string config_path, transport_dir;
    bool json_output = false;
    auto *config = app.add_option("--config", config_path,
                                  "Run the emulator on this switch description (JSON)");
    app.add_option("--transport", transport_dir,
                   "Talk to the services running on this transport directory instead")
        ->excludes(config);
    app.add_flag("--json", json_output, "Machine-readable output");

    Args args;
    std::map<std::string, CLI::App *> made;
    std::map<const CLI::App *, const Command *> handlers;
    for (const Command &command : commands()) {
        CLI::App &sub = subcommand_for(app, command.path, command.help, made);
        if (command.declare) command.declare(sub, args);
        if (command.run) handlers[&sub] = &command;
    }
    // Groups without a handler of their own need one of their commands.
    for (auto &[path, sub] : made)
        if (!handlers.count(sub)) sub->require_subcommand(1);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usage_error(parse_error_line(app, e));
    }

    // The deepest command given is the one that runs (show ip interface brief
    // rather than show ip interface).
    const CLI::App *chosen = deepest_parsed(&app);
    while (chosen && !handlers.count(chosen)) chosen = chosen->get_parent();
    if (!chosen) return usage_error("no command given (try --help)");

    Session session(config_path, transport_dir);
    Context context{session, args, json_output};
    try {
        const int rc = handlers[chosen]->run(context);
        std::fflush(stdout);
        return rc;
    } catch (const UsageError &e) {
        return usage_error(words_of(chosen) + ": " + e.what());
    } catch (const QueryError &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "adrsvc: %s: %s\n", words_of(chosen).c_str(), e.what());
        return 1;
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "adrsvc: %s: failed: %s\n", words_of(chosen).c_str(), e.what());
        return 1;
    }
}
