// The kernel-direct calls against their shell counterparts and against a bare
// libmnl floor that does what the call must do and nothing else: open and
// bind a NETLINK_ROUTE socket, dump, search with mnl_cb_run and
// mnl_attr_parse, ask for the found device's name, map it, close.
//
// Each runs in a network namespace of this thread's own (bench_netns.h;
// small: a handful of addresses and routes; large: 1,000 IPv4 and 1,000 IPv6
// addresses and 1,000 routes). Argument 0 is the small namespace, 1 the large
// one.
#include <adrsvc.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "bench_netns.h"
#include "bench_support.h"

namespace {

using bench::Namespace;

const Namespace &namespace_of(bool large) { return bench::namespace_of(large ? 1000 : 0); }

const ip_addr kV4{ADRSVC_AF_IPV4, {10, 20, 9, 9}};
const ip_addr kV6{ADRSVC_AF_IPV6, {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}};

// ---- The floor ------------------------------------------------------------

// Runs f on each attribute after a message's fixed header, through
// mnl_attr_parse.
template <class F>
void each_attr(const nlmsghdr *m, size_t header, F f) {
    mnl_attr_parse(
        m, header,
        [](const nlattr *a, void *d) {
            (*static_cast<F *>(d))(a);
            return MNL_CB_OK;
        },
        &f);
}

struct Floor {
    char buf[32768];

    // Sends the request and runs every datagram of the reply through cb.
    bool exchange(mnl_socket *nl, nlmsghdr *request, mnl_cb_t cb, void *data) {
        const unsigned portid = mnl_socket_get_portid(nl);
        if (mnl_socket_sendto(nl, request, request->nlmsg_len) < 0) return false;
        const bool dump = request->nlmsg_flags & NLM_F_DUMP;
        for (;;) {
            const ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
            if (n <= 0) return false;
            const int rc = mnl_cb_run(buf, n, request->nlmsg_seq, portid, cb, data);
            if (rc < 0) return false;
            if (rc == MNL_CB_STOP || !dump) return true;
        }
    }

    // The switch index of a kernel device, 0 for none.
    if_index name_of(mnl_socket *nl, uint32_t ifindex) {
        char request[64];
        nlmsghdr *h = mnl_nlmsg_put_header(request);
        h->nlmsg_type = RTM_GETLINK;
        h->nlmsg_flags = NLM_F_REQUEST;
        h->nlmsg_seq = 2;
        auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
        ifi->ifi_index = static_cast<int>(ifindex);
        char name[16] = "";
        auto cb = [](const nlmsghdr *m, void *out) {
            each_attr(m, sizeof(ifinfomsg), [out](const nlattr *attr) {
                if (mnl_attr_get_type(attr) == IFLA_IFNAME &&
                    mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0)
                    std::strncpy(static_cast<char *>(out), mnl_attr_get_str(attr), 15);
            });
            return MNL_CB_OK;
        };
        if (!exchange(nl, h, cb, name)) return 0;
        if_index idx = 0;
        adrsvc_kifname2ifindex(name, &idx);
        return idx;
    }

    template <class Run>
    bool with_socket(Run run) {
        mnl_socket *nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
        if (nl == nullptr) return false;
        const bool ok = mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) == 0 && run(nl);
        mnl_socket_close(nl);
        return ok;
    }

    static nlmsghdr *dump_request(char *request, uint16_t type, uint8_t family, size_t header) {
        nlmsghdr *h = mnl_nlmsg_put_header(request);
        h->nlmsg_type = type;
        h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        h->nlmsg_seq = 1;
        *static_cast<uint8_t *>(mnl_nlmsg_put_extra_header(h, header)) = family;
        return h;
    }

    struct AddrSearch {
        const ip_addr *addr;
        uint32_t ifindex = 0;
    };

    // Dump the family's addresses, take the first device holding addr,
    // name and map it.
    bool lookup(const ip_addr &addr) {
        return with_socket([&](mnl_socket *nl) {
            char request[64];
            const uint8_t family = addr.family == ADRSVC_AF_IPV4 ? AF_INET : AF_INET6;
            AddrSearch search{&addr};
            auto cb = [](const nlmsghdr *m, void *data) {
                auto *s = static_cast<AddrSearch *>(data);
                const auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(m));
                const size_t size = ifa->ifa_family == AF_INET ? 4 : 16;
                each_attr(m, sizeof(ifaddrmsg), [&](const nlattr *attr) {
                    const int type = mnl_attr_get_type(attr);
                    if ((type == IFA_LOCAL || type == IFA_ADDRESS) && s->ifindex == 0 &&
                        mnl_attr_validate2(attr, MNL_TYPE_BINARY, size) == 0 &&
                        std::memcmp(mnl_attr_get_payload(attr), s->addr->addr, size) == 0)
                        s->ifindex = ifa->ifa_index;
                });
                return MNL_CB_OK;
            };
            if (!exchange(nl, dump_request(request, RTM_GETADDR, family, sizeof(ifaddrmsg)), cb,
                          &search) ||
                search.ifindex == 0)
                return false;
            return name_of(nl, search.ifindex) != 0;
        });
    }

    struct RouteSearch {
        uint32_t metric = 0, oif = 0;
        bool seen = false;
        uint8_t gateway[16];
    };

    // Dump the IPv4 routes, keep the main table's default of lowest metric.
    bool gateway() {
        return with_socket([&](mnl_socket *nl) {
            char request[64];
            RouteSearch best;
            auto cb = [](const nlmsghdr *m, void *data) {
                auto *b = static_cast<RouteSearch *>(data);
                const auto *rtm = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(m));
                if (rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) return MNL_CB_OK;
                uint32_t table = rtm->rtm_table, metric = 0, oif = 0;
                const nlattr *gw = nullptr;
                each_attr(m, sizeof(rtmsg), [&](const nlattr *attr) {
                    const int type = mnl_attr_get_type(attr);
                    const bool u32 = mnl_attr_validate(attr, MNL_TYPE_U32) == 0;
                    if (type == RTA_TABLE && u32) table = mnl_attr_get_u32(attr);
                    if (type == RTA_PRIORITY && u32) metric = mnl_attr_get_u32(attr);
                    if (type == RTA_OIF && u32) oif = mnl_attr_get_u32(attr);
                    if (type == RTA_GATEWAY && mnl_attr_validate2(attr, MNL_TYPE_BINARY, 4) == 0)
                        gw = attr;
                });
                if (table == RT_TABLE_MAIN && gw && (!b->seen || metric < b->metric)) {
                    b->seen = true;
                    b->metric = metric;
                    b->oif = oif;
                    std::memcpy(b->gateway, mnl_attr_get_payload(gw), 4);
                }
                return MNL_CB_OK;
            };
            if (!exchange(nl, dump_request(request, RTM_GETROUTE, AF_INET, sizeof(rtmsg)), cb,
                          &best) ||
                !best.seen)
                return false;
            return name_of(nl, best.oif) != 0;
        });
    }

    struct LabelSearch {
        uint32_t ifindex;
        bool found = false;
    };

    // The device's index by name, then its IPv4 address labelled eth1:0.
    bool ipv4_info(const char *device) {
        return with_socket([&](mnl_socket *nl) {
            char request[64];
            LabelSearch search{0};
            auto cb = [](const nlmsghdr *m, void *data) {
                auto *s = static_cast<LabelSearch *>(data);
                const auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(m));
                if (ifa->ifa_index != s->ifindex) return MNL_CB_OK;
                each_attr(m, sizeof(ifaddrmsg), [s](const nlattr *attr) {
                    if (mnl_attr_get_type(attr) == IFA_LABEL &&
                        mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0 &&
                        std::strcmp(mnl_attr_get_str(attr), "eth1:0") == 0)
                        s->found = true;
                });
                return MNL_CB_OK;
            };
            // The name lookup the call makes first.
            nlmsghdr *h = mnl_nlmsg_put_header(request);
            h->nlmsg_type = RTM_GETLINK;
            h->nlmsg_flags = NLM_F_REQUEST;
            h->nlmsg_seq = 3;
            mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg));
            mnl_attr_put_strz(h, IFLA_IFNAME, device);
            auto index_of = [](const nlmsghdr *m, void *data) {
                static_cast<LabelSearch *>(data)->ifindex =
                    static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(m))->ifi_index;
                return MNL_CB_OK;
            };
            if (!exchange(nl, h, index_of, &search)) return false;
            // The library's filtered dump, as it asks for it.
            const int on = 1;
            setsockopt(mnl_socket_get_fd(nl), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);
            nlmsghdr *dump = dump_request(request, RTM_GETADDR, AF_INET, sizeof(ifaddrmsg));
            static_cast<ifaddrmsg *>(mnl_nlmsg_get_payload(dump))->ifa_index = search.ifindex;
            return exchange(nl, dump, cb, &search) && search.found;
        });
    }
};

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

Floor &floor_state() {
    static Floor f;
    return f;
}

void kernel_lookup(benchmark::State &state, const char *call, const ip_addr &addr) {
    with_floor(
        state, call,
        [&] {
            if_index idx = 0;
            return adrsvc_kernel_ip2ifindex(&addr, &idx) == ADRSVC_OK;
        },
        [&] { return floor_state().lookup(addr); });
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
        [] { return floor_state().gateway(); });
}
BENCHMARK(BM_Kernel_default_gw)->Arg(0)->Arg(1)->UseManualTime();

void BM_Shell_default_gw(benchmark::State &state) {
    shell_for(state, "gw", [] {
        in_addr gw;
        return adrsvc_get_default_gw(&gw) == 0;
    });
}
BENCHMARK(BM_Shell_default_gw)->Arg(0)->Arg(1)->UseManualTime();

void BM_Kernel_ipv4_info(benchmark::State &state) {
    with_floor(
        state, "info",
        [] {
            in_addr a, b, m;
            return adrsvc_kernel_ipv4_info("eth1:0", &a, &b, &m) == ADRSVC_OK;
        },
        [] { return floor_state().ipv4_info("eth1"); });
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
