// What the management tests share: running a piece of a test inside fresh
// kernel namespaces (a forked child, so the test process keeps its own),
// capturing what a call prints, and the open flags of a descriptor.
#ifndef ADRSVC_MGMT_SUPPORT_H
#define ADRSVC_MGMT_SUPPORT_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "printed.h"

namespace adrsvc::test {

inline bool is_root() { return geteuid() == 0; }

// Runs a shell line of the test's own set-up; false when it fails.
inline bool sh(const std::string &line) { return std::system(line.c_str()) == 0; }

// What body returns, computed in a child process inside new namespaces of
// flags (CLONE_NEWNET, CLONE_NEWNS, CLONE_NEWPID). A new mount namespace has
// its mounts made private first; a new PID namespace gets its own /proc.
// nullopt when the child could not set up or died.
inline std::optional<std::string> in_namespaces(int flags,
                                                const std::function<std::string()> &body) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        close(fds[0]);
        if (unshare(flags) != 0) _exit(2);
        if ((flags & CLONE_NEWNS) &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(3);
        if (flags & CLONE_NEWPID) {
            // Only a child of this process lives in the new PID namespace.
            const pid_t inner = fork();
            if (inner < 0) _exit(4);
            if (inner > 0) {
                int status = 0;
                waitpid(inner, &status, 0);
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
            }
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(6);
        }
        const std::string out = body();
        const char *p = out.data();
        for (std::size_t left = out.size(); left > 0;) {
            const ssize_t n = write(fds[1], p, left);
            if (n <= 0) _exit(7);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        std::fflush(stdout);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "namespace child failed, status " << status;
        return std::nullopt;
    }
    return out;
}

// The open flags of a descriptor of this process on path other than skip, as
// the kernel reports them (O_CLOEXEC included), or -1 when there is none.
inline int open_flags_of(const std::string &path, int skip) {
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    int flags = -1;
    while (const dirent *entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == skip || fd == dirfd(fds)) continue;
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != path) continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
        for (std::string key; info >> key;) {
            if (key != "flags:") continue;
            std::string octal;
            info >> octal;
            flags = static_cast<int>(std::strtol(octal.c_str(), nullptr, 8));
            break;
        }
        break;
    }
    closedir(fds);
    return flags;
}

}  // namespace adrsvc::test

#endif
