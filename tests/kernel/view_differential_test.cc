// A seeded randomized differential run of the kernel view: in a network
// namespace of its own, random steps change links, addresses, routes and
// nexthop objects through "ip" (some in bursts left unprocessed, some
// overrunning a tiny receive queue), and after each processed step the view,
// the uncached calls and the oracle of "ip -j" must agree on every address
// listed, some absent, both gateways and every device and label
// (compare.h), and on the main table's route to every address listed, a
// neighbour of it and a few fixed destinations (route_compare.h, the view
// keeping its route table). The seed is printed; a failure names the seed, the step and
// the commands run, so that the same seed runs the same commands again.
//
// ADRSVC_DIFF_SEED (default: from the clock) and ADRSVC_DIFF_STEPS (default
// 150) choose the run, ADRSVC_DIFF_ROUTES=0 leaves the route table's
// comparison out; CONTRIBUTING says how to run a long one.
//
// A kind of step is one row of kSteps: a name, a weight and a function that
// makes one shell command line from the world (the devices and addresses of
// the last check, and the random source). A command the kernel refuses is
// no failure; the run goes on.
#include <adrsvc.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "compare.h"
#include "netns.h"
#include "route_compare.h"

namespace {

using namespace adrsvc::test;

// Device names: some of switch interfaces, some not.
constexpr const char *kNames[] = {"eth1",   "vsan1",  "vsan2", "pc1", "pc2", "ips1-1",
                                  "ips1-2", "ips2-3", "eth0",  "br0", "br1", "x0"};

struct World {
    std::mt19937_64 random;
    json interfaces = json::array();  // "ip -j addr" at the last check
    pid_t holder = 0;                 // a namespace devices are moved to and back from

    unsigned below(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(random() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    template <class T, std::size_t N>
    const T &pick(const T (&items)[N]) {
        return items[below(N)];
    }
    std::string name() { return pick(kNames); }
    // A device that exists (lo aside), or a name that may not.
    std::string device() {
        std::vector<std::string> names;
        for (const json &iface : interfaces)
            if (iface.value("ifname", "") != "lo") names.push_back(iface["ifname"]);
        if (names.empty() || chance(5)) return name();
        return names[below(static_cast<unsigned>(names.size()))];
    }
    // A device of a kind: "veth", "bridge" (its info_kind), any other.
    std::string device_of_kind(const char *kind) {
        std::vector<std::string> names;
        for (const json &iface : parsed("ip -j -d link"))
            if (iface.value("linkinfo", json::object()).value("info_kind", "") == kind)
                names.push_back(iface["ifname"]);
        if (names.empty()) return name();
        return names[below(static_cast<unsigned>(names.size()))];
    }
    std::string v4() {
        return "10.5." + std::to_string(below(3)) + "." + std::to_string(1 + below(6));
    }
    std::string v6() {
        if (chance(20)) return "fe80::" + std::to_string(1 + below(3));
        return "2001:db8:5:" + std::to_string(below(3)) + "::" + std::to_string(1 + below(4));
    }
    // An address some device holds now, with its prefix length and device.
    bool held(const char *family, std::string &text, std::string &dev) {
        std::vector<std::pair<std::string, std::string>> all;
        for (const json &iface : interfaces)
            for (const json &a : iface.value("addr_info", json::array()))
                if (a.value("family", "") == std::string(family) && a.value("scope", "") != "host")
                    all.push_back(
                        {a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)),
                         iface["ifname"]});
        if (all.empty()) return false;
        std::tie(text, dev) = all[below(static_cast<unsigned>(all.size()))];
        return true;
    }
    std::string metric() {
        constexpr const char *kMetrics[] = {"", " metric 0", " metric 5", " metric 10",
                                            " metric 100"};
        return pick(kMetrics);
    }
    std::string gateway4() { return "10.5." + std::to_string(below(3)) + ".254"; }
    std::string gateway6() { return "2001:db8:5:" + std::to_string(below(3)) + "::fe"; }
};

using Make = std::string (*)(World &);
struct StepKind {
    const char *name;
    unsigned weight;
    Make make;
};

std::string link_add(World &w) {
    switch (w.below(4)) {
        case 0:
        case 1:
            return "ip link add " + w.name() + " type veth peer name " + w.name();
        case 2:
            return "ip link add " + w.name() + " type bridge";
        default:
            return "ip link add link " + w.device_of_kind("veth") + " name " + w.name() +
                   " type macvlan";
    }
}

const StepKind kSteps[] = {
    {"link add", 8, link_add},
    {"link del", 3, [](World &w) { return "ip link del " + w.device(); }},
    {"link up", 10, [](World &w) { return "ip link set " + w.device() + " up"; }},
    {"link down", 4, [](World &w) { return "ip link set " + w.device() + " down"; }},
    {"rename", 4,
     [](World &w) {
         const std::string from = w.device();
         return "ip link set " + from + " down && ip link set " + from + " name " + w.name() +
                (w.chance(70) ? " && ip link set " + w.name() + " up" : "");
     }},
    {"bridge join", 4,
     [](World &w) {
         return "ip link set " + w.device_of_kind("veth") + " master " + w.device_of_kind("bridge");
     }},
    {"bridge leave", 3,
     [](World &w) { return "ip link set " + w.device_of_kind("veth") + " nomaster"; }},
    {"bridge port flags", 2,
     [](World &w) {
         return "bridge link set dev " + w.device_of_kind("veth") + " learning " +
                (w.chance(50) ? "on" : "off");
     }},
    {"netns out and back", 2,
     [](World &w) {
         const std::string dev = w.device(), holder = std::to_string(w.holder);
         return "ip link set " + dev + " netns " + holder + " && nsenter -t " + holder +
                " -n ip link set " + dev + " netns " + std::to_string(getpid());
     }},
    {"addr add v4", 14,
     [](World &w) {
         constexpr const char *kLens[] = {"/24", "/24", "/32", "/16"};
         std::string line = "ip addr add " + w.v4() + w.pick(kLens);
         const std::string dev = w.device();
         if (w.chance(20)) line = "ip addr add " + w.v4() + " peer " + w.v4() + "/32";
         line += " dev " + dev;
         if (w.chance(30)) line += " brd +";
         if (w.chance(20)) line += " label " + dev + ":" + std::to_string(w.below(3));
         if (w.chance(10)) line += " scope link";
         if (w.chance(10)) line += " valid_lft 2 preferred_lft 1";
         return line;
     }},
    {"addr add v6", 10,
     [](World &w) {
         std::string line = "ip -6 addr add " + w.v6() + "/64 dev " + w.device();
         if (w.chance(60)) line += " nodad";
         if (w.chance(15)) line += " preferred_lft 0";
         if (w.chance(5)) line += " valid_lft 2 preferred_lft 1";
         return line;
     }},
    {"addr del", 8,
     [](World &w) {
         std::string text, dev;
         const bool v4 = w.chance(60);
         if (!w.held(v4 ? "inet" : "inet6", text, dev)) return std::string("true");
         return std::string("ip ") + (v4 ? "" : "-6 ") + "addr del " + text + " dev " + dev;
     }},
    {"addr flush", 1,
     [](World &w) {
         return std::string("ip ") + (w.chance(50) ? "-4" : "-6") + " addr flush dev " + w.device();
     }},
    {"promote secondaries", 1,
     [](World &w) {
         return "sysctl -qw net.ipv4.conf." + w.device() +
                ".promote_secondaries=" + (w.chance(50) ? "1" : "0");
     }},
    {"default v4", 8,
     [](World &w) {
         constexpr const char *kVerbs[] = {"add", "append", "prepend", "replace"};
         const std::string verb = w.pick(kVerbs);
         switch (w.below(6)) {
             case 0:
                 return "ip route " + verb + " default dev " + w.device() + w.metric();
             case 1:
                 return "ip route " + verb + " default via 10.9.9." + std::to_string(w.below(4)) +
                        " dev " + w.device() + " onlink" + w.metric();
             case 2: {
                 constexpr const char *kTypes[] = {"blackhole", "unreachable", "prohibit"};
                 return "ip route " + verb + " " + w.pick(kTypes) + " default" + w.metric();
             }
             case 3:
                 return "ip route " + verb + " default" + w.metric() + " nexthop via " +
                        w.gateway4() + " nexthop via " + w.gateway4();
             case 4:
                 return "ip route add default tos 0x10 via " + w.gateway4() + w.metric();
             default:
                 return "ip route " + verb + " default via " + w.gateway4() + w.metric() +
                        (w.chance(20) ? " table 100" : "");
         }
     }},
    {"default v6", 6,
     [](World &w) {
         constexpr const char *kVerbs[] = {"add", "append", "replace"};
         const std::string verb = w.pick(kVerbs);
         switch (w.below(4)) {
             case 0:
                 return "ip -6 route " + verb + " default dev " + w.device() + w.metric();
             case 1: {
                 constexpr const char *kTypes[] = {"blackhole", "unreachable", "prohibit"};
                 return "ip -6 route " + verb + " " + w.pick(kTypes) + " default" + w.metric();
             }
             default:
                 return "ip -6 route " + verb + " default via " + w.gateway6() + w.metric() +
                        (w.chance(20) ? " table 100" : "");
         }
     }},
    {"default del", 6,
     [](World &) {
         return std::string(
             "ip route del default 2>/dev/null || ip -6 route del default 2>/dev/null || true");
     }},
    {"nexthop", 5,
     [](World &w) {
         const std::string id = std::to_string(1 + w.below(4));
         switch (w.below(5)) {
             case 0:
                 return "ip nexthop replace id " + id + " via " + w.gateway4() + " dev " +
                        w.device();
             case 1:
                 return "ip nexthop replace id " + id + " blackhole";
             case 2:
                 return "ip nexthop replace id 9 group " + std::to_string(1 + w.below(4)) + "/" +
                        std::to_string(1 + w.below(4));
             case 3:
                 return "ip nexthop del id " + id;
             default:
                 return "ip route replace default nhid " + (w.chance(30) ? "9" : id) + w.metric();
         }
     }},
    {"nexthop compat mode", 1,
     [](World &w) {
         return std::string("sysctl -qw net.ipv4.nexthop_compat_mode=") +
                (w.chance(50) ? "1" : "0");
     }},
    {"ignore routes with linkdown", 2,
     [](World &w) {
         return std::string("sysctl -qw net.ipv") + (w.chance(50) ? "4" : "6") + ".conf." +
                (w.chance(30) ? std::string("all") : w.device()) +
                ".ignore_routes_with_linkdown=" + (w.chance(50) ? "1" : "0");
     }},
    {"route in another table", 2,
     [](World &w) {
         return "ip route add 10.7." + std::to_string(w.below(250)) + ".0/24 via " + w.gateway4() +
                (w.chance(50) ? " table 100" : "");
     }},
};

// The destinations whose routes are compared: every address listed and
// the next one up (its subnet's route), the default's, and routes of the
// steps.
std::vector<std::string> route_probes(const json &interfaces) {
    std::vector<std::string> probes = {"10.9.9.77", "10.7.3.1", "198.51.100.7", "2001:db8:77::7",
                                       "2001:db8:9::1"};
    for (const json &iface : interfaces)
        for (const json &a : iface.value("addr_info", json::array())) {
            const std::string local = a.value("local", "");
            probes.push_back(local);
            if (local.find(':') != std::string::npos || local.empty()) continue;
            const std::string::size_type dot = local.rfind('.');
            const int last = std::stoi(local.substr(dot + 1));
            probes.push_back(local.substr(0, dot + 1) + std::to_string(last == 254 ? 1 : last + 1));
        }
    return probes;
}

// Runs a command; its output is dropped, a refusal is no failure.
bool quietly(const std::string &line) {
    return std::system(("{ " + line + "; } >/dev/null 2>&1").c_str()) == 0;
}

json differential() {
    json report;
    const char *seed_text = std::getenv("ADRSVC_DIFF_SEED");
    const char *steps_text = std::getenv("ADRSVC_DIFF_STEPS");
    const std::uint64_t seed =
        seed_text != nullptr
            ? std::strtoull(seed_text, nullptr, 10)
            : static_cast<std::uint64_t>(
                  std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
    const std::uint64_t steps =
        steps_text != nullptr ? std::strtoull(steps_text, nullptr, 10) : 150;
    std::fprintf(stderr, "differential run: ADRSVC_DIFF_SEED=%llu ADRSVC_DIFF_STEPS=%llu\n",
                 static_cast<unsigned long long>(seed), static_cast<unsigned long long>(steps));
    report["seed"] = seed;
    if (!run_one("ip link set lo up", report)) return report;

    World world;
    world.random.seed(seed);
    const NamespaceHolder holder;
    if (!holder.made()) return {{"failure", "no second namespace"}};
    world.holder = holder.pid();

    // The view's route table is compared too, unless ADRSVC_DIFF_ROUTES=0.
    const char *routes_text = std::getenv("ADRSVC_DIFF_ROUTES");
    const bool with_routes = routes_text == nullptr || std::string(routes_text) != "0";
    report["routes_compared"] = with_routes;
    adrsvc_kernel_view *view = nullptr;
    if (const uint32_t st = adrsvc_kernel_view_open_flags(&view, ADRSVC_KERNEL_VIEW_ROUTES))
        return {{"failure", st}};
    unsigned total_weight = 0;
    for (const StepKind &kind : kSteps) total_weight += kind.weight;
    std::vector<std::string> since_check;
    json kinds = json::object();
    std::uint64_t refused = 0, checks = 0, overruns = 0;
    const int fd = adrsvc_kernel_view_fd(view);
    for (std::uint64_t step = 0; step < steps; ++step) {
        std::string line;
        if (world.chance(1)) {
            // A burst that overruns a tiny receive queue.
            const int tiny = 1, usual = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
            const std::string dev = world.device();
            line =
                "for i in $(seq 1 400); do echo addr add 10.6.$((i / 250)).$((i % 250))/32 dev " +
                dev + "; done | ip -batch - && ip -4 addr flush dev " + dev + " to 10.6.0.0/16";
            if (!quietly(line)) ++refused;
            adrsvc_kernel_view_process(view);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &usual, sizeof usual);
            ++overruns;
            kinds["overrun"] = kinds.value("overrun", 0) + 1;
        } else {
            unsigned at = world.below(total_weight);
            const StepKind *kind = kSteps;
            while (at >= kind->weight) at -= (kind++)->weight;
            line = kind->make(world);
            if (!quietly(line)) ++refused;
            kinds[kind->name] = kinds.value(kind->name, 0) + 1;
        }
        since_check.push_back(line);
        // Some steps are left unprocessed, so that several come at once.
        if (world.chance(20) && step + 1 < steps) continue;
        // Besides what is listed: pool addresses and names that may be gone.
        const std::vector<std::string> maybe_gone = {world.v4(), world.v6(), world.name(),
                                                     world.name() + ":1"};
        const json settled = settle(view, 1, maybe_gone);
        ++checks;
        world.interfaces = parsed("ip -j addr");
        const json routes = with_routes
                                ? settled_route_differences(view, route_probes(world.interfaces))
                                : json::array();
        if (!settled["differences"].empty() || settled["status"] != ADRSVC_OK || !routes.empty()) {
            report["failure"] = "the view, the uncached calls or the oracle disagree";
            report["route_differences"] = routes;
            report["step"] = step;
            report["commands"] = since_check;
            report["status"] = settled["status"];
            report["differences"] = settled["differences"];
            report["state"] = {{"addr", world.interfaces},
                               {"routes", output_of("ip route show table all; ip -6 route show "
                                                    "table all; ip nexthop show")}};
            break;
        }
        since_check.clear();
        if ((step + 1) % 10000 == 0)
            std::fprintf(stderr, "step %llu: %llu checks, %llu refused, %llu reloads\n",
                         static_cast<unsigned long long>(step + 1),
                         static_cast<unsigned long long>(checks),
                         static_cast<unsigned long long>(refused),
                         static_cast<unsigned long long>(adrsvc_kernel_view_reloads(view)));
    }
    report["steps"] = steps;
    report["checks"] = checks;
    report["refused"] = refused;
    report["overruns"] = overruns;
    report["kinds"] = kinds;
    report["reloads"] = adrsvc_kernel_view_reloads(view);
    adrsvc_kernel_view_close(view);
    return report;
}

TEST(KernelViewDifferential, ViewUncachedAndOracleAgreeAfterRandomSteps) {
    const json r = report_from_namespace(differential);
    const std::string skip = namespace_skip_reason(r);
    if (!skip.empty()) GTEST_SKIP() << skip;
    std::fprintf(stderr, "%s\n", r.dump().c_str());
    ASSERT_EQ(r.value("failure", ""), "")
        << "seed " << r.value("seed", 0ull) << ", step " << r.value("step", 0ull);
    EXPECT_GT(r["checks"], 0u);
}

}  // namespace
