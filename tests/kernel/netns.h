// What the kernel tests share: a forked child in a network namespace of its
// own that reports as JSON through a pipe, the commands it runs, and the
// host's own name grammar. The test process's own namespace is never
// touched.
#ifndef ADRSVC_TEST_NETNS_H
#define ADRSVC_TEST_NETNS_H

#include <adrsvc.h>
#include <adrsvc_host.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "addresses.h"

namespace adrsvc::test {

using nlohmann::json;

// The switch interface of a kernel name by the host's own grammar, 0 for a
// name of no switch interface.
inline if_index switch_index(const std::string &name) {
    if_index idx = 0;
    return adrsvc_host_if_index_parse(name.c_str(), &idx) == 0 ? idx : 0;
}

inline ip_addr address_of(const std::string &text) { return address(text.c_str()); }

inline std::string text_of(const void *bytes, int family) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, bytes, text, sizeof text);
    return text;
}

inline std::string output_of(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
        pclose(p);
    }
    return out;
}

// A command's JSON output, or null when it printed none (a route get that
// finds no route).
inline json parsed(const std::string &command) {
    json out = json::parse(output_of(command), nullptr, false);
    return out.is_discarded() ? json(nullptr) : out;
}

// Runs a command; when it fails, says so in the report.
inline bool run_one(const std::string &line, json &report) {
    if (std::system(line.c_str()) == 0) return true;
    report["failure"] = "failed: " + line;
    return false;
}

// Runs each command; on the first that fails, says which in the report.
inline bool run_all(const char *const *lines, size_t n, json &report) {
    for (size_t i = 0; i < n; ++i)
        if (!run_one(lines[i], report)) return false;
    return true;
}

// Runs body in a forked child inside a new network namespace and hands back
// the JSON it reported, or {"failure": ...}.
template <class Body>
json report_from_namespace(Body &&body) {
    int fds[2];
    if (pipe(fds) != 0) return {{"failure", "pipe"}};
    const pid_t pid = fork();
    if (pid < 0) return {{"failure", "fork"}};
    if (pid == 0) {
        close(fds[0]);
        json report;
        if (unshare(CLONE_NEWNET) != 0)
            report["failure"] = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        else
            report = body();
        const std::string text = report.dump();
        const bool whole =
            write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(whole ? 0 : 1);
    }
    close(fds[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {{"failure", "the child failed"}};
    json out = json::parse(text, nullptr, false);
    return out.is_discarded() ? json{{"failure", "the child's report is no JSON"}} : out;
}

// A child holding a network namespace of its own until this is destroyed:
// its pid (for "ip link set DEV netns PID", "nsenter -t PID -n") and the
// path of its namespace (for setns and the view by path).
class NamespaceHolder {
public:
    NamespaceHolder() {
        int ready[2], go[2];
        if (pipe(ready) != 0) return;
        if (pipe(go) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            const bool made = unshare(CLONE_NEWNET) == 0;
            char c = 0;
            (void)!write(ready[1], made ? "y" : "n", 1);
            (void)!read(go[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        go_ = go[1];
        char c = 'n';
        made_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~NamespaceHolder() {
        if (go_ >= 0) close(go_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    NamespaceHolder(const NamespaceHolder &) = delete;
    NamespaceHolder &operator=(const NamespaceHolder &) = delete;

    bool made() const { return made_; }
    pid_t pid() const { return pid_; }
    std::string path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool made_ = false;
};

// Why a namespace test cannot run here, or "" when it can.
inline std::string namespace_skip_reason(const json &report) {
    if (geteuid() != 0) return "needs root: makes network namespaces with veth interfaces";
    const std::string failure = report.value("failure", "");
    if (failure.starts_with("unshare")) return "needs network namespaces: " + failure;
    return "";
}

}  // namespace adrsvc::test

#endif
