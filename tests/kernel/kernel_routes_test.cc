// Route lookups on the real kernel: the view's route table
// (ADRSVC_KERNEL_VIEW_ROUTES) and the uncached adrsvc_kernel_route_get give
// the same route for every destination asked, and that route is the one
// "ip -j route get fibmatch" names wherever the kernel's answer is the main
// table's; after every step of a fixed churn (replace, append, prepend,
// multipath, nexthop objects and groups, reject types, a device down and
// away, an address gone) and of a seeded random one.
#include <adrsvc.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "netns.h"

namespace {

using namespace adrsvc::test;

constexpr const char *kSetup[] = {
    "ip link set lo up",
    "ip link add eth1 type veth peer name vsan10",
    "ip link add pc3 type veth peer name ips2-4",
    "for i in eth1 vsan10 pc3 ips2-4; do ip link set $i up || exit 1; done",
    "ip addr add 10.1.0.1/24 dev eth1",
    "ip addr add 10.1.0.9/24 dev eth1",
    "ip addr add 10.2.0.1/24 dev pc3",
    "ip -6 addr add 2001:db8:1::1/64 dev eth1 nodad",
    "ip -6 addr add 2001:db8:2::1/64 dev pc3 nodad",
    "sysctl -qw net.ipv4.nexthop_compat_mode=0",
};

// Each line is one "ip -batch" step; the answers are compared after each.
constexpr const char *kChurn[] = {
    "route add 10.9.0.0/16 via 10.1.0.2",
    "route append 10.9.0.0/16 via 10.2.0.2",
    "route prepend 10.9.0.0/16 via 10.2.0.3",
    "route add 10.9.0.0/16 via 10.1.0.4 metric 7 proto static src 10.1.0.9",
    "route add 10.9.1.0/24 nexthop via 10.1.0.2 nexthop via 10.2.0.2 weight 3",
    "route add 10.9.1.128/25 dev pc3 scope link",
    "route add 10.9.1.130/32 via 10.2.0.7",
    "route add default via 10.1.0.254 metric 100",
    "route add default via 10.2.0.254 metric 50 proto static",
    "route add blackhole 10.8.0.0/16",
    "route add unreachable 10.8.1.0/24",
    "route add prohibit 10.8.2.0/24",
    "route add throw 10.8.3.0/24",
    "route add local 10.8.4.0/24 dev lo table main",
    "route add 10.8.5.0/24 tos 0x10 via 10.1.0.2",
    "route replace 10.9.0.0/16 via 10.1.0.5",
    "route del 10.9.0.0/16 via 10.1.0.5",
    "route del 10.9.1.130/32",
    "nexthop add id 1 via 10.1.0.3 dev eth1",
    "nexthop add id 2 via 10.2.0.3 dev pc3",
    "nexthop add id 3 group 1/2,4",
    "nexthop add id 4 blackhole",
    "route add 10.5.0.0/16 nhid 1",
    "route add 10.5.1.0/24 nhid 3",
    "route add 10.5.2.0/24 nhid 4",
    "nexthop replace id 1 via 10.1.0.8 dev eth1",
    "nexthop del id 2",
    "nexthop del id 1",
    "route add 2001:db8:9::/48 via 2001:db8:1::2 metric 5",
    "route append 2001:db8:9::/48 via 2001:db8:2::2 metric 5",
    "route append 2001:db8:9::/48 dev eth1 metric 5",
    "route add 2001:db8:9:1::/64 via 2001:db8:2::9",
    "route add unreachable 2001:db8:8::/48",
    "route add blackhole 2001:db8:8:1::/64",
    "route add ::/0 via 2001:db8:1::fe metric 10",
    "route del 2001:db8:9::/48 via 2001:db8:1::2 metric 5",
    "route replace 2001:db8:9::/48 via 2001:db8:1::3 metric 5",
    "route add 10.3.0.0/16 nexthop via 10.1.0.2 dev eth1 nexthop via 10.2.0.2 dev pc3",
    "route add 2001:db8:3::/48 nexthop via 2001:db8:1::2 dev eth1 nexthop via 2001:db8:2::2 dev "
    "pc3",
    "link set pc3 down",
    "link set pc3 up",
    "route add 10.3.0.0/16 via 10.2.0.2 metric 9",
    "address del 10.1.0.9/24 dev eth1",
    "address flush dev pc3",
    "address add 10.2.0.1/24 dev pc3",
    "link del pc3",
};

// Destinations asked after every step: inside and beside every prefix of
// the churn and of the random run, the local addresses and subnets.
const std::vector<std::string> kProbes = {
    "10.9.0.1",        "10.9.1.1",        "10.9.1.129",    "10.9.1.130",      "10.9.2.1",
    "10.99.0.1",       "10.8.0.1",        "10.8.1.1",      "10.8.2.1",        "10.8.3.1",
    "10.8.4.1",        "10.8.5.1",        "10.5.0.1",      "10.5.1.1",        "10.5.2.1",
    "10.3.0.1",        "10.1.0.1",        "10.1.0.7",      "10.2.0.7",        "10.1.0.255",
    "172.16.5.1",      "10.200.3.4",      "2001:db8:9::1", "2001:db8:9:1::1", "2001:db8:8::1",
    "2001:db8:8:1::1", "2001:db8:1::1",   "2001:db8:1::7", "2001:db8:2::7",   "2001:db8:3::1",
    "2001:db8:77::1",  "2001:db8:7:7::1", "fe80::1",       "2001:db9::1",
};

json hop_json(const adrsvc_kernel_hop &hop) {
    const int af = hop.gateway.family == ADRSVC_AF_IPV6 ? AF_INET6 : AF_INET;
    return {{"gateway", hop.gateway.family ? text_of(hop.gateway.addr, af) : ""},
            {"dev", hop.name},
            {"kernel_index", hop.kernel_index},
            {"index", hop.index},
            {"weight", hop.weight}};
}

json route_json(uint32_t status, const adrsvc_kernel_route &r) {
    if (status != ADRSVC_OK) return {{"status", status}};
    const int af = r.destination.family == ADRSVC_AF_IPV6 ? AF_INET6 : AF_INET;
    json hops = json::array();
    for (uint32_t i = 0; i < r.hop_count && i < ADRSVC_KERNEL_ROUTE_HOPS; ++i)
        hops.push_back(hop_json(r.hops[i]));
    return {{"status", status},
            {"dst", text_of(r.destination.addr, af) + "/" + std::to_string(r.prefix_len)},
            {"type", r.type},
            {"table", r.table},
            {"protocol", r.protocol},
            {"scope", r.scope},
            {"metric", r.metric},
            {"prefsrc", r.prefsrc.family ? text_of(r.prefsrc.addr, af) : ""},
            {"nhid", r.nexthop_id},
            {"hop_count", r.hop_count},
            {"hops", hops}};
}

unsigned number_of(const json &value, const std::map<std::string, unsigned> &names,
                   unsigned absent) {
    if (value.is_null()) return absent;
    if (value.is_number()) return value.get<unsigned>();
    const std::string text = value.get<std::string>();
    if (auto it = names.find(text); it != names.end()) return it->second;
    return static_cast<unsigned>(std::stoul(text));
}

// iproute2's answer in our terms, or null where it names no main-table route
// (the local table's own routes). A reject route is told by its errno only.
json oracle(const std::string &dest) {
    const std::string out = output_of("ip -j route get fibmatch " + dest + " 2>&1");
    static const std::pair<const char *, unsigned> kErrors[] = {
        {"No route to host", 7}, {"Invalid argument", 6}, {"Permission denied", 8}};
    for (const auto &[text, type] : kErrors)
        if (out.find(text) != std::string::npos) return {{"type", type}};
    if (out.find("Network is unreachable") != std::string::npos) return {{"none", true}};
    const json parsed_out = json::parse(out, nullptr, false);
    if (parsed_out.is_discarded() || !parsed_out.is_array() || parsed_out.empty())
        return {{"unparsed", out}};
    const json &r = parsed_out[0];
    static const std::map<std::string, unsigned> kTypes = {
        {"unicast", 1},     {"local", 2},    {"broadcast", 3}, {"blackhole", 6},
        {"unreachable", 7}, {"prohibit", 8}, {"throw", 9}};
    const unsigned type = number_of(r.value("type", json()), kTypes, 1);
    if (r.value("table", "main") != "main" || type == 2 || type == 3) return nullptr;
    std::string dst = r.value("dst", "");
    const bool v6 = dest.find(':') != std::string::npos;
    if (dst == "default") dst = v6 ? "::/0" : "0.0.0.0/0";
    if (dst.find('/') == std::string::npos) dst += v6 ? "/128" : "/32";
    json hops = json::array();
    auto add = [&](const json &h) {
        for (const json &flag : h.value("flags", json::array()))
            if (flag == "dead") return;
        hops.push_back({h.value("gateway", ""), h.value("dev", "")});
    };
    if (r.contains("nexthops"))
        for (const json &h : r["nexthops"]) add(h);
    else if (r.contains("dev") && !r.contains("nhid"))
        add(r);
    static const std::map<std::string, unsigned> kProtocols = {
        {"redirect", 1}, {"kernel", 2}, {"boot", 3}, {"static", 4}, {"ra", 9}, {"dhcp", 16}};
    static const std::map<std::string, unsigned> kScopes = {
        {"global", 0}, {"universe", 0}, {"site", 200}, {"link", 253}, {"host", 254}};
    return {{"dst", dst},
            {"type", type},
            {"protocol", number_of(r.value("protocol", json()), kProtocols, 3)},
            {"scope", number_of(r.value("scope", json()), kScopes, 0)},
            {"metric", r.value("metric", 0u)},
            {"prefsrc", r.value("prefsrc", "")},
            {"nhid", r.value("nhid", 0u)},
            {"hops", hops}};
}

// Our answer in the oracle's terms.
json as_oracle(const json &ours) {
    if (ours["status"] != ADRSVC_OK) return {{"none", true}};
    const unsigned type = ours["type"];
    if (type == 6 || type == 7 || type == 8) return {{"type", type}};
    if (type == 9) return {{"none", true}};  // throw: no route in this table
    json hops = json::array();
    if (ours["nhid"] == 0)
        for (const json &h : ours["hops"]) hops.push_back({h["gateway"], h["dev"]});
    return {{"dst", ours["dst"]},           {"type", type},
            {"protocol", ours["protocol"]}, {"scope", ours["scope"]},
            {"metric", ours["metric"]},     {"prefsrc", ours["prefsrc"]},
            {"nhid", ours["nhid"]},         {"hops", hops}};
}

// Sorted the way the library sorts hops: by kernel index, then gateway.
json sorted_hops(json oracle_answer) {
    if (!oracle_answer.contains("hops")) return oracle_answer;
    std::vector<std::pair<unsigned, json>> keyed;
    for (const json &h : oracle_answer["hops"]) {
        const std::string dev = h[1];
        const std::string index = output_of("cat /sys/class/net/" + dev + "/ifindex 2>/dev/null");
        keyed.push_back({index.empty() ? 0u : static_cast<unsigned>(std::stoul(index)), h});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second[0].template get<std::string>() < b.second[0].template get<std::string>();
    });
    json hops = json::array();
    for (const auto &k : keyed) hops.push_back(k.second);
    oracle_answer["hops"] = hops;
    return oracle_answer;
}

// Every probe asked of the view, the uncached call and iproute2: the rows
// where they part.
json differences(const adrsvc_kernel_view *view) {
    json out = json::array();
    for (const std::string &dest : kProbes) {
        const ip_addr dst = address_of(dest);
        adrsvc_kernel_route a{}, b{};
        const json cached = route_json(adrsvc_kernel_view_route_get(view, &dst, &a), a);
        const json uncached = route_json(adrsvc_kernel_route_get(&dst, &b), b);
        const json told = oracle(dest);
        const bool oracle_differs = !told.is_null() && sorted_hops(told) != as_oracle(uncached);
        if (cached != uncached || oracle_differs)
            out.push_back({{"dest", dest}, {"view", cached}, {"uncached", uncached}, {"ip", told}});
    }
    return out;
}

bool run_batch(const std::string &lines) {
    const std::string path = "/tmp/adrsvc-routes-batch." + std::to_string(getpid());
    {
        std::ofstream batch(path);
        batch << lines;
    }
    const int status = std::system(("ip -force -batch " + path + " >/dev/null 2>&1").c_str());
    std::remove(path.c_str());
    return status == 0;
}

// Processes what the kernel told, and again while it still tells more.
uint32_t settle(adrsvc_kernel_view *view) {
    uint32_t st = adrsvc_kernel_view_process(view);
    pollfd readable{adrsvc_kernel_view_fd(view), POLLIN, 0};
    while (st == ADRSVC_OK && poll(&readable, 1, 20) == 1) st = adrsvc_kernel_view_process(view);
    return st;
}

json fixed_churn() {
    json report;
    if (!run_all(kSetup, std::size(kSetup), report)) return report;
    adrsvc_kernel_view *view = nullptr;
    if (const uint32_t st = adrsvc_kernel_view_open_flags(&view, ADRSVC_KERNEL_VIEW_ROUTES))
        return {{"failure", st}};
    report["initial"] = differences(view);
    for (const char *step : kChurn) {
        const bool ran = run_batch(std::string(step) + "\n");
        const uint32_t st = settle(view);
        report["steps"].push_back(
            {{"step", step}, {"ran", ran}, {"status", st}, {"differences", differences(view)}});
    }
    // A view opened now loads what the churn left, and answers the same.
    adrsvc_kernel_view *fresh = nullptr;
    report["fresh_open"] = adrsvc_kernel_view_open_flags(&fresh, ADRSVC_KERNEL_VIEW_ROUTES);
    if (fresh != nullptr) report["fresh"] = differences(fresh);
    adrsvc_kernel_view_close(fresh);
    // Without the flag the view keeps no routes.
    adrsvc_kernel_view *plain = nullptr;
    adrsvc_kernel_view_open(&plain);
    const ip_addr dst = address_of("10.9.1.1");
    adrsvc_kernel_route r{};
    report["plain"] = adrsvc_kernel_view_route_get(plain, &dst, &r);
    report["plain_memory"] = adrsvc_kernel_view_memory(plain);
    report["bad_flags"] = adrsvc_kernel_view_open_flags(&plain, 2);
    adrsvc_kernel_view_close(plain);
    report["reloads"] = adrsvc_kernel_view_reloads(view);
    adrsvc_kernel_view_close(view);
    return report;
}

// A seeded random churn over a small pool of prefixes, gateways and
// devices, so that operations meet each other: every step a few commands,
// some of which the kernel refuses.
std::string random_step(std::mt19937 &rng) {
    auto pick = [&](const auto &pool) { return pool[rng() % std::size(pool)]; };
    static const char *const v4[] = {"10.9.0.0/16", "10.9.1.0/24", "10.9.1.128/25", "10.9.1.130/32",
                                     "0.0.0.0/0",   "10.0.0.0/8",  "172.16.0.0/12", "10.9.2.0/24"};
    static const char *const v6[] = {"2001:db8:9::/48", "2001:db8:9:1::/64", "::/0",
                                     "2001:db8::/32",   "2001:db8:77::/48",  "2001:db8:7::/48"};
    static const char *const via4[] = {"via 10.1.0.2 dev eth1",
                                       "via 10.1.0.3 dev eth1",
                                       "via 10.2.0.2 dev pc3",
                                       "dev eth1",
                                       "dev pc3",
                                       "nexthop via 10.1.0.2 dev eth1 nexthop via 10.2.0.2 dev pc3",
                                       "nhid 1",
                                       "nhid 3"};
    static const char *const via6[] = {"via 2001:db8:1::2 dev eth1", "via 2001:db8:1::3 dev eth1",
                                       "via 2001:db8:2::2 dev pc3", "dev eth1", "nhid 6"};
    static const char *const verbs[] = {"add", "append", "prepend", "replace", "del", "del"};
    static const char *const types[] = {"", "", "", "", "blackhole ", "unreachable ", "prohibit "};
    static const char *const metrics[] = {"", "metric 5", "metric 10"};
    static const char *const extra[] = {"link set pc3 down",
                                        "link set pc3 up",
                                        "link set eth1 down",
                                        "link set eth1 up",
                                        "nexthop replace id 1 via 10.1.0.4 dev eth1",
                                        "nexthop replace id 1 via 10.2.0.4 dev pc3",
                                        "address del 10.1.0.9/24 dev eth1",
                                        "address add 10.1.0.9/24 dev eth1"};
    std::string lines;
    const int count = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < count; ++i) {
        if (rng() % 10 == 0) {
            lines += std::string(pick(extra)) + "\n";
            continue;
        }
        const bool six = rng() % 3 == 0;
        const std::string type = pick(types);
        const std::string via = type.empty() ? std::string(six ? pick(via6) : pick(via4)) : "";
        std::string proto = rng() % 4 == 0 ? " proto static" : "";
        lines += std::string(six ? "-6 " : "") + "route " + pick(verbs) + " " + type +
                 (six ? pick(v6) : pick(v4)) + " " + via + " " + pick(metrics) + proto + "\n";
    }
    return lines;
}

json random_churn() {
    json report;
    if (!run_all(kSetup, std::size(kSetup), report)) return report;
    if (!run_batch("nexthop add id 1 via 10.1.0.3 dev eth1\n"
                   "nexthop add id 2 via 10.2.0.3 dev pc3\n"
                   "nexthop add id 3 group 1/2\n"
                   "nexthop add id 6 via 2001:db8:1::6 dev eth1\n"))
        return {{"failure", "nexthops"}};
    adrsvc_kernel_view *view = nullptr;
    if (const uint32_t st = adrsvc_kernel_view_open_flags(&view, ADRSVC_KERNEL_VIEW_ROUTES))
        return {{"failure", st}};
    // Another seed to try: ADRSVC_ROUTES_SEED=N.
    const char *chosen = std::getenv("ADRSVC_ROUTES_SEED");
    const unsigned seed = chosen ? static_cast<unsigned>(std::strtoul(chosen, nullptr, 10)) : 3838;
    std::mt19937 rng(seed);
    report["seed"] = seed;
    for (int step = 0; step < 80; ++step) {
        const std::string lines = random_step(rng);
        run_batch(lines);
        const uint32_t st = settle(view);
        const json differ = differences(view);
        if (st != ADRSVC_OK || !differ.empty())
            report["failed"].push_back(
                {{"step", step}, {"lines", lines}, {"status", st}, {"differences", differ}});
    }
    report["reloads"] = adrsvc_kernel_view_reloads(view);
    adrsvc_kernel_view_close(view);
    return report;
}

class KernelRoutes : public ::testing::Test {
protected:
    static void check(const json &report) {
        const std::string skip = namespace_skip_reason(report);
        if (!skip.empty()) GTEST_SKIP() << skip;
        ASSERT_EQ(report.value("failure", ""), "") << report.dump();
    }
};

TEST_F(KernelRoutes, AnswerAsIpRouteGetAfterEveryStep) {
    const json r = report_from_namespace(fixed_churn);
    check(r);
    if (IsSkipped()) return;
    EXPECT_EQ(r["initial"], json::array());
    ASSERT_EQ(r["steps"].size(), std::size(kChurn));
    for (const json &step : r["steps"]) {
        SCOPED_TRACE(step["step"].get<std::string>());
        EXPECT_TRUE(step["ran"].get<bool>());
        EXPECT_EQ(step["status"], ADRSVC_OK);
        EXPECT_EQ(step["differences"], json::array()) << step["differences"].dump(1);
    }
    EXPECT_EQ(r["fresh_open"], ADRSVC_OK);
    EXPECT_EQ(r["fresh"], json::array());
    EXPECT_EQ(r["plain"], ADRSVC_ERR_SYSTEM_ERRNO(EOPNOTSUPP));
    EXPECT_EQ(r["bad_flags"], ADRSVC_ERR_SYSTEM_ERRNO(EINVAL));
    EXPECT_EQ(r["reloads"], 0u);
}

TEST_F(KernelRoutes, AnswerAsIpRouteGetThroughARandomChurn) {
    const json r = report_from_namespace(random_churn);
    check(r);
    if (IsSkipped()) return;
    EXPECT_EQ(r.value("failed", json::array()), json::array())
        << "seed " << r["seed"] << ": " << r.value("failed", json::array()).dump(1);
    EXPECT_EQ(r["reloads"], 0u);
}

TEST(KernelRouteGet, RefusesAnotherFamily) {
    ip_addr dst{};
    dst.family = 3;
    adrsvc_kernel_route r{};
    r.metric = 77;
    EXPECT_EQ(adrsvc_kernel_route_get(&dst, &r), ADRSVC_ERR_INVALID_FAMILY);
    EXPECT_EQ(r.metric, 77u);
}

}  // namespace
