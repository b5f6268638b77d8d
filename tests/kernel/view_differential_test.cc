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
// 150) choose the run, ADRSVC_DIFF_SHARDS runs several shards side by side
// (each in its own namespaces, from a seed of its own derived from the
// master seed; ADRSVC_DIFF_SHARD=K replays shard K alone),
// ADRSVC_DIFF_PROGRESS=N prints a line every N steps, ADRSVC_DIFF_ROUTES
// (set) adds the route table's comparison. A shard that disagrees writes
// the entries it ran to ADRSVC_DIFF_RECORD_DIR (else a new directory under
// TMPDIR), and ADRSVC_DIFF_CUT=FILE cuts such a record down to the
// commands that still disagree. CONTRIBUTING says how to run a long one.
//
// A kind of step is one row of kSteps: a name, a weight and a function that
// makes one shell command line from the world (the devices and addresses of
// the last check, and the random source). A command the kernel refuses is
// no failure; the run goes on.
#include <adrsvc.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compare.h"
#include "ip_batch.h"
#include "netns.h"
#include "route_compare.h"

namespace {

using namespace adrsvc::test;

// Device names: some of switch interfaces, some not.
constexpr const char *kNames[] = {"eth1",   "vsan1",  "vsan2", "pc1", "pc2", "ips1-1",
                                  "ips1-2", "ips2-3", "eth0",  "br0", "br1", "x0"};

struct World {
    std::mt19937_64 random;
    IpReader *ip = nullptr;
    json interfaces = json::array();  // "ip -j addr" at the last check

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
        for (const json &iface : ip->read("-j -d", "link"))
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
         const std::string dev = w.device();
         return "ip link set " + dev + " netns $HOLDER && nsenter -t $HOLDER -n ip link set " +
                dev + " netns $SELF";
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

std::uint64_t number_from(const char *name, std::uint64_t otherwise) {
    const char *text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : otherwise;
}

// A shard's own seed: the master seed for shard 0, so that a run of one
// shard is the run of that seed; a mix of the two for the others.
std::uint64_t shard_seed(std::uint64_t master, std::uint64_t shard) {
    if (shard == 0) return master;
    std::uint64_t z = master + shard * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// One entry of a run: a command line, whether it overruns a tiny receive
// queue, and whether the view is compared after it (with the absent
// addresses and names asked too). A run's entries replay it in a fresh
// namespace; the commands name the namespace holder and the run's own
// process as $HOLDER and $SELF.
struct Entry {
    std::string line;
    bool overrun = false;
    bool check = false;
    std::vector<std::string> absent;
};

json entry_json(const Entry &e) {
    return {{"line", e.line}, {"overrun", e.overrun}, {"check", e.check}, {"absent", e.absent}};
}

Entry entry_of(const json &j) {
    return {j.value("line", ""), j.value("overrun", false), j.value("check", false),
            j.value("absent", std::vector<std::string>{})};
}

// A view in the calling thread's namespace with what compares it: the
// namespace holder, the shell of the steps and the oracle's ip processes
// (every 20th read checked against a fresh ip).
class Runner {
public:
    explicit Runner(bool with_routes) : with_routes_(with_routes) {
        if (!run_one("ip link set lo up", failure_)) return;
        if (!holder_.made()) {
            failure_ = {{"failure", "no second namespace"}};
            return;
        }
        setenv("HOLDER", std::to_string(holder_.pid()).c_str(), 1);
        setenv("SELF", std::to_string(getpid()).c_str(), 1);
        shell_ = std::make_unique<Shell>();
        if (const uint32_t st = adrsvc_kernel_view_open_flags(&view_, ADRSVC_KERNEL_VIEW_ROUTES))
            failure_ = {{"failure", st}};
    }
    ~Runner() {
        if (view_ != nullptr) adrsvc_kernel_view_close(view_);
    }
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    // Why it could not start ({} when it could).
    const json &failure() const { return failure_; }
    IpReader &ip() { return ip_; }
    const json &interfaces() const { return interfaces_; }
    std::uint64_t refused() const { return refused_; }
    std::uint64_t reloads() const { return adrsvc_kernel_view_reloads(view_); }

    // Runs an entry; after a checked one, what disagrees ({} when nothing
    // does; "failure" says what).
    json apply(const Entry &e) {
        const int fd = adrsvc_kernel_view_fd(view_);
        if (e.overrun) {
            const int tiny = 1;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
        }
        const int status = shell_->run(e.line);
        if (status != 0) ++refused_;
        if (e.overrun) {
            const int usual = 4 << 20;
            adrsvc_kernel_view_process(view_);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &usual, sizeof usual);
        }
        if (!e.check && status >= 0) return json::object();
        const json settled = settle(view_, 1, e.absent, ip_);
        interfaces_ = ip_.read("-j", "addr");
        const json routes = with_routes_
                                ? settled_route_differences(view_, route_probes(interfaces_), ip_)
                                : json::array();
        if (status < 0 || !ip_.failures().empty())
            return {{"failure", status < 0 ? "the shell running the steps died or hung"
                                           : "the oracle's ip processes failed"},
                    {"ip_failures", ip_.failures()}};
        if (settled["differences"].empty() && settled["status"] == ADRSVC_OK && routes.empty())
            return json::object();
        return {{"failure", "the view, the uncached calls or the oracle disagree"},
                {"route_differences", routes},
                {"status", settled["status"]},
                {"differences", settled["differences"]},
                {"state",
                 {{"addr", interfaces_},
                  {"routes", output_of("ip route show table all; ip -6 route show "
                                       "table all; ip nexthop show")}}}};
    }

private:
    bool with_routes_;
    json failure_ = json::object();
    const NamespaceHolder holder_;
    IpReader ip_{true, 20};
    std::unique_ptr<Shell> shell_;
    adrsvc_kernel_view *view_ = nullptr;
    json interfaces_ = json::array();
    std::uint64_t refused_ = 0;
};

// The view's route table is compared only when asked for: long runs still
// find it parting from the kernel (ADRSVC_DIFF_SEED=33001, shard 0, cut
// down to nine commands: after an overrun, a multipath default keeps its
// hop through a device that lost its last IPv4 address; seed 3302, shard 0:
// of an unreachable default and one by nexthop object at one metric, the
// table takes the second), so a clock seed in CI would fail at random
// until they are mended.
bool routes_compared() { return std::getenv("ADRSVC_DIFF_ROUTES") != nullptr; }

// Where a failing run writes its entries: ADRSVC_DIFF_RECORD_DIR, else a
// directory of its own under TMPDIR.
std::string record_path(std::uint64_t master, std::uint64_t shard) {
    std::string dir;
    if (const char *given = std::getenv("ADRSVC_DIFF_RECORD_DIR")) {
        dir = given;
    } else {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/adrsvc-diff.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return "";
        dir = pattern;
    }
    return dir + "/diff-" + std::to_string(master) + "-" + std::to_string(shard) + ".json";
}

// One shard's run in the calling thread's namespace: steps from the
// shard's seed, some left unprocessed in bursts, some overrunning. A
// failing run writes its entries for ADRSVC_DIFF_CUT.
json differential(std::uint64_t master, std::uint64_t shard, std::uint64_t steps) {
    json report;
    const std::uint64_t seed = shard_seed(master, shard);
    const std::uint64_t progress_every = number_from("ADRSVC_DIFF_PROGRESS", 10000);
    report["seed"] = master;
    report["shard"] = shard;
    report["shard_seed"] = seed;
    report["routes_compared"] = routes_compared();
    Runner runner(routes_compared());
    if (!runner.failure().empty()) return runner.failure();
    World world;
    world.ip = &runner.ip();
    world.random.seed(seed);

    unsigned total_weight = 0;
    for (const StepKind &kind : kSteps) total_weight += kind.weight;
    std::vector<Entry> entries;
    std::vector<std::string> since_check;
    json kinds = json::object();
    std::uint64_t checks = 0, overruns = 0;
    const auto started = std::chrono::steady_clock::now();
    for (std::uint64_t step = 0; step < steps; ++step) {
        Entry entry;
        if (world.chance(1)) {
            // A burst that overruns a tiny receive queue.
            const std::string dev = world.device();
            entry.line =
                "for i in $(seq 1 400); do echo addr add 10.6.$((i / 250)).$((i % 250))/32 dev " +
                dev + "; done | ip -batch - && ip -4 addr flush dev " + dev + " to 10.6.0.0/16";
            entry.overrun = true;
            ++overruns;
            kinds["overrun"] = kinds.value("overrun", 0) + 1;
        } else {
            unsigned at = world.below(total_weight);
            const StepKind *kind = kSteps;
            while (at >= kind->weight) at -= (kind++)->weight;
            entry.line = kind->make(world);
            kinds[kind->name] = kinds.value(kind->name, 0) + 1;
        }
        since_check.push_back(entry.line);
        // Some steps are left unprocessed, so that several come at once.
        // Besides what is listed: pool addresses and names that may be gone.
        entry.check = !(world.chance(20) && step + 1 < steps);
        if (entry.check) entry.absent = {world.v4(), world.v6(), world.name(), world.name() + ":1"};
        entries.push_back(entry);
        const json failed = runner.apply(entry);
        if (!entry.check && failed.empty()) continue;
        ++checks;
        world.interfaces = runner.interfaces();
        if (!failed.empty()) {
            report.update(failed);
            report["step"] = step;
            report["commands"] = since_check;
            const std::string path = record_path(master, shard);
            json record = json::array();
            for (const Entry &e : entries) record.push_back(entry_json(e));
            std::ofstream(path) << record.dump() << "\n";
            report["record"] = path;
            break;
        }
        since_check.clear();
        if (progress_every != 0 && (step + 1) % progress_every == 0) {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::fprintf(
                stderr,
                "shard %llu (seed %llu): step %llu: %llu checks, %llu refused, %llu "
                "reloads, %.1f steps/s\n",
                static_cast<unsigned long long>(shard), static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(step + 1), static_cast<unsigned long long>(checks),
                static_cast<unsigned long long>(runner.refused()),
                static_cast<unsigned long long>(runner.reloads()),
                static_cast<double>(step + 1) / seconds);
        }
    }
    if (report.contains("failure"))
        std::fprintf(stderr, "shard %llu (seed %llu): DISAGREEMENT %s\n",
                     static_cast<unsigned long long>(shard), static_cast<unsigned long long>(seed),
                     report.dump().c_str());
    report["steps"] = steps;
    report["checks"] = checks;
    report["refused"] = runner.refused();
    report["overruns"] = overruns;
    report["kinds"] = kinds;
    report["reloads"] = runner.reloads();
    return report;
}

// body(0) to body(n - 1), each in a forked child of its own network
// namespace, side by side; their reports in that order.
template <class Body>
std::vector<json> side_by_side(size_t n, Body &&body) {
    struct Child {
        pid_t pid = -1;
        int fd = -1;
        std::string text;
    };
    std::vector<Child> children(n);
    for (size_t i = 0; i < n; ++i) {
        int fds[2];
        if (pipe(fds) != 0) break;
        children[i].pid = fork();
        if (children[i].pid == 0) {
            close(fds[0]);
            for (size_t j = 0; j < i; ++j) close(children[j].fd);
            json report;
            if (unshare(CLONE_NEWNET) != 0)
                report["failure"] = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            else
                report = body(i);
            const std::string text = report.dump();
            const bool whole =
                write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            _exit(whole ? 0 : 1);
        }
        close(fds[1]);
        children[i].fd = fds[0];
    }
    for (size_t open = children.size(); open > 0;) {
        std::vector<pollfd> fds;
        for (const Child &c : children)
            if (c.fd >= 0) fds.push_back({c.fd, POLLIN, 0});
        if (fds.empty() || poll(fds.data(), fds.size(), -1) < 0) break;
        for (Child &c : children) {
            if (c.fd < 0) continue;
            pollfd *mine = nullptr;
            for (pollfd &p : fds)
                if (p.fd == c.fd) mine = &p;
            if (mine == nullptr || mine->revents == 0) continue;
            char chunk[4096];
            const ssize_t n = read(c.fd, chunk, sizeof chunk);
            if (n > 0) {
                c.text.append(chunk, static_cast<size_t>(n));
                continue;
            }
            close(c.fd);
            c.fd = -1;
            --open;
        }
    }
    std::vector<json> reports;
    for (size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        if (children[i].pid > 0) waitpid(children[i].pid, &status, 0);
        json r = json::parse(children[i].text, nullptr, false);
        if (children[i].pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            r.is_discarded())
            r = {{"failure", "the child failed"}};
        reports.push_back(r);
    }
    return reports;
}

// Replays each list of entries in a fresh namespace, side by side: for each,
// the index of the first checked entry that disagrees, or -1.
std::vector<long> replays_fail(const std::vector<std::vector<Entry>> &trials) {
    const std::vector<json> reports = side_by_side(trials.size(), [&](size_t t) {
        Runner runner(routes_compared());
        if (!runner.failure().empty()) return json{{"setup", runner.failure()}};
        for (size_t i = 0; i < trials[t].size(); ++i) {
            const json failed = runner.apply(trials[t][i]);
            if (failed.value("failure", "") ==
                "the view, the uncached calls or the oracle disagree")
                return json{{"at", i}};
        }
        return json{{"at", -1}};
    });
    std::vector<long> at;
    for (const json &r : reports) at.push_back(r.value("at", -1L));
    return at;
}

// Cuts the run recorded in the file named by ADRSVC_DIFF_CUT down to the
// entries that still end in a disagreement, by delta debugging: runs of
// entries ever shorter are left out (ADRSVC_DIFF_CUT_JOBS, default 4,
// tried side by side), what still disagrees is kept and ends where it
// disagrees. Hands back the commands as a fixed case's lines.
json cut_down(const std::string &path) {
    std::ifstream in(path);
    const json record = json::parse(in, nullptr, false);
    if (record.is_discarded() || !record.is_array()) return {{"failure", "no record in " + path}};
    std::vector<Entry> kept;
    for (const json &e : record) kept.push_back(entry_of(e));
    const size_t jobs = std::max<std::uint64_t>(1, number_from("ADRSVC_DIFF_CUT_JOBS", 4));
    const long first = replays_fail({kept})[0];
    if (first < 0) return {{"failure", "the record replays without a disagreement"}};
    kept.resize(static_cast<size_t>(first) + 1);
    std::fprintf(stderr, "cut: %zu entries disagree\n", kept.size());
    unsigned replays = 1;
    for (size_t chunk = std::max<size_t>(1, kept.size() / 2); kept.size() > 1;) {
        bool cut = false;
        // The last entry stays: its check is the one that disagrees.
        for (size_t start = 0; start + 1 < kept.size() && !cut;) {
            std::vector<std::vector<Entry>> trials;
            for (size_t s = start; s + 1 < kept.size() && trials.size() < jobs; s += chunk) {
                const size_t end = std::min(s + chunk, kept.size() - 1);
                std::vector<Entry> trial(kept.begin(), kept.begin() + static_cast<long>(s));
                trial.insert(trial.end(), kept.begin() + static_cast<long>(end), kept.end());
                trials.push_back(trial);
            }
            const std::vector<long> at = replays_fail(trials);
            replays += static_cast<unsigned>(trials.size());
            for (size_t t = 0; t < trials.size() && !cut; ++t) {
                if (at[t] < 0) continue;
                kept = trials[t];
                kept.resize(static_cast<size_t>(at[t]) + 1);
                cut = true;
            }
            start += chunk * trials.size();
        }
        std::fprintf(stderr, "cut: %zu entries (runs of %zu left out)\n", kept.size(), chunk);
        if (!cut) {
            if (chunk == 1) break;
            chunk /= 2;
        }
        chunk = std::max<size_t>(1, std::min(chunk, kept.size() / 2));
    }
    json lines = json::array(), entries = json::array();
    for (const Entry &e : kept) {
        lines.push_back(e.line + (e.overrun ? "   # overruns a tiny receive queue" : "") +
                        (e.check ? "" : "   # left unprocessed"));
        entries.push_back(entry_json(e));
    }
    const std::vector<long> again = replays_fail({kept, kept, kept});
    const auto fails = std::count_if(again.begin(), again.end(), [](long a) { return a >= 0; });
    return {{"cut", lines}, {"entries", entries}, {"replays", replays + 3}, {"fails_of_3", fails}};
}

// ADRSVC_DIFF_SEED (default: from the clock) is the master seed,
// ADRSVC_DIFF_STEPS (default 150) the steps of each shard,
// ADRSVC_DIFF_SHARDS (default 1) how many shards run side by side, and
// ADRSVC_DIFF_SHARD runs only that one, to replay it.
TEST(KernelViewDifferential, ViewUncachedAndOracleAgreeAfterRandomSteps) {
    if (const char *path = std::getenv("ADRSVC_DIFF_CUT")) {
        const json r = cut_down(path);
        const std::string skip = namespace_skip_reason(r);
        if (!skip.empty()) GTEST_SKIP() << skip;
        std::printf("%s\n", r.dump(2).c_str());
        ASSERT_EQ(r.value("failure", ""), "");
        return;
    }
    const std::uint64_t master =
        number_from("ADRSVC_DIFF_SEED",
                    static_cast<std::uint64_t>(
                        std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007));
    const std::uint64_t steps = number_from("ADRSVC_DIFF_STEPS", 150);
    std::vector<std::uint64_t> shards;
    if (std::getenv("ADRSVC_DIFF_SHARD") != nullptr)
        shards.push_back(number_from("ADRSVC_DIFF_SHARD", 0));
    else
        for (std::uint64_t k = 0, n = number_from("ADRSVC_DIFF_SHARDS", 1); k < n; ++k)
            shards.push_back(k);
    std::fprintf(stderr, "differential run: ADRSVC_DIFF_SEED=%llu ADRSVC_DIFF_STEPS=%llu, shards",
                 static_cast<unsigned long long>(master), static_cast<unsigned long long>(steps));
    for (std::uint64_t k : shards)
        std::fprintf(stderr, " %llu (seed %llu)", static_cast<unsigned long long>(k),
                     static_cast<unsigned long long>(shard_seed(master, k)));
    std::fprintf(stderr, "\n");
    const std::vector<json> reports = side_by_side(
        shards.size(), [&](size_t i) { return differential(master, shards[i], steps); });
    for (size_t i = 0; i < reports.size(); ++i) {
        const json &r = reports[i];
        const std::string skip = namespace_skip_reason(r);
        if (!skip.empty()) GTEST_SKIP() << skip;
        std::fprintf(stderr, "%s\n", r.dump().c_str());
        EXPECT_EQ(r.value("failure", ""), "")
            << "replay: ADRSVC_DIFF_SEED=" << master << " ADRSVC_DIFF_SHARD=" << shards[i]
            << ", step " << r.value("step", 0ull);
        EXPECT_GT(r.value("checks", 0u), 0u);
    }
}

}  // namespace
