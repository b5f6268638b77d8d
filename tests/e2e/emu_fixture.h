// A services emulator in a child process, serving a temporary transport
// directory of its own, for end-to-end tests.
#ifndef ADRSVC_TESTS_EMU_FIXTURE_H
#define ADRSVC_TESTS_EMU_FIXTURE_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "adrsvc_emu.h"

namespace adrsvc::test {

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
        std::filesystem::remove_all(dir_);
    }

    // Forks a child serving json_text (nullptr: the sample switch); returns
    // once its sockets are bound.
    void start_emulator(const char *json_text = nullptr) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            sigset_t stop;
            sigemptyset(&stop);
            sigaddset(&stop, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &stop, nullptr);
            char error[256];
            adrsvc_emu *emu = json_text ? adrsvc_emu_start_json(json_text, error, sizeof error)
                                        : adrsvc_emu_start(nullptr, error, sizeof error);
            char status = emu ? 'y' : 'n';
            if (write(ready[1], &status, 1) != 1 || !emu) _exit(1);
            int sig;
            sigwait(&stop, &sig);
            adrsvc_emu_stop(emu);
            _exit(0);
        }
        close(ready[1]);
        char status = 0;
        ASSERT_EQ(read(ready[0], &status, 1), 1);
        close(ready[0]);
        ASSERT_EQ(status, 'y') << "emulator did not start";
    }

    void stop_emulator() {
        if (child_ <= 0) return;
        kill(child_, SIGTERM);
        int status = 0;
        waitpid(child_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        child_ = -1;
    }

    static constexpr unsigned kWaitUnitMs = 20;
    std::string dir_;
    uint32_t endpoint_ = 0;
    pid_t child_ = -1;
};

}  // namespace adrsvc::test

#endif
