// adrsvc: asks the switch's address-configuration, VRRP and context services,
// and checks addresses and routes, through libadrsvc.
//
// Exit codes: 0 done (a check: usable); 1 a query failed or a check refused;
// 2 bad command line or bad switch description.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>

#include "cli.h"
#include "adrsvc_host.h"
#include "session.h"

namespace {

using namespace adrsvc_tool;

#define ADRSVC_TOOL_TEXT(x)        #x
#define ADRSVC_TOOL_NUMBER_TEXT(x) ADRSVC_TOOL_TEXT(x)

// Every subcommand's help ends with the global options and the notes, so
// they are listed wherever --help is asked; the top level lists its options
// itself and ends with the notes alone.
constexpr const char *global_options =
    "Global options, before or after the command:\n"
    "  -j, --json           JSON output (docs/json.md); compact unless -p or a terminal\n"
    "  -p, --pretty         with -j, indented JSON (as on a terminal)\n"
    "  -q, --quiet          no note on standard error about the built-in sample switch\n"
    "  --config FILE        run the emulator on this switch description\n"
    "  --sample             run the emulator on its built-in sample switch\n"
    "  --transport DIR      ask the services running on this transport directory\n"
    "  --timeout SECONDS    the longest any one request waits for its reply (decimal, e.g.\n"
    "                       2 or 0.5); without it each waits the library's own limit for\n"
    "                       its message, up to " ADRSVC_TOOL_NUMBER_TEXT(
        ADRSVC_HOST_DEFAULT_WAIT_UNITS) " wait units; for wait, how long it waits\n"
    "  -V, --version        the program's version\n";
constexpr const char *notes =
    "Commands and subcommands may be shortened to a unique prefix (sh ip int br).\n"
    "Services: those of --transport, else of ADRSVC_TRANSPORT_DIR, else those answering\n"
    "at the host platform's default directory; when that directory exists and none\n"
    "answer there, queries fail. Where it does not exist, or with --sample or\n"
    "--config, the services emulator runs inside adrsvc.\n"
    "ADRSVC_WAIT_UNIT_MS is the transport's wait unit in ms (default 1000).\n"
    "Exit codes: 0 done, 1 a query failed or a check refused, 2 bad input,\n"
    "3 wait address: duplicate address detection failed.";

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

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn a into b.
size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// "; did you mean NAME?" for the one nearest name within two edits (fewer
// for short words), else nothing.
std::string suggestion(const std::string &word, const std::vector<std::string> &names) {
    const size_t limit = std::min<size_t>(2, (word.size() + 1) / 3);
    std::string best;
    size_t best_distance = limit + 1;
    bool tie = false;
    for (const auto &name : names) {
        const size_t distance = edit_distance(word, name);
        if (distance < best_distance) {
            best = name;
            best_distance = distance;
            tie = false;
        } else if (distance == best_distance) {
            tie = true;
        }
    }
    return best.empty() || tie ? "" : "; did you mean " + best + "?";
}

std::vector<std::string> command_names(const CLI::App &app) {
    std::vector<std::string> names;
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        names.push_back(sub->get_name());
    return names;
}

// The long options that may stand at a command: its own and the global ones.
std::vector<std::string> option_names(const CLI::App &where) {
    std::vector<std::string> names;
    for (const CLI::App *app = &where; app; app = app->get_parent())
        for (const CLI::Option *opt : app->get_options())
            for (const auto &name : opt->get_lnames()) names.push_back("--" + name);
    return names;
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
            if (word.starts_with("-"))
                return prefix + "unknown option '" + word + "'" +
                       suggestion(word, option_names(*where)) + " (try --help)";
            if (what.find("subcommand") != std::string::npos)
                return prefix + "unknown command '" + word + "'" +
                       suggestion(word, command_names(*where)) + " (try --help)";
            return prefix + "unexpected argument '" + word + "' (try --help)";
        }
        if (what.find("subcommand") != std::string::npos)
            return prefix + "a command is required (try --help)";
    }
    return prefix + what + " (try --help)";
}

// Whether word is an option, declared on node or above, that takes the next
// word as its value.
bool takes_value(const CLI::App *node, const std::string &word) {
    for (; node; node = node->get_parent())
        if (const CLI::Option *opt = node->get_option_no_throw(word))
            return opt->get_items_expected_min() > 0;
    return false;
}

// Expands unique prefixes of command words in place ("sh ip int br"); an
// ambiguous one is refused with its candidates. Words that match no command
// are left for the parser (arguments, or unknown commands it reports).
void expand_abbreviations(CLI::App &app, std::vector<std::string> &words) {
    CLI::App *node = &app;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string &word = words[i];
        if (word == "--") return;
        if (word.starts_with("-")) {
            if (takes_value(node, word)) ++i;
            continue;
        }
        std::vector<CLI::App *> candidates;
        for (CLI::App *sub : node->get_subcommands([](CLI::App *) { return true; })) {
            if (sub->get_name() == word) {
                candidates = {sub};
                break;
            }
            if (sub->get_name().starts_with(word)) candidates.push_back(sub);
        }
        if (candidates.size() > 1) {
            std::string names;
            for (const CLI::App *sub : candidates)
                names += (names.empty() ? "" : ", ") + sub->get_name();
            const std::string where = words_of(node);
            throw UsageError((where.empty() ? "" : where + ": ") + "ambiguous command '" + word +
                             "': " + names + " (try --help)");
        }
        if (candidates.size() == 1) {
            word = candidates.front()->get_name();
            node = candidates.front();
        }
    }
}

// "help [COMMAND...]" asks what "COMMAND... --help" does, for commands that
// exist (as prefixes too): an unknown one is refused as it is without help.
void help_as_option(const CLI::App &app, std::vector<std::string> &words) {
    size_t i = 0;
    for (; i < words.size() && words[i] != "help"; ++i) {
        if (words[i] == "--" || !words[i].starts_with("-")) return;
        if (takes_value(&app, words[i])) ++i;
    }
    if (i == words.size()) return;
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
    const CLI::App *node = &app;
    for (size_t j = i; j < words.size(); ++j) {
        const std::string &word = words[j];
        if (word.starts_with("-")) {
            if (takes_value(node, word)) ++j;
            continue;
        }
        const CLI::App *next = nullptr;
        for (const CLI::App *sub : node->get_subcommands([](const CLI::App *) { return true; }))
            if (sub->get_name().starts_with(word) && (!next || sub->get_name() == word)) next = sub;
        if (!next) {
            const std::string where = words_of(node);
            throw UsageError("help: " + (where.empty() ? "" : where + ": ") + "unknown command '" +
                             word + "'" + suggestion(word, command_names(*node)) + " (try --help)");
        }
        node = next;
    }
    words.push_back("--help");
}

// Descriptors 0 to 2 closed at start would be taken by the first files the
// program opens (the emulator's stop pipe among them), and its own output
// would then go there; each is opened on /dev/null. false when standard
// output was among them: the answer would be lost.
bool open_standard_descriptors() {
    bool output_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        output_closed |= fd == STDOUT_FILENO;
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    return !output_closed;
}

// Whether standard output is a pipe or socket that nobody reads any more.
bool output_reader_gone() {
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return false;
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
}

// Output that could not be written is a failure, not a success. A reader
// that went away (adrsvc ... | head -1) ends the program quietly, by
// SIGPIPE, as it ends the other tools of a pipeline; the private transport
// directory is gone by then.
int finish_output(int rc) {
    std::cout.flush();
    const bool failed = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout);
    const int err = errno;
    if (!failed && std::fclose(stdout) == 0) return rc;
    const int close_err = failed ? err : errno;
    if (close_err == EPIPE || output_reader_gone()) {
        std::signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
    }
    std::fprintf(stderr, "adrsvc: cannot write standard output: %s\n", std::strerror(close_err));
    return rc == 0 ? 1 : rc;
}

// Names where the services were asked for a failure that says no service
// answers there (it may have ended since the start).
std::string query_failure_line(const Session &session, const QueryError &e) {
    const int err = ADRSVC_IS_SYSTEM_ERR(e.status) ? ADRSVC_SYSTEM_ERRNO(e.status) : 0;
    if (session.external_dir().empty()) return e.what();
    if (err == ENOENT || err == ECONNREFUSED)
        return std::string("no services at ") + session.external_dir() + " any more: " + e.what();
    if (err == ECONNRESET)
        return std::string("the services at ") + session.external_dir() +
               " ended while asked: " + e.what();
    return e.what();
}

int run(int argc, char **argv) {
    CLI::App app{"adrsvc: the IP configuration of the switch's interfaces, through libadrsvc.",
                 "adrsvc"};
    app.fallthrough();
    app.require_subcommand(1);
    app.footer(std::string(global_options) + notes);
    app.set_version_flag("-V,--version", "adrsvc " ADRSVC_TOOL_VERSION);

    ServicesChoice services;
    std::string timeout;
    Output output;
    auto *config = app.add_option("--config", services.config_path,
                                  "Run the emulator on this switch description (JSON)")
                       ->type_name("FILE");
    auto *sample =
        app.add_flag("--sample", services.sample, "Run the emulator on its built-in sample switch")
            ->excludes(config);
    app.add_option("--transport", services.transport_dir,
                   "Talk to the services running on this transport directory instead")
        ->type_name("DIR")
        ->excludes(config)
        ->excludes(sample);
    app.add_option("--timeout", timeout, "The longest any one request waits for its reply")
        ->type_name("SECONDS");
    app.add_flag("-j,--json", output.json, "Machine-readable output");
    app.add_flag("-p,--pretty", output.pretty, "With -j, indented JSON");
    app.add_flag("-q,--quiet", services.quiet, "No note about the built-in sample switch");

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
    // Listed with the commands; help_as_option turns it into --help first.
    app.add_subcommand("help", "The help of a command: help [COMMAND...] is COMMAND... --help")
        ->allow_extras();
    app.footer(std::string(global_options) + notes);

    std::vector<std::string> words(argv + 1, argv + argc);
    try {
        help_as_option(app, words);
        expand_abbreviations(app, words);
        std::reverse(words.begin(), words.end());  // CLI11 takes them last first
        app.parse(words);
    } catch (const UsageError &e) {
        return usage_error(e.what());
    } catch (const CLI::CallForVersion &) {
        std::printf("adrsvc %s\n", ADRSVC_TOOL_VERSION);
        return 0;
    } catch (const CLI::Success &e) {
        // The top level's help lists the global options in global_options,
        // as every command's help does. (Hidden only now: a refused command
        // line names them.)
        for (CLI::Option *option : app.get_options())
            if (option->get_name() != "--help") option->group("");
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usage_error(parse_error_line(app, e));
    }

    // The deepest command given is the one that runs (show ip interface brief
    // rather than show ip interface).
    const CLI::App *chosen = deepest_parsed(&app);
    while (chosen && !handlers.count(chosen)) chosen = chosen->get_parent();
    if (!chosen) return usage_error("no command given (try --help)");

    try {
        // A wait's --timeout is how long it waits, wherever it stands on the
        // command line: before the command, after the group or after its
        // arguments. Its requests wait no longer either.
        if (chosen->get_option_no_throw("--timeout") != nullptr) {
            if (!timeout.empty() && !args.wait_timeout.empty())
                throw UsageError("--timeout: given twice");
            if (args.wait_timeout.empty()) args.wait_timeout = timeout;
            timeout = args.wait_timeout;
        }
        if (!timeout.empty())
            services.timeout_ms = static_cast<unsigned>(parse_seconds_ms(timeout, "--timeout"));
    } catch (const UsageError &e) {
        return usage_error(e.what());
    }

    Session session(std::move(services));
    Invocation invocation{session, args, output};
    try {
        const int rc = handlers[chosen]->run(invocation);
        std::fflush(stdout);
        return rc;
    } catch (const UsageError &e) {
        return usage_error(words_of(chosen) + ": " + e.what());
    } catch (const QueryError &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "adrsvc: %s: %s\n", words_of(chosen).c_str(),
                     query_failure_line(session, e).c_str());
        return e.exit_code;
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "adrsvc: %s: failed: %s\n", words_of(chosen).c_str(), e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (!open_standard_descriptors()) {
        std::fprintf(stderr, "adrsvc: cannot write standard output: %s\n", std::strerror(EBADF));
        return 1;
    }
    // A closed output pipe must not kill the program before it has stopped
    // the emulator and removed its transport directory.
    std::signal(SIGPIPE, SIG_IGN);
    return finish_output(run(argc, argv));
}
