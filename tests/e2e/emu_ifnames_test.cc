// Kernel interface names in the emulator's configuration: parsed to host
// interface indexes and printed back the same.
#include <gtest/gtest.h>

#include "adrsvc_host.h"

namespace {

TEST(InterfaceNames, CanonicalNamesRoundTrip) {
    const char *names[] = {"eth1",    "vsan1",    "vsan4094", "vsan-5",     "pc1",      "pc65536",
                           "pc2.100", "pc3.4095", "ips1-1",   "ips256-256", "ips2-1.10"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        if_index idx = 0;
        ASSERT_EQ(adrsvc_host_if_index_parse(name, &idx), 0);
        char back[32];
        ASSERT_GT(adrsvc_host_if_index_name(idx, back, sizeof back), 0);
        EXPECT_STREQ(back, name);
    }
}

TEST(InterfaceNames, OtherNamesAreRefusedAndLeaveTheIndex) {
    const char *names[] = {"",         "eth0",    "eth1x", "eth10",   "vsan",   "vsan01",
                           "vsan-0",   "vsan+1",  "pc0",   "pc65537", "pc1.",   "pc1.0",
                           "pc1.4096", "pc1.2.3", "ips1",  "ips0-1",  "ips1-0", "ips257-1",
                           "ips1-1.0", "ips1_1",  "lo",    "PC1"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        if_index idx = 0xABCDu;
        EXPECT_EQ(adrsvc_host_if_index_parse(name, &idx), -1);
        EXPECT_EQ(idx, 0xABCDu);
    }
    if_index idx;
    EXPECT_EQ(adrsvc_host_if_index_parse(nullptr, &idx), -1);
}

}  // namespace
