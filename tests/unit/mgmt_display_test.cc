/*
 * Tests the two displays of an interface's addresses: the one-cell brief form and the detailed
 * form, which for the management port can add a block of DHCP details. Each test scripts the
 * address list reply, and for the DHCP block also the shell outputs, then compares the text
 * produced and the status returned. The scripted shell outputs are consumed in order, so the
 * fixture has to queue them in the order the lookups run. The lease file has a fixed path, so the
 * test that needs one mounts a tmpfs over /kelp in a mount namespace.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "addresses.h"
#include "mgmt_support.h"
#include "query_support.h"

namespace t = adrsvc::test;

namespace {

constexpr uint32_t kEndpoint = 4;
constexpr char kLeaseDir[] = "/kelp/etc/dhcpc/";
constexpr char kLeasePath[] = "/kelp/etc/dhcpc/dhcpcd-eth1:0.info";

using Entry = t::TextEntry;
using t::address_list;

// The index for which the detailed display looks up DHCP details, under the interface name eth1:0.
if_index mgmt_port() {
    if_index idx = 0;
    if_index_mgmt_sup_port_init(&idx, 0, 0);
    return idx;
}

// An interface other than the management port, for which no DHCP block may appear.
if_index vsan10() {
    if_index idx = 0;
    if_index_vsan_port_init(&idx, 31, 0, 10);
    return idx;
}

std::string ifconfig_line(const char *key_field) {
    return std::string("/sbin/ifconfig eth1:0 | grep 'inet addr:' | cut -d: -f") + key_field +
           " | awk '{ print $1}'";
}

class Display : public t::QueryTest {};

// Only the first address is shown. Text of up to 15 characters is printed whole; longer text keeps
// its first 12 and gets "...", so "2001:db8:1:2::34", at 16, becomes "2001:db8:1:2...". The prefix
// length is printed as a signed number, hence -1 for all ones.
TEST_F(Display, BriefCellOfTheFirstAddress) {
    const struct {
        const char *name;
        std::vector<Entry> entries;
        const char *cell;
    } cases[] = {
        {"none", {}, "<--|"},
        {"one", {{"10.0.0.7", 24}}, "<10.0.0.7/24|"},
        {"first_of_several", {{"192.168.1.1", 16}, {"10.0.0.7", 24}}, "<192.168.1.1/16|"},
        {"text_of_16_shortened", {{"2001:db8:1:2::34", 64}}, "<2001:db8:1:2.../64|"},
        {"text_of_15_whole", {{"2001:db8:1:2::3", 64}}, "<2001:db8:1:2::3/64|"},
        {"longest_text",
         {{"2001:db8:1111:2222:3333:4444:5555:6666", 128}},
         "<2001:db8:111.../128|"},
        {"prefix_signed", {{"10.0.0.7", 0xFFFFFFFFu}}, "<10.0.0.7/-1|"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        t::reset();
        t::push(t::reply(address_list(vsan10(), c.entries)));
        char buf[64];
        std::memset(buf, 'X', sizeof buf);
        // The format's characters around %s make any stray padding or missing text in the cell
        // visible.
        EXPECT_EQ(adrsvc_sprint_ip_info_brief(kEndpoint, buf, "<%s|", vsan10()), 0u);
        EXPECT_STREQ(buf, c.cell);
        const t::SendCall s = t::sent_along(adrsvc::Row::get_if_inet_addrs, kEndpoint);
        // The request carries the index in network byte order, so the raw word is compared with
        // the converted index.
        EXPECT_EQ(t::u32_at(s.payload.data(), 0), hton_if_index(vsan10()));
    }
}

// The brief form still fills the caller's buffer, with "--", while the detailed form prints a
// message. Both return the status of the failed exchange unchanged.
TEST_F(Display, FailedFetchGivesDashesAndItsStatus) {
    for (const t::ExchangeFailure &f : t::kExchangeFailures) {
        SCOPED_TRACE(f.name);
        t::reset();
        f.script();
        char buf[16];
        EXPECT_EQ(adrsvc_sprint_ip_info_brief(kEndpoint, buf, "%s", vsan10()), f.status);
        EXPECT_STREQ(buf, "--");
        t::reset();
        f.script();
        uint32_t status = 0;
        EXPECT_EQ(t::printed([&] { status = adrsvc_print_ip_info_detail(kEndpoint, mgmt_port()); }),
                  "Cannot retrieve interface IP information\n");
        EXPECT_EQ(status, f.status);
    }
}

// A single address shares the line with its label, several go below a heading one per line, and an
// empty list prints nothing at all.
TEST_F(Display, DetailListsEveryAddress) {
    const struct {
        const char *name;
        std::vector<Entry> entries;
        const char *out;
    } cases[] = {
        {"none", {}, ""},
        {"one", {{"10.0.0.7", 24}}, "    Internet address is 10.0.0.7/24\n"},
        {"several",
         {{"10.0.0.7", 24}, {"2001:db8::1", 64}, {"10.9.9.9", 32}},
         "    Internet address(es):\n        10.0.0.7/24\n        2001:db8::1/64\n"
         "        10.9.9.9/32\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Run with and without a DHCP client reported, to show that the client makes no difference
        // for this interface.
        for (const bool running : {false, true}) {
            t::reset();
            t::set_dhcpcd_running(running);
            t::push(t::reply(address_list(vsan10(), c.entries)));
            // Starts as 1, so the 0 checked below must have come from the call.
            uint32_t status = 1;
            EXPECT_EQ(
                t::printed([&] { status = adrsvc_print_ip_info_detail(kEndpoint, vsan10()); }),
                c.out);
            EXPECT_EQ(status, 0u);
            EXPECT_TRUE(t::shell_lines().empty()) << "no DHCP block for another interface";
        }
    }
}

// The block as printed for the management port, after its address line.
std::string dhcp_block(const std::string &prefix, const std::string &server) {
    return "    Internet address is 10.1.1.5/24\n"
           "    dhcp assigned ip details:\n"
           "    ------------------------------------\n"
           "    ip address       :10.1.1.5/" +
           prefix +
           "\n"
           "    broadcast address:10.1.1.255\n"
           "    from server      :" +
           server +
           "\n"
           "    ------------------------------------\n";
}

class DhcpBlock : public t::QueryTest {
protected:
    // The management port's list and the three ifconfig outputs.
    void script(const std::string &ip, const std::string &netmask) {
        t::set_dhcpcd_running(true);
        t::push(t::reply(address_list(mgmt_port(), {{"10.1.1.5", 24}})));
        // The lookups run as address, netmask, broadcast, although the block prints the broadcast
        // address without the netmask. Queued in another order, the outputs would reach the wrong
        // lookups.
        t::script_shell_output(ip);
        t::script_shell_output(netmask);
        t::script_shell_output("10.1.1.255\n");
    }
    std::string detail() {
        uint32_t status = 1;
        const std::string out =
            t::printed([&] { status = adrsvc_print_ip_info_detail(kEndpoint, mgmt_port()); });
        // EXPECT rather than ASSERT, because a fatal check returns without a value and cannot
        // stand in a function that returns a string.
        EXPECT_EQ(status, 0u);
        return out;
    }
};

TEST_F(DhcpBlock, NetmaskPrefixAndMissingLeaseFile) {
    if (access(kLeasePath, F_OK) == 0) GTEST_SKIP() << "a lease file exists at " << kLeasePath;
    const struct {
        const char *netmask;
        const char *prefix;
    } cases[] = {
        {"255.255.255.0\n", "24"},
        {"255.255.255.255\n", "32"},
        {"255.0.255.0\n", "8"},
        {"0.0.0.0\n", "0"},
        {"", "32"},  // unreadable counts as all ones
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.netmask);
        t::reset();
        script("10.1.1.5\n", c.netmask);
        EXPECT_EQ(detail(), dhcp_block(c.prefix, ""));
        // Fields 2, 4 and 3 are the address, the netmask and the broadcast address, in the order
        // they are asked for.
        EXPECT_EQ(
            t::shell_lines(),
            (std::vector<std::string>{ifconfig_line("2"), ifconfig_line("4"), ifconfig_line("3")}));
    }
}

// Once whitespace is removed, these outputs leave "" or "1.2". The display then stops after the
// address lookup, so the netmask and broadcast commands are not run.
TEST_F(DhcpBlock, ShortAddressValuePrintsNoBlock) {
    for (const char *ip : {"", "1.2\n", "   \n"}) {
        SCOPED_TRACE(ip);
        t::reset();
        script(ip, "255.255.255.0\n");
        EXPECT_EQ(detail(), "    Internet address is 10.1.1.5/24\n");
        EXPECT_EQ(t::shell_lines(), std::vector<std::string>{ifconfig_line("2")});
    }
}

TEST_F(DhcpBlock, NotPrintedWhileNoClientIsReported) {
    script("10.1.1.5\n", "255.255.255.0\n");
    // Has to follow script, which reports a client as running.
    t::set_dhcpcd_running(false);
    EXPECT_EQ(detail(), "    Internet address is 10.1.1.5/24\n");
    EXPECT_TRUE(t::shell_lines().empty());
}

// The lease file at its fixed path, on a tmpfs over /kelp in a mount
// namespace of the test's own: the server value keeps its newline.
TEST_F(DhcpBlock, ServerFromTheLeaseFile) {
    if (!t::is_root()) GTEST_SKIP() << "needs root: mounts a tmpfs on /kelp in a mount namespace";
    // The mount point must exist before the tmpfs can cover it. Whether this test created it is
    // remembered, so that a directory already present is left in place.
    const bool made_kelp = mkdir("/kelp", 0755) == 0;
    if (!made_kelp && errno != EEXIST) GTEST_SKIP() << "cannot make the mount point /kelp";
    // Scripted before the namespace child is forked, so the child inherits the queued reply and
    // outputs.
    script("10.1.1.5\n", "255.255.255.0\n");
    const auto out = t::in_namespaces(CLONE_NEWNS, [this] {
        if (mount("tmpfs", "/kelp", "tmpfs", 0, nullptr) != 0 ||
            !t::sh(std::string("mkdir -p ") + kLeaseDir))
            return std::string("setup");
        std::ofstream(kLeasePath) << "DHCPSID=10.1.1.1\nOTHER=2\n";
        return detail();
    });
    // The tmpfs was mounted only in the child's namespace, so the directory is still empty here.
    // Removing it before the assertion cleans up even when the child failed.
    if (made_kelp) rmdir("/kelp");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, dhcp_block("24", "10.1.1.1\n"));
}

}  // namespace
