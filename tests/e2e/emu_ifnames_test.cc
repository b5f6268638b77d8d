// Kernel interface names in the emulator's configuration: parsed to host
// interface indexes and printed back the same.
#include <gtest/gtest.h>

#include <cstring>

#include <adrsvc.h>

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

// One grammar: the host takes a name exactly when the library maps it to an
// index of which it is the name, and both give that index; the lax forms the
// library also maps (spaces, signs, trailing text, numbers that wrap) are
// refused by the host and by the front end, which reads names this way.
TEST(InterfaceNames, HostAndLibraryAgree) {
    const char *names[] = {
        "eth1",      "vsan1",    "vsan-5", "vsan134217727",   "vsan134217728", "pc1",
        "pc65536",   "pc65537",  "pc0",    "pc2.100",         "pc3.4095",      "pc3.4096",
        "pc 3",      "pc+3",     "pc3x",   "ips1-1",          "ips256-256",    "ips257-1",
        "ips2-1.10", "ips1-1.0", "eth0",   "vsan-4294967286", "vsan01",        "lo",
        ""};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        if_index host = 0, lib = 0;
        const bool host_takes = adrsvc_host_if_index_parse(name, &host) == 0;
        char back[64] = "";
        const bool lib_names = adrsvc_kifname2ifindex(name, &lib) == 0 && lib != 0 &&
                               adrsvc_host_if_index_name(lib, back, sizeof back) > 0 &&
                               std::strcmp(back, name) == 0;
        EXPECT_EQ(host_takes, lib_names);
        if (host_takes && lib_names) {
            EXPECT_EQ(host, lib);
        }
    }
}

}  // namespace
