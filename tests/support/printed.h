// What a call prints on standard output, for tests of the display calls.
#ifndef ADRSVC_TEST_PRINTED_H
#define ADRSVC_TEST_PRINTED_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace adrsvc::test {

template <typename Call>
std::string printed(Call call) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace adrsvc::test

#endif
