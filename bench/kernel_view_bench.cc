// The live kernel view and the uncached kernel-direct calls, each beside the
// bare operations underneath (bench_kernel_floor.h): a libmnl dump-and-search
// of the same question and `ip -j` asked it. In network namespaces of 10,
// 1,000, 10,000 (and with ADRSVC_BENCH_100K set, 100,000) IPv4 addresses, as
// many IPv6 addresses (at most bench::kMostIpv6) and as many IPv4 routes
// (bench_netns.h). Also: the view's memory per address and per route, a
// forced reload beside the dumps it makes again, and the latency from a
// change the kernel has made to the view answering with it, under a churn of
// 10,000 changes a second.
#include <adrsvc.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_kernel_floor.h"
#include "bench_netns.h"
#include "bench_support.h"

namespace {

const ip_addr kV4{ADRSVC_AF_IPV4, {10, 20, 9, 9}};
const ip_addr kV6{ADRSVC_AF_IPV6, {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}};

// A view of the namespace of state.range(0) entries, entered for the
// benchmark; null (with the benchmark skipped) when it cannot be made.
struct Entered {
    const bench::Namespace &ns;
    adrsvc_kernel_view *view = nullptr;
    explicit Entered(benchmark::State &state)
        : ns(bench::namespace_of(static_cast<int>(state.range(0)))) {
        if (!ns.enter() || adrsvc_kernel_view_open(&view) != ADRSVC_OK) {
            state.SkipWithError("needs root and network namespaces (or the set-up failed)");
            view = nullptr;
        }
    }
    ~Entered() {
        adrsvc_kernel_view_close(view);
        ns.leave();
    }
};

// What one of the three questions answers, compared field by field.
struct Answer {
    if_index index = 0;
    ip_addr gateway{};
    in_addr address{}, broadcast{}, netmask{};
    bool operator==(const Answer &o) const {
        return index == o.index && gateway.family == o.gateway.family &&
               std::memcmp(gateway.addr, o.gateway.addr, sizeof gateway.addr) == 0 &&
               address.s_addr == o.address.s_addr && broadcast.s_addr == o.broadcast.s_addr &&
               netmask.s_addr == o.netmask.s_addr;
    }
};

// One question asked four ways: of the view, by the uncached call, by the
// libmnl floor and by `ip -j`.
struct Question {
    std::function<bool(const adrsvc_kernel_view *, Answer &)> view;
    std::function<bool(Answer &)> uncached, floor, ip;
};

bench::RtnlFloor &rtnl_floor() {
    static bench::RtnlFloor f;
    return f;
}

Question lookup(const ip_addr &addr) {
    return {[&addr](const adrsvc_kernel_view *v, Answer &a) {
                return adrsvc_kernel_view_ip2ifindex(v, &addr, &a.index) == ADRSVC_OK;
            },
            [&addr](Answer &a) { return adrsvc_kernel_ip2ifindex(&addr, &a.index) == ADRSVC_OK; },
            [&addr](Answer &a) { return rtnl_floor().lookup(addr, &a.index); },
            [&addr](Answer &a) { return bench::IpJsonFloor::lookup(addr, &a.index); }};
}

Question default_gw() {
    return {[](const adrsvc_kernel_view *v, Answer &a) {
                return adrsvc_kernel_view_default_gw(v, ADRSVC_AF_IPV4, &a.gateway, &a.index) ==
                       ADRSVC_OK;
            },
            [](Answer &a) {
                return adrsvc_kernel_default_gw(ADRSVC_AF_IPV4, &a.gateway, &a.index) == ADRSVC_OK;
            },
            [](Answer &a) { return rtnl_floor().gateway(&a.gateway, &a.index); },
            [](Answer &a) { return bench::IpJsonFloor::gateway(&a.gateway, &a.index); }};
}

Question ipv4_info_of(const std::string &name) {
    return {[name](const adrsvc_kernel_view *v, Answer &a) {
                return adrsvc_kernel_view_ipv4_info(v, name.c_str(), &a.address, &a.broadcast,
                                                    &a.netmask) == ADRSVC_OK;
            },
            [name](Answer &a) {
                return adrsvc_kernel_ipv4_info(name.c_str(), &a.address, &a.broadcast,
                                               &a.netmask) == ADRSVC_OK;
            },
            [name](Answer &a) {
                return rtnl_floor().ipv4_info(name.c_str(), &a.address, &a.broadcast, &a.netmask);
            },
            [name](Answer &a) {
                return bench::IpJsonFloor::ipv4_info(name.c_str(), &a.address, &a.broadcast,
                                                     &a.netmask);
            }};
}

Question ipv4_info() { return ipv4_info_of("eth1:0"); }

// true when the four ways give one answer; else the benchmark is skipped.
bool agree(benchmark::State &state, const Question &q, const adrsvc_kernel_view *view) {
    Answer of_view, uncached, floor, ip;
    if (q.view(view, of_view) && q.uncached(uncached) && q.floor(floor) && q.ip(ip) &&
        of_view == uncached && uncached == floor && floor == ip)
        return true;
    state.SkipWithError("the view, the uncached call and the floors answer differently");
    return false;
}

// The floor's mean of each question and size in this run, for the `ip -j`
// benchmark that follows.
std::map<std::string, std::pair<double, double>> &means() {
    static std::map<std::string, std::pair<double, double>> m;
    return m;
}
std::string key_of(const char *name, const benchmark::State &state) {
    return name + std::to_string(state.range(0));
}

// The libmnl floor, the uncached call and a batch of 1,000 view calls in
// turn (bench::in_turn); the iteration's time is the floor's, so the slowest
// of the three bounds the run.
void view_uncached_floor(benchmark::State &state, const char *name, const Question &q) {
    Entered e(state);
    if (e.view == nullptr || !agree(state, q, e.view)) return;
    constexpr int kBatch = 1000;
    Answer a;
    const auto mean =
        bench::in_turn<3>(state, {[&] { return q.floor(a); }, [&] { return q.uncached(a); },
                                  [&] {
                                      bool ok = true;
                                      for (int i = 0; i < kBatch; ++i) ok &= q.view(e.view, a);
                                      return ok;
                                  }});
    const double floor = mean[0], uncached = mean[1], view_ns = mean[2] / kBatch;
    if (floor <= 0) return;
    means()[key_of(name, state)] = {uncached, floor};
    // The uncached call's time over its time on the smallest namespace, as
    // measured in this run.
    if (const double small = means()[std::string(name) + "10"].first; small > 0)
        state.counters["uncached/at_10"] = uncached / small;
    state.counters["uncached_us"] = uncached / 1e3;
    state.counters["floor_us"] = floor / 1e3;
    state.counters["view_ns"] = view_ns;
    state.counters["uncached/floor"] = uncached / floor;
    state.counters["floor/view"] = floor / view_ns;
}

// `ip -j` alone, after the benchmark above: its forks leave the caller's
// pages copy-on-write and its caches cold, which would weigh on whichever
// call came next in turn with it.
void ip_json(benchmark::State &state, const char *name, const Question &q) {
    Entered e(state);
    if (e.view == nullptr) return;
    Answer a;
    const auto mean = bench::in_turn<1>(state, {[&] { return q.ip(a); }});
    const auto [uncached, floor] = means()[key_of(name, state)];
    state.counters["ip_ms"] = mean[0] / 1e6;
    if (floor > 0) state.counters["ip/floor"] = mean[0] / floor;
    if (uncached > 0) state.counters["ip/uncached"] = mean[0] / uncached;
}

// The uncached call alone, one after another: in turn with the floor's whole
// dump, it finds the caches the dump has filled with other data, which
// weighs more the larger the namespace; alone it shows what the call itself
// costs at each size.
void uncached_alone(benchmark::State &state, const char *name, const Question &q) {
    Entered e(state);
    if (e.view == nullptr) return;
    Answer a;
    const auto mean = bench::in_turn<1>(state, {[&] { return q.uncached(a); }});
    static std::map<std::string, double> at_10;
    if (state.range(0) == 10) at_10[name] = mean[0];
    state.counters["uncached_us"] = mean[0] / 1e3;
    if (at_10[name] > 0) state.counters["alone/at_10"] = mean[0] / at_10[name];
}

#define KERNEL_QUESTION(NAME, QUESTION)                                                           \
    void BM_View_##NAME(benchmark::State &state) { view_uncached_floor(state, #NAME, QUESTION); } \
    BENCHMARK(BM_View_##NAME)->Apply(bench::sizes)->UseManualTime();                              \
    void BM_IpJson_##NAME(benchmark::State &state) { ip_json(state, #NAME, QUESTION); }           \
    BENCHMARK(BM_IpJson_##NAME)->Apply(bench::sizes)->UseManualTime();                            \
    void BM_Uncached_##NAME(benchmark::State &state) { uncached_alone(state, #NAME, QUESTION); }  \
    BENCHMARK(BM_Uncached_##NAME)->Apply(bench::sizes)->UseManualTime();

KERNEL_QUESTION(ip2ifindex_v4, lookup(kV4))
KERNEL_QUESTION(ip2ifindex_v6, lookup(kV6))
KERNEL_QUESTION(default_gw, default_gw())
KERNEL_QUESTION(ipv4_info, ipv4_info())
// The largest device of the namespace by its name (its first address), and
// the label of an address it was given after its thousands of others.
KERNEL_QUESTION(ipv4_info_device,
                ipv4_info_of(bench::Namespace::largest_device(static_cast<int>(state.range(0)))))
KERNEL_QUESTION(ipv4_info_last_label,
                ipv4_info_of(bench::Namespace::largest_device(static_cast<int>(state.range(0))) +
                             ":9"))

// Applies every change that waits, until the descriptor stays quiet.
void drain(adrsvc_kernel_view *view) {
    pollfd ready{adrsvc_kernel_view_fd(view), POLLIN, 0};
    while (poll(&ready, 1, 10) == 1) adrsvc_kernel_view_process(view);
}

// The view's memory (adrsvc_kernel_view_memory): bytes_per_address is the
// whole but its 64 KiB receive buffer over the namespace's addresses; the
// growth with 1,000 IPv4 addresses added to eth1 and then with 1,000 routes
// (not defaults) added gives added_address and added_route, each per entry
// (an array that had room to spare grows by nothing, one that is full by
// double).
void BM_View_memory(benchmark::State &state) {
    Entered e(state);
    if (e.view == nullptr) return;
    constexpr int kAdded = 1000;
    std::string add_addresses, add_routes, remove;
    for (int i = 0; i < kAdded; ++i) {
        const std::string third = std::to_string(i >> 8), fourth = std::to_string(i & 255);
        add_addresses += "addr add 10.30." + third + "." + fourth + "/32 dev eth1\n";
        add_routes += "route add 172.16." + third + "." + fourth + "/32 via 10.20.2.254\n";
        remove += "addr del 10.30." + third + "." + fourth + "/32 dev eth1\n";
        remove += "route del 172.16." + third + "." + fourth + "/32 via 10.20.2.254\n";
    }
    for (auto _ : state) {
        drain(e.view);
        const double before = double(adrsvc_kernel_view_memory(e.view));
        const bool added = bench::ip_batch(add_addresses);
        drain(e.view);
        const double with_addresses = double(adrsvc_kernel_view_memory(e.view));
        const bool routed = bench::ip_batch(add_routes);
        drain(e.view);
        const double with_routes = double(adrsvc_kernel_view_memory(e.view));
        const bool removed = bench::ip_batch(remove);
        drain(e.view);
        if (!added || !routed || !removed) {
            state.SkipWithError("ip -batch failed");
            break;
        }
        state.counters["view_bytes"] = before;
        state.counters["bytes_per_address"] =
            (before - 65536) / bench::Namespace::addresses(static_cast<int>(state.range(0)));
        state.counters["added_address"] = (with_addresses - before) / kAdded;
        state.counters["added_route"] = (with_routes - with_addresses) / kAdded;
    }
    state.counters["reloads"] = double(adrsvc_kernel_view_reloads(e.view));
}
BENCHMARK(BM_View_memory)->Apply(bench::sizes)->Iterations(1);

// A forced reload (every table the view keeps dumped again) beside the
// floor's two address dumps, IPv4 and IPv6: reload/address_dumps is the
// reload's time over theirs together. After the run the view must still
// answer as the floor does.
void BM_View_reload(benchmark::State &state) {
    Entered e(state);
    if (e.view == nullptr) return;
    if_index idx = 0;
    const auto mean =
        bench::in_turn<3>(state, {[&] { return adrsvc_kernel_view_reload(e.view) == ADRSVC_OK; },
                                  [&] { return rtnl_floor().lookup(kV4, &idx); },
                                  [&] { return rtnl_floor().lookup(kV6, &idx); }});
    if (mean[1] <= 0) return;
    for (const Question &q : {lookup(kV4), lookup(kV6), default_gw(), ipv4_info()})
        if (!agree(state, q, e.view)) return;
    state.counters["reload_ms"] = mean[0] / 1e6;
    state.counters["address_dumps_ms"] = (mean[1] + mean[2]) / 1e6;
    state.counters["reload/address_dumps"] = mean[0] / (mean[1] + mean[2]);
}
BENCHMARK(BM_View_reload)->Apply(bench::sizes)->UseManualTime();

// Adds or deletes 10.99.0.1/32 on eth1 over a socket of its own and waits for
// the kernel's acknowledgement (the change is made and told then); the time
// from there until the view, woken by its descriptor, answers with it. One
// change each 100 µs at most: 10,000 a second.
void BM_View_change_latency(benchmark::State &state) {
    Entered e(state);
    if (e.view == nullptr) return;
    mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
    if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) != 0) {
        state.SkipWithError("no rtnetlink socket");
        return;
    }
    const unsigned eth1 = if_nametoindex("eth1");
    const ip_addr probe{ADRSVC_AF_IPV4, {10, 99, 0, 1}};
    using Clock = std::chrono::steady_clock;
    std::vector<double> latencies;
    char buf[8192];
    bool present = false;
    unsigned seq = 0;
    auto next_change = Clock::now();
    for (auto _ : state) {
        while (Clock::now() < next_change) {
        }
        next_change = Clock::now() + std::chrono::microseconds(100);
        nlmsghdr *h = mnl_nlmsg_put_header(buf);
        h->nlmsg_type = present ? RTM_DELADDR : RTM_NEWADDR;
        h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (present ? 0 : NLM_F_CREATE | NLM_F_EXCL);
        h->nlmsg_seq = ++seq;
        auto *ifa = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(ifaddrmsg)));
        ifa->ifa_family = AF_INET;
        ifa->ifa_prefixlen = 32;
        ifa->ifa_index = eth1;
        mnl_attr_put(h, IFA_LOCAL, 4, probe.addr);
        mnl_attr_put(h, IFA_ADDRESS, 4, probe.addr);
        if (mnl_socket_sendto(nl, h, h->nlmsg_len) < 0 ||
            mnl_socket_recvfrom(nl, buf, sizeof buf) <= 0) {
            state.SkipWithError("the change failed");
            break;
        }
        present = !present;
        const auto made = Clock::now();
        for (;;) {
            if_index idx = 0;
            const bool held = adrsvc_kernel_view_ip2ifindex(e.view, &probe, &idx) == ADRSVC_OK;
            if (held == present) break;
            pollfd ready{adrsvc_kernel_view_fd(e.view), POLLIN, 0};
            poll(&ready, 1, 100);
            adrsvc_kernel_view_process(e.view);
        }
        const double took = std::chrono::duration<double, std::micro>(Clock::now() - made).count();
        latencies.push_back(took);
        state.SetIterationTime(took / 1e6);
    }
    mnl_socket_close(nl);
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    state.counters["reloads"] = double(adrsvc_kernel_view_reloads(e.view));
}
void latency_sizes(benchmark::internal::Benchmark *b) {
    b->Arg(10000);
    if (bench::with_100k()) b->Arg(100000);
}
BENCHMARK(BM_View_change_latency)->Apply(latency_sizes)->UseManualTime()->Iterations(20000);

}  // namespace
