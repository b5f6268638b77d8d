#include <gtest/gtest.h>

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

// Numbers in the fields are what reaches the constructors, counted from 0.
// A number that does not fit its field, the constructor's parameter or the
// host index's 12 bits of a sub-interface, maps to nothing: kept to its low
// bits it would name another interface.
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
    {"pc3x", kMapped, pc(2, 0)},
    {"pc", kUnparsed, {}},
    {"pcx", kUnparsed, {}},
    {"pc.5", kUnparsed, {}},
    {"pc3.", kUnparsed, {}},
    {"ips2-4", kMapped, eth(1, 3, 0)},
    {"ips2-4.100", kMapped, eth(1, 3, 100)},
    {"ips2", kUnparsed, {}},
    {"ips2-", kUnparsed, {}},
    {"ips2-4.", kUnparsed, {}},
    // Every field at its ends.
    {"vsan134217727", kMapped, vsan(134217727)},
    {"vsan-134217728", kMapped, vsan(-134217728)},
    {"vsan134217728", kUnparsed, {}},
    {"vsan-134217729", kUnparsed, {}},
    {"pc1", kMapped, pc(0, 0)},
    {"pc65536", kMapped, pc(0xFFFF, 0)},
    {"pc0", kUnparsed, {}},
    {"pc65537", kUnparsed, {}},
    {"pc70000", kUnparsed, {}},
    {"pc3.4095", kMapped, pc(2, 0xFFF)},
    {"pc3.4096", kUnparsed, {}},
    {"pc3.4097", kUnparsed, {}},
    {"pc3.65541", kUnparsed, {}},
    {"pc3.-1", kUnparsed, {}},
    {"ips256-256.4095", kMapped, eth(0xFF, 0xFF, 0xFFF)},
    {"ips0-1", kUnparsed, {}},
    {"ips1-0", kUnparsed, {}},
    {"ips257-1", kUnparsed, {}},
    {"ips1-257", kUnparsed, {}},
    {"ips1-2.4097", kUnparsed, {}},
    {"ips1-2.65537", kUnparsed, {}},
    // Numbers beyond int do not parse, where a scanf conversion would leave
    // the result undefined; those within it are read whole, however long.
    {"vsan000000000000000000042", kMapped, vsan(42)},
    {"vsan2147483648", kUnparsed, {}},
    {"vsan-2147483649", kUnparsed, {}},
    {"vsan99999999999999999999", kUnparsed, {}},
    {"pc4294967297", kUnparsed, {}},
    {"pc3.4294967296", kUnparsed, {}},
    {"ips1-2.99999999999", kUnparsed, {}},
    // Numbers read as "%d" reads them: white space and a sign before the
    // digits, a sign after a separator.
    {"vsan\t9", kMapped, vsan(9)},
    {"pc+3", kMapped, pc(2, 0)},
    {"pc3.+5", kMapped, pc(2, 5)},
    {"ips2- 4", kMapped, eth(1, 3, 0)},
    {"ips2--4", kUnparsed, {}},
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

}  // namespace
