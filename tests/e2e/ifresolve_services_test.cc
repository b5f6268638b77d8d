// The address-to-interface lookup through the address-configuration service:
// the library against the services emulator over the host transport.
#include <cerrno>

#include "addresses.h"
#include "query_support.h"

namespace {

using namespace adrsvc::test;

// 10.5.0.2 and fe80::1 are each held by two interfaces.
constexpr const char *kSwitch = R"json({"interfaces": [
    {"name": "eth1", "addresses": ["10.5.0.1/24", "fe80::1/64"]},
    {"name": "vsan10", "addresses": ["10.5.0.2/24", "2001:db8::5/64"]},
    {"name": "pc3", "addresses": ["10.5.0.2/24", "fe80::1/64"]},
    {"name": "ips2-4", "addresses": []}
]})json";

class InetToIndexService : public TransportDir {};

TEST_F(InetToIndexService, FindsTheFirstInterfaceHoldingTheAddress) {
    start_emulator(kSwitch);
    struct Case {
        const char *address;
        const char *given;  // *index before the call
        uint32_t status;
        const char *found;  // null: *index stays as given
    };
    const Case cases[] = {
        {"10.5.0.1", nullptr, ADRSVC_OK, "eth1"},
        {"10.5.0.2", nullptr, ADRSVC_OK, "vsan10"},
        {"2001:db8::5", "pc3", ADRSVC_OK, "vsan10"},
        // A link-local address is sought on the interface given only.
        {"fe80::1", "pc3", ADRSVC_OK, "pc3"},
        {"fe80::1", "ips2-4", ADRSVC_ERR_ADDR_NOT_FOUND, nullptr},
        {"fe80::1", nullptr, ADRSVC_ERR_INVALID_ADDR, nullptr},
        {"10.9.9.9", "pc3", ADRSVC_ERR_ADDR_NOT_FOUND, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        const ip_addr addr = address(c.address);
        const if_index given = c.given ? index_of(c.given) : 0;
        if_index index = given;
        EXPECT_EQ(adrsvc_inet2ifindex(endpoint_, &addr, &index), c.status);
        EXPECT_EQ(index, c.found ? index_of(c.found) : given);
    }
}

TEST_F(InetToIndexService, EmptyListIsNotFound) {
    start_emulator(R"({"interfaces": []})");
    const ip_addr addr = address("10.5.0.1");
    if_index index = 0;
    EXPECT_EQ(adrsvc_inet2ifindex(endpoint_, &addr, &index), ADRSVC_ERR_ADDR_NOT_FOUND);
    EXPECT_EQ(index, 0u);
}

TEST_F(InetToIndexService, LinkLocalWithoutAnIndexSendsNothing) {
    // The service never answers: only a call that sends nothing returns at
    // once with its own refusal.
    start_emulator(R"({"interfaces": [{"name": "eth1", "addresses": ["fe80::1/64"]}],
                       "faults": [{"type": 1193, "fault": "drop"}]})");
    const ip_addr addr = address("fe80::1");
    if_index index = 0;
    EXPECT_EQ(adrsvc_inet2ifindex(endpoint_, &addr, &index), ADRSVC_ERR_INVALID_ADDR);
    index = index_of("eth1");
    EXPECT_EQ(adrsvc_inet2ifindex(endpoint_, &addr, &index), ADRSVC_ERR_SYSTEM_ERRNO(ETIMEDOUT));
    EXPECT_EQ(index, index_of("eth1"));
}

}  // namespace
