// The address and route checks beside minimal hand-written baselines of the
// same tests (validate_baseline.cc). Both are called through a function
// pointer into a shared library, so both pay the same call; the ratio of their
// times is the checks' overhead.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <adrsvc_platform.h>
#include "validate_baseline.h"

namespace {

// ---- inputs -----------------------------------------------------------------

struct Case {
    ip_addr addr;     // the address, or the route's destination
    uint32_t v4;      // the same IPv4 address as a number
    uint32_t mask;    // its mask
    uint32_t prefix;  // its prefix length
    ip_addr nexthop;
    if_index iface;
};

enum class Family { ipv4, ipv6 };

constexpr size_t kCases = 1024;  // a power of two

ip_addr v4_record(uint32_t v) {
    ip_addr a{ADRSVC_AF_IPV4, {}};
    const uint32_t be = htonl(v);
    std::memcpy(a.addr, &be, 4);
    return a;
}

ip_addr v6_record(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    ip_addr a{ADRSVC_AF_IPV6, {}};
    const uint32_t w[4] = {htonl(w0), htonl(w1), htonl(w2), htonl(w3)};
    std::memcpy(a.addr, w, 16);
    return a;
}

// Usable hosts in /24 subnets (IPv4) or /64 prefixes (IPv6), each with a
// usable next hop; when mixed, every other case at random is refused, in
// turn for each refused range.
std::vector<Case> make_cases(Family family, bool mixed, bool routes) {
    std::mt19937 rng(42);
    std::vector<Case> cases(kCases);
    int refused_kind = 0;
    for (Case &c : cases) {
        const bool refuse = mixed && (rng() & 1);
        if (family == Family::ipv4) {
            uint32_t v = 0x0A000000u | (rng() & 0x00FFFF00u) | (routes ? 0 : 1 + rng() % 254);
            if (refuse) {
                static constexpr uint32_t kRefusedTops[] = {0x7F000000u, 0xE0000000u, 0x00000000u,
                                                            0xF0000000u};
                v = kRefusedTops[refused_kind++ % 4] | (rng() & 0x00FFFF00u) | 1;
            }
            c.v4 = v;
            c.mask = 0xFFFFFF00u;
            c.prefix = 24;
            c.addr = v4_record(v);
            c.nexthop = v4_record(0x0A000001u | (rng() & 0x00FFFF00u));
        } else {
            const uint32_t w1 = rng();
            ip_addr a = v6_record(0x20010DB8u, w1, routes ? 0 : rng(), routes ? 0 : rng());
            if (refuse) {
                switch (refused_kind++ % 4) {
                    case 0:
                        a = v6_record(0, 0, 0, 1 + (rng() & 0xFF));
                        break;
                    case 1:
                        a = v6_record(0, 0, 0xFFFF, rng());
                        break;
                    case 2:
                        a = v6_record(0xFF020000u, 0, 0, 1 + (rng() & 0xFF));
                        break;
                    default:
                        a = v6_record(0xFEC00000u, w1, 0, 1);
                        break;
                }
            }
            c.addr = a;
            c.prefix = 64;
            c.nexthop = v6_record(0xFE800000u, 0, 0, 1 + (rng() & 0xFF));
            c.iface = 5;
        }
    }
    return cases;
}

// ---- runs -------------------------------------------------------------------

template <typename Fn, typename Call>
void run(benchmark::State &state, Fn fn, Family family, bool mixed, bool routes, Call call) {
    const std::vector<Case> cases = make_cases(family, mixed, routes);
    benchmark::DoNotOptimize(fn);  // keeps the call indirect
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(call(fn, cases[i++ & (kCases - 1)]));
    }
}

#define CHECK_BENCH(check, family, routes, call)                                               \
    void check##_##family(benchmark::State &state, decltype(&adrsvc_##check) fn, bool mixed) { \
        run(state, fn, Family::family, mixed, routes, call);                                   \
    }                                                                                          \
    BENCHMARK_CAPTURE(check##_##family, uniform_library, adrsvc_##check, false);               \
    BENCHMARK_CAPTURE(check##_##family, uniform_baseline, base_##check, false);                \
    BENCHMARK_CAPTURE(check##_##family, mixed_library, adrsvc_##check, true);                  \
    BENCHMARK_CAPTURE(check##_##family, mixed_baseline, base_##check, true)

int valid_sink;

const auto by_record = [](auto fn, const Case &c) { return fn(&c.addr); };
const auto with_mask = [](auto fn, const Case &c) { return fn(c.v4, c.mask, &valid_sink); };
const auto with_prefix = [](auto fn, const Case &c) { return fn(&c.addr, c.prefix, &valid_sink); };
const auto route_mask = [](auto fn, const Case &c) { return fn(c.v4, c.mask); };
const auto whole_route = [](auto fn, const Case &c) {
    return fn(&c.addr, c.prefix, &c.nexthop, c.iface);
};

CHECK_BENCH(validate_ip_address, ipv4, false, by_record);
CHECK_BENCH(validate_ip_address, ipv6, false, by_record);
CHECK_BENCH(check_ip_is_valid, ipv4, false, with_mask);
CHECK_BENCH(validate_ip, ipv4, false, with_prefix);
CHECK_BENCH(validate_ip, ipv6, false, with_prefix);
CHECK_BENCH(check_route_is_valid, ipv4, true, route_mask);
CHECK_BENCH(validate_nexthop, ipv4, false, by_record);
CHECK_BENCH(validate_nexthop, ipv6, false, by_record);
CHECK_BENCH(validate_route, ipv4, true, whole_route);
CHECK_BENCH(validate_route, ipv6, true, whole_route);

}  // namespace
