// The live kernel view against the uncached calls it stands in for, at 10,
// 1,000 and 10,000 IPv4 and as many IPv6 addresses and IPv4 routes
// (bench_netns.h): its lookups, a forced reload beside one uncached dump,
// and the latency from a change the kernel has made to the view answering
// with it, under a churn of 10,000 changes a second.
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
#include <cstring>
#include <functional>
#include <vector>

#include "bench_netns.h"
#include "bench_support.h"

namespace {

const ip_addr kV4{ADRSVC_AF_IPV4, {10, 20, 9, 9}};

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

// The uncached call and a batch of the view's in turn; the iteration's time
// is the uncached call's, view_ns one view call's, vs_view how many times
// the view's time the uncached call takes.
void view_and_uncached(benchmark::State &state, std::function<bool(adrsvc_kernel_view *)> view,
                       std::function<bool()> uncached, int batch = 1000) {
    Entered e(state);
    if (e.view == nullptr) return;
    const auto mean = bench::in_turn<2>(state, {uncached, [&] {
                                                    bool ok = true;
                                                    for (int i = 0; i < batch; ++i)
                                                        ok &= view(e.view);
                                                    return ok;
                                                }});
    if (mean[1] <= 0) return;
    const double view_ns = mean[1] / batch;
    state.counters["view_ns"] = view_ns;
    state.counters["vs_view"] = mean[0] / view_ns;
    state.counters["bytes_per_address"] =
        double(adrsvc_kernel_view_memory(e.view)) / double(2 * state.range(0) + 6);
}

void BM_View_ip2ifindex_v4(benchmark::State &state) {
    view_and_uncached(
        state,
        [](adrsvc_kernel_view *v) {
            if_index idx = 0;
            return adrsvc_kernel_view_ip2ifindex(v, &kV4, &idx) == ADRSVC_OK;
        },
        [] {
            if_index idx = 0;
            return adrsvc_kernel_ip2ifindex(&kV4, &idx) == ADRSVC_OK;
        });
}
BENCHMARK(BM_View_ip2ifindex_v4)->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime();

void BM_View_default_gw(benchmark::State &state) {
    view_and_uncached(
        state,
        [](adrsvc_kernel_view *v) {
            ip_addr gw;
            if_index idx;
            return adrsvc_kernel_view_default_gw(v, ADRSVC_AF_IPV4, &gw, &idx) == ADRSVC_OK;
        },
        [] {
            ip_addr gw;
            if_index idx;
            return adrsvc_kernel_default_gw(ADRSVC_AF_IPV4, &gw, &idx) == ADRSVC_OK;
        });
}
BENCHMARK(BM_View_default_gw)->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime();

void BM_View_ipv4_info(benchmark::State &state) {
    view_and_uncached(
        state,
        [](adrsvc_kernel_view *v) {
            in_addr a, b, m;
            return adrsvc_kernel_view_ipv4_info(v, "eth1:0", &a, &b, &m) == ADRSVC_OK;
        },
        [] {
            in_addr a, b, m;
            return adrsvc_kernel_ipv4_info("eth1:0", &a, &b, &m) == ADRSVC_OK;
        });
}
BENCHMARK(BM_View_ipv4_info)->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime();

// A forced reload (every table dumped again) beside one uncached lookup,
// which dumps the addresses of one family: here vs_view is the uncached
// lookup's time over one reload's.
void BM_View_reload(benchmark::State &state) {
    view_and_uncached(
        state, [](adrsvc_kernel_view *v) { return adrsvc_kernel_view_reload(v) == ADRSVC_OK; },
        [] {
            if_index idx = 0;
            return adrsvc_kernel_ip2ifindex(&kV4, &idx) == ADRSVC_OK;
        },
        1);
}
BENCHMARK(BM_View_reload)->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime();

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
BENCHMARK(BM_View_change_latency)->Arg(10000)->UseManualTime()->Iterations(20000);

}  // namespace
