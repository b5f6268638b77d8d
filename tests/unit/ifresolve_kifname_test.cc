#include <gtest/gtest.h>

#include <climits>

#include "adrsvc_host.h"
#include <adrsvc_platform.h>

namespace {

constexpr if_index kUntouched = 0x5EEDF00Du;

enum Outcome { kMapped, kUnparsed, kNoPattern };

struct NameCase {
    const char *name;
    Outcome outcome;
    adrsvc_host_if_fields fields;  // for kMapped: what the index decodes to
};

adrsvc_host_if_fields mgmt() { return {ADRSVC_HOST_IF_MGMT, 0, 0, 0, 0, 0}; }
adrsvc_host_if_fields vsan(int32_t n) { return {ADRSVC_HOST_IF_VSAN, n, 0, 0, 0, 0}; }
adrsvc_host_if_fields pc(uint32_t channel, uint32_t sub) {
    return {ADRSVC_HOST_IF_PORT_CHANNEL, 0, channel, 0, 0, sub};
}
adrsvc_host_if_fields eth(uint32_t slot, uint32_t port, uint32_t sub) {
    return {ADRSVC_HOST_IF_ETHERNET, 0, 0, slot, port, sub};
}

// Numbers in the fields are what reaches the constructors: counted from 0,
// cut to 8 or 16 bits; the host index keeps 12 bits of a sub-interface.
const NameCase kCases[] = {
    {"eth1", kMapped, mgmt()},
    {"eth1:0", kNoPattern, {}},
    {"eth0", kNoPattern, {}},
    {"eth10", kNoPattern, {}},
    {"lo", kNoPattern, {}},
    {"", kNoPattern, {}},
    {"vsan10", kMapped, vsan(10)},
    {"vsan10.5", kMapped, vsan(10)},
    {"vsan-3", kMapped, vsan(-3)},
    {"vsan", kUnparsed, {}},
    {"vsanX", kUnparsed, {}},
    {"pc3", kMapped, pc(2, 0)},
    {"pc3.5", kMapped, pc(2, 5)},
    {"pc3.65541", kMapped, pc(2, 5)},
    {"pc3x", kMapped, pc(2, 0)},
    {"pc0", kMapped, pc(0xFFFF, 0)},
    {"pc70000", kMapped, pc(4463, 0)},
    {"pc", kUnparsed, {}},
    {"pcx", kUnparsed, {}},
    {"pc.5", kUnparsed, {}},
    {"pc3.", kUnparsed, {}},
    {"ips2-4", kMapped, eth(1, 3, 0)},
    {"ips2-4.100", kMapped, eth(1, 3, 100)},
    {"ips0-0", kMapped, eth(0xFF, 0xFF, 0)},
    {"ips257-300", kMapped, eth(0, 43, 0)},
    {"ips1-2.65537", kMapped, eth(0, 1, 1)},
    {"ips2", kUnparsed, {}},
    {"ips2-", kUnparsed, {}},
    {"ips2-4.", kUnparsed, {}},
    // Numbers read as "%d" reads them: white space and a sign before the
    // digits, a sign after a separator.
    {"vsan\t9", kMapped, vsan(9)},
    {"pc+3", kMapped, pc(2, 0)},
    {"pc3.+5", kMapped, pc(2, 5)},
    {"pc3.-1", kMapped, pc(2, 0xFFF)},
    {"ips2- 4", kMapped, eth(1, 3, 0)},
    {"ips2--4", kMapped, eth(1, 0xFB, 0)},
    {"pc-", kUnparsed, {}},
    {"ips2 -4", kUnparsed, {}},
    {"Vsan1", kNoPattern, {}},
    {"po1", kNoPattern, {}},
    {"ip1", kNoPattern, {}},
    {"ethernet1", kNoPattern, {}},
};

TEST(KernelNames, MapToInterfaceIndexes) {
    for (const NameCase &c : kCases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        if_index index = kUntouched;
        const int result = adrsvc_kifname2ifindex(c.name, &index);
        EXPECT_EQ(result, c.outcome == kUnparsed ? -1 : 0);
        if (c.outcome != kMapped) {
            EXPECT_EQ(index, kUntouched);
            continue;
        }
        adrsvc_host_if_fields got{};
        ASSERT_EQ(adrsvc_host_if_index_decode(index, &got), 0) << std::hex << index;
        EXPECT_EQ(got.type, c.fields.type);
        EXPECT_EQ(got.vsan, c.fields.vsan);
        EXPECT_EQ(got.channel, c.fields.channel);
        EXPECT_EQ(got.slot, c.fields.slot);
        EXPECT_EQ(got.port, c.fields.port);
        EXPECT_EQ(got.sub, c.fields.sub);
    }
}

// A number outside the range of int does not parse; those inside it, however
// written, give exactly what the constructors make of them.
TEST(KernelNames, NumbersBeyondIntDoNotParse) {
    auto vsan_index = [](int number) {
        if_index index = 0;
        if_index_vsan_port_init(&index, 31, 0, number);
        return index;
    };
    auto eth_index = [](uint8_t slot, uint8_t port, uint16_t sub) {
        if_index index = 0;
        if_index_phy_eth_port_init(&index, slot, port, sub);
        return index;
    };
    const struct {
        const char *name;
        if_index index;  // 0: does not parse, *index untouched
    } cases[] = {
        {"vsan2147483647", vsan_index(INT_MAX)},
        {"vsan-2147483648", vsan_index(INT_MIN)},
        {"vsan000000000000000000042", vsan_index(42)},
        {"ips2147483647-1.65535", eth_index(0xFE, 0, 0xFFFF)},
        {"vsan2147483648", 0},
        {"vsan-2147483649", 0},
        {"vsan99999999999999999999", 0},
        {"pc4294967297", 0},
        {"pc2147483648.1", 0},
        {"pc3.4294967296", 0},
        {"ips1-2147483648", 0},
        {"ips1-2.99999999999", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if_index index = kUntouched;
        EXPECT_EQ(adrsvc_kifname2ifindex(c.name, &index), c.index != 0 ? 0 : -1);
        EXPECT_EQ(index, c.index != 0 ? c.index : kUntouched);
    }
}

}  // namespace
