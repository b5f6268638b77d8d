// Route lookups on the real kernel: the view's route table
// (ADRSVC_KERNEL_VIEW_ROUTES) and the uncached adrsvc_kernel_route_get give
// the same route for every destination asked, and that route is the one
// "ip -j route get fibmatch" names wherever the kernel's answer is the main
// table's; after every step of a fixed churn (replace, append, prepend,
// multipath, nexthop objects and groups, reject types, a device down and
// away, an address gone), of the fixed cases of faults found and of a seeded
// random one.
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
#include "route_compare.h"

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

// Every probe asked of the view, the uncached call and iproute2. The
// oracle's ip processes are kept running (thousands of route lookups, a
// fresh ip each, are minutes on a loaded machine), every 20th read checked
// against a fresh one.
json differences(const adrsvc_kernel_view *view, IpReader &ip) {
    return route_differences(view, kProbes, ip);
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
    IpReader ip{true, 20};
    if (!run_all(kSetup, std::size(kSetup), report)) return report;
    adrsvc_kernel_view *view = nullptr;
    if (const uint32_t st = adrsvc_kernel_view_open_flags(&view, ADRSVC_KERNEL_VIEW_ROUTES))
        return {{"failure", st}};
    report["initial"] = differences(view, ip);
    for (const char *step : kChurn) {
        const bool ran = run_batch(std::string(step) + "\n");
        const uint32_t st = settle(view);
        report["steps"].push_back(
            {{"step", step}, {"ran", ran}, {"status", st}, {"differences", differences(view, ip)}});
    }
    // A view opened now loads what the churn left, and answers the same.
    adrsvc_kernel_view *fresh = nullptr;
    report["fresh_open"] = adrsvc_kernel_view_open_flags(&fresh, ADRSVC_KERNEL_VIEW_ROUTES);
    if (fresh != nullptr) report["fresh"] = differences(fresh, ip);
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
    report["ip_failures"] = ip.failures();
    adrsvc_kernel_view_close(view);
    return report;
}

// Cases cut down from faults found: set-up before the view opens, then
// steps, after each of which the view, the uncached call and iproute2 give
// the same route for every probe; a view opened at the end too.
struct FixedCase {
    const char *name;
    std::vector<const char *> setup, steps;
};

const FixedCase kFixedCases[] = {
    // IPv6 replaces the first route of its metric that can join a multipath
    // route as the new one can (a reject route another reject route), else
    // the first of the metric; a multipath route goes whole.
    {"IPv6 replace",
     {"ip link add eth1 type veth peer name vsan10", "ip link set eth1 up", "ip link set vsan10 up",
      "ip -6 addr add 2001:db8:1::1/64 dev eth1 nodad"},
     {"ip -6 route add default via 2001:db8:1::fe", "ip -6 route append blackhole default",
      "ip -6 route replace unreachable default", "ip -6 route append default via 2001:db8:1::fd",
      "ip -6 route replace prohibit default", "ip -6 route del prohibit default",
      "ip -6 route replace blackhole default", "ip -6 route add unreachable ::/0 metric 7",
      "ip -6 route append ::/0 via 2001:db8:1::fe metric 7",
      "ip -6 route replace ::/0 via 2001:db8:1::fc metric 7", "ip -6 route del blackhole default"}},
    // Two IPv4 routes of the same hops in another order are two routes.
    {"IPv4 multipath of the same hops in another order",
     {"ip link add eth1 type veth peer name vsan10", "ip link set eth1 up", "ip link set vsan10 up",
      "ip addr add 10.1.0.1/24 dev eth1"},
     {"ip route add 10.9.0.0/16 nexthop via 10.1.0.2 nexthop via 10.1.0.3",
      "ip route append 10.9.0.0/16 nexthop via 10.1.0.3 nexthop via 10.1.0.2",
      "ip route del 10.9.0.0/16 nexthop via 10.1.0.3 nexthop via 10.1.0.2",
      "ip route prepend 10.9.0.0/16 nexthop via 10.1.0.3 nexthop via 10.1.0.2",
      "ip route del 10.9.0.0/16", "ip route del 10.9.0.0/16"}},
    // Hops through one device go by gateway, as addresses and not as text.
    {"IPv6 multipath through one device",
     {"ip link add eth1 type veth peer name vsan10", "ip link set eth1 up", "ip link set vsan10 up",
      "ip -6 addr add 2001:db8:1::1/64 dev eth1 nodad"},
     {"ip -6 route add 2001:db8:77::/48 via 2001:db8:1::fe dev eth1",
      "ip -6 route append 2001:db8:77::/48 via 2001:db8:1::1:fe dev eth1"}},
    // Routes through a device without carrier are passed over where
    // ignore_routes_with_linkdown holds: for IPv4 the device's setting or
    // that of all devices, for IPv6 the device's alone (writing that of all
    // devices writes every device's).
    {"routes with linkdown ignored",
     {"sysctl -qw net.ipv6.conf.all.ignore_routes_with_linkdown=1",
      "sysctl -qw net.ipv4.conf.all.ignore_routes_with_linkdown=1",
      "ip link add eth1 type veth peer name vsan10",
      "ip -6 addr add 2001:db8:1::1/64 dev eth1 nodad", "ip addr add 10.1.0.1/24 dev eth1",
      "ip -6 route add blackhole default metric 100", "ip route add blackhole default"},
     {"sysctl -qw net.ipv6.conf.eth1.ignore_routes_with_linkdown=0",
      "sysctl -qw net.ipv4.conf.eth1.ignore_routes_with_linkdown=0", "ip link set eth1 up",
      "sysctl -qw net.ipv4.conf.all.ignore_routes_with_linkdown=0",
      "sysctl -qw net.ipv6.conf.eth1.ignore_routes_with_linkdown=1"}},
    // An IPv4 hop of several through a device without carrier that loses its
    // last IPv4 address is dead, in what the view was told and in what a
    // view opened then loads (the dump marks it dead and linkdown).
    {"IPv4 multipath hop dead without carrier",
     {"ip link add eth1 type veth peer name vsan10", "ip link set eth1 up",
      "ip link add pc3 type veth peer name ips2-4", "ip link set pc3 up", "ip link set ips2-4 up",
      "ip addr add 10.1.0.1/24 dev eth1", "ip addr add 10.2.0.1/24 dev pc3"},
     {"ip route add default nexthop via 10.2.0.2 dev pc3 nexthop via 10.1.0.2 dev eth1",
      "ip addr del 10.1.0.1/24 dev eth1"}},
    // With nexthop_compat_mode a changed nexthop object is told again as a
    // replace of each route through it, which keeps its place behind a
    // reject route of its metric that comes first.
    {"route through a changed nexthop object told again",
     {"ip link add eth1 type veth peer name vsan10", "ip link set eth1 up", "ip link set vsan10 up",
      "ip addr add 10.1.0.1/24 dev eth1", "ip -6 addr add 2001:db8:1::1/64 dev eth1 nodad",
      "sysctl -qw net.ipv4.nexthop_compat_mode=1", "ip nexthop add id 1 via 10.1.0.2 dev eth1",
      "ip nexthop add id 2 via 2001:db8:1::2 dev eth1"},
     {"ip route add default nhid 1 metric 100", "ip route prepend unreachable default metric 100",
      "ip -6 route add unreachable default metric 100",
      "ip -6 route append default nhid 2 metric 100",
      "ip nexthop replace id 1 via 10.1.0.3 dev eth1",
      "ip nexthop replace id 2 via 2001:db8:1::3 dev eth1", "ip route del default",
      "ip -6 route del unreachable default metric 100"}},
};

json fixed_case(const FixedCase &c) {
    json report;
    IpReader ip{true, 20};
    for (const char *line : c.setup)
        if (!run_one(line, report)) return report;
    adrsvc_kernel_view *view = nullptr;
    if (const uint32_t st = adrsvc_kernel_view_open_flags(&view, ADRSVC_KERNEL_VIEW_ROUTES))
        return {{"failure", st}};
    for (const char *step : c.steps) {
        if (!run_one(step, report)) break;
        const uint32_t st = settle(view);
        report["steps"].push_back(
            {{"step", step}, {"status", st}, {"differences", differences(view, ip)}});
    }
    adrsvc_kernel_view *fresh = nullptr;
    report["fresh_open"] = adrsvc_kernel_view_open_flags(&fresh, ADRSVC_KERNEL_VIEW_ROUTES);
    if (fresh != nullptr) report["fresh"] = differences(fresh, ip);
    adrsvc_kernel_view_close(fresh);
    report["reloads"] = adrsvc_kernel_view_reloads(view);
    report["ip_failures"] = ip.failures();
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
    IpReader ip{true, 20};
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
        const json differ = differences(view, ip);
        if (st != ADRSVC_OK || !differ.empty())
            report["failed"].push_back(
                {{"step", step}, {"lines", lines}, {"status", st}, {"differences", differ}});
    }
    report["reloads"] = adrsvc_kernel_view_reloads(view);
    report["ip_failures"] = ip.failures();
    adrsvc_kernel_view_close(view);
    return report;
}

#ifdef ADRSVC_CLI
// The front end's wait route, started before the route it waits for comes
// (a blackhole first, which is no usable route), and one that times out.
json front_end() {
    json report;
    if (!run_all(kSetup, std::size(kSetup), report)) return report;
    if (!run_one("ip route add blackhole 10.77.0.0/16", report)) return report;
    auto start = [](const char *dest, const char *timeout) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (std::freopen("/dev/null", "w", stdout) == nullptr ||
                std::freopen("/dev/null", "w", stderr) == nullptr)
                _exit(126);
            execl(ADRSVC_CLI, "adrsvc", "wait", "route", dest, "--timeout", timeout,
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid;
    };
    const pid_t waiter = start("10.77.1.1", "5");
    const pid_t loser = start("10.78.1.1", "0.3");
    usleep(300000);
    int early = 0;
    report["waiting"] = waitpid(waiter, &early, WNOHANG) == 0;
    // A failure is in the report; the two waits end by their timeouts then.
    run_one("ip route add 10.77.1.0/24 via 10.1.0.2", report);
    for (const auto &[name, pid] : {std::pair{"routed", waiter}, std::pair{"timed_out", loser}}) {
        int status = 0;
        waitpid(pid, &status, 0);
        report[name] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return report;
}
#endif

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
    EXPECT_EQ(r["ip_failures"], json::array());
}

TEST_F(KernelRoutes, AnswerAsIpRouteGetThroughARandomChurn) {
    const json r = report_from_namespace(random_churn);
    check(r);
    if (IsSkipped()) return;
    EXPECT_EQ(r.value("failed", json::array()), json::array())
        << "seed " << r["seed"] << ": " << r.value("failed", json::array()).dump(1);
    EXPECT_EQ(r["reloads"], 0u);
    EXPECT_EQ(r["ip_failures"], json::array());
}

TEST_F(KernelRoutes, AnswerAsIpRouteGetInTheFixedCases) {
    for (const FixedCase &c : kFixedCases) {
        SCOPED_TRACE(c.name);
        const json r = report_from_namespace([&] { return fixed_case(c); });
        check(r);
        if (IsSkipped()) return;
        ASSERT_EQ(r["steps"].size(), c.steps.size());
        for (const json &step : r["steps"]) {
            SCOPED_TRACE(step["step"].get<std::string>());
            EXPECT_EQ(step["status"], ADRSVC_OK);
            EXPECT_EQ(step["differences"], json::array()) << step["differences"].dump(1);
        }
        EXPECT_EQ(r["fresh_open"], ADRSVC_OK);
        EXPECT_EQ(r["fresh"], json::array());
        EXPECT_EQ(r["reloads"], 0u);
        EXPECT_EQ(r["ip_failures"], json::array());
    }
}

#ifdef ADRSVC_CLI
TEST_F(KernelRoutes, WaitRouteInTheFrontEnd) {
    const json r = report_from_namespace(front_end);
    check(r);
    if (IsSkipped()) return;
    EXPECT_TRUE(r["waiting"].get<bool>()) << "a blackhole is no usable route";
    EXPECT_EQ(r["routed"], 0) << "the route came while it waited";
    EXPECT_EQ(r["timed_out"], 1);
}
#endif

TEST(KernelRouteGet, RefusesAnotherFamily) {
    ip_addr dst{};
    dst.family = 3;
    adrsvc_kernel_route r{};
    r.metric = 77;
    EXPECT_EQ(adrsvc_kernel_route_get(&dst, &r), ADRSVC_ERR_INVALID_FAMILY);
    EXPECT_EQ(r.metric, 77u);
}

}  // namespace
