// Network namespaces for the kernel benchmarks: made once per size and
// entered by the calling thread with setns for a benchmark, left after it;
// a namespace lives as long as its descriptor, so nothing is left behind.
#ifndef ADRSVC_BENCH_NETNS_H
#define ADRSVC_BENCH_NETNS_H

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace bench {

// The kernel walks every IPv6 address of the namespace on each one added
// (beyond about 8,000, 0.25 µs per address held on this machine: 100,000
// would take some twenty minutes to add), so namespaces larger than this
// hold this many IPv6 addresses.
constexpr int kMostIpv6 = 10000;

// Runs an `ip -batch` of the given lines in the calling thread's namespace.
inline bool ip_batch(const std::string &lines) {
    char path[] = "/tmp/adrsvc-bench-batch-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const bool written = write(fd, lines.data(), lines.size()) == ssize_t(lines.size());
    close(fd);
    const bool ok = written && std::system(("ip -batch " + std::string(path)).c_str()) == 0;
    unlink(path);
    return ok;
}

// Waits, at most about 5 s, until no address of the calling thread's
// namespace is still in duplicate address detection: the link-local
// addresses of a device come up tentative, and each one's detection ending
// changes the address list under a dump that a benchmark is timing.
inline bool addresses_settled() {
    for (int round = 0; round < 50; ++round) {
        FILE *tentative = popen("ip -6 addr show tentative", "r");
        if (tentative == nullptr) return false;
        const bool none = std::fgetc(tentative) == EOF;
        if (pclose(tentative) == 0 && none) return true;
        usleep(100000);
    }
    return false;
}

// A handful of addresses and routes, and count IPv4 addresses, count IPv6
// addresses (at most kMostIpv6) and count IPv4 routes more. The address
// searched for, 10.20.9.9 (2001:db8:9::9), is the last one listed.
class Namespace {
public:
    // ipv6_routes: that many IPv6 routes more (/64s via the IPv6 default's
    // gateway): the IPv6 addresses beyond 1,000 sit on devices that are
    // down, which have no routes.
    explicit Namespace(int count, int ipv6_routes = 0) {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || unshare(CLONE_NEWNET) != 0) return;
        ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ok_ = ns_ >= 0 && setup(count) && add_ipv6_routes(ipv6_routes);
        leave();
    }
    ~Namespace() {
        if (ns_ >= 0) close(ns_);
        if (home_ >= 0) close(home_);
    }
    Namespace(const Namespace &) = delete;
    Namespace &operator=(const Namespace &) = delete;
    bool enter() const { return ok_ && setns(ns_, CLONE_NEWNET) == 0; }
    void leave() const { setns(home_, CLONE_NEWNET); }
    static int ipv6_count(int count) { return std::min(count, kMostIpv6); }
    // Every address of the namespace: the generated ones, the seven set
    // below, lo's two and the link-local ones of eth1 and vsan10.
    static int addresses(int count) { return count + ipv6_count(count) + 11; }
    // The device that holds the most of the generated addresses (the last
    // of them when several hold as many); an address it is given after
    // them all is labelled with its name and ":9".
    static std::string largest_device(int count) {
        return count > kPerDevice ? "pc" + std::to_string(count / kPerDevice) : "vsan10";
    }

private:
    static std::string dotted(int a, int i) {
        return std::to_string(a + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
               std::to_string(i & 255);
    }
    static bool setup(int count) {
        std::string batch =
            "link set lo up\n"
            "link add eth1 type veth peer name vsan10\n"
            "link set eth1 up\nlink set vsan10 up\n"
            "addr add 10.20.1.1/24 brd + dev eth1\n"
            "addr add 10.20.1.2/24 brd + dev eth1 label eth1:0\n"
            "addr add 10.20.2.1/24 brd + dev vsan10\n"
            "addr add 2001:db8:2::1/64 dev vsan10 nodad\n"
            "route add default via 10.20.1.254 dev eth1 metric 100\n"
            "route add default via 2001:db8:2::fe dev vsan10\n";
        // The kernel inserts an address after walking its device's list, so
        // beyond 1,000 they are spread over devices of 1,000 each (pcK).
        for (int k = 1; count > kPerDevice && k <= count / kPerDevice; ++k)
            batch += "link add pc" + std::to_string(k) + " type veth peer name ips" +
                     std::to_string(k) + "-1\n";
        auto device = [&](int i) {
            return count > kPerDevice ? "pc" + std::to_string(1 + i / kPerDevice) : "vsan10";
        };
        for (int i = 0; i < count; ++i)
            batch += "addr add 10." + dotted(64, i) + "/32 dev " + device(i) + "\n";
        for (int i = 0; i < count; ++i)
            batch += "route add " + dotted(100, i) + ".0/24 via 10.20.2.254\n";
        // The IPv6 addresses in one run, after the rest: the kernel walks
        // them all on each one added, which is fastest while they stay in
        // the CPU's caches (mixed with the other changes, the 100,000 set-up
        // took 17 s instead of 7 s).
        for (int i = 0; i < ipv6_count(count); ++i) {
            char v6[64];
            std::snprintf(v6, sizeof v6, "2001:db8:64::%x:%x", i >> 16, i & 0xFFFF);
            batch += "addr add " + std::string(v6) + "/128 dev " + device(i) + " nodad\n";
        }
        batch += "addr add 10.21.9.10/24 brd + dev " + largest_device(count) + " label " +
                 largest_device(count) + ":9\n";
        batch += "addr add 10.20.9.9/32 dev vsan10\naddr add 2001:db8:9::9/128 dev vsan10 nodad\n";
        return ip_batch(batch) && addresses_settled();
    }

    static constexpr int kPerDevice = 1000;

    static bool add_ipv6_routes(int count) {
        std::string batch;
        for (int i = 0; i < count; ++i) {
            char v6[64];
            std::snprintf(v6, sizeof v6, "2001:db8:%x:%x::/64", 0x100 + (i >> 16), i & 0xFFFF);
            batch += "route add " + std::string(v6) + " via 2001:db8:2::fe\n";
        }
        return count == 0 || ip_batch(batch);
    }

    int home_ = -1, ns_ = -1;
    bool ok_ = false;
};

// The namespace of a size, made at its first use.
inline const Namespace &namespace_of(int count) {
    static std::map<int, std::unique_ptr<Namespace>> made;
    auto &ns = made[count];
    if (!ns) ns = std::make_unique<Namespace>(count);
    return *ns;
}

// The small namespace with count IPv6 routes more, made at its first use.
inline const Namespace &namespace_with_ipv6_routes(int count) {
    static std::map<int, std::unique_ptr<Namespace>> made;
    auto &ns = made[count];
    if (!ns) ns = std::make_unique<Namespace>(10, count);
    return *ns;
}

// The 100,000-entry namespace is made and used only when ADRSVC_BENCH_100K
// is set: its set-up alone takes some seconds, and `ip -j` over it about a
// second a call, too much for the short runs.
inline bool with_100k() { return std::getenv("ADRSVC_BENCH_100K") != nullptr; }

// The namespace sizes a benchmark runs at: 10, 1,000 and 10,000, and 100,000
// with_100k.
inline void sizes(benchmark::internal::Benchmark *b) {
    for (int count : {10, 1000, 10000}) b->Arg(count);
    if (with_100k()) b->Arg(100000);
}

}  // namespace bench

#endif
