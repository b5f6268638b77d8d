// The kernel paths on the real kernel and the real "ip" command: inside a
// network namespace of its own, a forked child builds veth interfaces named
// like the switch's, asks the library, and reports back through a pipe, so
// the test process's own namespace is never touched.
#include <adrsvc.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "addresses.h"
#include "query_support.h"

namespace {

constexpr const char *kSetup[] = {
    "ip link set lo up",
    "ip link add eth1 type veth peer name vsan10",
    "ip link add pc3 type veth peer name ips2-4",
    "for i in eth1 vsan10 pc3 ips2-4; do ip link set $i up || exit 1; done",
    "ip addr add 10.20.1.1/24 brd + dev eth1",
    "ip addr add 10.20.1.2/24 brd + dev eth1 label eth1:0",
    "ip addr add 10.20.2.1/24 brd + dev vsan10",
    // Listed before ips2-4, with the text of its address and one more digit.
    "ip addr add 10.20.4.11/24 brd + dev vsan10",
    "ip addr add 10.20.3.1/24 brd + dev pc3",
    "ip addr add 10.20.4.1/24 brd + dev ips2-4",
    // Address lines of other shapes, the name always last: a /32 without a
    // broadcast (five words), a secondary without one (six), flags before
    // the name (six; and nine, whose eighth word is noprefixroute).
    "ip addr add 10.20.5.1/32 dev pc3",
    "ip addr add 10.20.3.2/24 dev pc3",
    "ip addr add 10.20.7.1/24 dev vsan10 noprefixroute",
    "ip addr add 10.20.6.1/24 brd + dev ips2-4 valid_lft 1000 preferred_lft 1000 noprefixroute",
    "ip -6 addr add 2001:db8:3::1/64 dev pc3 nodad",
    "ip -6 addr add 2001:db8:4::1/64 dev ips2-4 nodad",
    // Peer lines: the peer's address is no local address of pc3. ips2-4 is
    // listed before pc3, so its peer line comes before pc3's own address.
    "ip addr add 10.5.5.1 peer 10.5.5.2/32 dev pc3",
    "ip addr add 10.5.5.3 peer 10.5.5.4/32 dev ips2-4",
    "ip addr add 10.5.5.4/24 dev pc3",
    // A device whose name holds "default", and a sub-interface number beyond
    // the 12 bits of a host index (4097 would otherwise be 1).
    "ip link add mydefault type veth peer name pc3.4097",
    "ip link add pc3.1 type veth peer name ips1-1",
    "for i in mydefault pc3.4097 pc3.1 ips1-1; do ip link set $i up || exit 1; done",
    "ip addr add 10.8.8.1/24 dev mydefault",
    "ip addr add 10.20.9.1/24 dev pc3.4097",
    "ip -6 addr add fe80::4097/64 dev pc3.4097 nodad",
    "ip -6 addr add fe80::1/64 dev pc3.1 nodad",
};

// Routes added and removed one step after the other, the gateway read after
// each.
struct RouteStep {
    const char *route;
    int result;
    const char *gateway;  // null: untouched
};
constexpr RouteStep kRouteSteps[] = {
    {nullptr, -1, nullptr},
    {"ip -6 route add default via 2001:db8:3::fe dev pc3", -1, nullptr},
    // Listed as "... table default src 10.20.1.1": no default route.
    {"ip route add 10.250.0.0/16 dev eth1 table default src 10.20.1.1 scope global", -1, nullptr},
    {"ip route add default dev eth1", -1, nullptr},
    {"ip route add default via 10.20.1.254 dev eth1 metric 10", 0, "10.20.1.254"},
    // Listed after the default as "... dev mydefault src 10.8.8.1".
    {"ip route add 10.9.0.0/16 dev mydefault src 10.8.8.1 scope global", 0, "10.20.1.254"},
    {"ip route del 10.9.0.0/16 && ip route del default via 10.20.1.254 && "
     "ip nexthop add id 1 via 10.20.1.253 dev eth1 && ip route add default nhid 1 metric 5",
     0, "10.20.1.253"},
    {"ip route del default nhid 1 && ip route add default tos 0x10 via 10.20.1.252 dev eth1", 0,
     "10.20.1.252"},
    // Its next hops stand on lines of their own ("nexthop via ..."), unseen.
    {"ip route add default metric 20 nexthop via 10.20.1.248 dev eth1 "
     "nexthop via 10.20.1.247 dev eth1",
     0, "10.20.1.252"},
};
constexpr std::size_t kRouteStepCount = std::size(kRouteSteps);
constexpr uint32_t kUntouchedGateway = 0xC0000263;  // 192.0.2.99

struct Lookup {
    const char *address;
    const char *interface;  // null: a miss, *index 0
    int result = 0;
};

// eth1:0 is an alias label, which names no interface; the kernel's IPv6
// address lines carry no interface name. A peer line shows its local address
// without a prefix length, so the listing's pattern does not find it. The
// numbers of pc3.4097 do not fit a host index.
const Lookup kLookups[] = {
    {"10.20.1.1", "eth1"},   {"10.20.1.2", nullptr},     {"10.20.4.11", "vsan10"},
    {"10.20.2.1", "vsan10"}, {"10.20.3.1", "pc3"},       {"10.20.4.1", "ips2-4"},
    {"10.20.5.1", "pc3"},    {"10.20.3.2", "pc3"},       {"10.20.7.1", "vsan10"},
    {"10.20.6.1", "ips2-4"}, {"2001:db8:3::1", nullptr}, {"10.99.0.1", nullptr},
    {"10.5.5.2", nullptr},   {"10.5.5.1", nullptr},      {"10.5.5.4", "pc3"},
    {"10.8.8.1", nullptr},   {"10.20.9.1", nullptr, -1},
};
constexpr std::size_t kLookupCount = std::size(kLookups);

// The kernel-direct lookup: a device whose numbers do not fit has no switch
// name, and its link-local address is not pc3.1's; the local address of a
// peer line, which the listing's pattern misses, is found.
struct KernelLookup {
    const char *address;
    const char *given;  // the interface a link-local address is sought on
    uint32_t status;
    const char *found = nullptr;  // on ADRSVC_OK
};
constexpr KernelLookup kKernelLookups[] = {
    {"10.20.9.1", nullptr, ADRSVC_ERR_NO_SWITCH_NAME},
    {"fe80::4097", "pc3.1", ADRSVC_ERR_ADDR_NOT_FOUND},
    {"fe80::1", "pc3.1", ADRSVC_OK, "pc3.1"},
    {"10.5.5.1", nullptr, ADRSVC_OK, "pc3"},
};
constexpr std::size_t kKernelLookupCount = std::size(kKernelLookups);

// What the child reports; plain data, written whole through the pipe.
struct Report {
    char failure[160];  // set up failed: why
    struct {
        int result;
        in_addr gateway;
    } gateways[kRouteStepCount];
    struct {
        int result;
        if_index index;
    } lookups[kLookupCount];
    struct {
        uint32_t status;
        if_index index;
    } kernel_lookups[kKernelLookupCount];
    bool capture_left;
};

bool capture_left() {
    struct stat st;
    const std::string path = "/tmp/ip2if.log." + std::to_string(getpid());
    return lstat(path.c_str(), &st) == 0;
}

bool run_all(const char *const *lines, std::size_t n, Report &r) {
    for (std::size_t i = 0; i < n; ++i) {
        if (std::system(lines[i]) != 0) {
            std::snprintf(r.failure, sizeof r.failure, "failed: %s", lines[i]);
            return false;
        }
    }
    return true;
}

void run_in_namespace(Report &r) {
    if (unshare(CLONE_NEWNET) != 0) {
        std::snprintf(r.failure, sizeof r.failure, "unshare(CLONE_NEWNET): %s",
                      std::strerror(errno));
        return;
    }
    if (!run_all(kSetup, std::size(kSetup), r)) return;
    for (std::size_t i = 0; i < kRouteStepCount; ++i) {
        if (kRouteSteps[i].route && !run_all(&kRouteSteps[i].route, 1, r)) return;
        r.gateways[i].gateway.s_addr = htonl(kUntouchedGateway);
        r.gateways[i].result = adrsvc_get_default_gw(&r.gateways[i].gateway);
        r.capture_left |= capture_left();
    }
    for (std::size_t i = 0; i < kLookupCount; ++i) {
        const ip_addr addr = adrsvc::test::address(kLookups[i].address);
        r.lookups[i].index = 0x5EEDF00Du;
        r.lookups[i].result = adrsvc_ip2ifindex(&addr, &r.lookups[i].index);
        r.capture_left |= capture_left();
    }
    for (std::size_t i = 0; i < kKernelLookupCount; ++i) {
        const ip_addr addr = adrsvc::test::address(kKernelLookups[i].address);
        if_index index =
            kKernelLookups[i].given ? adrsvc::test::index_of(kKernelLookups[i].given) : 0;
        r.kernel_lookups[i].status = adrsvc_kernel_ip2ifindex(&addr, &index);
        r.kernel_lookups[i].index = index;
    }
}

// Runs the scenario in a forked child and returns its report.
bool report_from_child(Report &r) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        Report mine{};
        run_in_namespace(mine);
        const bool whole = write(fds[1], &mine, sizeof mine) == static_cast<ssize_t>(sizeof mine);
        _exit(whole ? 0 : 1);
    }
    close(fds[1]);
    const bool whole = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return whole && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(KernelLookups, InterfacesAndGatewayOfANamespace) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: makes a network namespace with veth interfaces";
    Report r{};
    ASSERT_TRUE(report_from_child(r)) << "the child did not report";
    if (std::strncmp(r.failure, "unshare", 7) == 0)
        GTEST_SKIP() << "needs network namespaces: " << r.failure;
    ASSERT_EQ(r.failure[0], '\0') << r.failure;

    for (std::size_t i = 0; i < kRouteStepCount; ++i) {
        const RouteStep &step = kRouteSteps[i];
        SCOPED_TRACE(step.route ? step.route : "no default route");
        EXPECT_EQ(r.gateways[i].result, step.result);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &r.gateways[i].gateway, text, sizeof text);
        EXPECT_STREQ(text, step.gateway ? step.gateway : "192.0.2.99");
    }

    for (std::size_t i = 0; i < kLookupCount; ++i) {
        SCOPED_TRACE(kLookups[i].address);
        EXPECT_EQ(r.lookups[i].result, kLookups[i].result);
        EXPECT_EQ(r.lookups[i].index,
                  kLookups[i].interface ? adrsvc::test::index_of(kLookups[i].interface) : 0u);
    }
    for (std::size_t i = 0; i < kKernelLookupCount; ++i) {
        SCOPED_TRACE(std::string("kernel: ") + kKernelLookups[i].address);
        const KernelLookup &k = kKernelLookups[i];
        EXPECT_EQ(r.kernel_lookups[i].status, k.status);
        if (k.found) {
            EXPECT_EQ(r.kernel_lookups[i].index, adrsvc::test::index_of(k.found));
        }
    }
    EXPECT_FALSE(r.capture_left) << "a capture file was left behind";
}

}  // namespace
