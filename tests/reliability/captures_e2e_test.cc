// Shell captures from several processes at once: each process has a capture
// file of its own, so no process ever reads another's output, and each file
// is gone once its stream is closed. (Captures from several threads of one
// process share that file and must be serialised by the caller.)
#include <sys/wait.h>
#include <unistd.h>

#include <adrsvc.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kProcesses = 8;
constexpr int kCapturesEach = 40;

// One capture of a command that prints the process's own mark twice with a
// pause between, so captures of the processes overlap. 0 when the stream
// held exactly those two lines and the file is gone after closing.
int capture_own_marks() {
    const std::string mark = "mark-" + std::to_string(getpid());
    const std::string command = "(echo " + mark + "; sleep 0.01; echo " + mark + ")";
    FILE *stream = popen_workaround(command.c_str(), "r");
    if (stream == nullptr) return 1;
    std::string read;
    char piece[128];
    while (std::fgets(piece, sizeof piece, stream) != nullptr) read += piece;
    pclose_workaround(stream);
    const std::string file = "/tmp/ip2if.log." + std::to_string(getpid());
    const bool removed = access(file.c_str(), F_OK) != 0;
    return read == mark + "\n" + mark + "\n" && removed ? 0 : 1;
}

TEST(Captures, SeveralProcessesAtOnceNeverMixTheirFiles) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t children[kProcesses];
    for (pid_t &child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(go[1]);
            char start;
            if (read(go[0], &start, 1) != 0) _exit(100);  // released all at once by the close
            int mixed = 0;
            for (int i = 0; i < kCapturesEach; ++i) mixed += capture_own_marks();
            _exit(mixed);
        }
    }
    close(go[0]);
    close(go[1]);
    int mixed = 0;
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        mixed += WEXITSTATUS(status);
    }
    EXPECT_EQ(mixed, 0) << "captures read other output or left their file behind";
}

}  // namespace
