// What the shell capture tests share: this process's capture path and a
// fixture that checks no capture file is left behind.
#ifndef ADRSVC_TESTS_CAPTURE_SUPPORT_H
#define ADRSVC_TESTS_CAPTURE_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testplatform.h"

namespace adrsvc::test {

inline std::string capture_path() { return "/tmp/ip2if.log." + std::to_string(getpid()); }

// Whether anything (a link included) stands at path.
inline bool stands(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A directory standing at the capture path while it lives: the library can
// neither remove it nor create its file there.
class BlockedCapturePath {
public:
    BlockedCapturePath() { EXPECT_EQ(mkdir(capture_path().c_str(), 0700), 0); }
    ~BlockedCapturePath() { EXPECT_EQ(rmdir(capture_path().c_str()), 0); }
};

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        unlink(capture_path().c_str());
    }
    void TearDown() override {
        EXPECT_FALSE(stands(capture_path())) << "the capture file was left behind";
        EXPECT_EQ(live_messages(), 0u) << "a transport message was not released";
    }
};

}  // namespace adrsvc::test

#endif
