// The address display of the product library over the host transport,
// against the emulator in another process.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "printed.h"
#include "emu_fixture.h"
#include "query_support.h"

namespace {

using adrsvc::test::index_of;
using adrsvc::test::TransportDir;

using adrsvc::test::printed;

// What both display calls gave for one interface. Each text is kept beside its status, because a
// failed call prints something too and the tests check that wording.
struct Shown {
    uint32_t brief_status;
    std::string cell;
    uint32_t detail_status;
    std::string detail;
};

Shown show(uint32_t endpoint, const char *name) {
    Shown s{};
    // Zeroed first, so the cell reads as an empty string if the call writes nothing. The padded
    // text and its bar need 22 bytes with the terminator when the text fits in 20 columns.
    char cell[64] = {};
    s.brief_status = adrsvc_sprint_ip_info_brief(endpoint, cell, "%-20s|", index_of(name));
    s.cell = cell;
    // The text comes back as the result of printed, so the status has to leave the lambda through
    // the captured s.
    s.detail =
        printed([&] { s.detail_status = adrsvc_print_ip_info_detail(endpoint, index_of(name)); });
    return s;
}

class MgmtDisplay : public TransportDir {};

TEST_F(MgmtDisplay, SampleSwitchInterfaces) {
    start_emulator();
    const struct {
        const char *name;
        const char *cell;
        const char *detail;
    } cases[] = {
        // The management port prints no DHCP block: the product reports no
        // client running.
        {"eth1", "192.168.10.21/24    |",
         "    Internet address(es):\n        192.168.10.21/24\n        2001:db8:10::21/64\n"
         "        fe80::2a0:c9ff:fe10:2115/64\n"},
        {"vsan1", "10.1.1.1/24         |", "    Internet address is 10.1.1.1/24\n"},
        {"ips1-2", "--                  |", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Shown s = show(endpoint_, c.name);
        EXPECT_EQ(s.brief_status, 0u);
        EXPECT_EQ(s.cell, c.cell);
        EXPECT_EQ(s.detail_status, 0u);
        EXPECT_EQ(s.detail, c.detail);
    }
}

// A failed fetch leaves the same "--" cell as an interface without addresses, so only the status
// tells the two apart. The detail display does print a message of its own.
TEST_F(MgmtDisplay, FailedFetches) {
    start_emulator(R"({"interfaces": [{"name": "eth1", "addresses": ["10.0.0.1/24", "10.0.0.2/24"]},
                                      {"name": "vsan1", "addresses": ["10.1.1.1/24"]}],
                       "faults": [{"type": 1193, "fault": "bad_count", "value": 1}]})");
    const struct {
        const char *name;
        uint32_t status;
    } cases[] = {
        {"eth1", ADRSVC_ERR_BAD_REPLY},   // the count promises more than the reply holds
        {"ips7-7", ADRSVC_ERR_REJECTED},  // unknown to the service
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Shown s = show(endpoint_, c.name);
        EXPECT_EQ(s.brief_status, c.status);
        EXPECT_EQ(s.cell, "--                  |");
        EXPECT_EQ(s.detail_status, c.status);
        EXPECT_EQ(s.detail, "Cannot retrieve interface IP information\n");
    }
}

}  // namespace
