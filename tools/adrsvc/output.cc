// Where the commands' answers go: standard output in text or JSON, and the
// library's own printing kept off standard output when it holds JSON.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <adrsvc.h>

#include "cli.h"

namespace adrsvc_tool {

bool interface_up(const Invocation &invocation, if_index idx) {
    if (!invocation.json_output()) return is_interface_up(idx) != 0;
    std::fflush(stdout);
    const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);  // not for the shell's commands
    if (saved >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
    const bool up = is_interface_up(idx) != 0;
    std::fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    return up;
}

void print_json(const json &data, const Output &output) {
    const bool pretty = output.pretty || isatty(STDOUT_FILENO);
    std::printf("%s\n",
                data.dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace).c_str());
}

void Invocation::emit(json data, const std::string &text) const {
    if (output.json) {
        data["schema"] = 1;
        print_json(data, output);
    } else {
        std::fputs(text.c_str(), stdout);
    }
}

}  // namespace adrsvc_tool
