// Kernel interface names in the emulator's configuration: parsed to host
// interface indexes and printed back the same.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include <adrsvc.h>

#include "adrsvc_host.h"
#include <adrsvc_platform.h>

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
// library also maps (spaces, signs, trailing text) are refused by the host
// and by the front end, which reads names this way.
TEST(InterfaceNames, HostAndLibraryAgree) {
    const char *names[] = {"eth1",
                           "vsan1",
                           "vsan-5",
                           "vsan134217727",
                           "vsan134217728",
                           "pc1",
                           "pc65536",
                           "pc65537",
                           "pc0",
                           "pc2.100",
                           "pc3.4095",
                           "pc3.4096",
                           "pc 3",
                           "pc+3",
                           "pc3x",
                           "ips1-1",
                           "ips256-256",
                           "ips257-1",
                           "ips2-1.10",
                           "ips1-1.0",
                           "eth0",
                           "vsan-4294967286",
                           "vsan01",
                           "lo",
                           "pc3.4097",
                           "pc3.65537",
                           "ips1-1.4097",
                           "vsan-134217729",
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

// A constructor refuses a number that does not fit its field and leaves the
// index as it was; an index it makes is that of the numbers given.
TEST(InterfaceNames, ConstructorsRefuseNumbersBeyondTheirField) {
    using Construct = int (*)(if_index *);
    const struct {
        Construct construct;
        const char *made;  // the name of the index made; null: refused
    } cases[] = {
        {[](if_index *i) { return if_index_vsan_port_init(i, 31, 0, 0x07FFFFFF); },
         "vsan134217727"},
        {[](if_index *i) { return if_index_vsan_port_init(i, 31, 0, -0x08000000); },
         "vsan-134217728"},
        {[](if_index *i) { return if_index_vsan_port_init(i, 31, 0, 0x08000000); }, nullptr},
        {[](if_index *i) { return if_index_vsan_port_init(i, 31, 0, -0x08000001); }, nullptr},
        {[](if_index *i) { return if_index_vsan_port_init(i, 31, 0, INT_MIN); }, nullptr},
        {[](if_index *i) { return if_index_port_channel_init_internal(i, 0xFFFF, 0, 0xFFF); },
         "pc65536.4095"},
        {[](if_index *i) { return if_index_port_channel_init_internal(i, 2, 0, 0x1000); }, nullptr},
        {[](if_index *i) { return if_index_port_channel_init_internal(i, 2, 0, 4097); }, nullptr},
        {[](if_index *i) { return if_index_phy_eth_port_init(i, 0xFF, 0xFF, 0xFFF); },
         "ips256-256.4095"},
        {[](if_index *i) { return if_index_phy_eth_port_init(i, 0, 1, 4097); }, nullptr},
        {[](if_index *i) { return if_index_phy_eth_port_init(i, 0, 1, 0xFFFF); }, nullptr},
    };
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(n);
        if_index idx = 0xABCDu;
        const int result = cases[n].construct(&idx);
        if (cases[n].made == nullptr) {
            EXPECT_NE(result, 0);
            EXPECT_EQ(idx, 0xABCDu);
            continue;
        }
        EXPECT_EQ(result, 0);
        char name[32] = "";
        EXPECT_GT(adrsvc_host_if_index_name(idx, name, sizeof name), 0);
        EXPECT_STREQ(name, cases[n].made);
    }
}

}  // namespace
