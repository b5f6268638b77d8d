// The live kernel view on the real kernel: after every step of a churn of
// addresses, renames, default routes, nexthop objects and TOS routes, after
// bursts that overrun its notification queue, across renames during its
// load, in a second namespace opened by path, and in the fixed cases of
// faults found, it answers exactly as the uncached calls do and both as the
// oracle of iproute2's JSON (compare.h), for every address "ip -j addr"
// lists and every device and label.
#include <adrsvc.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "compare.h"
#include "netns.h"

namespace {

using namespace adrsvc::test;

constexpr const char *kSetup[] = {
    "ip link set lo up",
    "ip link add eth1 type veth peer name vsan10",
    "ip link add pc3 type veth peer name ips2-4",
    "ip link add eth0 type veth peer name vsan11",
    "for i in eth1 vsan10 pc3 ips2-4 eth0 vsan11; do ip link set $i up || exit 1; done",
    "sysctl -qw net.ipv4.nexthop_compat_mode=0",
};

// Each step changes the tables; the view is compared after each.
constexpr const char *kChurn[] = {
    "ip addr add 10.30.0.1/24 brd + dev eth1",
    "ip addr add 10.30.0.2/24 dev eth1 label eth1:0",
    "ip addr add 10.30.0.3/24 dev eth1",
    "ip addr add 10.30.1.1/24 dev eth1 scope link",
    "ip addr add 10.30.8.8/24 dev pc3",
    "ip addr add 10.30.8.8/24 dev eth0",
    "ip addr add 10.30.9.1 peer 10.30.9.2/32 dev vsan10",
    "ip -6 addr add 2001:db8:30::1/64 dev pc3 nodad",
    "ip -6 addr add fe80::30/64 dev pc3 nodad",
    "ip -6 addr add fe80::30/64 dev ips2-4 nodad",
    "ip route add default via 10.30.0.254 dev eth1 metric 100",
    "ip route append default via 10.30.8.254 dev pc3 metric 100",
    "ip route add default tos 0x10 via 10.30.8.253 dev pc3",
    "ip -6 route add default via 2001:db8:30::fe dev pc3 metric 10",
    "ip addr del 10.30.0.1/24 dev eth1",
    "ip link set pc3 down",
    "ip link set pc3 name pc9",
    "ip link set pc9 up",
    "sysctl -qw net.ipv4.conf.eth1.promote_secondaries=1",
    "ip addr add 10.30.0.5/24 dev eth1",
    "ip addr add 10.30.0.6/24 dev eth1 label eth1:0",
    "ip addr add 10.30.0.7/24 dev eth1",
    "ip addr del 10.30.0.5/24 dev eth1",
    "ip nexthop add id 1 via 10.30.8.254 dev pc9",
    "ip nexthop add id 2 via 10.30.0.254 dev eth1",
    "ip nexthop add id 3 group 2/1",
    "ip route add default nhid 1 metric 5",
    "ip route replace default nhid 3 metric 5",
    "ip nexthop replace id 2 via 10.30.0.253 dev eth1",
    "ip nexthop del id 3",
    "ip link set pc9 name pc3",
    "ip link set eth1 down",
    "ip link set eth1 up",
    "ip route add default via 10.30.0.254 dev eth1 metric 1",
    "ip addr flush dev eth1",
    "ip -6 addr add 2001:db8:31::1/64 dev pc3 nodad",
    "ip -6 addr del 2001:db8:31::1/64 dev pc3",
    "ip link del eth0",
};

// What the view was told, one text per record, for the churn's checks.
void record(void *context, const adrsvc_kernel_change *change) {
    auto &told = *static_cast<json *>(context);
    told.push_back({change->kind, change->action, change->name, change->index});
}

json churn() {
    json report;
    if (!run_all(kSetup, std::size(kSetup), report)) return report;
    adrsvc_kernel_view *view = nullptr;
    if (const uint32_t st = adrsvc_kernel_view_open(&view)) return {{"failure", st}};
    json told = json::array();
    adrsvc_kernel_view_set_callback(view, record, &told);
    for (const char *step : kChurn) {
        if (std::system(step) != 0) {
            report["failure"] = std::string("failed: ") + step;
            break;
        }
        const json settled = settle(view);
        report["steps"].push_back({{"step", step},
                                   {"status", settled["status"]},
                                   {"differences", settled["differences"]},
                                   {"gateway", settled["asked"]["gateways"][0][6]}});
    }
    report["told"] = told;
    report["reloads"] = adrsvc_kernel_view_reloads(view);
    report["final"] = answers(view);
    adrsvc_kernel_view_close(view);
    return report;
}

// Thousands of addresses added while the view reads nothing, with a receive
// queue far too small for them.
json overrun() {
    json report;
    if (!run_all(kSetup, std::size(kSetup), report)) return report;
    adrsvc_kernel_view *view = nullptr;
    if (const uint32_t st = adrsvc_kernel_view_open(&view)) return {{"failure", st}};
    const int small = 4096;
    setsockopt(adrsvc_kernel_view_fd(view), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string path = "/tmp/adrsvc-view-batch." + std::to_string(getpid());
    {
        std::ofstream batch(path);
        for (int i = 0; i < 3000; ++i)
            batch << "addr add 10.40." << i / 250 << "." << i % 250 + 1 << "/32 dev pc3\n";
        batch << "route add default via 10.40.0.1 dev pc3\n";
    }
    report["batch"] = std::system(("ip -batch " + path).c_str());
    std::remove(path.c_str());
    pollfd ready{adrsvc_kernel_view_fd(view), POLLIN, 0};
    report["readable"] = poll(&ready, 1, 0) == 1;
    uint32_t st = ADRSVC_OK;
    for (int i = 0; i < 8 && st == ADRSVC_OK && poll(&ready, 1, 0) == 1; ++i)
        st = adrsvc_kernel_view_process(view);
    report["status"] = st;
    report["reloads"] = adrsvc_kernel_view_reloads(view);
    report["differences"] = differences(answers(view, 97));
    // A forced reload leaves the same answers as a fresh view.
    report["reload_status"] = adrsvc_kernel_view_reload(view);
    report["after_reload"] = differences(answers(view, 97));
    report["memory"] = adrsvc_kernel_view_memory(view);
    // Then a device renamed twice, with thousands of addresses added to it
    // and deleted between, in a burst that overruns again: what the kernel
    // queued before the reload (the first rename, the first additions) is
    // older than its dumps and must not come back.
    {
        std::ofstream batch(path);
        batch << "link set pc3 down\nlink set pc3 name pc7\n";
        for (const char *verb : {"add", "del"})
            for (int i = 0; i < 3000; ++i)
                batch << "addr " << verb << " 10.42." << i / 250 << "." << i % 250 + 1
                      << "/32 dev pc7\n";
        batch << "addr add 10.41.0.1/24 dev pc7\nlink set pc7 name pc8\n";
    }
    report["deletions"] = std::system(("ip -batch " + path).c_str());
    std::remove(path.c_str());
    const uint64_t reloads = adrsvc_kernel_view_reloads(view);
    st = ADRSVC_OK;
    for (int i = 0; i < 8 && st == ADRSVC_OK && poll(&ready, 1, 0) == 1; ++i)
        st = adrsvc_kernel_view_process(view);
    report["deletions_status"] = st;
    report["deletions_reloaded"] = adrsvc_kernel_view_reloads(view) > reloads;
    std::vector<std::string> deleted = {"pc7"};
    for (int i = 0; i < 3000; i += i < 40 ? 1 : 97)
        deleted.push_back("10.42." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    report["after_deletions"] = differences(answers(view, 97, deleted));
    adrsvc_kernel_view_close(view);
    return report;
}

// Views opened while another process renames a device to and fro.
json rename_during_load() {
    json report;
    if (!run_all(kSetup, std::size(kSetup), report)) return report;
    if (!run_one("ip addr add 10.50.0.1/24 dev ips2-4", report)) return report;
    constexpr const char *kRenames =
        "ip link set ips2-4 down && ip link set ips2-4 name ips2-5 && "
        "ip link set ips2-5 name ips2-4 && ip link set ips2-4 up";
    const pid_t renamer = fork();
    if (renamer == 0) {
        for (int i = 0; i < 100; ++i)
            if (std::system(kRenames) != 0) _exit(1);
        _exit(0);
    }
    json views = json::array();
    adrsvc_kernel_view *last = nullptr;
    for (int i = 0; i < 20; ++i) {
        adrsvc_kernel_view *view = nullptr;
        const uint32_t st = adrsvc_kernel_view_open(&view);
        views.push_back(st);
        // The last is kept until the renames end, then brought up to date.
        if (i == 19)
            last = view;
        else
            adrsvc_kernel_view_close(view);
    }
    int status = 0;
    waitpid(renamer, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report["failure"] = std::string("failed: ") + kRenames;
    if (last != nullptr) {
        // The kernel adds a device's link-local address from its work queue
        // a little after the device comes up: a round where the view has not
        // been told yet is read again.
        for (int round = 0; round < 20; ++round) {
            pollfd readable{adrsvc_kernel_view_fd(last), POLLIN, 0};
            poll(&readable, 1, round == 0 ? 0 : 50);
            adrsvc_kernel_view_process(last);
            report["differences"] = differences(answers(last));
            if (report["differences"].empty()) break;
        }
        adrsvc_kernel_view_close(last);
    }
    report["opened"] = views;
    return report;
}

// A second namespace, held by a child, opened by its path.
json second_namespace() {
    json report;
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return {{"failure", "pipe"}};
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        close(go[1]);
        char c = 0;
        const bool made =
            unshare(CLONE_NEWNET) == 0 && std::system(
                                              "ip link add vsan77 type veth peer name vsan78 && "
                                              "ip link set vsan77 up && "
                                              "ip addr add 10.77.0.1/24 dev vsan77") == 0;
        (void)!write(ready[1], made ? "y" : "n", 1);
        (void)!read(go[0], &c, 1);
        const bool added = std::system("ip addr add 10.77.0.2/24 dev vsan77") == 0;
        (void)!write(ready[1], added ? "y" : "n", 1);
        (void)!read(go[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char c = 0;
    (void)!read(ready[0], &c, 1);
    const std::string own = output_of("readlink /proc/thread-self/ns/net");
    adrsvc_kernel_view *view = nullptr;
    const std::string path = "/proc/" + std::to_string(holder) + "/ns/net";
    report["made"] = c == 'y';
    report["open"] = adrsvc_kernel_view_open_netns(path.c_str(), &view);
    report["back_home"] = output_of("readlink /proc/thread-self/ns/net") == own;
    if (view == nullptr) {
        close(go[1]);
        waitpid(holder, nullptr, 0);
        return report;
    }
    report["refused"] = adrsvc_kernel_view_open_netns("/nonexistent/netns", &view) ==
                        ADRSVC_ERR_SYSTEM_ERRNO(ENOENT);
    for (const char *text : {"10.77.0.1", "10.77.0.2"}) {
        const ip_addr addr = address_of(text);
        if_index idx = kUntouched;
        report["before"].push_back({adrsvc_kernel_view_ip2ifindex(view, &addr, &idx), idx});
    }
    (void)!write(go[1], "g", 1);
    (void)!read(ready[0], &c, 1);
    if (c != 'y') report["failure"] = "failed: ip addr add 10.77.0.2/24 dev vsan77";
    adrsvc_kernel_view_process(view);
    const ip_addr added = address_of("10.77.0.2");
    if_index idx = kUntouched;
    report["after"] = {adrsvc_kernel_view_ip2ifindex(view, &added, &idx), idx};
    // Not this namespace's: here no vsan77 holds it.
    if_index here = kUntouched;
    report["here"] = adrsvc_kernel_ip2ifindex(&added, &here);
    adrsvc_kernel_view_close(view);
    (void)!write(go[1], "g", 1);
    waitpid(holder, nullptr, 0);
    return report;
}

// Cases cut down from faults found: set-up before the view opens, then
// steps, after each of which the view answers as the uncached calls do;
// told, each record the view must never tell (kind, action, name). The
// commands find a second namespace's holder in $HOLDER and their own
// process in $SELF.
struct FixedCase {
    const char *name;
    std::vector<const char *> setup, steps;
    std::vector<json> never_told;
};

const FixedCase kFixedCases[] = {
    // The kernel tells a bridge port's release by an AF_BRIDGE RTM_DELLINK
    // (and its joining by an AF_BRIDGE RTM_NEWLINK): the device stays.
    {"bridge port leaves and joins",
     {"ip link add vsan1 type veth peer name v1", "ip link add br0 type bridge",
      "ip link set vsan1 master br0", "ip addr add 10.1.1.1/24 dev vsan1",
      "for i in vsan1 v1 br0; do ip link set $i up || exit 1; done"},
     {"ip link set vsan1 nomaster", "ip link set vsan1 master br0",
      "bridge link set dev vsan1 learning off", "ip link set vsan1 nomaster"},
     {{ADRSVC_KERNEL_CHANGE_LINK, ADRSVC_KERNEL_CHANGE_DEL, "vsan1"}}},
    // A reject default carries ordinary traffic when it wins.
    {"reject defaults",
     {"ip link add eth1 type veth peer name vsan10", "ip link set eth1 up", "ip link set vsan10 up",
      "ip addr add 10.2.0.1/24 dev eth1", "ip -6 addr add 2001:db8:2::1/64 dev eth1 nodad",
      "ip route add default via 10.2.0.254 metric 10",
      "ip -6 route add default via 2001:db8:2::fe metric 10"},
     {"ip route add unreachable default metric 5", "ip -6 route add blackhole default metric 1",
      "ip route del unreachable default metric 5", "ip route prepend prohibit default metric 10",
      "ip -6 route del blackhole default metric 1"},
     {}},
    // A default the kernel marks dead (no carrier, with routes that lost it
    // ignored) is passed over; the setting and the carrier change it untold.
    {"dead defaults",
     {"ip link add ips1-1 type veth peer name ips1-2",
      "ip link add eth1 type veth peer name vsan10",
      "for i in ips1-1 ips1-2 eth1 vsan10; do ip link set $i up || exit 1; done",
      "ip addr add 10.3.0.1/24 dev ips1-1", "ip addr add 10.4.0.1/24 dev eth1",
      "ip -6 addr add 2001:db8:3::1/64 dev ips1-1 nodad",
      "ip route add default via 10.3.0.254 metric 1",
      "ip route add default via 10.4.0.254 metric 9",
      "ip -6 route add default via 2001:db8:3::fe metric 1",
      "ip -6 route add default dev eth1 metric 9"},
     {"sysctl -qw net.ipv4.conf.ips1-1.ignore_routes_with_linkdown=1",
      "sysctl -qw net.ipv6.conf.ips1-1.ignore_routes_with_linkdown=1", "ip link set ips1-2 down",
      "ip link set ips1-2 up", "ip link set ips1-2 down",
      "sysctl -qw net.ipv4.conf.ips1-1.ignore_routes_with_linkdown=0",
      "sysctl -qw net.ipv4.conf.all.ignore_routes_with_linkdown=1"},
     {}},
    // A device moved to another namespace (the kernel's RTM_DELLINK with
    // IFLA_NEW_NETNSID) and back (a new RTM_NEWLINK, down, no addresses).
    {"device moved out and back",
     {"ip link add vsan1 type veth peer name v1", "ip link set vsan1 up", "ip link set v1 up",
      "ip addr add 10.1.1.1/24 dev vsan1", "ip -6 addr add 2001:db8:1::1/64 dev vsan1 nodad",
      "ip route add default via 10.1.1.254 metric 5"},
     {"ip link set vsan1 netns $HOLDER", "nsenter -t $HOLDER -n ip link set vsan1 netns $SELF",
      "ip link set vsan1 up && ip addr add 10.1.1.1/24 dev vsan1 && "
      "ip route add default via 10.1.1.254 metric 5"},
     {}},
    // Found by the differential run: a default of several next hops whose
    // hops are all dead is passed over; of one whose first hop alone is,
    // the first live hop is taken.
    {"multipath defaults with dead hops",
     {"ip link add ips1-1 type veth peer name ips1-2",
      "ip link add eth1 type veth peer name vsan10",
      "for i in ips1-1 ips1-2 eth1 vsan10; do ip link set $i up || exit 1; done",
      "ip addr add 10.5.1.1/24 dev ips1-1", "ip addr add 10.4.0.1/24 dev eth1",
      "ip route add default via 10.4.0.254 metric 50",
      "sysctl -qw net.ipv4.conf.ips1-1.ignore_routes_with_linkdown=1"},
     {"ip route add default metric 1 nexthop via 10.5.1.254 nexthop via 10.5.1.253",
      "ip link set ips1-2 down",
      "ip route replace default metric 1 nexthop via 10.5.1.254 nexthop via 10.4.0.253",
      "ip link set ips1-2 up"},
     {}},
    // Found by the differential run: a device's last IPv4 address removed
    // kills its hop of a default of several, and an address added brings it
    // back, neither told.
    {"next hop revived by an address",
     {"ip link add ips1-1 type veth peer name ips1-2",
      "ip link add eth1 type veth peer name vsan10",
      "for i in ips1-1 ips1-2 eth1 vsan10; do ip link set $i up || exit 1; done",
      "ip addr add 10.5.1.1/24 dev ips1-1", "ip addr add 10.4.0.1/24 dev eth1",
      "ip route add default metric 1 nexthop via 10.5.1.254 nexthop via 10.4.0.254"},
     {"ip addr del 10.5.1.1/24 dev ips1-1", "ip addr add 10.5.1.1/24 dev ips1-1"},
     {}},
    // A device going down, losing its carrier or going away takes its
    // nexthop objects with it, and their places in groups, all untold: a
    // default through a group then goes through the members left.
    {"group member gone with its device",
     {"ip link add ips1-1 type veth peer name ips1-2",
      "ip link add eth1 type veth peer name vsan10",
      "for i in ips1-1 ips1-2 eth1 vsan10; do ip link set $i up || exit 1; done",
      "ip addr add 10.5.1.1/24 dev ips1-1", "ip addr add 10.4.0.1/24 dev eth1",
      "ip nexthop add id 1 via 10.5.1.254 dev ips1-1",
      "ip nexthop add id 2 via 10.4.0.254 dev eth1", "ip nexthop add id 3 group 1/2",
      "ip route add default nhid 3"},
     {"ip link set ips1-1 down", "ip link set ips1-1 up",
      "ip nexthop add id 1 via 10.5.1.254 dev ips1-1", "ip nexthop replace id 3 group 1/2",
      "ip link set ips1-2 down", "ip link set ips1-2 up",
      "ip nexthop add id 1 via 10.5.1.254 dev ips1-1", "ip nexthop replace id 3 group 1/2",
      "ip link del ips1-1"},
     {}},
    // More devices coming up at once than the view dumps again one by one:
    // every device's IPv6 addresses are dropped and dumped again, those of
    // the devices that stayed as they were too.
    {"many devices up at once",
     {"ip link add eth1 type veth peer name vsan10", "ip link set eth1 up", "ip link set vsan10 up",
      "ip -6 addr add 2001:db8:1::1/64 dev eth1 nodad", "ip addr add 10.1.0.1/24 dev eth1",
      "for i in $(seq 1 20); do ip link add eth1$i type veth peer name x$i && "
      "ip -6 addr add 2001:db8:2:$i::1/64 dev eth1$i nodad && "
      "ip addr add 10.2.$i.1/24 dev eth1$i || exit 1; done"},
     {"for i in $(seq 1 20); do ip link set x$i up && ip link set eth1$i up || exit 1; done",
      "for i in $(seq 1 20); do ip link set eth1$i down || exit 1; done"},
     {}},
};

json fixed_case(const FixedCase &c) {
    json report;
    const NamespaceHolder holder;
    if (!holder.made()) return {{"failure", "no second namespace"}};
    setenv("HOLDER", std::to_string(holder.pid()).c_str(), 1);
    setenv("SELF", std::to_string(getpid()).c_str(), 1);
    for (const char *line : c.setup)
        if (!run_one(line, report)) return report;
    adrsvc_kernel_view *view = nullptr;
    if (const uint32_t st = adrsvc_kernel_view_open(&view)) return {{"failure", st}};
    json told = json::array();
    adrsvc_kernel_view_set_callback(view, record, &told);
    for (const char *step : c.steps) {
        if (!run_one(step, report)) break;
        const json settled = settle(view);
        report["steps"].push_back({{"step", step},
                                   {"status", settled["status"]},
                                   {"differences", settled["differences"]}});
    }
    report["told"] = told;
    report["reloads"] = adrsvc_kernel_view_reloads(view);
    adrsvc_kernel_view_close(view);
    return report;
}

// A view opened by path in namespace B, the caller staying in its own,
// whose tables differ: B's IPv4 main table holds a route after its
// defaults, so the view's dump of them is left unread and its socket made
// anew; the
// caller's holds another IPv4 default and no IPv6 one.
json view_by_path() {
    json report;
    constexpr const char *kHome[] = {
        "ip link set lo up",
        "ip link add home0 type veth peer name home1",
        "ip link set home0 up",
        "ip addr add 198.51.100.1/24 dev home0",
        "ip route add default via 198.51.100.254 dev home0",
    };
    if (!run_all(kHome, std::size(kHome), report)) return report;
    const NamespaceHolder holder;
    if (!holder.made()) return {{"failure", "no second namespace"}};
    const std::string path = holder.path();
    const auto in_b = [&](const std::string &line) {
        return "nsenter --net=" + path + " sh -c '" + line + "'";
    };
    adrsvc_kernel_view *view = nullptr;
    if (run_one(in_b("ip link add lan-1 type veth peer name lan-2 && ip link set lan-1 up"),
                report)) {
        report["open"] = adrsvc_kernel_view_open_netns(path.c_str(), &view);
        // Processed after each: the first leaves the IPv4 dump unread, the
        // second has the IPv6 defaults dumped again.
        if (view != nullptr &&
            run_one(in_b("ip addr add 192.0.2.1/24 dev lan-1 && "
                         "ip route add default via 192.0.2.23 dev lan-1 onlink metric 5"),
                    report) &&
            adrsvc_kernel_view_process(view) == ADRSVC_OK &&
            run_one(in_b("ip route add ::/0 dev lan-1 metric 100"), report)) {
            report["process"] = adrsvc_kernel_view_process(view);
            // The answers in B: the uncached calls and ip there.
            const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            const int b = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (home >= 0 && b >= 0 && setns(b, CLONE_NEWNET) == 0) {
                const json asked = answers(view);
                report["gateways"] = asked["gateways"];
                report["differences"] = differences(asked);
                if (setns(home, CLONE_NEWNET) != 0) _exit(1);
            } else {
                report["failure"] = "could not enter the holder's namespace";
            }
            close(home);
            close(b);
        }
    }
    adrsvc_kernel_view_close(view);
    return report;
}

// The flags "ip -j addr" shows by name, and the one it shows by its absence.
constexpr std::pair<const char *, uint32_t> kIpFlags[] = {
    {"nodad", ADRSVC_KERNEL_ADDR_NODAD},
    {"optimistic", ADRSVC_KERNEL_ADDR_OPTIMISTIC},
    {"dadfailed", ADRSVC_KERNEL_ADDR_DADFAILED},
    {"home", ADRSVC_KERNEL_ADDR_HOMEADDRESS},
    {"deprecated", ADRSVC_KERNEL_ADDR_DEPRECATED},
    {"tentative", ADRSVC_KERNEL_ADDR_TENTATIVE},
    {"mngtmpaddr", ADRSVC_KERNEL_ADDR_MANAGETEMPADDR},
    {"noprefixroute", ADRSVC_KERNEL_ADDR_NOPREFIXROUTE},
    {"autojoin", ADRSVC_KERNEL_ADDR_MCAUTOJOIN},
    {"stable-privacy", ADRSVC_KERNEL_ADDR_STABLE_PRIVACY},
};

// Each address "ip -j addr" lists beside the view's state of it on the same
// device: the flags by ip's names, the lifetimes.
json states(const adrsvc_kernel_view *view) {
    json out = json::array();
    for (const json &iface : parsed("ip -j addr")) {
        const uint32_t kernel_index = iface["ifindex"];
        for (const json &a : iface.value("addr_info", json::array())) {
            json ip = json::array(), seen = json::array();
            for (const auto &[name, flag] : kIpFlags)
                if (a.value(name, false)) ip.push_back(name);
            if (a.value("secondary", false) || a.value("temporary", false))
                ip.push_back("secondary");
            if (a.value("dynamic", false)) ip.push_back("dynamic");
            const ip_addr addr = address_of(a["local"]);
            adrsvc_kernel_address_state state{};
            const uint32_t st =
                adrsvc_kernel_view_address_state(view, &addr, kernel_index - 1, &state);
            for (const auto &[name, flag] : kIpFlags)
                if (state.flags & flag) seen.push_back(name);
            if (state.flags & ADRSVC_KERNEL_ADDR_SECONDARY) seen.push_back("secondary");
            if (!(state.flags & ADRSVC_KERNEL_ADDR_PERMANENT)) seen.push_back("dynamic");
            out.push_back(
                {{"address", a["local"]},
                 {"device", iface["ifname"]},
                 {"ip", ip},
                 {"view", st == ADRSVC_OK && state.kernel_index == kernel_index ? seen : json(st)},
                 {"ip_life", {a["valid_life_time"], a["preferred_life_time"]}},
                 {"view_life", {state.valid_lifetime, state.preferred_lifetime}},
                 {"name", state.name},
                 {"prefix_len", {a["prefixlen"], state.prefix_len}}});
        }
    }
    return out;
}

// Runs the set-up commands, then opens a view; null with the failure in the
// report when either fails.
template <size_t N>
adrsvc_kernel_view *set_up_view(const char *const (&setup)[N], json &report) {
    if (!run_all(setup, N, report)) return nullptr;
    adrsvc_kernel_view *view = nullptr;
    if (const uint32_t st = adrsvc_kernel_view_open(&view)) report["failure"] = st;
    return view;
}

// Addresses held for duplicate address detection, after it, failed on a
// duplicate that the veth's peer holds, deprecated, and secondary.
json address_states() {
    json report;
    // dad1 is up while its peer is down, so it has no carrier, and the
    // kernel keeps an IPv6 address tentative until its device has one: the
    // state before detection holds however long reading it takes. The peer
    // comes up after: opening it readies both ends for sending before the
    // kernel tells dad1's carrier and detection starts, so no probe and no
    // answer to one is lost.
    constexpr const char *kPeers[] = {
        "ip link add dad1 type veth peer name dad2",
        "sysctl -qw net.ipv6.conf.dad1.dad_transmits=3 net.ipv6.neigh.dad1.retrans_time_ms=1500",
        "ip link set dad1 up",
        "ip -6 addr add 2001:db8:5::2/64 dev dad2 nodad",
        "ip addr add 10.5.0.1/24 dev dad1 && ip addr add 10.5.0.2/24 dev dad1",
    };
    adrsvc_kernel_view *view = set_up_view(kPeers, report);
    if (view == nullptr) return report;
    constexpr const char *kAdded[] = {
        "ip -6 addr add 2001:db8:5::5/64 dev dad1",
        "ip -6 addr add 2001:db8:5::2/64 dev dad1",
        "ip -6 addr add 2001:db8:5::7/64 dev dad1 nodad valid_lft 100 preferred_lft 0",
        "ip -6 addr add 2001:db8:5::8/64 dev dad1 nodad valid_lft 200 preferred_lft 150",
    };
    json told = json::array();
    adrsvc_kernel_view_set_callback(
        view,
        [](void *context, const adrsvc_kernel_change *c) {
            if (c->kind != ADRSVC_KERNEL_CHANGE_ADDRESS) return;
            static_cast<json *>(context)->push_back(
                {text_of(c->address.addr, c->address.family == ADRSVC_AF_IPV4 ? AF_INET : AF_INET6),
                 c->name, c->before_known, c->address_flags_before, c->address_flags});
        },
        &told);
    using clock = std::chrono::steady_clock;
    const clock::time_point added = clock::now();
    if (!run_all(kAdded, std::size(kAdded), report)) return report;
    const auto all_held = [](const json &rows) {
        for (const json &row : rows)
            if (!row["view"].is_array() || row["view"] != row["ip"]) return false;
        return true;
    };
    // Reads the view as the kernel tells it until done(rows) holds; a minute
    // bounds what takes seconds on a loaded machine.
    const auto read_until = [&](const auto &done) {
        json rows;
        const clock::time_point end = clock::now() + std::chrono::minutes(1);
        do {
            pollfd readable{adrsvc_kernel_view_fd(view), POLLIN, 0};
            poll(&readable, 1, 50);
            adrsvc_kernel_view_process(view);
            rows = states(view);
        } while (!done(rows) && clock::now() < end);
        return rows;
    };
    // The kernel tells a new IPv6 address from its work queue, a little
    // after the command.
    report["during"] = read_until(all_held);
    // The view counts lifetimes from when it read the kernel's message,
    // which may have waited since the commands: at most this many seconds.
    report["late"] = std::chrono::ceil<std::chrono::seconds>(clock::now() - added).count();
    if (!run_one("ip link set dad2 up", report)) return report;
    // Detection now runs: a random delay of up to a second, then 3 probes
    // 1.5 s apart. It has ended when no address is tentative but for a
    // failed one, and the view holds what ip lists.
    report["after"] = read_until([&](const json &rows) {
        for (const json &row : rows) {
            const json &flags = row["ip"];
            const auto has = [&](const char *flag) {
                return std::find(flags.begin(), flags.end(), flag) != flags.end();
            };
            if (has("tentative") && !has("dadfailed")) return false;
        }
        return all_held(rows);
    });
    report["told"] = told;
    const ip_addr none = address_of("2001:db8:99::1"), bad{7, {}};
    adrsvc_kernel_address_state untouched{};
    untouched.flags = kUntouched;
    report["absent"] = {adrsvc_kernel_view_address_state(view, &none, 0, &untouched),
                        adrsvc_kernel_view_address_state(view, &bad, 0, &untouched),
                        untouched.flags};
    adrsvc_kernel_view_close(view);
    return report;
}

// A device as "ip -j link" shows it beside the view's state of it.
json link_row(const adrsvc_kernel_view *view, const std::string &name) {
    constexpr const char *kOper[] = {"UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN",
                                     "TESTING", "DORMANT",    "UP"};
    const json ip = parsed("ip -j link show dev " + name)[0];
    adrsvc_kernel_link_state state{};
    const uint32_t st = adrsvc_kernel_view_link_state(view, ip["ifindex"], &state);
    json flags = ip["flags"];
    const auto has = [&](const char *flag) {
        return std::find(flags.begin(), flags.end(), flag) != flags.end();
    };
    const std::string master = ip.value("master", "");
    return {
        {"ip",
         {has("UP"), has("LOWER_UP"), ip["operstate"], ip["mtu"],
          master.empty() ? 0 : parsed("ip -j link show dev " + master)[0]["ifindex"].get<int>()}},
        {"view",
         {st == ADRSVC_OK && (state.flags & 0x1) != 0, (state.flags & 0x10000) != 0,
          state.operstate < std::size(kOper) ? kOper[state.operstate] : "?", state.mtu,
          state.master}},
        {"name", state.name}};
}

void record_link(void *context, const adrsvc_kernel_change *c) {
    if (c->kind != ADRSVC_KERNEL_CHANGE_LINK || std::string(c->name) != "lnk1") return;
    static_cast<json *>(context)->push_back({{"known", c->before_known},
                                             {"flags", {c->link_flags_before, c->link_flags}},
                                             {"operstate", {c->operstate_before, c->operstate}},
                                             {"carrier", {c->carrier_before, c->carrier}},
                                             {"mtu", {c->mtu_before, c->mtu}},
                                             {"master", {c->master_before, c->master}}});
}

// Carrier lost and back, down and up, a new MTU, a master and none, and a
// default route through the device: after each, the view's state of the
// device is what ip shows, and the records tell before and after.
json link_states() {
    json report;
    constexpr const char *kSetup[] = {
        "ip link add lnk1 type veth peer name lnk2",
        "ip link add br7 type bridge",
        "ip link set lnk1 up && ip link set lnk2 up && ip link set br7 up",
        "ip addr add 10.6.0.1/24 dev lnk1",
    };
    adrsvc_kernel_view *view = set_up_view(kSetup, report);
    if (view == nullptr) return report;
    json told = json::array();
    adrsvc_kernel_view_set_callback(view, record_link, &told);
    constexpr const char *kSteps[] = {
        "ip link set lnk2 down",       "ip link set lnk2 up",       "ip link set lnk1 mtu 1400",
        "ip link set lnk1 master br7", "ip link set lnk1 nomaster", "ip link set lnk1 down",
        "ip link set lnk1 up",
    };
    for (const char *step : kSteps) {
        if (std::system(step) != 0) return {{"failure", std::string("failed: ") + step}};
        // The carrier follows from the kernel's link watch, a little later.
        json row;
        for (int round = 0; round < 20; ++round) {
            pollfd readable{adrsvc_kernel_view_fd(view), POLLIN, 0};
            poll(&readable, 1, round == 0 ? 0 : 50);
            adrsvc_kernel_view_process(view);
            row = link_row(view, "lnk1");
            if (row["ip"] == row["view"]) break;
        }
        row["step"] = step;
        // The device keeps its address through every step: leaving a
        // bridge is no removal of the device.
        const ip_addr held = address_of("10.6.0.1");
        adrsvc_kernel_address_state address{};
        row["address"] = adrsvc_kernel_view_address_state(view, &held, 0, &address);
        report["steps"].push_back(row);
    }
    report["told"] = told;
    if (!run_one("ip route add default via 10.6.0.254 dev lnk1", report)) return report;
    adrsvc_kernel_view_process(view);
    uint32_t dev = kUntouched, none = kUntouched;
    report["default_dev"] = {adrsvc_kernel_view_default_dev(view, ADRSVC_AF_IPV4, &dev), dev,
                             parsed("ip -j link show dev lnk1")[0]["ifindex"],
                             adrsvc_kernel_view_default_dev(view, ADRSVC_AF_IPV6, &none), none};
    adrsvc_kernel_link_state untouched{};
    untouched.mtu = kUntouched;
    report["absent"] = {adrsvc_kernel_view_link_state(view, 999999, &untouched), untouched.mtu};
    adrsvc_kernel_view_close(view);
    return report;
}

#ifdef ADRSVC_CLI
// The front end on the view: monitor -j while changes are made, and a wait
// that holds only after it started.
json front_end() {
    json report;
    if (!run_all(kSetup, std::size(kSetup), report)) return report;
    const std::string out = "/tmp/adrsvc-view-monitor." + std::to_string(getpid());
    const pid_t monitor = fork();
    if (monitor == 0) {
        const int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
        execl(ADRSVC_CLI, "adrsvc", "monitor", "-j", static_cast<char *>(nullptr));
        _exit(127);
    }
    usleep(300000);
    const pid_t waiter = fork();
    if (waiter == 0) {
        execl(ADRSVC_CLI, "adrsvc", "wait", "address", "10.61.0.1", "--timeout", "5",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    usleep(200000);
    run_one(
        "ip addr add 10.61.0.1/24 dev eth1 && ip link set pc3 down && "
        "ip link set pc3 name pc9",
        report);
    int status = 0;
    waitpid(waiter, &status, 0);
    report["wait_exit"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(300000);
    kill(monitor, SIGTERM);
    waitpid(monitor, nullptr, 0);
    std::ifstream lines(out);
    for (std::string line; std::getline(lines, line);)
        report["lines"].push_back(json::parse(line, nullptr, false));
    std::remove(out.c_str());
    return report;
}
#endif

class KernelView : public ::testing::Test {
protected:
    static json run(json (*body)()) { return report_from_namespace(body); }
    static void check(const json &report) {
        const std::string skip = namespace_skip_reason(report);
        if (!skip.empty()) GTEST_SKIP() << skip;
        ASSERT_EQ(report.value("failure", ""), "");
    }
};

TEST_F(KernelView, AnswersAsTheUncachedCallsAfterEveryChurnStep) {
    const json r = run(churn);
    check(r);
    if (IsSkipped()) return;
    ASSERT_EQ(r["steps"].size(), std::size(kChurn));
    for (const json &step : r["steps"]) {
        SCOPED_TRACE(step["step"].get<std::string>());
        EXPECT_EQ(step["status"], ADRSVC_OK);
        EXPECT_EQ(step["differences"], json::array());
    }
    EXPECT_EQ(r["reloads"], 0u);
    // The view told the rename by the new name and the switch interface.
    const json renamed = {ADRSVC_KERNEL_CHANGE_LINK, ADRSVC_KERNEL_CHANGE_NEW, "pc9",
                          switch_index("pc9")};
    bool seen = false;
    for (const json &t : r["told"]) seen |= t == renamed;
    EXPECT_TRUE(seen) << r["told"].dump();
    // The steps reached what they are there for: the TOS default passed
    // over, a nexthop object, a group's first member, a replaced member.
    std::map<std::string, std::string> gateway;
    for (const json &step : r["steps"]) gateway[step["step"]] = step["gateway"];
    EXPECT_EQ(gateway["ip route add default tos 0x10 via 10.30.8.253 dev pc3"], "10.30.0.254");
    EXPECT_EQ(gateway["ip route add default nhid 1 metric 5"], "10.30.8.254");
    EXPECT_EQ(gateway["ip route replace default nhid 3 metric 5"], "10.30.0.254");
    EXPECT_EQ(gateway["ip nexthop replace id 2 via 10.30.0.253 dev eth1"], "10.30.0.253");
}

TEST_F(KernelView, ReloadsWholeAfterAnOverrunAndAfterAForcedReload) {
    const json r = run(overrun);
    check(r);
    if (IsSkipped()) return;
    EXPECT_EQ(r["batch"], 0);
    EXPECT_TRUE(r["readable"].get<bool>());
    EXPECT_EQ(r["status"], ADRSVC_OK);
    EXPECT_GE(r["reloads"], 1u) << "the queue overran";
    EXPECT_EQ(r["differences"], json::array());
    EXPECT_EQ(r["reload_status"], ADRSVC_OK);
    EXPECT_EQ(r["after_reload"], json::array());
    EXPECT_EQ(r["deletions"], 0);
    EXPECT_EQ(r["deletions_status"], ADRSVC_OK);
    EXPECT_TRUE(r["deletions_reloaded"].get<bool>()) << "the queue overran again";
    EXPECT_EQ(r["after_deletions"], json::array());
    EXPECT_GT(r["memory"], 3000u * 100u);
}

TEST_F(KernelView, LoadsAcrossRenames) {
    const json r = run(rename_during_load);
    check(r);
    if (IsSkipped()) return;
    for (const json &st : r["opened"]) EXPECT_EQ(st, ADRSVC_OK);
    EXPECT_EQ(r["differences"], json::array());
}

TEST_F(KernelView, OpensAnotherNamespaceByPath) {
    const json r = run(second_namespace);
    check(r);
    if (IsSkipped()) return;
    ASSERT_TRUE(r["made"].get<bool>());
    ASSERT_EQ(r["open"], ADRSVC_OK);
    EXPECT_TRUE(r["back_home"].get<bool>());
    EXPECT_TRUE(r["refused"].get<bool>());
    if_index vsan77 = switch_index("vsan77");
    EXPECT_EQ(r["before"][0], json({ADRSVC_OK, vsan77}));
    EXPECT_EQ(r["before"][1], json({ADRSVC_ERR_ADDR_NOT_FOUND, kUntouched}));
    EXPECT_EQ(r["after"], json({ADRSVC_OK, vsan77}));
    EXPECT_EQ(r["here"], ADRSVC_ERR_ADDR_NOT_FOUND);
}

TEST_F(KernelView, FixedCases) {
    for (const FixedCase &c : kFixedCases) {
        SCOPED_TRACE(c.name);
        const json r = report_from_namespace([&] { return fixed_case(c); });
        check(r);
        if (IsSkipped()) return;
        ASSERT_EQ(r["steps"].size(), c.steps.size());
        for (const json &step : r["steps"]) {
            SCOPED_TRACE(step["step"].get<std::string>());
            EXPECT_EQ(step["status"], ADRSVC_OK);
            EXPECT_EQ(step["differences"], json::array());
        }
        EXPECT_EQ(r["reloads"], 0u);
        for (const json &t : r["told"])
            for (const json &never : c.never_told)
                EXPECT_FALSE(t[0] == never[0] && t[1] == never[1] && t[2] == never[2]) << t;
    }
}

TEST_F(KernelView, ViewByPathStaysInItsNamespace) {
    const json r = run(view_by_path);
    check(r);
    if (IsSkipped()) return;
    ASSERT_EQ(r["open"], ADRSVC_OK);
    EXPECT_EQ(r["process"], ADRSVC_OK);
    EXPECT_EQ(r["differences"], json::array());
    // B's: the IPv4 default through 192.0.2.23, an IPv6 default with no gateway.
    EXPECT_EQ(r["gateways"][0][6], "192.0.2.23");
    EXPECT_EQ(r["gateways"][1][4], ADRSVC_ERR_NO_GATEWAY);
}

TEST_F(KernelView, KeepsEachAddressStateAsIpShowsIt) {
    const json r = run(address_states);
    check(r);
    if (IsSkipped() || HasFatalFailure()) return;
    auto find = [](const json &rows, const std::string &addr, const std::string &dev) {
        for (const json &row : rows)
            if (row["address"] == addr && row["device"] == dev) return row;
        return json();
    };
    for (const char *when : {"during", "after"}) {
        SCOPED_TRACE(when);
        for (const json &row : r[when]) {
            SCOPED_TRACE(row.dump());
            EXPECT_EQ(row["view"], row["ip"]);
            EXPECT_EQ(row["prefix_len"][0], row["prefix_len"][1]);
            EXPECT_EQ(row["name"], row["device"]);
            // Counted down from when each was told: within a second or two
            // of ip (each rounds to seconds), and above it by no more than
            // the seconds the kernel's message may have waited unread.
            const uint64_t late = r["late"];
            for (int i = 0; i < 2; ++i) {
                const uint64_t ip = row["ip_life"][i], view = row["view_life"][i];
                EXPECT_LE(ip, view + 2);
                EXPECT_LE(view, ip + 2 + late);
            }
        }
    }
    // The cases reached what they are there for.
    const json tentative = find(r["during"], "2001:db8:5::5", "dad1");
    EXPECT_EQ(tentative["view"], json({"tentative"})) << r["during"].dump();
    EXPECT_EQ(find(r["after"], "2001:db8:5::5", "dad1")["view"], json::array());
    EXPECT_EQ(find(r["after"], "2001:db8:5::2", "dad1")["view"], json({"dadfailed", "tentative"}));
    EXPECT_EQ(find(r["after"], "2001:db8:5::7", "dad1")["view"],
              json({"nodad", "deprecated", "dynamic"}));
    EXPECT_EQ(find(r["after"], "10.5.0.2", "dad1")["view"], json({"secondary"}));
    EXPECT_EQ(r["absent"],
              json({ADRSVC_ERR_ADDR_NOT_FOUND, ADRSVC_ERR_INVALID_FAMILY, kUntouched}));
    // The records tell the address new and tentative, then no longer, and
    // the duplicate failed; each with the flags before.
    const auto told = [&](const std::string &addr, uint32_t before, uint32_t after) {
        constexpr uint32_t kState = ADRSVC_KERNEL_ADDR_TENTATIVE | ADRSVC_KERNEL_ADDR_DADFAILED;
        for (const json &t : r["told"])
            if (t[0] == addr && t[1] == "dad1" && t[2] == 1 &&
                (t[3].get<uint32_t>() & kState) == before &&
                (t[4].get<uint32_t>() & kState) == after)
                return true;
        return false;
    };
    EXPECT_TRUE(told("2001:db8:5::5", ADRSVC_KERNEL_ADDR_TENTATIVE, 0)) << r["told"].dump();
    EXPECT_TRUE(told("2001:db8:5::2", ADRSVC_KERNEL_ADDR_TENTATIVE,
                     ADRSVC_KERNEL_ADDR_TENTATIVE | ADRSVC_KERNEL_ADDR_DADFAILED))
        << r["told"].dump();
}

TEST_F(KernelView, KeepsEachDeviceStateAsIpShowsIt) {
    const json r = run(link_states);
    check(r);
    if (IsSkipped() || HasFatalFailure()) return;
    std::map<std::string, json> seen;
    for (const json &step : r["steps"]) {
        SCOPED_TRACE(step["step"].get<std::string>());
        EXPECT_EQ(step["view"], step["ip"]);
        EXPECT_EQ(step["name"], "lnk1");
        EXPECT_EQ(step["address"], ADRSVC_OK);
        seen[step["step"]] = step["view"];
    }
    // The steps reached what they are there for.
    EXPECT_EQ(seen["ip link set lnk2 down"][2], "LOWERLAYERDOWN");
    EXPECT_EQ(seen["ip link set lnk2 down"][1], false);
    EXPECT_EQ(seen["ip link set lnk1 down"][0], false);
    EXPECT_EQ(seen["ip link set lnk1 mtu 1400"][3], 1400);
    EXPECT_NE(seen["ip link set lnk1 master br7"][4], 0);
    // The records tell each change with the state before it.
    const auto told = [&](const char *field, json pair) {
        for (const json &t : r["told"])
            if (t["known"] == 1 && t[field] == pair) return true;
        return false;
    };
    EXPECT_TRUE(told("mtu", {1500, 1400})) << r["told"].dump();
    EXPECT_TRUE(told("carrier", {1, 0})) << r["told"].dump();
    EXPECT_TRUE(told("operstate", {ADRSVC_KERNEL_OPER_UP, ADRSVC_KERNEL_OPER_LOWERLAYERDOWN}))
        << r["told"].dump();
    EXPECT_TRUE(told("master", {0, seen["ip link set lnk1 master br7"][4]})) << r["told"].dump();
    const json dev = r["default_dev"];
    EXPECT_EQ(dev[0], ADRSVC_OK);
    EXPECT_EQ(dev[1], dev[2]);
    EXPECT_EQ(dev[3], ADRSVC_ERR_NO_DEFAULT_ROUTE);
    EXPECT_EQ(dev[4], kUntouched);
    EXPECT_EQ(r["absent"], json({ADRSVC_ERR_ADDR_NOT_FOUND, kUntouched}));
}

#ifdef ADRSVC_CLI
TEST_F(KernelView, MonitorAndWaitInTheFrontEnd) {
    const json r = run(front_end);
    check(r);
    if (IsSkipped()) return;
    EXPECT_EQ(r["wait_exit"], 0) << "the address came while it waited";
    const json address = {
        {"action", "new"},
        {"address", {{"address", "10.61.0.1"}, {"family", "ipv4"}, {"prefix_len", 24}}},
        {"device", "eth1"},
        {"interface", {{"if_index", switch_index("eth1")}, {"name", "eth1"}}},
        {"kind", "address"},
        {"schema", 1}};
    const json renamed = {{"action", "new"},
                          {"device", "pc9"},
                          {"interface", {{"if_index", switch_index("pc9")}, {"name", "pc9"}}},
                          {"kind", "link"},
                          {"schema", 1}};
    // Each holds these members (and more: its state, time and number).
    const auto holds = [](const json &line, const json &members) {
        for (const auto &[key, value] : members.items())
            if (!line.contains(key) || line[key] != value) return false;
        return true;
    };
    bool saw_address = false, saw_rename = false;
    for (const json &line : r.value("lines", json::array())) {
        ASSERT_FALSE(line.is_discarded()) << "a line that is no JSON";
        saw_address |= holds(line, address);
        saw_rename |= holds(line, renamed);
    }
    EXPECT_TRUE(saw_address) << r["lines"].dump();
    EXPECT_TRUE(saw_rename) << r["lines"].dump();
}
#endif

// What is no network namespace is refused at once: a FIFO would block the
// opening for good (an alarm fails the test instead), a plain file has no
// namespace to enter.
TEST(KernelViewPath, WhatIsNoNamespaceIsRefusedWithoutWaiting) {
    char dir[] = "/tmp/adrsvc-netns-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo", file = std::string(dir) + "/file";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(file) << "net";
    alarm(10);
    for (const std::string &path : {fifo, file}) {
        adrsvc_kernel_view *view = nullptr;
        EXPECT_EQ(adrsvc_kernel_view_open_netns(path.c_str(), &view),
                  ADRSVC_ERR_SYSTEM_ERRNO(EINVAL))
            << path;
        EXPECT_EQ(view, nullptr);
    }
    alarm(0);
    unlink(fifo.c_str());
    unlink(file.c_str());
    rmdir(dir);
}
}  // namespace
