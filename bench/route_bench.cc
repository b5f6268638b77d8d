// Routes of the main table, each beside the bare operation underneath: the
// view's route table filled (ADRSVC_KERNEL_VIEW_ROUTES) beside a bare libmnl
// dump of the same two main tables, its memory by heap growth, its lookup,
// the uncached adrsvc_kernel_route_get beside a bare RTM_GETROUTE, and a
// storm of `ip -batch` route changes applied while a probe change is timed
// from the kernel's acknowledgement to the view's answer.
//
// Namespaces of 10 IPv4 routes and 10,000 (the short run), 100,000 with
// ADRSVC_BENCH_100K set, 1,000,000 IPv4 and 100,000 IPv6 with
// ADRSVC_BENCH_1M set: prefixes drawn as a full Internet table's are (most
// /24, then /22 and /23, a few up to /8), over 1.0.0.0 to 223.255.255.255,
// through four next hops on two devices.
#include <adrsvc.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_netns.h"
#include "bench_support.h"

namespace {

struct Sizes {
    int v4, v6;
};

// A prefix length as a full table has them.
int draw_length(std::mt19937 &rng) {
    const unsigned r = rng() % 100;
    if (r < 60) return 24;
    if (r < 70) return 23;
    if (r < 82) return 22;
    if (r < 87) return 21;
    if (r < 92) return 20;
    if (r < 95) return 19;
    if (r < 99) return 16 + static_cast<int>(rng() % 3);
    return 8 + static_cast<int>(rng() % 8);
}

std::string dotted(uint32_t a) {
    char text[INET_ADDRSTRLEN];
    const uint32_t n = htonl(a);
    inet_ntop(AF_INET, &n, text, sizeof text);
    return text;
}

// A namespace holding v4 IPv4 and v6 IPv6 routes, and addresses inside a
// few thousand of them to ask for.
class RouteNamespace {
public:
    explicit RouteNamespace(Sizes sizes) : sizes_(sizes) {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || unshare(CLONE_NEWNET) != 0) return;
        ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ok_ = ns_ >= 0 && setup();
        leave();
    }
    ~RouteNamespace() {
        if (ns_ >= 0) close(ns_);
        if (home_ >= 0) close(home_);
    }
    bool enter() const { return ok_ && setns(ns_, CLONE_NEWNET) == 0; }
    void leave() const { setns(home_, CLONE_NEWNET); }
    const std::vector<ip_addr> &probes() const { return probes_; }
    int routes() const { return sizes_.v4 + sizes_.v6; }

private:
    bool setup() {
        std::string batch =
            "link set lo up\n"
            "link add eth1 type veth peer name vsan10\n"
            "link add pc1 type veth peer name pc2\n"
            "link set eth1 up\nlink set vsan10 up\nlink set pc1 up\nlink set pc2 up\n"
            "addr add 10.20.1.1/24 dev eth1\naddr add 10.20.2.1/24 dev pc1\n"
            "addr add 2001:db8:1::1/64 dev eth1 nodad\naddr add 2001:db8:2::1/64 dev pc1 nodad\n";
        const char *const via4[] = {"via 10.20.1.2 dev eth1", "via 10.20.1.3 dev eth1",
                                    "via 10.20.2.2 dev pc1", "via 10.20.2.3 dev pc1"};
        const char *const via6[] = {"via 2001:db8:1::2 dev eth1", "via 2001:db8:2::2 dev pc1"};
        std::mt19937 rng(38);
        std::set<uint64_t> seen;
        for (int made = 0; made < sizes_.v4;) {
            const int len = draw_length(rng);
            uint32_t a = 0x01000000u + rng() % (0xE0000000u - 0x01000000u);
            if ((a >> 24) == 10 || (a >> 24) == 127) continue;
            a &= len == 0 ? 0 : ~0u << (32 - len);
            if (!seen.insert(uint64_t{a} << 8 | len).second) continue;
            batch +=
                "route add " + dotted(a) + "/" + std::to_string(len) + " " + via4[made % 4] + "\n";
            if (probes_.size() < 4096 && made % std::max(1, sizes_.v4 / 4096) == 0) {
                ip_addr probe{ADRSVC_AF_IPV4, {}};
                const uint32_t inside = htonl(a | (len < 32 ? rng() & (~0u >> len) : 0));
                std::memcpy(probe.addr, &inside, 4);
                probes_.push_back(probe);
            }
            ++made;
        }
        // IPv6 as allocated: /32s under 2001::/16 and 2a00::/12, a third of
        // them routed whole, and /48s (some /40, /44) inside them.
        for (int made = 0, i = 0; made < sizes_.v6; ++i) {
            const uint32_t block = rng() % 20000;
            const uint16_t first = block < 8000 ? 0x2001 : 0x2a00 + (block >> 12 & 0xF);
            const uint16_t second = static_cast<uint16_t>(block < 8000 ? 0x200 + block : block);
            const int len = i % 3 == 0 ? 32 : rng() % 8 == 0 ? 40 + 4 * (rng() % 2) : 48;
            const uint16_t third = len == 32 ? 0 : static_cast<uint16_t>(rng() & 0xFFF0);
            char text[64];
            std::snprintf(text, sizeof text, "%x:%x:%x::", first, second,
                          len == 40 ? third & 0xFF00 : third);
            if (!seen.insert(std::hash<std::string>{}(std::string(text) + std::to_string(len)))
                     .second)
                continue;
            batch += std::string("route add ") + text + "/" + std::to_string(len) + " " +
                     via6[made % 2] + "\n";
            if (probes_.size() < 8192 && made % std::max(1, sizes_.v6 / 4096) == 0) {
                ip_addr probe{ADRSVC_AF_IPV6, {}};
                inet_pton(AF_INET6, (std::string(text) + "9").c_str(), probe.addr);
                probes_.push_back(probe);
            }
            ++made;
        }
        return bench::ip_batch(batch);
    }

    Sizes sizes_;
    std::vector<ip_addr> probes_;
    int home_ = -1, ns_ = -1;
    bool ok_ = false;
};

const RouteNamespace &namespace_of(Sizes sizes) {
    static std::map<std::pair<int, int>, std::unique_ptr<RouteNamespace>> made;
    auto &ns = made[{sizes.v4, sizes.v6}];
    if (!ns) ns = std::make_unique<RouteNamespace>(sizes);
    return *ns;
}

Sizes sizes_of(const benchmark::State &state) {
    return {static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
}

struct Entered {
    const RouteNamespace &ns;
    bool ok;
    explicit Entered(benchmark::State &state) : ns(namespace_of(sizes_of(state))) {
        ok = ns.enter();
        if (!ok) state.SkipWithError("needs root and network namespaces (or the set-up failed)");
    }
    ~Entered() {
        if (ok) ns.leave();
    }
};

void sizes(benchmark::internal::Benchmark *b) {
    b->Args({10, 0})->Args({10000, 0});
    if (bench::with_100k()) b->Args({100000, 0});
    if (std::getenv("ADRSVC_BENCH_1M") != nullptr) b->Args({1000000, 0})->Args({0, 100000});
}

// ---- The floor: libmnl alone ----------------------------------------------

// Opens a socket, dumps a family's main table (strictly checked, so the
// kernel sends that table alone), counts the routes with mnl_cb_run, closes.
long bare_dump(int family) {
    mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
    if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) != 0) return -1;
    const int on = 1;
    setsockopt(mnl_socket_get_fd(nl), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);
    char request[64];
    nlmsghdr *h = mnl_nlmsg_put_header(request);
    h->nlmsg_type = RTM_GETROUTE;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h->nlmsg_seq = 1;
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(family);
    rtm->rtm_table = RT_TABLE_MAIN;
    long count = 0;
    if (mnl_socket_sendto(nl, h, h->nlmsg_len) < 0) count = -1;
    static char buf[32768];
    const unsigned portid = mnl_socket_get_portid(nl);
    for (int ret = MNL_CB_OK; count >= 0 && ret > MNL_CB_STOP;) {
        const ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
        if (n <= 0) {
            count = -1;
            break;
        }
        ret = mnl_cb_run(
            buf, static_cast<size_t>(n), 1, portid,
            [](const nlmsghdr *, void *data) {
                ++*static_cast<long *>(data);
                return MNL_CB_OK;
            },
            &count);
        if (ret < 0) count = -1;
    }
    mnl_socket_close(nl);
    return count;
}

// Opens a socket, asks the kernel's route lookup of dst (the matching route
// as it stands in its table), reads the one answer, closes.
bool bare_route_get(const ip_addr &dst) {
    mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
    if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) != 0) return false;
    char buf[8192];
    nlmsghdr *h = mnl_nlmsg_put_header(buf);
    h->nlmsg_type = RTM_GETROUTE;
    h->nlmsg_flags = NLM_F_REQUEST;
    h->nlmsg_seq = 1;
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
    const bool v4 = dst.family == ADRSVC_AF_IPV4;
    rtm->rtm_family = v4 ? AF_INET : AF_INET6;
    rtm->rtm_dst_len = v4 ? 32 : 128;
    rtm->rtm_flags = RTM_F_FIB_MATCH | RTM_F_LOOKUP_TABLE;
    mnl_attr_put(h, RTA_DST, v4 ? 4 : 16, dst.addr);
    bool ok = mnl_socket_sendto(nl, h, h->nlmsg_len) >= 0;
    const ssize_t n = ok ? mnl_socket_recvfrom(nl, buf, sizeof buf) : -1;
    ok = n > 0 && mnl_cb_run(buf, static_cast<size_t>(n), 1, mnl_socket_get_portid(nl), nullptr,
                             nullptr) >= MNL_CB_STOP;
    mnl_socket_close(nl);
    return ok;
}

// The heap in use, blocks mapped on their own included (large arrays are).
// The time this thread has waited for a processor while runnable, in ns
// (the scheduler's own count; 0 when it keeps none).
double waited_ns() {
    std::FILE *stat = std::fopen("/proc/thread-self/schedstat", "r");
    if (stat == nullptr) return 0;
    unsigned long long ran = 0, waited = 0;
    const bool read = std::fscanf(stat, "%llu %llu", &ran, &waited) == 2;
    std::fclose(stat);
    return read ? double(waited) : 0;
}

size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The whole record up to its hops, and the hops it gives.
bool same_route(const adrsvc_kernel_route &a, const adrsvc_kernel_route &b) {
    const size_t hops = std::min<uint32_t>(a.hop_count, ADRSVC_KERNEL_ROUTE_HOPS);
    return std::memcmp(&a, &b, offsetof(adrsvc_kernel_route, hops)) == 0 &&
           std::memcmp(a.hops, b.hops, hops * sizeof a.hops[0]) == 0;
}

// The view agrees with the uncached call on every probe (or the first
// hundred of them).
bool agrees(benchmark::State &state, const adrsvc_kernel_view *view,
            const std::vector<ip_addr> &probes) {
    for (size_t i = 0; i < probes.size() && i < 100; ++i) {
        adrsvc_kernel_route a{}, b{};
        const uint32_t sa = adrsvc_kernel_view_route_get(view, &probes[i], &a);
        const uint32_t sb = adrsvc_kernel_route_get(&probes[i], &b);
        if (sa != sb || (sa == ADRSVC_OK && !same_route(a, b))) {
            state.SkipWithError("the view and the uncached call answer differently");
            return false;
        }
    }
    return true;
}

// ---- Benchmarks -----------------------------------------------------------

// A view opened with its route table and closed, beside the floor's dumps of
// both main tables: fill/dump is the one's time over the other's.
void BM_Route_fill(benchmark::State &state) {
    Entered e(state);
    if (!e.ok) return;
    const auto mean = bench::in_turn<2>(
        state, {[&] {
                    adrsvc_kernel_view *view = nullptr;
                    const bool ok = adrsvc_kernel_view_open_flags(
                                        &view, ADRSVC_KERNEL_VIEW_ROUTES) == ADRSVC_OK;
                    adrsvc_kernel_view_close(view);
                    return ok;
                },
                [&] { return bare_dump(AF_INET) >= 0 && bare_dump(AF_INET6) >= 0; }});
    if (mean[1] <= 0) return;
    state.counters["fill_ms"] = mean[0] / 1e6;
    state.counters["dump_ms"] = mean[1] / 1e6;
    state.counters["fill/dump"] = mean[0] / mean[1];
}
BENCHMARK(BM_Route_fill)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond);

// The heap a view's route table takes: the heap in use with a view of
// routes open, less that with a view without them, per route; and the view's
// own count of its bytes.
void BM_Route_memory(benchmark::State &state) {
    Entered e(state);
    if (!e.ok) return;
    for (auto _ : state) {
        const size_t before = heap_in_use();
        adrsvc_kernel_view *plain = nullptr, *view = nullptr;
        adrsvc_kernel_view_open(&plain);
        const size_t with_plain = heap_in_use();
        adrsvc_kernel_view_close(plain);
        const size_t between = heap_in_use();
        if (adrsvc_kernel_view_open_flags(&view, ADRSVC_KERNEL_VIEW_ROUTES) != ADRSVC_OK) {
            state.SkipWithError("the view did not open");
            return;
        }
        const size_t with_routes = heap_in_use();
        const double routes = e.ns.routes();
        state.counters["heap_per_route"] =
            (double(with_routes - between) - double(with_plain - before)) / routes;
        state.counters["view_bytes_per_route"] = double(adrsvc_kernel_view_memory(view)) / routes;
        adrsvc_kernel_view_close(view);
    }
}
BENCHMARK(BM_Route_memory)->Apply(sizes)->Iterations(1)->Unit(benchmark::kMillisecond);

// The view's lookup of addresses spread over the table, one per iteration.
void BM_Route_get_view(benchmark::State &state) {
    Entered e(state);
    if (!e.ok) return;
    adrsvc_kernel_view *view = nullptr;
    if (adrsvc_kernel_view_open_flags(&view, ADRSVC_KERNEL_VIEW_ROUTES) != ADRSVC_OK) {
        state.SkipWithError("the view did not open");
        return;
    }
    const std::vector<ip_addr> &probes = e.ns.probes();
    if (agrees(state, view, probes)) {
        size_t i = 0;
        adrsvc_kernel_route route;
        for (auto _ : state) {
            benchmark::DoNotOptimize(adrsvc_kernel_view_route_get(view, &probes[i], &route));
            if (++i == probes.size()) i = 0;
        }
    }
    adrsvc_kernel_view_close(view);
}
BENCHMARK(BM_Route_get_view)->Apply(sizes);

// The uncached call beside the bare RTM_GETROUTE of the same address:
// uncached/bare is the one's time over the other's.
void BM_Route_get_uncached(benchmark::State &state) {
    Entered e(state);
    if (!e.ok) return;
    const std::vector<ip_addr> &probes = e.ns.probes();
    size_t i = 0, j = 0;
    const auto mean =
        bench::in_turn<2>(state, {[&] {
                                      adrsvc_kernel_route route;
                                      const ip_addr &dst = probes[i++ % probes.size()];
                                      return adrsvc_kernel_route_get(&dst, &route) == ADRSVC_OK;
                                  },
                                  [&] { return bare_route_get(probes[j++ % probes.size()]); }});
    if (mean[1] <= 0) return;
    state.counters["uncached_us"] = mean[0] / 1e3;
    state.counters["bare_us"] = mean[1] / 1e3;
    state.counters["uncached/bare"] = mean[0] / mean[1];
}
BENCHMARK(BM_Route_get_uncached)->Apply(sizes)->UseManualTime();

// A storm: four children add and delete routes by `ip -batch` as fast as
// they can (count changes, each told by a notification), while the view
// applies them;
// and every millisecond a probe route is added or deleted over a socket of
// our own, timed from the kernel's acknowledgement until the view answers
// with it. applied_per_s is the storm's changes over the time until the view
// held its last one; reloads must stay 0; waited_ms is how long the
// benchmark's thread, which runs the view, waited for a processor meanwhile.
void BM_Route_storm(benchmark::State &state) {
    Entered e(state);
    if (!e.ok) return;
    constexpr int kChildren = 4, kCount = 200000, kEach = kCount / kChildren;
    auto storm_address = [](int i) {
        return ip_addr{ADRSVC_AF_IPV4,
                       {198, static_cast<uint8_t>(18 + (i >> 16)), static_cast<uint8_t>(i >> 8),
                        static_cast<uint8_t>(i)}};
    };
    // Child k adds its half of the routes, then deletes them: the last it
    // deletes is the last it added.
    std::vector<std::string> paths;
    std::vector<ip_addr> lasts;
    for (int k = 0; k < kChildren; ++k) {
        std::string batch;
        for (const char *verb : {"add", "del"})
            for (int i = k * kEach / 2; i < (k + 1) * kEach / 2; ++i) {
                char line[64];
                const ip_addr a = storm_address(i);
                std::snprintf(line, sizeof line, "route %s %u.%u.%u.%u/32 via 10.20.1.2\n", verb,
                              a.addr[0], a.addr[1], a.addr[2], a.addr[3]);
                batch += line;
            }
        char path[] = "/tmp/adrsvc-bench-storm-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0 || write(fd, batch.data(), batch.size()) != ssize_t(batch.size())) {
            state.SkipWithError("no batch file");
            return;
        }
        close(fd);
        paths.push_back(path);
        lasts.push_back(storm_address((k + 1) * kEach / 2 - 1));
    }
    mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
    if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) != 0) {
        state.SkipWithError("no rtnetlink socket");
        return;
    }
    const ip_addr probe{ADRSVC_AF_IPV4, {198, 51, 100, 1}};
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        adrsvc_kernel_view *view = nullptr;
        if (adrsvc_kernel_view_open_flags(&view, ADRSVC_KERNEL_VIEW_ROUTES) != ADRSVC_OK) {
            state.SkipWithError("the view did not open");
            break;
        }
        std::vector<double> latencies;
        const double waited_before = waited_ns();
        const auto start = Clock::now();
        std::vector<pid_t> children;
        for (const std::string &path : paths) {
            const pid_t child = fork();
            if (child == 0) {
                execlp("ip", "ip", "-batch", path.c_str(), static_cast<char *>(nullptr));
                _exit(127);
            }
            children.push_back(child);
        }
        size_t running = children.size();
        bool present = false, failed = false;
        unsigned seq = 0;
        char buf[8192];
        auto next_probe = Clock::now();
        auto storm_took = Clock::duration{};
        adrsvc_kernel_route route;
        auto holds = [&](const ip_addr &a) {
            return adrsvc_kernel_view_route_get(view, &a, &route) == ADRSVC_OK &&
                   route.prefix_len == 32;
        };
        for (;;) {
            for (pid_t &child : children)
                if (child > 0 && waitpid(child, nullptr, WNOHANG) == child) {
                    child = 0;
                    if (--running == 0) storm_took = Clock::now() - start;
                }
            if (running > 0 && Clock::now() >= next_probe) {
                next_probe = Clock::now() + std::chrono::milliseconds(1);
                nlmsghdr *h = mnl_nlmsg_put_header(buf);
                h->nlmsg_type = present ? RTM_DELROUTE : RTM_NEWROUTE;
                h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (present ? 0 : NLM_F_CREATE);
                h->nlmsg_seq = ++seq;
                auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
                rtm->rtm_family = AF_INET;
                rtm->rtm_dst_len = 32;
                rtm->rtm_table = RT_TABLE_MAIN;
                rtm->rtm_protocol = RTPROT_STATIC;
                rtm->rtm_scope = RT_SCOPE_UNIVERSE;
                rtm->rtm_type = RTN_BLACKHOLE;
                mnl_attr_put(h, RTA_DST, 4, probe.addr);
                if (mnl_socket_sendto(nl, h, h->nlmsg_len) < 0 ||
                    mnl_socket_recvfrom(nl, buf, sizeof buf) <= 0) {
                    failed = true;
                    break;
                }
                present = !present;
                const auto made = Clock::now();
                while (holds(probe) != present) {
                    pollfd ready{adrsvc_kernel_view_fd(view), POLLIN, 0};
                    poll(&ready, 1, 100);
                    if (adrsvc_kernel_view_process(view) != ADRSVC_OK) break;
                }
                latencies.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - made).count());
            }
            pollfd ready{adrsvc_kernel_view_fd(view), POLLIN, 0};
            poll(&ready, 1, 1);
            adrsvc_kernel_view_process(view);
            // Over when every child's last change is applied.
            if (running == 0 && std::none_of(lasts.begin(), lasts.end(),
                                             [&](const ip_addr &a) { return holds(a); }))
                break;
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(took);
        std::sort(latencies.begin(), latencies.end());
        if (failed) state.SkipWithError("a probe change failed");
        if (!latencies.empty()) {
            state.counters["p50_us"] = latencies[latencies.size() / 2];
            state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
        }
        state.counters["applied_per_s"] = kCount / took;
        state.counters["offered_per_s"] =
            kCount / std::chrono::duration<double>(storm_took).count();
        state.counters["reloads"] = double(adrsvc_kernel_view_reloads(view));
        // A loaded machine keeps the view's thread from a processor: the
        // probe's answer waits that long however fast the view applies.
        state.counters["waited_ms"] = (waited_ns() - waited_before) / 1e6;
        adrsvc_kernel_view_close(view);
    }
    mnl_socket_close(nl);
    for (const std::string &path : paths) unlink(path.c_str());
}
BENCHMARK(BM_Route_storm)
    ->Apply(sizes)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
