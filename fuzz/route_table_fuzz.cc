// The view's route table against a model, and against any datagrams.
//
// An input whose first byte is even is a series of operations: route
// notifications of both families (new with the replace, append or no flag,
// and deleted; through next hops or a nexthop object), nexthop objects
// (next hops, blackholes, groups) new and deleted, devices up, down or
// gone, and lookups. Each is built as
// the kernel would tell it, applied to the table and to the model (a plain
// list of routes, the kernel's rules for them and the lookup rule written
// the simple way: every prefix holding the address, the longest first, the
// lowest metric of the usable routes, the first of equal ones), and every
// lookup must give the model's answer field by field.
//
// An input whose first byte is odd is a series of datagrams, each a 2-byte
// length (little-endian) and its bytes, copied to a block of exactly that
// size so that any read past it is caught; then the bytes left are the
// addresses asked, 17 bytes each (a family byte and 16 address bytes). The
// table must refuse a malformed message without reading past it, and what
// it answers must hold together: the route found holds the address asked,
// its prefix is no longer than the address, and a reject route names no
// hop.
#include <adrsvc.h>
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "kernel/dump.h"
#include "kernel/routes.h"
#include "kernel/view.h"

namespace {

using namespace adrsvc::kernel;

// ---- The model ------------------------------------------------------------

struct Hop {
    ip_addr gateway;  // family 0: none
    std::uint32_t oif, weight;
};

struct Model {
    struct Route {
        int family;
        std::uint8_t dst[16];
        unsigned len;
        std::uint32_t metric;
        std::uint8_t type, protocol, scope;
        std::uint32_t nhid;  // 0: through hops
        std::vector<Hop> hops;
    };
    struct Object {
        std::uint32_t id;
        Hop hop;  // of one next hop
        bool blackhole;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> members;  // id, weight
    };
    std::vector<Route> routes;        // each prefix's routes in the kernel's order
    std::vector<std::uint32_t> down;  // devices known to be down; the others count as up
    std::vector<Object> objects;
    const Object *object(std::uint32_t id) const {
        for (const Object &o : objects)
            if (o.id == id) return &o;
        return nullptr;
    }
};

bool same_gateway(const ip_addr &a, const ip_addr &b) {
    return a.family == b.family && std::memcmp(a.addr, b.addr, 16) == 0;
}

bool holds(const std::uint8_t *prefix, unsigned len, const std::uint8_t *addr) {
    for (unsigned bit = 0; bit < len; ++bit) {
        const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
        if ((prefix[bit / 8] & mask) != (addr[bit / 8] & mask)) return false;
    }
    return true;
}

bool same_prefix(const Model::Route &a, const Model::Route &b) {
    return a.family == b.family && a.len == b.len && std::memcmp(a.dst, b.dst, 16) == 0;
}

bool is_up(const Model &m, std::uint32_t oif) {
    return std::find(m.down.begin(), m.down.end(), oif) == m.down.end();
}

bool is_reject_type(std::uint8_t type) {
    return type == RTN_BLACKHOLE || type == RTN_UNREACHABLE || type == RTN_PROHIBIT ||
           type == RTN_THROW;
}

// IPv6 joins unicast routes of one metric through gateways into one, but
// for those a router advertisement made.
bool joins(const Model::Route &r) {
    if (r.family != AF_INET6 || r.type != RTN_UNICAST || r.protocol == RTPROT_RA || r.hops.empty())
        return false;
    for (const Hop &h : r.hops)
        if (h.gateway.family == 0) return false;
    return true;
}

bool same_hops_in_order(const std::vector<Hop> &a, const std::vector<Hop> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].oif != b[i].oif || a[i].weight != b[i].weight ||
            !same_gateway(a[i].gateway, b[i].gateway))
            return false;
    return true;
}

bool has_path(const std::vector<Hop> &hops, const Hop &h) {
    for (const Hop &have : hops)
        if (have.oif == h.oif && same_gateway(have.gateway, h.gateway)) return true;
    return false;
}

// The indexes of the routes of r's prefix, in order.
std::vector<std::size_t> of_prefix(const Model &m, const Model::Route &r) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < m.routes.size(); ++i)
        if (same_prefix(m.routes[i], r)) out.push_back(i);
    return out;
}

void model_new(Model &m, const Model::Route &r, std::uint16_t flags) {
    const bool v6 = r.family == AF_INET6, replace = (flags & NLM_F_REPLACE) != 0;
    std::vector<std::size_t> same;  // those of r's metric
    std::size_t greater = m.routes.size();
    for (std::size_t i : of_prefix(m, r)) {
        if (m.routes[i].metric == r.metric) same.push_back(i);
        if (m.routes[i].metric > r.metric && greater == m.routes.size()) greater = i;
    }
    if (joins(r) && !same.empty() && !replace)
        for (std::size_t i : same) {
            Model::Route &joined = m.routes[i];
            if (!joins(joined)) continue;
            for (const Hop &h : r.hops)
                if (!has_path(joined.hops, h)) joined.hops.push_back(h);
            joined.protocol = r.protocol;
            joined.scope = r.scope;
            return;
        }
    // The kernel holds no two routes alike, so one told again, a replace
    // included (a changed nexthop object is told so), keeps its place.
    for (std::size_t i : same) {
        const Model::Route &have = m.routes[i];
        if (have.type == r.type && have.protocol == r.protocol && have.scope == r.scope &&
            have.nhid == r.nhid && same_hops_in_order(have.hops, r.hops))
            return;  // told again
    }
    if (!same.empty() && replace) {
        std::size_t target = same[0];
        if (v6)
            for (std::size_t i : same)
                if (joins(m.routes[i]) == joins(r)) {
                    target = i;
                    break;
                }
        m.routes[target] = r;
        return;
    }
    std::size_t at = greater;
    if (!same.empty()) at = v6 || (flags & NLM_F_APPEND) ? same.back() + 1 : same[0];
    m.routes.insert(m.routes.begin() + static_cast<std::ptrdiff_t>(at), r);
}

void model_del(Model &m, const Model::Route &r) {
    for (std::size_t i : of_prefix(m, r)) {
        Model::Route &have = m.routes[i];
        if (have.metric != r.metric || have.type != r.type || have.protocol != r.protocol ||
            have.scope != r.scope || have.nhid != r.nhid)
            continue;
        if (r.family == AF_INET) {
            if (!same_hops_in_order(have.hops, r.hops)) continue;
        } else {
            bool all = true;
            for (const Hop &h : r.hops) all = all && has_path(have.hops, h);
            if (!all) continue;
            if (!r.hops.empty() && r.hops.size() < have.hops.size()) {
                std::vector<Hop> left;
                for (const Hop &h : have.hops)
                    if (!has_path(r.hops, h)) left.push_back(h);
                have.hops = left;
                return;
            }
        }
        m.routes.erase(m.routes.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

// A device going down takes the IPv4 routes all of whose hops are down;
// one gone takes every route through it.
void model_link(Model &m, std::uint32_t oif, bool up, bool gone) {
    const bool goes_down = !up && !gone && is_up(m, oif);
    m.down.erase(std::remove(m.down.begin(), m.down.end(), oif), m.down.end());
    if (!up && !gone) m.down.push_back(oif);
    std::vector<Model::Route> kept;
    for (const Model::Route &r : m.routes) {
        bool through = false, all_down = !r.hops.empty();
        for (const Hop &h : r.hops) {
            through = through || h.oif == oif;
            all_down = all_down && !is_up(m, h.oif);
        }
        if ((gone && through) || (goes_down && r.family == AF_INET && all_down)) continue;
        kept.push_back(r);
    }
    m.routes = kept;
}

bool hop_less(const Hop &a, const Hop &b) {
    const int order = std::memcmp(a.gateway.addr, b.gateway.addr, 16);
    return std::tuple(a.oif, a.gateway.family, order, a.weight) <
           std::tuple(b.oif, b.gateway.family, 0, b.weight);
}

std::uint32_t model_lookup(const Model &m, const ip_addr &dst, adrsvc_kernel_route &out) {
    const int family = dst.family == ADRSVC_AF_IPV4 ? AF_INET : AF_INET6;
    for (int len = family == AF_INET ? 32 : 128; len >= 0; --len) {
        const Model::Route *best = nullptr;
        for (const Model::Route &r : m.routes) {
            if (r.family != family || static_cast<int>(r.len) != len ||
                !holds(r.dst, r.len, dst.addr))
                continue;
            bool usable = r.type != RTN_UNICAST || r.nhid != 0 || r.hops.empty();
            for (const Hop &h : r.hops) usable = usable || is_up(m, h.oif);
            if (usable && (best == nullptr || r.metric < best->metric)) best = &r;
        }
        if (best == nullptr) continue;
        out = adrsvc_kernel_route{};
        out.destination.family = dst.family;
        std::memcpy(out.destination.addr, best->dst, 16);
        out.prefix_len = best->len;
        out.type = best->type;
        out.table = RT_TABLE_MAIN;
        out.protocol = best->protocol;
        out.scope = best->scope;
        out.metric = best->metric;
        out.nexthop_id = best->nhid;
        if (is_reject_type(best->type)) return ADRSVC_OK;
        // Through a nexthop object: its next hop, or those of the members of
        // its group that are there, whatever their devices; a blackhole
        // makes the route one.
        std::vector<Hop> live;
        const Model::Object *object = best->nhid ? m.object(best->nhid) : nullptr;
        if (object != nullptr && object->blackhole) {
            out.type = RTN_BLACKHOLE;
            return ADRSVC_OK;
        }
        if (object != nullptr && object->members.empty()) live.push_back(object->hop);
        if (object != nullptr)
            for (const auto &[id, weight] : object->members)
                if (const Model::Object *member = m.object(id))
                    live.push_back({member->hop.gateway, member->hop.oif, weight});
        for (const Hop &h : best->hops)
            if (is_up(m, h.oif) || best->hops.size() == 1) live.push_back(h);
        std::sort(live.begin(), live.end(), hop_less);
        out.hop_count = static_cast<std::uint32_t>(live.size());
        for (std::size_t i = 0; i < live.size() && i < ADRSVC_KERNEL_ROUTE_HOPS; ++i) {
            out.hops[i].gateway = live[i].gateway;
            out.hops[i].kernel_index = live[i].oif;
            out.hops[i].weight = live[i].weight;
        }
        return ADRSVC_OK;
    }
    return ADRSVC_ERR_NO_ROUTE;
}

// ---- Operations from the input ---------------------------------------------

struct Input {
    const std::uint8_t *data;
    std::size_t size, at = 0;
    bool more() const { return at < size; }
    unsigned byte() { return at < size ? data[at++] : 0; }
    unsigned below(unsigned n) { return byte() % n; }
};

constexpr const char *kPrefixes4[] = {"0.0.0.0/0",   "10.0.0.0/8",    "10.1.0.0/16",
                                      "10.1.2.0/24", "10.1.2.128/25", "10.1.2.130/32",
                                      "10.2.0.0/16", "192.0.2.0/24"};
constexpr const char *kPrefixes6[] = {"::/0",
                                      "2001:db8::/32",
                                      "2001:db8:1::/48",
                                      "2001:db8:1:2::/64",
                                      "2001:db8:1:2::/96",
                                      "2001:db8:1:2::7/128",
                                      "2001:db8:2::/48",
                                      "fd00::/8"};

void parse_prefix(const char *text, int family, std::uint8_t (&dst)[16], unsigned &len) {
    char address[64];
    const char *slash = std::strchr(text, '/');
    std::memcpy(address, text, static_cast<std::size_t>(slash - text));
    address[slash - text] = '\0';
    std::memset(dst, 0, 16);
    inet_pton(family, address, dst);
    len = static_cast<unsigned>(std::atoi(slash + 1));
}

Model::Route make_route(Input &in) {
    Model::Route r{};
    r.family = in.below(2) ? AF_INET6 : AF_INET;
    parse_prefix(r.family == AF_INET ? kPrefixes4[in.below(8)] : kPrefixes6[in.below(8)], r.family,
                 r.dst, r.len);
    constexpr std::uint32_t kMetrics[] = {0, 5, 10, 1024};
    r.metric = kMetrics[in.below(4)];
    constexpr std::uint8_t kTypes[] = {RTN_UNICAST,     RTN_UNICAST,  RTN_UNICAST, RTN_BLACKHOLE,
                                       RTN_UNREACHABLE, RTN_PROHIBIT, RTN_THROW};
    r.type = kTypes[in.below(7)];
    constexpr std::uint8_t kProtocols[] = {RTPROT_BOOT, RTPROT_STATIC, RTPROT_RA};
    r.protocol = kProtocols[in.below(r.family == AF_INET ? 2 : 3)];
    r.scope = in.below(4) == 0 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    if (r.type != RTN_UNICAST) return r;
    if (in.below(4) == 0) {
        r.nhid = 1 + in.below(4);
        return r;
    }
    // One hop told as the route's own (weight 1), or several of distinct paths.
    const unsigned count = 1 + in.below(3);
    for (unsigned i = 0; i < count; ++i) {
        Hop h{};
        h.oif = 1 + in.below(4);
        h.weight = 1 + in.below(4);
        if (const unsigned g = in.below(6)) {
            h.gateway.family = r.family == AF_INET ? ADRSVC_AF_IPV4 : ADRSVC_AF_IPV6;
            if (r.family == AF_INET) {
                const std::uint8_t v4[4] = {10, 9, 0, static_cast<std::uint8_t>(g)};
                std::memcpy(h.gateway.addr, v4, 4);
            } else {
                h.gateway.addr[0] = 0xfe;
                h.gateway.addr[1] = 0x80;
                h.gateway.addr[15] = static_cast<std::uint8_t>(g);
            }
        }
        if (!has_path(r.hops, h)) r.hops.push_back(h);
    }
    if (r.hops.size() == 1) r.hops[0].weight = 1;
    return r;
}

constexpr std::size_t kBuffer = 4096;  // room for any message built here

// A message as the kernel tells it, in a block of exactly its size.
struct Message {
    nlmsghdr *header = nullptr;
    explicit Message(const void *bytes) {
        const auto *h = static_cast<const nlmsghdr *>(bytes);
        header = static_cast<nlmsghdr *>(std::malloc(h->nlmsg_len));
        if (header != nullptr) std::memcpy(header, bytes, h->nlmsg_len);
    }
    ~Message() { std::free(header); }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
};

void put_hop_gateway(nlmsghdr *h, const Hop &hop, int family) {
    if (hop.gateway.family != 0)
        mnl_attr_put(h, RTA_GATEWAY, family == AF_INET ? 4 : 16, hop.gateway.addr);
}

// compat: what a kernel in nexthop_compat_mode adds of a nexthop object's
// hop to a route through it, which the table passes over.
void build_route(char *buf, std::uint16_t type, std::uint16_t flags, const Model::Route &r,
                 bool compat) {
    std::memset(buf, 0, kBuffer);
    nlmsghdr *h = mnl_nlmsg_put_header(buf);
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<std::uint8_t>(r.family);
    rtm->rtm_dst_len = static_cast<std::uint8_t>(r.len);
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_protocol = r.protocol;
    rtm->rtm_scope = r.scope;
    rtm->rtm_type = r.type;
    const std::size_t size = r.family == AF_INET ? 4 : 16;
    mnl_attr_put_u32(h, RTA_TABLE, RT_TABLE_MAIN);
    if (r.len != 0) mnl_attr_put(h, RTA_DST, size, r.dst);
    mnl_attr_put_u32(h, RTA_PRIORITY, r.metric);
    if (r.nhid != 0) mnl_attr_put_u32(h, RTA_NH_ID, r.nhid);
    if (r.nhid != 0 && compat) mnl_attr_put_u32(h, RTA_OIF, 1);
    if (r.hops.size() == 1) {
        mnl_attr_put_u32(h, RTA_OIF, r.hops[0].oif);
        put_hop_gateway(h, r.hops[0], r.family);
    } else if (r.hops.size() > 1) {
        nlattr *multipath = mnl_attr_nest_start(h, RTA_MULTIPATH);
        for (const Hop &hop : r.hops) {
            auto *nh = static_cast<rtnexthop *>(mnl_nlmsg_get_payload_tail(h));
            h->nlmsg_len += RTNH_ALIGN(sizeof *nh);
            nh->rtnh_hops = static_cast<std::uint8_t>(hop.weight - 1);
            nh->rtnh_ifindex = static_cast<int>(hop.oif);
            put_hop_gateway(h, hop, r.family);
            nh->rtnh_len = static_cast<unsigned short>(
                static_cast<char *>(mnl_nlmsg_get_payload_tail(h)) - reinterpret_cast<char *>(nh));
        }
        mnl_attr_nest_end(h, multipath);
    }
}

void build_link(char *buf, bool gone, std::uint32_t oif, bool up) {
    std::memset(buf, 0, kBuffer);
    nlmsghdr *h = mnl_nlmsg_put_header(buf);
    h->nlmsg_type = gone ? RTM_DELLINK : RTM_NEWLINK;
    auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(oif);
    ifi->ifi_flags = up ? IFF_UP | IFF_RUNNING | IFF_LOWER_UP : 0;
}

// A nexthop object of id 1 to 4: a next hop, a blackhole or a group of
// others.
Model::Object make_object(Input &in) {
    Model::Object o{};
    o.id = 1 + in.below(4);
    const unsigned kind = in.below(3);
    if (kind == 0) {
        o.hop.oif = 1 + in.below(4);
        o.hop.weight = 1;
        o.hop.gateway.family = ADRSVC_AF_IPV4;
        const std::uint8_t v4[4] = {10, 9, 0, static_cast<std::uint8_t>(1 + in.below(5))};
        std::memcpy(o.hop.gateway.addr, v4, 4);
    } else if (kind == 1) {
        o.blackhole = true;
    } else {
        for (unsigned i = 0, n = 1 + in.below(3); i < n; ++i)
            o.members.push_back({1 + in.below(4), 1 + in.below(4)});
    }
    return o;
}

void build_nexthop(char *buf, bool is_new, const Model::Object &o) {
    std::memset(buf, 0, kBuffer);
    nlmsghdr *h = mnl_nlmsg_put_header(buf);
    h->nlmsg_type = is_new ? RTM_NEWNEXTHOP : RTM_DELNEXTHOP;
    auto *nhm = static_cast<nhmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(nhmsg)));
    nhm->nh_family = o.hop.gateway.family != 0 ? AF_INET : AF_UNSPEC;
    mnl_attr_put_u32(h, NHA_ID, o.id);
    if (!is_new) return;
    if (o.blackhole) mnl_attr_put(h, NHA_BLACKHOLE, 0, nullptr);
    if (o.hop.oif != 0) mnl_attr_put_u32(h, NHA_OIF, o.hop.oif);
    if (o.hop.gateway.family != 0) mnl_attr_put(h, NHA_GATEWAY, 4, o.hop.gateway.addr);
    if (!o.members.empty()) {
        std::vector<nexthop_grp> group;
        for (const auto &[id, weight] : o.members) {
            nexthop_grp entry{};
            entry.id = id;
            entry.weight = static_cast<std::uint8_t>(weight - 1);
            group.push_back(entry);
        }
        mnl_attr_put(h, NHA_GROUP, group.size() * sizeof group[0], group.data());
    }
}

ip_addr make_destination(Input &in) {
    Model::Route r{};
    r.family = in.below(2) ? AF_INET6 : AF_INET;
    parse_prefix(r.family == AF_INET ? kPrefixes4[in.below(8)] : kPrefixes6[in.below(8)], r.family,
                 r.dst, r.len);
    ip_addr dst{};
    dst.family = r.family == AF_INET ? ADRSVC_AF_IPV4 : ADRSVC_AF_IPV6;
    const unsigned bits = r.family == AF_INET ? 32 : 128;
    std::memcpy(dst.addr, r.dst, 16);
    // Host bits past the prefix, some of them from the input.
    for (unsigned bit = r.len; bit < bits; ++bit)
        if (bit >= bits - 8 || bit < r.len + 8 ? (in.byte() & 1) : 0)
            dst.addr[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    return dst;
}

bool same_answer(std::uint32_t status, const adrsvc_kernel_route &got, std::uint32_t expected,
                 const adrsvc_kernel_route &want) {
    if (status != expected) return false;
    if (status != ADRSVC_OK) return true;
    const std::size_t size = got.destination.family == ADRSVC_AF_IPV4 ? 4 : 16;
    if (got.destination.family != want.destination.family ||
        std::memcmp(got.destination.addr, want.destination.addr, size) != 0 ||
        got.prefix_len != want.prefix_len || got.type != want.type || got.table != want.table ||
        got.protocol != want.protocol || got.scope != want.scope || got.metric != want.metric ||
        got.prefsrc.family != 0 || got.nexthop_id != want.nexthop_id ||
        got.hop_count != want.hop_count)
        return false;
    for (std::uint32_t i = 0; i < got.hop_count && i < ADRSVC_KERNEL_ROUTE_HOPS; ++i) {
        const adrsvc_kernel_hop &a = got.hops[i], &b = want.hops[i];
        if (!same_gateway(a.gateway, b.gateway) || a.kernel_index != b.kernel_index ||
            a.weight != b.weight || a.name[0] != '\0' || a.index != 0)
            return false;
    }
    return true;
}

void against_model(Input &in) {
    Tables tables;
    RouteTable routes;
    Model model;
    alignas(nlmsghdr) static char buf[kBuffer];
    for (int op = 0; op < 64 && in.more(); ++op) {
        const unsigned kind = in.below(12);
        if (kind < 5) {
            const Model::Route r = make_route(in);
            constexpr std::uint16_t kFlags[] = {NLM_F_CREATE | NLM_F_EXCL,
                                                NLM_F_CREATE | NLM_F_REPLACE,
                                                NLM_F_CREATE | NLM_F_APPEND, NLM_F_CREATE};
            const bool is_new = kind < 4;
            const std::uint16_t flags = is_new ? kFlags[kind] : 0;
            build_route(buf, is_new ? RTM_NEWROUTE : RTM_DELROUTE, flags, r, in.below(2));
            const Message message(buf);
            if (message.header == nullptr) return;
            if (!routes.apply(*message.header, tables)) std::abort();
            if (is_new)
                model_new(model, r, flags);
            else
                model_del(model, r);
        } else if (kind < 7) {
            const bool gone = kind == 6 && in.below(3) == 0;
            const std::uint32_t oif = 1 + in.below(4);
            const bool up = !gone && in.below(2) == 0;
            build_link(buf, gone, oif, up);
            const Message message(buf);
            if (message.header == nullptr) return;
            if (!routes.apply(*message.header, tables)) std::abort();
            model_link(model, oif, up, gone);
        } else if (kind < 9) {
            // The view's tables keep the objects, which the route table reads;
            // an object gone takes the routes through it, and after it those
            // through an object there is not.
            const Model::Object o = make_object(in);
            const bool is_new = kind == 7;
            build_nexthop(buf, is_new, o);
            const Message message(buf);
            if (message.header == nullptr) return;
            Applied applied;
            if (is_new && !tables.put_nexthop(*message.header, applied)) std::abort();
            if (!is_new) tables.drop_nexthop(o.id, applied);
            if (!routes.apply(*message.header, tables)) std::abort();
            if (!is_new) routes.settle(tables);
            std::vector<Model::Object> objects;
            for (const Model::Object &have : model.objects)
                if (have.id != o.id) objects.push_back(have);
            if (is_new) objects.push_back(o);
            model.objects = objects;
            if (is_new) continue;
            std::vector<Model::Route> kept;
            for (const Model::Route &r : model.routes)
                if (r.nhid == 0 || model.object(r.nhid) != nullptr) kept.push_back(r);
            model.routes = kept;
        } else {
            const ip_addr dst = make_destination(in);
            adrsvc_kernel_route got{}, want{};
            const std::uint32_t status = routes.lookup(dst, got, tables);
            if (!same_answer(status, got, model_lookup(model, dst, want), want)) std::abort();
        }
    }
}

// ---- Any datagrams -----------------------------------------------------------

bool holds_answer(const adrsvc_kernel_route &route, const ip_addr &dst) {
    const unsigned bits = dst.family == ADRSVC_AF_IPV4 ? 32 : 128;
    if (route.destination.family != dst.family || route.prefix_len > bits) return false;
    return holds(route.destination.addr, route.prefix_len, dst.addr);
}

void any_datagrams(const std::uint8_t *data, std::size_t size) {
    Tables tables;
    RouteTable routes;
    std::size_t at = 0;
    for (int datagrams = 0; datagrams < 16 && at + 2 <= size; ++datagrams) {
        const std::size_t len = data[at] | std::size_t{data[at + 1]} << 8;
        at += 2;
        if (len == 0 || len > size - at) break;
        auto *buf = static_cast<std::uint8_t *>(std::malloc(len));
        if (buf == nullptr) return;
        std::memcpy(buf, data + at, len);
        at += len;
        bool whole = true;
        walk_notifications(buf, len, [&](const nlmsghdr &m) {
            if (!routes.apply(m, tables)) whole = false;
            return whole;
        });
        std::free(buf);
    }
    for (; at + 17 <= size; at += 17) {
        ip_addr dst{};
        dst.family = data[at] % 2 ? ADRSVC_AF_IPV4 : ADRSVC_AF_IPV6;
        std::memcpy(dst.addr, data + at + 1, dst.family == ADRSVC_AF_IPV4 ? 4 : 16);
        adrsvc_kernel_route route;
        const std::uint32_t status = routes.lookup(dst, route, tables);
        if (status == ADRSVC_ERR_NO_ROUTE) continue;
        if (status != ADRSVC_OK || !holds_answer(route, dst)) std::abort();
        if (is_reject_type(static_cast<std::uint8_t>(route.type)) && route.hop_count != 0)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        Input in{data + 1, size - 1};
        against_model(in);
    } else {
        any_datagrams(data + 1, size - 1);
    }
    return 0;
}
