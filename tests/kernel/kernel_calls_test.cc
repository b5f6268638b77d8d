// The kernel-direct calls on the real kernel, with iproute2's own JSON as the
// oracle. A forked child makes a network namespace of its own, builds veth and
// macvlan interfaces named like the switch's (and lo, eth0), asks the library
// and "ip -j" the same questions, and sends both answers back through a pipe;
// the test process's own namespace is never touched.
#include <adrsvc.h>
#include <adrsvc_host.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "netns.h"
#include "oracle.h"

namespace {

using namespace adrsvc::test;

constexpr const char *kSetup[] = {
    "ip link set lo up",
    // Left down: the kernel makes no local routes for its addresses. The
    // peer vsan13 is made first, so it has the lower index.
    "ip link add vsan12 type veth peer name vsan13",
    "ip link add eth1 type veth peer name vsan10",
    "ip link add pc3 type veth peer name ips2-4",
    "ip link add eth0 type veth peer name vsan11",
    "ip link add link pc3 name pc3.5 type macvlan",
    "ip link add link ips2-4 name ips2-4.7 type macvlan",
    // Its peer stays down: no carrier, so its IPv6 address stays tentative.
    "ip link add ips3-1 type veth peer name ips3-1p",
    "for i in eth1 vsan10 pc3 ips2-4 eth0 vsan11 pc3.5 ips2-4.7 ips3-1; do "
    "ip link set $i up || exit 1; done",
    "ip addr add 10.20.1.1/24 brd + dev eth1",
    "ip addr add 10.20.1.2/24 brd + dev eth1 label eth1:0",
    "ip addr add 10.20.1.3/24 dev eth1",
    "ip addr add 10.20.2.1/24 brd + dev vsan10",
    "ip addr add 10.20.9.9/32 dev vsan10",
    "ip addr add 10.20.3.1/24 dev pc3",
    "ip addr add 10.20.3.5/24 brd + dev pc3.5",
    "ip addr add 10.20.4.1/24 brd + dev ips2-4",
    "ip addr add 10.20.4.7/24 brd + dev ips2-4.7 label ips2-4.7:1",
    "ip addr add 10.20.0.1/24 brd + dev eth0",
    // Held by two interfaces, eth0 listed first (the kernel lists devices in
    // the order they were made).
    "ip addr add 10.20.8.8/24 dev eth0",
    "ip addr add 10.20.8.8/24 dev pc3.5",
    "ip -6 addr add 2001:db8:3::1/64 dev pc3 nodad",
    "ip -6 addr add 2001:db8:4::1/64 dev ips2-4.7 nodad",
    "ip -6 addr add 2001:db8:5::1/64 dev ips3-1",
    "ip -6 addr add 2001:db8:9::1/64 dev eth0 nodad",
    "ip -6 addr add fe80::1/64 dev ips2-4 nodad",
    "ip -6 addr add fe80::1/64 dev ips2-4.7 nodad",
    // On ips3-1 only; its peer ips3-1p, listed first, maps to the same
    // interface under the library's lax name mapping.
    "ip -6 addr add fe80::3/64 dev ips3-1 nodad",
    // Held by two interfaces, the later listed given it first: the kernel's
    // own lookups name the later one (the first local route made, the newest
    // IPv6 address); the first listed still counts.
    "ip addr add 10.20.7.7/24 dev ips2-4.7",
    "ip addr add 10.20.7.7/24 dev vsan10",
    "ip -6 addr add 2001:db8:7::7/64 dev ips2-4.7 nodad",
    "ip -6 addr add 2001:db8:7::7/64 dev pc3 nodad",
    // Held by a device that is down, listed before a running one, or alone.
    "ip addr add 10.20.6.6/24 dev pc3.5",
    "ip addr add 10.20.6.6/24 dev vsan13",
    "ip addr add 10.20.5.5/24 dev vsan13",
    "ip -6 addr add 2001:db8:6::6/64 dev pc3.5 nodad",
    "ip -6 addr add 2001:db8:6::6/64 dev vsan13 nodad",
    // A peer's address is no local one; a deprecated IPv6 address counts.
    "ip addr add 10.20.44.1 peer 10.20.44.2/32 dev pc3",
    "ip -6 addr add 2001:db8:8::1/64 dev pc3 nodad preferred_lft 0",
    // A local route made by hand, for an address no device holds.
    "ip route add local 10.20.66.6 dev pc3 table local",
    // Enough addresses listed after the others that their dump is more than
    // one datagram, so that a lookup stops reading it early.
    "for i in $(seq 1 300); do echo addr add 10.30.$((i / 256)).$((i % 256))/32 dev ips3-1; "
    "done | ip -batch -",
};

// Several default routes of each family: the preferred one first has a
// gateway (IPv4) and none (IPv6); after kLaterRoutes, IPv4's goes out of a
// device of no switch name and IPv6's has a gateway.
constexpr const char *kRoutes[] = {
    "ip route add default via 10.20.1.254 dev eth1 metric 100",
    "ip route add default via 10.20.3.254 dev pc3 metric 50",
    "ip route add default dev vsan10 metric 200",
    "ip route add default via 10.20.0.254 dev eth0 metric 300",
    "ip route add default via 10.20.2.254 dev vsan10 table 100",
    // More routes than one datagram holds, listed after the defaults.
    "for i in $(seq 1 300); do echo route add 10.40.$((i / 256)).$((i % 256))/32 via 10.20.1.254; "
    "done | ip -batch -",
    "ip -6 route add default via 2001:db8:3::fe dev pc3 metric 1024",
    "ip -6 route add default dev ips2-4.7 metric 10",
    "ip -6 route add default via 2001:db8:4::fe dev ips2-4.7 table 200 metric 1",
};
constexpr const char *kLaterRoutes[] = {
    "ip route del default via 10.20.3.254 dev pc3 metric 50",
    "ip route del default via 10.20.1.254 dev eth1 metric 100",
    "ip route del default dev vsan10 metric 200",
    "ip -6 route del default dev ips2-4.7 metric 10",
};

// Defaults through nexthop objects with the kernel's compatibility mode off
// (routes then carry only the object's id), beside a TOS-qualified default
// of a lower metric that ordinary traffic does not take; then through a group,
// whose first member counts.
constexpr const char *kNexthopRoutes[] = {
    "sysctl -qw net.ipv4.nexthop_compat_mode=0",
    "ip nexthop add id 1 via 10.20.3.254 dev pc3",
    "ip nexthop add id 2 via 10.20.1.254 dev eth1",
    "ip nexthop add id 3 group 2/1",
    "ip -6 nexthop add id 6 via 2001:db8:4::fe dev ips2-4.7",
    "ip route add default nhid 1 metric 20",
    "ip route add default tos 0x10 via 10.20.4.254 dev ips2-4",
    "ip -6 route add default nhid 6 metric 5",
};
constexpr const char *kGroupRoutes[] = {
    "ip route replace default nhid 3 metric 20",
};

// A default of a lower metric whose device has no carrier, which the kernel
// marks dead and passes over once told to; where the kernel's own route
// lookup and the main table's listing part: a default in the local table,
// which the kernel searches with the main one; a route of 0.0.0.0/8, listed
// with the defaults, under a rule of its own (the kernel then keeps the
// local table apart).
constexpr const char *kLinkdownRoutes[] = {
    "sysctl -qw net.ipv4.conf.ips3-1.ignore_routes_with_linkdown=1",
    "ip route add default via 10.20.55.254 dev ips3-1 onlink metric 1",
};
constexpr const char *kLocalDefaultRoutes[] = {
    "ip route del default via 10.20.55.254 dev ips3-1 onlink metric 1",
    "sysctl -qw net.ipv4.conf.ips3-1.ignore_routes_with_linkdown=0",
    "ip route add default via 10.20.4.254 dev ips2-4 table local metric 1",
};
// The group goes first: the kernel spreads traffic over its members by a
// hash of each flow, so only a single next hop gives one answer to compare.
// Reject defaults that win: first at an equal metric (IPv4), by metric
// (IPv6); then gone again.
constexpr const char *kRejectRoutes[] = {
    "ip route prepend blackhole default metric 20",
    "ip -6 route add prohibit default metric 1",
};
constexpr const char *kRejectGoneRoutes[] = {
    "ip route del blackhole default metric 20",
    "ip -6 route del prohibit default metric 1",
};
constexpr const char *kKeyZeroRoutes[] = {
    "ip route replace default nhid 2 metric 20",
    "ip route del default table local",
    "ip route add 0.0.0.0/8 via 10.20.4.254",
    "ip rule add from 192.0.2.128/25 lookup 100",
};

// The route phases in turn, each answered after its commands.
struct RoutePhase {
    const char *name;
    const char *const *commands;
    std::size_t count;
};
constexpr RoutePhase kRoutePhases[] = {
    {"routes", kRoutes, std::size(kRoutes)},
    {"routes_later", kLaterRoutes, std::size(kLaterRoutes)},
    {"routes_nexthop", kNexthopRoutes, std::size(kNexthopRoutes)},
    {"routes_group", kGroupRoutes, std::size(kGroupRoutes)},
    {"routes_linkdown", kLinkdownRoutes, std::size(kLinkdownRoutes)},
    {"routes_local_default", kLocalDefaultRoutes, std::size(kLocalDefaultRoutes)},
    {"routes_key_zero", kKeyZeroRoutes, std::size(kKeyZeroRoutes)},
    {"routes_reject", kRejectRoutes, std::size(kRejectRoutes)},
    {"routes_reject_gone", kRejectGoneRoutes, std::size(kRejectGoneRoutes)},
};

struct Lookup {
    const char *address;
    const char *on;  // link-local: the interface given in *index, or null
};
constexpr Lookup kLookups[] = {
    {"10.20.1.1", nullptr},      {"10.20.1.2", nullptr},     {"10.20.1.3", nullptr},
    {"10.20.2.1", nullptr},      {"10.20.9.9", nullptr},     {"10.20.3.1", nullptr},
    {"10.20.3.5", nullptr},      {"10.20.4.1", nullptr},     {"10.20.4.7", nullptr},
    {"10.20.0.1", nullptr},      {"10.20.8.8", nullptr},     {"127.0.0.1", nullptr},
    {"10.99.0.1", nullptr},      {"2001:db8:3::1", nullptr}, {"2001:db8:4::1", nullptr},
    {"2001:db8:5::1", nullptr},  {"2001:db8:9::1", nullptr}, {"::1", nullptr},
    {"2001:db8:99::1", nullptr}, {"fe80::1", nullptr},       {"fe80::1", "ips2-4"},
    {"fe80::1", "ips2-4.7"},     {"fe80::1", "pc3"},         {"fe80::2", "ips2-4"},
    {"10.20.7.7", nullptr},      {"2001:db8:7::7", nullptr}, {"10.20.6.6", nullptr},
    {"10.20.5.5", nullptr},      {"2001:db8:6::6", nullptr}, {"10.20.66.6", nullptr},
    {"10.30.1.44", nullptr},     {"fe80::3", "ips3-1"},      {"10.20.44.1", nullptr},
    {"10.20.44.2", nullptr},     {"2001:db8:8::1", nullptr},
};

constexpr const char *kInfoNames[] = {
    "eth1",     "eth1:0", "vsan10", "pc3",     "pc3.5", "ips2-4.7:1",
    "ips2-4.7", "lo",     "eth1:9", "nosuch0", "",      "eth1:0123456789ab",
};

int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// What *index holds when the library is asked: the interface given, else 0
// for a link-local address (refused), else a value it must leave alone.
if_index index_given(const Lookup &l) {
    if (l.on != nullptr) return switch_index(l.on);
    return is_link_local(address_of(l.address)) ? 0 : kUntouched;
}

// ---- In the child: the library's answers and the oracle's listings -------

json routes_now() {
    json answers = json::array();
    for (uint32_t family : {ADRSVC_AF_IPV4, ADRSVC_AF_IPV6}) {
        ip_addr gw{};
        if_index idx = kUntouched;
        const uint32_t st = adrsvc_kernel_default_gw(family, &gw, &idx);
        answers.push_back(
            {{"status", st},
             {"gateway",
              gw.family == 0
                  ? json(nullptr)
                  : json(text_of(gw.addr, gw.family == ADRSVC_AF_IPV4 ? AF_INET : AF_INET6))},
             {"index", idx}});
    }
    return {{"answers", answers},
            {"ipv4", parsed("ip -j -4 route show table all")},
            {"ipv6", parsed("ip -j -6 route show table all")},
            {"nexthops", parsed("ip -j nexthop show")},
            {"get_ipv4", parsed("ip -j route get 192.0.2.1 2>/dev/null")},
            {"get_ipv6", parsed("ip -j -6 route get 2001:db8:ffff::1 2>/dev/null")}};
}

json in_namespace() {
    json report;
    if (!run_all(kSetup, std::size(kSetup), report)) return report;
    const int fds_before = open_descriptors();
    report["routes_none"] = routes_now();
    for (const Lookup &l : kLookups) {
        const ip_addr addr = address_of(l.address);
        if_index idx = index_given(l);
        const uint32_t st = adrsvc_kernel_ip2ifindex(&addr, &idx);
        report["lookups"].push_back({{"status", st}, {"index", idx}});
    }
    for (const char *name : kInfoNames) {
        in_addr a{htonl(kUntouched)}, b{htonl(kUntouched)}, m{htonl(kUntouched)};
        const uint32_t st = adrsvc_kernel_ipv4_info(name, &a, &b, &m);
        report["infos"].push_back({{"status", st},
                                   {"address", text_of(&a, AF_INET)},
                                   {"broadcast", text_of(&b, AF_INET)},
                                   {"netmask", text_of(&m, AF_INET)}});
    }
    report["addr"] = json::parse(output_of("ip -j addr"));
    for (const RoutePhase &phase : kRoutePhases) {
        if (!run_all(phase.commands, phase.count, report)) return report;
        report[phase.name] = routes_now();
    }
    report["descriptors_left"] = open_descriptors() - fds_before;
    return report;
}

// ---- The oracle's answers -------------------------------------------------

Expected expected_of(const json &interfaces, const Lookup &l) {
    return expected_lookup(interfaces, l.address, index_given(l));
}

class KernelDirect : public ::testing::Test {
protected:
    static void SetUpTestSuite() { report = new json(report_from_namespace(in_namespace)); }
    static void TearDownTestSuite() {
        delete report;
        report = nullptr;
    }
    void SetUp() override {
        const std::string skip = namespace_skip_reason(*report);
        if (!skip.empty()) GTEST_SKIP() << skip;
        ASSERT_EQ(report->value("failure", ""), "");
    }
    static json *report;
};
json *KernelDirect::report = nullptr;

TEST_F(KernelDirect, AddressToInterfaceAgreesWithIpAddr) {
    const json &r = *report;
    for (size_t i = 0; i < std::size(kLookups); ++i) {
        SCOPED_TRACE(std::string(kLookups[i].address) + " on " +
                     (kLookups[i].on ? kLookups[i].on : "any"));
        const Expected want = expected_of(r["addr"], kLookups[i]);
        EXPECT_EQ(r["lookups"][i]["status"], want.status);
        EXPECT_EQ(r["lookups"][i]["index"], want.index);
    }
    // The oracle's own view of the cases the table is there for.
    EXPECT_EQ(r["lookups"][15]["status"], ADRSVC_OK) << "the tentative address";
    EXPECT_EQ(r["lookups"][10]["status"], ADRSVC_ERR_NO_SWITCH_NAME) << "eth0 listed first";
    EXPECT_EQ(r["lookups"][24]["index"], switch_index("vsan10")) << "10.20.7.7";
    EXPECT_EQ(r["lookups"][25]["index"], switch_index("pc3")) << "2001:db8:7::7";
    EXPECT_EQ(r["lookups"][26]["index"], switch_index("vsan13")) << "10.20.6.6, down first";
    EXPECT_EQ(r["lookups"][28]["index"], switch_index("vsan13")) << "2001:db8:6::6, down first";
    EXPECT_EQ(r["lookups"][29]["status"], ADRSVC_ERR_ADDR_NOT_FOUND) << "a local route only";
    EXPECT_EQ(r["lookups"][32]["index"], switch_index("pc3")) << "the local end of a peer";
    EXPECT_EQ(r["lookups"][33]["status"], ADRSVC_ERR_ADDR_NOT_FOUND) << "the peer";
    EXPECT_EQ(r["lookups"][34]["index"], switch_index("pc3")) << "deprecated";
    EXPECT_EQ(r["descriptors_left"], 0);
}

TEST_F(KernelDirect, DefaultGatewayAgreesWithIpRoute) {
    const json &r = *report;
    std::vector<std::string> phases{"routes_none"};
    for (const RoutePhase &phase : kRoutePhases) phases.push_back(phase.name);
    for (const std::string &phase : phases) {
        SCOPED_TRACE(phase);
        const json &p = r[phase];
        EXPECT_EQ(p["answers"][0], expected_route(p["ipv4"], p["nexthops"]));
        EXPECT_EQ(p["answers"][1], expected_route(p["ipv6"], p["nexthops"]));
        // Where the kernel forwards ordinary traffic; the phase left out is
        // there because it forwards elsewhere.
        if (phase == "routes_local_default") continue;
        for (auto [i, get, table] :
             {std::tuple{0, "get_ipv4", "ipv4"}, std::tuple{1, "get_ipv6", "ipv6"}}) {
            const json &answer = p["answers"][i];
            if (answer["status"] == ADRSVC_ERR_NO_DEFAULT_ROUTE) continue;
            // A reject default that wins: the kernel refuses the lookup.
            const json *taken_route = preferred_default(p[table]);
            if (taken_route != nullptr && is_reject(*taken_route)) {
                EXPECT_TRUE(p[get].is_null()) << get << " " << p[get].dump();
                continue;
            }
            ASSERT_TRUE(p[get].is_array()) << get;
            const json taken = {{"gateway", p[get][0].value("gateway", json(nullptr))},
                                {"index", switch_index(p[get][0].value("dev", ""))}};
            // Through a group the kernel takes the member a hash of the flow
            // picks, which need not be the first: it is one of the members.
            const std::vector<json> members = group_members(taken_route, p["nexthops"]);
            if (!members.empty()) {
                std::vector<json> hops;
                for (const json &m : members)
                    hops.push_back({{"gateway", m.value("gateway", json(nullptr))},
                                    {"index", switch_index(m.value("dev", ""))}});
                EXPECT_NE(std::find(hops.begin(), hops.end(), taken), hops.end())
                    << get << " " << taken.dump();
                continue;
            }
            EXPECT_EQ(answer["gateway"], taken["gateway"]) << get;
            EXPECT_EQ(answer["index"], taken["index"]) << get;
        }
    }
    EXPECT_EQ(r["routes_nexthop"]["answers"][0]["gateway"], "10.20.3.254") << "nhid 1, not tos";
    EXPECT_EQ(r["routes_nexthop"]["answers"][1]["gateway"], "2001:db8:4::fe") << "nhid 6";
    EXPECT_EQ(r["routes_group"]["answers"][0]["gateway"], "10.20.1.254") << "group 2/1";
    EXPECT_EQ(r["routes_linkdown"]["answers"][0]["gateway"], "10.20.1.254") << "dead, passed over";
    for (int family : {0, 1}) {
        EXPECT_EQ(r["routes_reject"]["answers"][family],
                  json({{"status", ADRSVC_ERR_NO_GATEWAY}, {"gateway", nullptr}, {"index", 0}}));
        EXPECT_EQ(r["routes_reject_gone"]["answers"][family]["status"], ADRSVC_OK);
    }
    EXPECT_EQ(r["routes_local_default"]["answers"][0]["gateway"], "10.20.1.254");
    EXPECT_EQ(r["routes_key_zero"]["answers"][0]["gateway"], "10.20.1.254");
    EXPECT_EQ(r["routes_none"]["answers"][0]["status"], ADRSVC_ERR_NO_DEFAULT_ROUTE);
    EXPECT_EQ(r["routes"]["answers"][0]["gateway"], "10.20.3.254");
    EXPECT_EQ(r["routes"]["answers"][1]["status"], ADRSVC_ERR_NO_GATEWAY);
    EXPECT_EQ(r["routes_later"]["answers"][0]["index"], 0u) << "out of eth0";
    EXPECT_EQ(r["routes_later"]["answers"][1]["gateway"], "2001:db8:3::fe");
}

TEST_F(KernelDirect, IPv4ValuesAgreeWithIpAddrLabels) {
    const json &r = *report;
    for (size_t i = 0; i < std::size(kInfoNames); ++i) {
        SCOPED_TRACE(kInfoNames[i]);
        EXPECT_EQ(r["infos"][i], expected_info(r["addr"], kInfoNames[i]));
    }
    EXPECT_EQ(r["infos"][1]["address"], "10.20.1.2") << "eth1:0";
    EXPECT_EQ(r["infos"][3]["broadcast"], "0.0.0.0") << "pc3 has no broadcast";
}

// A namespace whose tables hold no route at all (lo down): a filtered dump
// of a table that does not exist yet is no failure.
TEST(KernelDirectEmpty, NoRouteAtAllIsNoDefaultRoute) {
    const json r = report_from_namespace([] { return routes_now(); });
    const std::string skip = namespace_skip_reason(r);
    if (!skip.empty()) GTEST_SKIP() << skip;
    for (int family : {0, 1}) {
        SCOPED_TRACE(family == 0 ? "IPv4" : "IPv6");
        EXPECT_EQ(r["answers"][family]["status"], ADRSVC_ERR_NO_DEFAULT_ROUTE);
    }
}

TEST(KernelDirectArguments, RefusedWithoutAsking) {
    ip_addr addr{7, {10, 0, 0, 1}};
    if_index idx = kUntouched;
    EXPECT_EQ(adrsvc_kernel_ip2ifindex(&addr, &idx), ADRSVC_ERR_INVALID_FAMILY);
    addr = address_of("fe80::1");
    idx = 0;
    EXPECT_EQ(adrsvc_kernel_ip2ifindex(&addr, &idx), ADRSVC_ERR_INVALID_ADDR);
    ip_addr gw{};
    EXPECT_EQ(adrsvc_kernel_default_gw(0, &gw, &idx), ADRSVC_ERR_INVALID_FAMILY);
    EXPECT_EQ(idx, 0u);
}

}  // namespace
