// The bare operations under the kernel-direct calls and the kernel view:
//
// - RtnlFloor: what a call must do over rtnetlink and nothing else, with
//   libmnl: open and bind a NETLINK_ROUTE socket, dump, search with
//   mnl_cb_run and mnl_attr_parse, ask for the found device's name, map it,
//   close;
// - IpJsonFloor: the same question asked of iproute2, `ip -j ...` run and its
//   output searched as plain text (enough for the namespaces of
//   bench_netns.h, whose objects hold no nested objects where it looks).
//
// Each answers, so a benchmark can check that it asks the same question as
// the call it stands beside.
#ifndef ADRSVC_BENCH_KERNEL_FLOOR_H
#define ADRSVC_BENCH_KERNEL_FLOOR_H

#include <adrsvc.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// Runs f on each attribute after a message's fixed header, through
// mnl_attr_parse.
template <class F>
void each_attr(const nlmsghdr *m, size_t header, F f) {
    // mnl_attr_parse takes a plain function pointer, so the lambda captures nothing and f travels
    // by address through the void pointer. It returns MNL_CB_OK whatever f does, so f cannot stop
    // the walk early.
    mnl_attr_parse(
        m, header,
        [](const nlattr *a, void *d) {
            (*static_cast<F *>(d))(a);
            return MNL_CB_OK;
        },
        &f);
}

// The public calls each open their own socket but share buf_, so one object serves one call at a
// time. Requests carry fixed sequence numbers: 1 for a dump, 2 for the name query, 3 for the index
// query. mnl_cb_run refuses a reply whose nonzero number differs from the one expected.
class RtnlFloor {
public:
    // Dump the family's addresses, take the first device holding addr,
    // name and map it.
    bool lookup(const ip_addr &addr, if_index *index) {
        return with_socket([&](mnl_socket *nl) {
            char request[64];
            const uint8_t family = addr.family == ADRSVC_AF_IPV4 ? AF_INET : AF_INET6;
            AddrSearch search{&addr};
            auto cb = [](const nlmsghdr *m, void *data) {
                auto *s = static_cast<AddrSearch *>(data);
                const auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(m));
                // The attribute must have exactly this length before memcmp reads it.
                const size_t size = ifa->ifa_family == AF_INET ? 4 : 16;
                each_attr(m, sizeof(ifaddrmsg), [&](const nlattr *attr) {
                    const int type = mnl_attr_get_type(attr);
                    // An IPv6 address without a peer comes as IFA_ADDRESS alone, so both types are
                    // compared. Kernel device indexes start at 1, which lets 0 mean nothing found
                    // yet and keeps the first match.
                    if ((type == IFA_LOCAL || type == IFA_ADDRESS) && s->ifindex == 0 &&
                        mnl_attr_validate2(attr, MNL_TYPE_BINARY, size) == 0 &&
                        std::memcmp(mnl_attr_get_payload(attr), s->addr->addr, size) == 0)
                        s->ifindex = ifa->ifa_index;
                });
                // The walk goes on after a match because the dump has to be read to its end:
                // name_of queries on the same socket and would otherwise receive leftover messages
                // numbered 1 where it expects 2.
                return MNL_CB_OK;
            };
            if (!exchange(nl, dump_request(request, RTM_GETADDR, family, sizeof(ifaddrmsg)), cb,
                          &search) ||
                search.ifindex == 0)
                return false;
            *index = name_of(nl, search.ifindex);
            return *index != 0;
        });
    }

    // Dump the IPv4 routes, keep the main table's default of lowest metric.
    bool gateway(ip_addr *gateway, if_index *index) {
        return with_socket([&](mnl_socket *nl) {
            char request[64];
            RouteSearch best;
            auto cb = [](const nlmsghdr *m, void *data) {
                auto *b = static_cast<RouteSearch *>(data);
                const auto *rtm = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(m));
                // A destination length of 0 marks a default route; the type test drops unreachable
                // and blackhole defaults.
                if (rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) return MNL_CB_OK;
                // rtm_table has only 8 bits, so RTA_TABLE overrides it when present. A route
                // without RTA_PRIORITY counts as metric 0, the lowest possible.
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
                // Defaults without a 4-byte RTA_GATEWAY, such as multipath or on-link ones, are
                // passed over. seen lets the first candidate in although the stored metric starts
                // at 0, and the strict comparison keeps the earlier of two equals: metrics 100,
                // 50, 50 leave the second route.
                if (table == RT_TABLE_MAIN && gw && (!b->seen || metric < b->metric)) {
                    b->seen = true;
                    b->metric = metric;
                    b->oif = oif;
                    // gw points into the receive buffer, which the next datagram overwrites, so
                    // the bytes are copied now.
                    std::memcpy(b->gateway, mnl_attr_get_payload(gw), 4);
                }
                return MNL_CB_OK;
            };
            if (!exchange(nl, dump_request(request, RTM_GETROUTE, AF_INET, sizeof(rtmsg)), cb,
                          &best) ||
                !best.seen)
                return false;
            *gateway = ip_addr{ADRSVC_AF_IPV4, {}};
            std::memcpy(gateway->addr, best.gateway, 4);
            *index = name_of(nl, best.oif);
            return *index != 0;
        });
    }

    // The index of the device before the label's colon by name, then that
    // device's IPv4 addresses (the library's filtered dump, as it asks for
    // it) searched for the label.
    bool ipv4_info(const char *label, in_addr *address, in_addr *broadcast, in_addr *netmask) {
        return with_socket([&](mnl_socket *nl) {
            char request[64];
            LabelSearch search{label};
            // "eth1:0" gives "eth1"; a label without a colon is taken whole.
            const std::string device(label, std::strcspn(label, ":"));
            nlmsghdr *h = mnl_nlmsg_put_header(request);
            h->nlmsg_type = RTM_GETLINK;
            h->nlmsg_flags = NLM_F_REQUEST;
            h->nlmsg_seq = 3;
            // libmnl zeroes the added header, so ifi_index is 0 and the kernel goes by the
            // IFLA_IFNAME attribute instead.
            mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg));
            mnl_attr_put_strz(h, IFLA_IFNAME, device.c_str());
            auto index_of = [](const nlmsghdr *m, void *data) {
                static_cast<LabelSearch *>(data)->ifindex =
                    static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(m))->ifi_index;
                return MNL_CB_OK;
            };
            // For an unknown device the kernel sends an error message, which mnl_cb_run turns into
            // a negative result and exchange into false.
            if (!exchange(nl, h, index_of, &search)) return false;
            const int on = 1;
            // With strict checking the kernel honours the ifa_index in the dump's header. The
            // result is not checked: a kernel without the option sends the addresses of other
            // devices too, and the callback's own index test drops them.
            setsockopt(mnl_socket_get_fd(nl), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);
            // The index query is finished by now, so its buffer can be used again.
            nlmsghdr *dump = dump_request(request, RTM_GETADDR, AF_INET, sizeof(ifaddrmsg));
            static_cast<ifaddrmsg *>(mnl_nlmsg_get_payload(dump))->ifa_index = search.ifindex;
            auto cb = [](const nlmsghdr *m, void *data) {
                auto *s = static_cast<LabelSearch *>(data);
                const auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(m));
                if (ifa->ifa_index != s->ifindex || s->found) return MNL_CB_OK;
                bool labelled = false;
                // Values are gathered first and stored only if the label matched, so the order of
                // attributes does not matter. A missing one stays 0: an address without a
                // broadcast still succeeds, with 0.0.0.0.
                uint32_t local = 0, brd = 0;
                each_attr(m, sizeof(ifaddrmsg), [&](const nlattr *attr) {
                    const int type = mnl_attr_get_type(attr);
                    if (type == IFA_LABEL && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0)
                        labelled = std::strcmp(mnl_attr_get_str(attr), s->label) == 0;
                    // mnl_attr_get_u32 does not swap bytes, so the value stays in network order,
                    // as s_addr needs it.
                    if (type == IFA_LOCAL && mnl_attr_validate(attr, MNL_TYPE_U32) == 0)
                        local = mnl_attr_get_u32(attr);
                    if (type == IFA_BROADCAST && mnl_attr_validate(attr, MNL_TYPE_U32) == 0)
                        brd = mnl_attr_get_u32(attr);
                });
                if (labelled) {
                    s->found = true;
                    s->address.s_addr = local;
                    s->broadcast.s_addr = brd;
                    // A /24 gives ~0u << 8 = 0xFFFFFF00, which is 255.255.255.0. A /0 is set apart
                    // because shifting a 32-bit value by 32 is undefined.
                    s->netmask.s_addr =
                        ifa->ifa_prefixlen == 0 ? 0 : htonl(~0u << (32 - ifa->ifa_prefixlen));
                }
                return MNL_CB_OK;
            };
            if (!exchange(nl, dump, cb, &search) || !search.found) return false;
            *address = search.address;
            *broadcast = search.broadcast;
            *netmask = search.netmask;
            return true;
        });
    }

private:
    // A libmnl callback gets a single void pointer, so each search keeps its question and its
    // result so far in a struct.
    struct AddrSearch {
        const ip_addr *addr;
        uint32_t ifindex = 0;
    };
    struct RouteSearch {
        uint32_t metric = 0, oif = 0;
        bool seen = false;
        // Holds nothing meaningful until seen is true, which is why gateway() tests seen before
        // copying it.
        uint8_t gateway[4];
    };
    struct LabelSearch {
        const char *label;
        uint32_t ifindex = 0;
        bool found = false;
        in_addr address{}, broadcast{}, netmask{};
    };

    // Sends the request and runs every datagram of the reply through cb.
    bool exchange(mnl_socket *nl, nlmsghdr *request, mnl_cb_t cb, void *data) {
        const unsigned portid = mnl_socket_get_portid(nl);
        if (mnl_socket_sendto(nl, request, request->nlmsg_len) < 0) return false;
        // A dump spans several datagrams and ends with NLMSG_DONE, for which mnl_cb_run returns
        // MNL_CB_STOP. A single query has no such end mark, so waiting for more after its first
        // datagram would block.
        const bool dump = request->nlmsg_flags & NLM_F_DUMP;
        for (;;) {
            const ssize_t n = mnl_socket_recvfrom(nl, buf_, sizeof buf_);
            if (n <= 0) return false;
            const int rc = mnl_cb_run(buf_, n, request->nlmsg_seq, portid, cb, data);
            // Covers an error sent by the kernel, a wrong sequence number or port, a callback's
            // failure and a dump the kernel marks as interrupted by a change.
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
        // Zero-filled, and the callback copies at most 15 characters, so the name stays
        // terminated.
        char name[16] = "";
        auto cb = [](const nlmsghdr *m, void *out) {
            each_attr(m, sizeof(ifinfomsg), [out](const nlattr *attr) {
                if (mnl_attr_get_type(attr) == IFLA_IFNAME &&
                    mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0)
                    std::strncpy(static_cast<char *>(out), mnl_attr_get_str(attr), 15);
            });
            return MNL_CB_OK;
        };
        // The device may have gone since the dump named its index; that too gives 0.
        if (!exchange(nl, h, cb, name)) return 0;
        if_index idx = 0;
        adrsvc_kifname2ifindex(name, &idx);
        return idx;
    }

    template <class Run>
    static bool with_socket(Run run) {
        // A netlink socket belongs to the network namespace its thread is in when it opens, so a
        // fresh one per call follows the thread's setns.
        mnl_socket *nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
        if (nl == nullptr) return false;
        // run is reached only on a bound socket, and the close below follows either way.
        const bool ok = mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) == 0 && run(nl);
        mnl_socket_close(nl);
        return ok;
    }

    // The family can be written as the first byte because ifaddrmsg and rtmsg both begin with it.
    // The caller's buffer must hold 16 bytes of nlmsghdr plus the header: 28 of its 64 for a route
    // dump.
    static nlmsghdr *dump_request(char *request, uint16_t type, uint8_t family, size_t header) {
        nlmsghdr *h = mnl_nlmsg_put_header(request);
        h->nlmsg_type = type;
        h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        h->nlmsg_seq = 1;
        *static_cast<uint8_t *>(mnl_nlmsg_put_extra_header(h, header)) = family;
        return h;
    }

    // The kernel fits dump datagrams to the reader's buffer, up to 32 KiB, so this size keeps the
    // number of receives low.
    char buf_[32768];
};

class IpJsonFloor {
public:
    // `ip -j -4|-6 addr show`: the first device whose address list holds
    // addr ("local"), mapped to its switch index.
    static bool lookup(const ip_addr &addr, if_index *index) {
        const bool v4 = addr.family == ADRSVC_AF_IPV4;
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(v4 ? AF_INET : AF_INET6, addr.addr, text, sizeof text) == nullptr)
            return false;
        std::string out;
        if (!run({"ip", "-j", v4 ? "-4" : "-6", "addr", "show"}, out)) return false;
        const size_t at = out.find("\"local\":\"" + std::string(text) + '"');
        if (at == std::string::npos) return false;
        // A device's "ifname" comes before its address list, so the nearest one backwards names
        // the owner.
        const size_t name = out.rfind("\"ifname\":\"", at);
        return name != std::string::npos &&
               adrsvc_kifname2ifindex(value_at(out, name).c_str(), index) == ADRSVC_OK;
    }

    // `ip -j -4 route show` (the main table): the default of lowest metric
    // among the unicast ones (those without a "type").
    static bool gateway(ip_addr *gateway, if_index *index) {
        std::string out;
        if (!run({"ip", "-j", "-4", "route", "show"}, out)) return false;
        bool seen = false;
        unsigned long best = 0;
        std::string via, dev;
        for (size_t at = out.find("{\"dst\":\"default\""); at != std::string::npos;
             at = out.find("{\"dst\":\"default\"", at + 1)) {
            const std::string route = out.substr(at, out.find('}', at) - at);
            if (route.find("\"type\":") != std::string::npos) continue;
            const std::string gw = field(route, "gateway");
            // A route printed without a metric gives an empty field, which strtoul reads as 0.
            const unsigned long metric = std::strtoul(field(route, "metric").c_str(), nullptr, 10);
            if (gw.empty() || (seen && metric >= best)) continue;
            seen = true;
            best = metric;
            via = gw;
            dev = field(route, "dev");
        }
        *gateway = ip_addr{ADRSVC_AF_IPV4, {}};
        return seen && inet_pton(AF_INET, via.c_str(), gateway->addr) == 1 &&
               adrsvc_kifname2ifindex(dev.c_str(), index) == ADRSVC_OK;
    }

    // `ip -j -4 addr show dev DEVICE`: the entry carrying the label.
    static bool ipv4_info(const char *label, in_addr *address, in_addr *broadcast,
                          in_addr *netmask) {
        const std::string device(label, std::strcspn(label, ":"));
        std::string out;
        if (!run({"ip", "-j", "-4", "addr", "show", "dev", device.c_str()}, out)) return false;
        const size_t at = out.find("\"label\":\"" + std::string(label) + '"');
        const size_t start = out.rfind('{', at);
        if (at == std::string::npos || start == std::string::npos) return false;
        const std::string entry = out.substr(start, out.find('}', at) - start);
        const unsigned long prefix = std::strtoul(field(entry, "prefixlen").c_str(), nullptr, 10);
        netmask->s_addr = prefix == 0 || prefix > 32 ? 0 : htonl(~0u << (32 - prefix));
        // An address with no broadcast (a /32) answers 0.0.0.0, as the calls do.
        const std::string brd = field(entry, "broadcast");
        broadcast->s_addr = 0;
        return inet_pton(AF_INET, field(entry, "local").c_str(), address) == 1 &&
               (brd.empty() || inet_pton(AF_INET, brd.c_str(), broadcast) == 1);
    }

private:
    // The value after `"key":` at its first place in text: a string's
    // characters or a number's digits; "" when the key is missing.
    static std::string field(const std::string &text, const char *key) {
        const size_t at = text.find('"' + std::string(key) + "\":");
        return at == std::string::npos ? std::string() : value_at(text, at);
    }
    static std::string value_at(const std::string &text, size_t key) {
        // Finds the colon after the key, before any colon inside an IPv6 value.
        size_t start = text.find(':', key) + 1;
        const bool quoted = text[start] == '"';
        start += quoted;
        // A number that ends the text has no delimiter, so end is npos and substr takes the rest;
        // in "prefixlen":24, the comma ends it at 24.
        const size_t end = quoted ? text.find('"', start) : text.find_first_of(",}]", start);
        return text.substr(start, end - start);
    }

    // Runs argv (found on PATH) in the calling thread's namespaces, its
    // output into out; true when it exits with 0.
    static bool run(std::vector<const char *> argv, std::string &out) {
        int pipe_fds[2];
        // Close-on-exec leaves the child only the copy that dup2 makes as its standard output.
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr,
                                         const_cast<char *const *>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        // While this process held a write end, the read loop would never see the end of the
        // output.
        close(pipe_fds[1]);
        out.clear();
        char chunk[65536];
        // The output is drained before waitpid, since a child blocked on a full pipe would never
        // exit.
        for (ssize_t n; spawned == 0 && (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
            out.append(chunk, size_t(n));
        close(pipe_fds[0]);
        int status = 0;
        return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }
};

}  // namespace bench

#endif
