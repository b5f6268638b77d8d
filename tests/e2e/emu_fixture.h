// A services emulator in a child process, serving a temporary transport
// directory of its own, for end-to-end tests.
#ifndef ADRSVC_TESTS_EMU_FIXTURE_H
#define ADRSVC_TESTS_EMU_FIXTURE_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adrsvc_emu.h"
#include "adrsvc_platform.h"

namespace adrsvc::test {

// The address-configuration service the emulator serves, written out rather
// than read from the catalogue, so that the tests pin the wire value.
inline constexpr kbx_addr kAddressService = {0xFE000000u, 35};

// Forks a child serving json_text (nullptr: the sample switch) in the
// process's transport directory, or in dir when given, tracing to trace_fd
// when that is set; returns its pid once its sockets are bound, or -1. The
// child stops on SIGTERM.
inline pid_t fork_emulator(const char *json_text, int trace_fd = -1, const char *dir = nullptr) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        if (dir) adrsvc_host_set_transport_dir(dir);
        char error[256];
        adrsvc_emu *emu = json_text ? adrsvc_emu_start_json(json_text, error, sizeof error)
                                    : adrsvc_emu_start(nullptr, error, sizeof error);
        if (emu && trace_fd >= 0) adrsvc_emu_set_trace(emu, trace_fd);
        char status = emu ? 'y' : 'n';
        if (write(ready[1], &status, 1) != 1 || !emu) _exit(1);
        int sig;
        sigwait(&stop, &sig);
        adrsvc_emu_stop(emu);
        _exit(0);
    }
    close(ready[1]);
    char status = 0;
    const bool started = child > 0 && read(ready[0], &status, 1) == 1 && status == 'y';
    close(ready[0]);
    if (!started && child > 0) waitpid(child, nullptr, 0);
    return started ? child : -1;
}

// Points this process's transport at a fresh temporary directory and opens
// an endpoint; removes both at the end.
class TransportDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/adrsvc-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        adrsvc_host_set_transport_dir(dir_.c_str());
        // Wait limits in tests count 20 ms each.
        adrsvc_host_set_wait_unit_ms(kWaitUnitMs);
        ASSERT_EQ(adrsvc_host_open(&endpoint_), 0);
    }
    void TearDown() override {
        stop_emulator();
        adrsvc_host_close(endpoint_);
        if (trace_fd_ >= 0) close(trace_fd_);
        std::filesystem::remove_all(dir_);
    }

    // Forks a child serving json_text (nullptr: the sample switch), tracing
    // to trace_fd_ when that is set; returns once its sockets are bound.
    void start_emulator(const char *json_text = nullptr) {
        child_ = fork_emulator(json_text, trace_fd_);
        ASSERT_GT(child_, 0) << "emulator did not start";
    }

    void stop_emulator() {
        if (child_ <= 0) return;
        kill(child_, SIGTERM);
        int status = 0;
        waitpid(child_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        child_ = -1;
    }

    // Has the emulators started from now on trace into a file; trace_lines
    // reads what they wrote so far.
    void trace_emulator() {
        std::string path = dir_ + ".trace";
        trace_fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(trace_fd_, 0);
        unlink(path.c_str());
    }
    std::vector<std::string> trace_lines() const {
        std::string text;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(trace_fd_, buf, sizeof buf, at)) > 0; at += n)
            text.append(buf, static_cast<size_t>(n));
        std::vector<std::string> lines;
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    // The text of a top-level number or word of a trace line ("35", "true",
    // "\"reject\"").
    static std::string trace_value(const std::string &line, const std::string &key) {
        const size_t at = line.rfind("\"" + key + "\":");
        if (at == std::string::npos) return "";
        const size_t start = at + key.size() + 3;
        return line.substr(start, line.find_first_of(",}", start) - start);
    }

    static constexpr unsigned kWaitUnitMs = 20;
    int trace_fd_ = -1;
    std::string dir_;
    uint32_t endpoint_ = 0;
    pid_t child_ = -1;
};

}  // namespace adrsvc::test

#endif
