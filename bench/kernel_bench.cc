// The kernel-direct calls against their shell counterparts and against the
// bare libmnl floor that does what the call must do and nothing else
// (bench::RtnlFloor, bench_kernel_floor.h).
//
// Each runs in a network namespace of this thread's own (bench_netns.h;
// small: a handful of addresses and routes; large: 1,000 IPv4 and 1,000 IPv6
// addresses and 1,000 routes). Argument 0 is the small namespace, 1 the large
// one.
#include <adrsvc.h>
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>

#include "bench_kernel_floor.h"
#include "bench_netns.h"
#include "bench_support.h"

namespace {

using bench::Namespace;

const Namespace &namespace_of(bool large) { return bench::namespace_of(large ? 1000 : 0); }

const ip_addr kV4{ADRSVC_AF_IPV4, {10, 20, 9, 9}};
const ip_addr kV6{ADRSVC_AF_IPV6, {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}};

// The kernel call and the floor in turn (bench::in_turn): the iteration's
// time is the kernel call's, vs_floor its time over the floor's. The shell
// counterpart runs in a benchmark of its own right after (shell_for): its
// forks leave the caller's pages copy-on-write and its caches cold, which
// would weigh on whichever call came next.
std::map<std::string, double> &kernel_means() {
    static std::map<std::string, double> means;
    return means;
}

std::string key_of(const char *call, const benchmark::State &state) {
    return call + std::to_string(state.range(0));
}

const Namespace *entered(benchmark::State &state) {
    const Namespace &ns = namespace_of(state.range(0) != 0);
    if (ns.enter()) return &ns;
    state.SkipWithError("needs root and network namespaces (or the namespace set-up failed)");
    return nullptr;
}

void with_floor(benchmark::State &state, const char *call, std::function<bool()> kernel,
                std::function<bool()> floor) {
    const Namespace *ns = entered(state);
    if (ns == nullptr) return;
    const auto mean = bench::in_turn<2>(state, {kernel, floor});
    ns->leave();
    if (mean[0] <= 0 || mean[1] <= 0) return;
    kernel_means()[key_of(call, state)] = mean[0];
    state.counters["floor_us"] = mean[1] / 1e3;
    state.counters["vs_floor"] = mean[0] / mean[1];
}

// The shell counterpart alone; vs_kernel is how many times the kernel call's
// time (from its benchmark in this run) it takes.
void shell_for(benchmark::State &state, const char *call, std::function<bool()> shell) {
    const Namespace *ns = entered(state);
    if (ns == nullptr) return;
    const auto mean = bench::in_turn<1>(state, {shell});
    ns->leave();
    const double kernel = kernel_means()[key_of(call, state)];
    if (kernel > 0) state.counters["vs_kernel"] = mean[0] / kernel;
}

bench::RtnlFloor &floor_state() {
    static bench::RtnlFloor f;
    return f;
}

void kernel_lookup(benchmark::State &state, const char *call, const ip_addr &addr) {
    with_floor(
        state, call,
        [&] {
            if_index idx = 0;
            return adrsvc_kernel_ip2ifindex(&addr, &idx) == ADRSVC_OK;
        },
        [&] {
            if_index idx = 0;
            return floor_state().lookup(addr, &idx);
        });
}

void shell_lookup(benchmark::State &state, const char *call, const ip_addr &addr) {
    shell_for(state, call, [&] {
        if_index idx;
        benchmark::DoNotOptimize(adrsvc_ip2ifindex(&addr, &idx));
        return true;
    });
}

void BM_Kernel_ip2ifindex_v4(benchmark::State &state) { kernel_lookup(state, "v4", kV4); }
BENCHMARK(BM_Kernel_ip2ifindex_v4)->Arg(0)->Arg(1)->UseManualTime();
void BM_Shell_ip2ifindex_v4(benchmark::State &state) { shell_lookup(state, "v4", kV4); }
BENCHMARK(BM_Shell_ip2ifindex_v4)->Arg(0)->Arg(1)->UseManualTime();

// The shell path never finds an IPv6 address (its lines carry no name).
void BM_Kernel_ip2ifindex_v6(benchmark::State &state) { kernel_lookup(state, "v6", kV6); }
BENCHMARK(BM_Kernel_ip2ifindex_v6)->Arg(0)->Arg(1)->UseManualTime();
void BM_Shell_ip2ifindex_v6(benchmark::State &state) { shell_lookup(state, "v6", kV6); }
BENCHMARK(BM_Shell_ip2ifindex_v6)->Arg(0)->Arg(1)->UseManualTime();

void BM_Kernel_default_gw(benchmark::State &state) {
    with_floor(
        state, "gw",
        [] {
            ip_addr gw;
            if_index idx;
            return adrsvc_kernel_default_gw(ADRSVC_AF_IPV4, &gw, &idx) == ADRSVC_OK;
        },
        [] {
            ip_addr gw;
            if_index idx;
            return floor_state().gateway(&gw, &idx);
        });
}
BENCHMARK(BM_Kernel_default_gw)->Arg(0)->Arg(1)->UseManualTime();

void BM_Shell_default_gw(benchmark::State &state) {
    shell_for(state, "gw", [] {
        in_addr gw;
        return adrsvc_get_default_gw(&gw) == 0;
    });
}
BENCHMARK(BM_Shell_default_gw)->Arg(0)->Arg(1)->UseManualTime();

// The uncached default of a family (argument 0: 4 or 6) alone, one call after
// another, at argument 1 entries (bench_netns.h): IPv4 in the namespace of 10,
// 10,000 and, with ADRSVC_BENCH_100K, 100,000 IPv4 addresses and as many IPv4
// routes; IPv6 in the namespace of 10 with 0 or 10,000 IPv6 routes more.
// vs_small is its time over its time at 10 in this run.
void BM_Kernel_default_gw_alone(benchmark::State &state) {
    const int count = static_cast<int>(state.range(1));
    const uint32_t family = state.range(0) == 4 ? ADRSVC_AF_IPV4 : ADRSVC_AF_IPV6;
    const Namespace &ns = family == ADRSVC_AF_IPV4
                              ? bench::namespace_of(count)
                              : bench::namespace_with_ipv6_routes(count == 10 ? 0 : count);
    if (!ns.enter()) {
        state.SkipWithError("needs root and network namespaces (or the namespace set-up failed)");
        return;
    }
    const auto mean =
        bench::in_turn<1>(state, {[family] {
                              ip_addr gw;
                              if_index idx;
                              return adrsvc_kernel_default_gw(family, &gw, &idx) == ADRSVC_OK;
                          }});
    ns.leave();
    static std::map<int64_t, double> small;
    if (state.range(1) == 10) small[state.range(0)] = mean[0];
    if (small[state.range(0)] > 0) state.counters["vs_small"] = mean[0] / small[state.range(0)];
}
BENCHMARK(BM_Kernel_default_gw_alone)
    ->Apply([](benchmark::internal::Benchmark *b) {
        for (int family : {4, 6})
            for (int count : {10, 10000}) b->Args({family, count});
        if (bench::with_100k()) b->Args({4, 100000});
    })
    ->UseManualTime();

void BM_Kernel_ipv4_info(benchmark::State &state) {
    with_floor(
        state, "info",
        [] {
            in_addr a, b, m;
            return adrsvc_kernel_ipv4_info("eth1:0", &a, &b, &m) == ADRSVC_OK;
        },
        [] {
            in_addr a, b, m;
            return floor_state().ipv4_info("eth1:0", &a, &b, &m);
        });
}
BENCHMARK(BM_Kernel_ipv4_info)->Arg(0)->Arg(1)->UseManualTime();

// One value through ifconfig: the shell path needs a run per value.
void BM_Shell_ipv4_info(benchmark::State &state) {
    shell_for(state, "info", [] {
        char value[16];
        benchmark::DoNotOptimize(adrsvc_get_dhcp_ip_info("eth1:0", "ip", value));
        return true;
    });
}
BENCHMARK(BM_Shell_ipv4_info)->Arg(0)->Arg(1)->UseManualTime();

}  // namespace
