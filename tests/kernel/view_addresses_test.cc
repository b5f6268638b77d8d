// adrsvc_kernel_view_addresses on the real kernel: after each step of a
// churn, the array holds exactly what "ip -j addr" lists (device, switch
// interface, address, prefix length, scope), once each, in the order the
// header gives. And a view of another namespace, which an exporter keeps
// for good, reads that namespace's default routes again after a change,
// never its caller's.
#include <adrsvc.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <tuple>

#include "netns.h"

namespace {

using namespace adrsvc::test;

constexpr const char *kSetup[] = {
    "ip link set lo up",
    "ip link add eth1 type veth peer name vsan10",
    "ip link add foo0 type veth peer name foo1",
    "for i in eth1 vsan10 foo0 foo1; do ip link set $i up || exit 1; done",
};

constexpr const char *kChurn[] = {
    "ip addr add 10.40.0.1/24 dev eth1",
    "ip addr add 10.40.0.2/24 dev eth1",
    "ip addr add 10.40.1.1/16 dev vsan10 scope link",
    "ip addr add 10.40.9.9/32 dev foo0",
    "ip -6 addr add 2001:db8:40::1/64 dev vsan10 nodad",
    "ip -6 addr add 2001:db8:40::2/128 dev eth1 nodad",
    "ip addr del 10.40.0.1/24 dev eth1",
    "ip link set vsan10 name vsan11",
    "ip -6 addr add 2001:db8:40::9/64 dev eth1",
    "ip -6 addr add 2001:db8:40::a/64 dev eth1 nodad preferred_lft 0",
    "ip addr flush dev eth1",
};

// kernel index, family, address, prefix, scope, device, switch interface,
// and the flags iproute2 names: tentative, deprecated, dadfailed
using Row = std::tuple<unsigned, std::string, std::string, unsigned, unsigned, std::string,
                       if_index, uint32_t>;

constexpr uint32_t kNamedFlags =
    ADRSVC_KERNEL_ADDR_TENTATIVE | ADRSVC_KERNEL_ADDR_DEPRECATED | ADRSVC_KERNEL_ADDR_DADFAILED;

unsigned scope_number(const std::string &scope) {
    if (scope == "global") return 0;
    if (scope == "link") return 253;
    if (scope == "host") return 254;
    return static_cast<unsigned>(std::atoi(scope.c_str()));
}

// What iproute2 lists, as rows.
std::multiset<Row> listed() {
    std::multiset<Row> rows;
    for (const json &device : parsed("ip -j addr show")) {
        const std::string name = device["ifname"];
        for (const json &a : device["addr_info"]) {
            const std::string family = a["family"] == "inet" ? "ipv4" : "ipv6";
            const uint32_t flags =
                (a.value("tentative", false) ? ADRSVC_KERNEL_ADDR_TENTATIVE : 0) |
                (a.value("deprecated", false) ? ADRSVC_KERNEL_ADDR_DEPRECATED : 0) |
                (a.value("dadfailed", false) ? ADRSVC_KERNEL_ADDR_DADFAILED : 0);
            rows.insert({device["ifindex"].get<unsigned>(), family, a["local"].get<std::string>(),
                         a["prefixlen"].get<unsigned>(), scope_number(a["scope"]), name,
                         switch_index(name), flags});
        }
    }
    return rows;
}

json compare_once(adrsvc_kernel_view *view) {
    json step;
    step["process"] = adrsvc_kernel_view_process(view);
    adrsvc_kernel_view_address *addresses = nullptr;
    size_t count = 0;
    step["status"] = adrsvc_kernel_view_addresses(view, &addresses, &count);
    std::multiset<Row> got;
    bool ordered = true, same_state = true;
    for (size_t i = 0; i < count; ++i) {
        const adrsvc_kernel_view_address &a = addresses[i];
        const bool v4 = a.address.family == ADRSVC_AF_IPV4;
        const adrsvc_kernel_address_state &s = a.state;
        got.insert({s.kernel_index, v4 ? "ipv4" : "ipv6",
                    text_of(a.address.addr, v4 ? AF_INET : AF_INET6), s.prefix_len, s.scope,
                    std::string(s.name, strnlen(s.name, sizeof s.name)), s.index,
                    s.flags & kNamedFlags});
        // The state as the one-address call tells it.
        adrsvc_kernel_address_state one{};
        const uint32_t status =
            adrsvc_kernel_view_address_state(view, &a.address, s.kernel_index - 1, &one);
        same_state &=
            s.name[0] == '\0' || (status == ADRSVC_OK && one.kernel_index == s.kernel_index &&
                                  one.flags == s.flags && one.prefix_len == s.prefix_len);
        if (i > 0) {
            const adrsvc_kernel_view_address &b = addresses[i - 1];
            ordered &= std::tie(b.address.family, b.state.kernel_index) <=
                       std::tie(a.address.family, a.state.kernel_index);
        }
    }
    std::free(addresses);
    const std::multiset<Row> expected = listed();
    step["same"] = got == expected;
    step["count"] = count;
    step["ordered"] = ordered;
    step["same_state"] = same_state;
    if (got != expected) {
        auto shown = [](const Row &r) {
            return std::get<2>(r) + " " + std::get<5>(r) + " " + std::to_string(std::get<7>(r));
        };
        for (const Row &r : got) step["got"].push_back(shown(r));
        for (const Row &r : expected) step["expected"].push_back(shown(r));
    }
    return step;
}

// The kernel tells some changes from a work queue, after the command that
// made them has returned (an IPv6 address, even without duplicate address
// detection): the view is compared again as notifications come, for up to
// two seconds.
json compare(adrsvc_kernel_view *view) {
    json step = compare_once(view);
    for (int waited = 0; !step["same"].get<bool>() && waited < 2000; waited += 50) {
        pollfd readable{adrsvc_kernel_view_fd(view), POLLIN, 0};
        poll(&readable, 1, 50);
        step = compare_once(view);
    }
    return step;
}

json churn() {
    json report;
    if (!run_all(kSetup, std::size(kSetup), report)) return report;
    adrsvc_kernel_view *view = nullptr;
    report["open"] = adrsvc_kernel_view_open(&view);
    if (view == nullptr) return report;
    report["first"] = compare(view);
    for (const char *line : kChurn) {
        if (std::system(line) != 0) {
            report["failure"] = std::string("failed: ") + line;
            break;
        }
        json step = compare(view);
        step["step"] = line;
        report["steps"].push_back(step);
    }
    adrsvc_kernel_view_close(view);
    return report;
}

TEST(KernelViewAddresses, HoldsWhatIprouteListsAfterEveryStep) {
    const json r = report_from_namespace(churn);
    const std::string skip = namespace_skip_reason(r);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_EQ(r.value("failure", ""), "");
    ASSERT_EQ(r["open"], ADRSVC_OK);
    EXPECT_TRUE(r["first"]["same"].get<bool>()) << r["first"].dump();
    ASSERT_EQ(r["steps"].size(), std::size(kChurn));
    for (const json &step : r["steps"]) {
        SCOPED_TRACE(step["step"].get<std::string>());
        EXPECT_EQ(step["process"], ADRSVC_OK);
        EXPECT_EQ(step["status"], ADRSVC_OK);
        EXPECT_TRUE(step["same"].get<bool>()) << step.dump();
        EXPECT_TRUE(step["ordered"].get<bool>());
        EXPECT_TRUE(step["same_state"].get<bool>());
    }
}

// The caller's namespace has a default route of its own; the view's
// namespace changes its default after the view opened.
json other_namespace() {
    json report;
    if (std::system("ip link add eth1 type veth peer name vsan10 && ip link set eth1 up && "
                    "ip link set vsan10 up && ip addr add 10.80.0.1/24 dev eth1 && "
                    "ip route add default via 10.80.0.254") != 0)
        return {{"failure", "the caller's namespace"}};
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return {{"failure", "pipe"}};
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        close(go[1]);
        char c = 0;
        const bool made =
            unshare(CLONE_NEWNET) == 0 &&
            std::system(
                "ip link add vsan77 type veth peer name vsan78 && ip link set vsan77 up && "
                "ip link set vsan78 up && ip addr add 10.77.0.1/24 dev vsan77 && "
                "ip route add 10.99.0.0/16 via 10.77.0.9 && "
                "ip route add default via 10.77.0.254") == 0;
        (void)!write(ready[1], made ? "y" : "n", 1);
        (void)!read(go[0], &c, 1);
        for (const char *step : {"ip route replace default via 10.77.0.253",
                                 "ip route replace default via 10.77.0.252"}) {
            const bool stepped = std::system(step) == 0;
            (void)!write(ready[1], stepped ? "y" : "n", 1);
            (void)!read(go[0], &c, 1);
        }
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char c = 0;
    (void)!read(ready[0], &c, 1);
    report["made"] = c == 'y';
    adrsvc_kernel_view *view = nullptr;
    const std::string path = "/proc/" + std::to_string(holder) + "/ns/net";
    report["open"] = adrsvc_kernel_view_open_netns(path.c_str(), &view);
    auto gateway = [&] {
        ip_addr gw{};
        if_index idx = 0;
        const uint32_t status = adrsvc_kernel_view_default_gw(view, ADRSVC_AF_IPV4, &gw, &idx);
        return status == ADRSVC_OK ? text_of(gw.addr, AF_INET) : std::to_string(status);
    };
    if (view != nullptr) {
        report["gateways"].push_back(gateway());
        // Each change read again: the second on the socket the first left.
        for (int step = 0; step < 2; ++step) {
            (void)!write(go[1], "g", 1);
            (void)!read(ready[0], &c, 1);
            if (c != 'y') report["made"] = false;
            report["process"].push_back(adrsvc_kernel_view_process(view));
            report["gateways"].push_back(gateway());
        }
        adrsvc_kernel_view_close(view);
    }
    close(go[1]);
    waitpid(holder, nullptr, 0);
    return report;
}

TEST(KernelViewAddresses, AViewOfAnotherNamespaceReadsItsDefaultsThere) {
    const json r = report_from_namespace(other_namespace);
    const std::string skip = namespace_skip_reason(r);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_EQ(r.value("failure", ""), "");
    ASSERT_TRUE(r["made"].get<bool>());
    ASSERT_EQ(r["open"], ADRSVC_OK);
    EXPECT_EQ(r["process"], json({ADRSVC_OK, ADRSVC_OK}));
    EXPECT_EQ(r["gateways"], json({"10.77.0.254", "10.77.0.253", "10.77.0.252"}))
        << "10.80.0.254 is the caller's own default";
}

}  // namespace
