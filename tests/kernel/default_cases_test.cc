// The default gateway where the kernel's own route lookup would name another
// default than the rule (lowest metric, first listed, dead ones passed over):
// neighbours that failed, router preferences, multipath hops without
// carrier, more specific routes and rules that take the lookup elsewhere, a
// default of the local table. Each case runs in a network namespace of its
// own; the uncached call and the view must give the oracle's answer, worked
// out from "ip -j" alone.
#include <adrsvc.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netns.h"
#include "oracle.h"

namespace {

using namespace adrsvc::test;

// Two veth pairs, both ends up, each near end with an address of each family.
constexpr const char *kBase[] = {
    "ip link set lo up",
    "ip link add eth1 type veth peer name vsan10",
    "ip link add pc3 type veth peer name ips2-4",
    "for i in eth1 vsan10 pc3 ips2-4; do ip link set $i up || exit 1; done",
    "ip addr add 10.1.0.1/24 dev eth1",
    "ip addr add 10.2.0.1/24 dev pc3",
    "ip -6 addr add 2001:db8:1::1/64 dev eth1 nodad",
    "ip -6 addr add 2001:db8:2::1/64 dev pc3 nodad",
};

// eth1 loses its carrier; the kernel marks its routes a moment later.
constexpr const char *kCarrierLost =
    "ip link set vsan10 down && for i in $(seq 100); do ip route show dev eth1 | grep -q linkdown "
    "&& ip -6 route show dev eth1 | grep -q linkdown && exit 0; sleep 0.02; done; exit 1";

struct Case {
    const char *name;
    std::vector<const char *> commands;
};

const Case kCases[] = {
    {"one default each",
     {"ip route add default via 10.1.0.254 dev eth1 metric 100",
      "ip -6 route add default via 2001:db8:1::fe dev eth1 metric 100"}},
    // The kernel's lookup takes the second: the first one's router does not
    // answer (IPv4: among equal metrics; IPv6: even over a higher metric).
    {"first neighbour failed",
     {"ip route add default via 10.1.0.254 dev eth1 metric 100",
      "ip route append default via 10.2.0.254 dev pc3 metric 100",
      "ip neigh replace 10.1.0.254 dev eth1 nud failed",
      "ip neigh replace 10.2.0.254 dev pc3 lladdr 02:00:00:00:00:02 nud reachable",
      "ip -6 route add default via 2001:db8:1::fe dev eth1 metric 100",
      "ip -6 route add default via 2001:db8:2::fe dev pc3 metric 200",
      "ip -6 neigh replace 2001:db8:1::fe dev eth1 nud failed",
      "ip -6 neigh replace 2001:db8:2::fe dev pc3 lladdr 02:00:00:00:00:02 nud reachable"}},
    // The kernel's IPv6 lookup takes the later default of a higher preference.
    {"later default preferred by the router",
     {"ip -6 route add default via 2001:db8:1::fe dev eth1 metric 100",
      "ip -6 route append default dev pc3 metric 100 pref high"}},
    // The first hop of the first default has no carrier and its routes are
    // passed over: the default still goes through its other hop, where the
    // kernel's IPv6 lookup skips to the next default.
    {"multipath, first hop without carrier",
     {"sysctl -qw net.ipv4.conf.eth1.ignore_routes_with_linkdown=1",
      "sysctl -qw net.ipv6.conf.eth1.ignore_routes_with_linkdown=1",
      "ip route add default metric 100 nexthop via 10.1.0.254 dev eth1 nexthop via 10.2.0.254 dev "
      "pc3",
      "ip route append default dev pc3 metric 100",
      "ip -6 route add default via 2001:db8:1::fe dev eth1 metric 100",
      "ip -6 route append default dev pc3 metric 100",
      "ip -6 route append default via 2001:db8:2::fe dev pc3 metric 100", kCarrierLost}},
    {"sole default without carrier",
     {"sysctl -qw net.ipv4.conf.eth1.ignore_routes_with_linkdown=1",
      "sysctl -qw net.ipv6.conf.eth1.ignore_routes_with_linkdown=1",
      "ip route add default via 10.1.0.254 dev eth1", "ip -6 route add default dev eth1",
      kCarrierLost}},
    {"first default without carrier",
     {"sysctl -qw net.ipv4.conf.all.ignore_routes_with_linkdown=1",
      "sysctl -qw net.ipv6.conf.all.ignore_routes_with_linkdown=1",
      "ip route add default via 10.1.0.254 dev eth1 metric 10",
      "ip route add default via 10.2.0.254 dev pc3 metric 20",
      "ip -6 route add default via 2001:db8:1::fe dev eth1 metric 10",
      "ip -6 route add default via 2001:db8:2::fe dev pc3 metric 20", kCarrierLost}},
    {"reject default wins",
     {"ip route add blackhole default metric 5",
      "ip route add default via 10.1.0.254 dev eth1 metric 10",
      "ip -6 route add unreachable default metric 5",
      "ip -6 route add default via 2001:db8:1::fe dev eth1 metric 10"}},
    {"more specific route covers the probe",
     {"ip route add default via 10.1.0.254 dev eth1", "ip route add 0.0.0.0/8 via 10.2.0.254",
      "ip -6 route add default via 2001:db8:1::fe dev eth1",
      "ip -6 route add ::/8 via 2001:db8:2::fe"}},
    {"TOS default first",
     {"ip route add default tos 0x10 via 10.2.0.254 dev pc3",
      "ip route add default via 10.1.0.254 dev eth1"}},
    {"nexthop objects",
     {"sysctl -qw net.ipv4.nexthop_compat_mode=0", "ip nexthop add id 1 via 10.2.0.254 dev pc3",
      "ip nexthop add id 2 via 10.1.0.254 dev eth1", "ip nexthop add id 3 group 2/1",
      "ip -6 nexthop add id 6 via 2001:db8:2::fe dev pc3", "ip route add default nhid 3",
      "ip -6 route add default nhid 6"}},
    // A nexthop object without carrier, which a route through it does not show
    // while the compatibility mode is off: the kernel's lookup passes it over.
    {"nexthop object without carrier",
     {"sysctl -qw net.ipv4.nexthop_compat_mode=0",
      "sysctl -qw net.ipv4.conf.all.ignore_routes_with_linkdown=1",
      "ip nexthop add id 1 via 10.1.0.254 dev eth1", "ip route add default nhid 1 metric 10",
      "ip route add default via 10.2.0.254 dev pc3 metric 20", kCarrierLost}},
    {"rule sends the probe to another table",
     {"ip route add default via 10.1.0.254 dev eth1",
      "ip route add default via 10.2.0.254 dev pc3 table 100",
      "ip rule add to 0.0.0.0/8 lookup 100", "ip -6 route add default via 2001:db8:1::fe dev eth1",
      "ip -6 route add default via 2001:db8:2::fe dev pc3 table 100",
      "ip -6 rule add to ::/8 lookup 100"}},
    {"main table's default suppressed, then another table",
     {"ip route add default via 10.1.0.254 dev eth1",
      "ip route add default via 10.2.0.254 dev pc3 table 100",
      "ip rule add lookup main suppress_prefixlength 0 pref 100",
      "ip rule add lookup 100 pref 200"}},
    {"main table's default suppressed, then the main table",
     {"ip route add default via 10.1.0.254 dev eth1",
      "ip rule add lookup main suppress_prefixlength 0 pref 100"}},
    // Searched together with the main table while there are no rules of our
    // own: the kernel's lookup ends in it but names the main table.
    {"default of the local table",
     {"ip route add default via 10.1.0.254 dev eth1 metric 100",
      "ip route add default via 10.2.0.254 dev pc3 table local metric 1"}},
    {"equal metrics, the later one's neighbour reachable",
     {"ip route add default via 10.1.0.254 dev eth1 metric 100",
      "ip route append default via 10.2.0.254 dev pc3 metric 100",
      "ip neigh replace 10.2.0.254 dev pc3 lladdr 02:00:00:00:00:02 nud permanent"}},
};

json answer_json(uint32_t status, const ip_addr &gw, if_index idx) {
    return {
        {"status", status},
        {"gateway", gw.family == 0
                        ? json(nullptr)
                        : json(text_of(gw.addr, gw.family == ADRSVC_AF_IPV4 ? AF_INET : AF_INET6))},
        {"index", idx}};
}

// In the child: the base, the case's commands, then each family's answer of
// the uncached call and of a view, and the oracle's listings.
json run_case(const Case &c) {
    json report;
    if (!run_all(kBase, std::size(kBase), report) ||
        !run_all(c.commands.data(), c.commands.size(), report))
        return report;
    adrsvc_kernel_view *view = nullptr;
    if (adrsvc_kernel_view_open(&view) != ADRSVC_OK) view = nullptr;
    for (uint32_t family : {ADRSVC_AF_IPV4, ADRSVC_AF_IPV6}) {
        ip_addr gw{};
        if_index idx = kUntouched;
        const uint32_t st = adrsvc_kernel_default_gw(family, &gw, &idx);
        report["uncached"].push_back(answer_json(st, gw, idx));
        ip_addr vgw{};
        if_index vidx = kUntouched;
        const uint32_t vst = view == nullptr
                                 ? ADRSVC_ERR_NO_MEMORY
                                 : adrsvc_kernel_view_default_gw(view, family, &vgw, &vidx);
        report["view"].push_back(answer_json(vst, vgw, vidx));
    }
    adrsvc_kernel_view_close(view);
    report["ipv4"] = parsed("ip -j -4 route show table all");
    report["ipv6"] = parsed("ip -j -6 route show table all");
    report["nexthops"] = parsed("ip -j nexthop show");
    return report;
}

TEST(KernelDefaultCases, UncachedAndViewAgreeWithIpRoute) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const json r = report_from_namespace([&] { return run_case(c); });
        const std::string skip = namespace_skip_reason(r);
        if (!skip.empty()) GTEST_SKIP() << skip;
        ASSERT_EQ(r.value("failure", ""), "");
        const json want[] = {expected_route(r["ipv4"], r["nexthops"]),
                             expected_route(r["ipv6"], r["nexthops"])};
        for (int family : {0, 1}) {
            SCOPED_TRACE(family == 0 ? "IPv4" : "IPv6");
            EXPECT_EQ(r["uncached"][family], want[family]);
            EXPECT_EQ(r["view"][family], want[family]);
        }
    }
}

}  // namespace
