#include "kernel/routes.h"

#include <adrsvc.h>
#include <linux/if.h>
#include <linux/netconf.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/status.h"
#include "kernel/view.h"

namespace adrsvc::kernel {
namespace {

bool same_hop(const RouteHop &a, const RouteHop &b) noexcept {
    return a.oif == b.oif && a.weight == b.weight && a.gateway.family == b.gateway.family &&
           std::memcmp(a.gateway.addr, b.gateway.addr, 16) == 0;
}

// A hop as a notification tells it (the dead mark is the table's own).
bool same_told_hop(const RouteHop &have, const RouteHop &told) noexcept {
    RouteHop plain = have;
    plain.weight &= ~kDeadHop;
    return same_hop(plain, told);
}

bool hop_less(const RouteHop &a, const RouteHop &b) noexcept {
    if (a.oif != b.oif) return a.oif < b.oif;
    if (a.gateway.family != b.gateway.family) return a.gateway.family < b.gateway.family;
    const int order = std::memcmp(a.gateway.addr, b.gateway.addr, 16);
    if (order != 0) return order < 0;
    return a.weight < b.weight;
}

bool is_reject(std::uint8_t type) noexcept {
    return type == RTN_BLACKHOLE || type == RTN_UNREACHABLE || type == RTN_PROHIBIT ||
           type == RTN_THROW;
}

void put_address(int family, const std::uint8_t *bytes, ip_addr &out) noexcept {
    out = ip_addr{};
    out.family = family == AF_INET ? ADRSVC_AF_IPV4 : ADRSVC_AF_IPV6;
    std::memcpy(out.addr, bytes, family == AF_INET ? 4 : 16);
}

}  // namespace

bool decode_route_hops(const nlmsghdr &nlh, Route &out, Array<RouteHop> &hops, bool &out_of_memory,
                       DeadHops dead_hops, std::uint32_t *dead) noexcept {
    hops.clear();
    const bool decoded = decode_route(nlh, out, [&](const NextHop &hop) {
        const bool is_dead = (hop.flags & RTNH_F_DEAD) != 0;
        if (dead_hops == DeadHops::skip && is_dead) {
            if (dead != nullptr) ++*dead;
            return true;
        }
        // Kept dead; the loader clears the mark where the device's state says
        // so already (see load_route).
        const bool marked =
            dead_hops == DeadHops::mark && hop.of_multipath && out.family == AF_INET && is_dead;
        RouteHop *slot = hops.push();
        if (slot == nullptr) return !(out_of_memory = true);
        *slot = {hop.gateway, hop.oif, hop.weight | (marked ? kDeadHop : 0)};
        return true;
    });
    // A nexthop object's hops are its own; what the route tells of them
    // (nexthop_compat_mode) is passed over.
    if (out.nhid != 0) {
        hops.clear();
        if (dead != nullptr) *dead = 0;
    }
    return decoded;
}

bool is_kept_route(const Route &route) noexcept {
    return (route.family == AF_INET || route.family == AF_INET6) && route.table == RT_TABLE_MAIN &&
           route.src_len == 0 && route.tos == 0 && (route.flags & RTM_F_CLONED) == 0;
}

void sort_hops(RouteHop *hops, std::size_t count) noexcept {
    std::sort(hops, hops + count, hop_less);
}

// ---- Interned attribute sets ----------------------------------------------

namespace {

std::uint32_t hash_attr(const ip_addr &prefsrc, std::uint32_t nhid, const RouteHop *hops,
                        std::uint32_t count) noexcept {
    std::uint32_t h = mix(prefsrc.family, nhid);
    for (std::size_t i = 0; i < 16; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, prefsrc.addr + i, 4);
        h = mix(h, word);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        h = mix(h, hops[i].oif ^ (hops[i].weight << 20) ^ hops[i].gateway.family);
        for (std::size_t j = 0; j < 16; j += 4) {
            std::uint32_t word;
            std::memcpy(&word, hops[i].gateway.addr + j, 4);
            h = mix(h, word);
        }
    }
    return h;
}

bool same_address(const ip_addr &a, const ip_addr &b) noexcept {
    return a.family == b.family && std::memcmp(a.addr, b.addr, 16) == 0;
}

}  // namespace

bool RouteTable::grow_buckets() noexcept {
    const std::size_t size = buckets_.size() == 0 ? 16 : buckets_.size() * 2;
    Array<std::uint32_t> fresh;
    if (!fresh.reserve(size)) return false;
    for (std::size_t i = 0; i < size; ++i) *fresh.push() = kNone;
    for (std::size_t a = 0; a < attrs_.size(); ++a) {
        if (attrs_[a].refs == 0) continue;
        std::uint32_t &head = fresh[attrs_[a].hash & (size - 1)];
        attrs_[a].next = head;
        head = static_cast<std::uint32_t>(a);
    }
    buckets_.swap(fresh);
    return true;
}

std::uint32_t RouteTable::intern(const ip_addr &prefsrc, std::uint32_t nhid, const RouteHop *hops,
                                 std::uint32_t count) noexcept {
    const std::uint32_t hash = hash_attr(prefsrc, nhid, hops, count);
    if (buckets_.size() != 0) {
        for (std::uint32_t a = buckets_[hash & (buckets_.size() - 1)]; a != kNone;
             a = attrs_[a].next) {
            Attr &attr = attrs_[a];
            if (attr.hash != hash || attr.nhid != nhid || attr.hop_count != count ||
                !same_address(attr.prefsrc, prefsrc))
                continue;
            bool same = true;
            for (std::uint32_t i = 0; i < count && same; ++i)
                same = same_hop(hops_[attr.hops_at + i], hops[i]);
            if (!same) continue;
            ++attr.refs;
            return a;
        }
    }
    if (attr_count_ + 1 > buckets_.size() && !grow_buckets()) return kNone;
    // Room for the hops: a free range of the same count, or the end.
    std::uint32_t at = kNone;
    for (std::size_t i = 0; i < free_hops_.size(); ++i) {
        if (free_hops_[i].count != count) continue;
        at = free_hops_[i].at;
        free_hops_.erase(i);
        break;
    }
    if (at == kNone) {
        if (!grow(hops_, hops_.size() + count)) return kNone;
        at = static_cast<std::uint32_t>(hops_.size());
        for (std::uint32_t i = 0; i < count; ++i) hops_.push();
    }
    for (std::uint32_t i = 0; i < count; ++i) hops_[at + i] = hops[i];
    std::uint32_t a = free_attr_;
    if (a != kNone) {
        free_attr_ = attrs_[a].next;
    } else {
        if (attrs_.push() == nullptr) {
            Range *range = free_hops_.push();
            if (range != nullptr) *range = {at, count};
            return kNone;
        }
        a = static_cast<std::uint32_t>(attrs_.size() - 1);
    }
    std::uint32_t &head = buckets_[hash & (buckets_.size() - 1)];
    attrs_[a] = Attr{prefsrc, nhid, at, count, 1, hash, head};
    head = a;
    ++attr_count_;
    return a;
}

void RouteTable::release(std::uint32_t a) noexcept {
    if (a == kNone || --attrs_[a].refs != 0) return;
    Attr &attr = attrs_[a];
    for (std::uint32_t *link = &buckets_[attr.hash & (buckets_.size() - 1)]; *link != kNone;
         link = &attrs_[*link].next) {
        if (*link != a) continue;
        *link = attr.next;
        break;
    }
    if (attr.hop_count != 0) {
        Range *range = free_hops_.push();
        if (range != nullptr) *range = {attr.hops_at, attr.hop_count};
    }
    attr.next = free_attr_;
    free_attr_ = a;
    --attr_count_;
}

// ---- Devices --------------------------------------------------------------

RouteTable::LinkState *RouteTable::link_state(std::uint32_t ifindex) noexcept {
    const std::size_t at =
        lower_bound(links_, ifindex, [](const LinkState &l) { return l.ifindex; });
    return at < links_.size() && links_[at].ifindex == ifindex ? &links_[at] : nullptr;
}

const RouteTable::LinkState *RouteTable::link_state(std::uint32_t ifindex) const noexcept {
    return const_cast<RouteTable *>(this)->link_state(ifindex);
}

bool RouteTable::put_link(std::uint32_t ifindex, bool up, bool carrier) noexcept {
    if (LinkState *state = link_state(ifindex)) {
        // Coming up, a device's IPv4 hops live again.
        state->up = up;
        state->carrier = carrier;
        return true;
    }
    const std::size_t at =
        lower_bound(links_, ifindex, [](const LinkState &l) { return l.ifindex; });
    LinkState *made = links_.insert(at);
    if (made == nullptr) return false;
    *made = LinkState{ifindex, up, carrier, 0};
    return true;
}

bool RouteTable::put_netconf(const nlmsghdr &message) noexcept {
    const nlattr *tb[NETCONFA_MAX + 1];
    if (!collect(message, sizeof(netconfmsg), tb)) return false;
    const auto *ncm = static_cast<const netconfmsg *>(mnl_nlmsg_get_payload(&message));
    const std::uint8_t bit = ncm->ncm_family == AF_INET ? 1 : ncm->ncm_family == AF_INET6 ? 2 : 0;
    std::uint32_t ifindex = 0, ignore = 0;
    if (bit == 0 || tb[NETCONFA_IFINDEX] == nullptr ||
        tb[NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN] == nullptr)
        return true;
    if (!read_u32(tb[NETCONFA_IFINDEX], ifindex) ||
        !read_u32(tb[NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN], ignore))
        return false;
    std::uint8_t *flags = nullptr;
    if (static_cast<int>(ifindex) == NETCONFA_IFINDEX_ALL) {
        flags = &ignore_linkdown_all_;
    } else if (static_cast<int>(ifindex) == NETCONFA_IFINDEX_DEFAULT) {
        return true;
    } else {
        // Told before its device: kept until the device is.
        if (link_state(ifindex) == nullptr && !put_link(ifindex, true, true)) return false;
        flags = &link_state(ifindex)->ignore_linkdown;
    }
    *flags = static_cast<std::uint8_t>(ignore ? *flags | bit : *flags & ~bit);
    return true;
}

// A hop is dead while its device is down; an IPv4 hop also while its device
// has lost its last IPv4 address; and, where ignore_routes_with_linkdown
// holds for its device, while it has no carrier. A device the
// view does not know counts as up (a hop may name none).
bool RouteTable::hop_alive(const RouteHop &hop, int family) const noexcept {
    if (hop.weight & kDeadHop) return false;
    if (hop.oif == 0) return true;
    const LinkState *state = link_state(hop.oif);
    if (state == nullptr) return true;
    // IPv4 heeds the device's setting or that of all devices; IPv6 only the
    // device's, which writing that of all devices sets on every device.
    const bool ignored = family == AF_INET
                             ? ((ignore_linkdown_all_ | state->ignore_linkdown) & 1) != 0
                             : (state->ignore_linkdown & 2) != 0;
    return state->up && !(ignored && !state->carrier);
}

// ... counting the hops through a device that has just lost its last IPv4
// address (going: 0 for none) as dead too, as the kernel marks them then.
bool RouteTable::all_dead_ipv4(std::uint32_t a, std::uint32_t going) const noexcept {
    const Attr &attr = attrs_[a];
    if (attr.nhid != 0 || attr.hop_count == 0) return false;
    for (std::uint32_t i = 0; i < attr.hop_count; ++i) {
        const RouteHop &hop = hops_[attr.hops_at + i];
        // Without carrier a hop is passed over, never flushed.
        const LinkState *state = hop.oif != 0 ? link_state(hop.oif) : nullptr;
        const bool down = (hop.weight & kDeadHop) || (going != 0 && hop.oif == going) ||
                          (state != nullptr && !state->up);
        if (!down) return false;
    }
    return true;
}

bool RouteTable::mark_hops(std::uint32_t ifindex, bool dead) noexcept {
    // The attribute sets to change, each with its changed copy.
    struct Remap {
        std::uint32_t from, to;
    };
    Array<Remap> remaps;
    for (std::size_t a = 0; a < attrs_.size(); ++a) {
        const Attr attr = attrs_[a];
        if (attr.refs == 0 || attr.nhid != 0 || attr.hop_count < 2) continue;
        bool changes = false;
        for (std::uint32_t i = 0; i < attr.hop_count; ++i) {
            const RouteHop &hop = hops_[attr.hops_at + i];
            changes |= hop.oif == ifindex && ((hop.weight & kDeadHop) != 0) != dead;
        }
        if (!changes) continue;
        merged_.clear();
        for (std::uint32_t i = 0; i < attr.hop_count; ++i) {
            RouteHop *hop = merged_.push();
            if (hop == nullptr) return false;
            *hop = hops_[attr.hops_at + i];
            if (hop->oif == ifindex)
                hop->weight = dead ? hop->weight | kDeadHop : hop->weight & ~kDeadHop;
        }
        const std::uint32_t to = intern(attr.prefsrc, 0, &merged_[0], attr.hop_count);
        Remap *remap = to == kNone ? nullptr : remaps.push();
        if (remap == nullptr) return false;
        *remap = {static_cast<std::uint32_t>(a), to};
    }
    if (remaps.size() == 0) return true;
    auto remap_family = [&](auto &table) {
        for (std::size_t p = 0; p < table.prefix_slots(); ++p)
            for (std::uint32_t r = table.prefix(static_cast<std::uint32_t>(p)).first; r != kNone;
                 r = table.route(r).next)
                for (std::size_t i = 0; i < remaps.size(); ++i)
                    if (table.route(r).attr == remaps[i].from) {
                        ++attrs_[remaps[i].to].refs;
                        release(remaps[i].from);
                        table.route(r).attr = remaps[i].to;
                        break;
                    }
    };
    remap_family(v4_);
    // Each interned copy holds one reference of its own, not a route's.
    for (std::size_t i = 0; i < remaps.size(); ++i) release(remaps[i].to);
    return true;
}

bool RouteTable::uses_device(std::uint32_t a, std::uint32_t ifindex) const noexcept {
    const Attr &attr = attrs_[a];
    for (std::uint32_t i = 0; i < attr.hop_count; ++i)
        if (hops_[attr.hops_at + i].oif == ifindex) return true;
    return false;
}

bool RouteTable::has_prefsrc(std::uint32_t a, std::uint32_t address) const noexcept {
    const ip_addr &source = attrs_[a].prefsrc;
    return source.family == ADRSVC_AF_IPV4 && std::memcmp(source.addr, &address, 4) == 0;
}

// Drops every route whose attribute set is doomed, and the prefixes left
// without routes. Only attribute sets are asked (few), and the routes walked
// only when one is doomed.
template <std::size_t K, class Doomed>
void RouteTable::drop_where(FamilyTable<K> &table, Doomed &&doomed) noexcept {
    bool any = false;
    for (std::size_t a = 0; a < attrs_.size() && !any; ++a)
        any = attrs_[a].refs != 0 && doomed(static_cast<std::uint32_t>(a));
    if (!any) return;
    for (std::size_t p = 0; p < table.prefix_slots(); ++p) {
        auto &prefix = table.prefix(static_cast<std::uint32_t>(p));
        if (prefix.first == kNone) continue;
        for (std::uint32_t *link = &prefix.first; *link != kNone;) {
            const std::uint32_t r = *link;
            if (!doomed(table.route(r).attr)) {
                link = &table.route(r).next;
                continue;
            }
            *link = table.route(r).next;
            release(table.route(r).attr);
            table.free_route(r);
        }
        table.drop_if_empty(static_cast<std::uint32_t>(p));
    }
}

// ---- Applying notifications -----------------------------------------------

namespace {

// Whether a route of IPv6 joins others of its metric into one multipath
// route: unicast through gateways, with no nexthop object, not learnt from
// a router advertisement.
bool joins_multipath(const RouteHop *hops, std::uint32_t count, std::uint32_t nhid,
                     std::uint8_t type, std::uint8_t protocol) noexcept {
    if (nhid != 0 || type != RTN_UNICAST || protocol == RTPROT_RA || count == 0) return false;
    for (std::uint32_t i = 0; i < count; ++i)
        if (hops[i].gateway.family == 0) return false;
    return true;
}

// IPv6 names a hop of a multipath route by its device and gateway.
bool same_path(const RouteHop &a, const RouteHop &b) noexcept {
    return a.oif == b.oif && same_address(a.gateway, b.gateway);
}

}  // namespace

template <std::size_t K>
bool RouteTable::apply_family(FamilyTable<K> &table, const Route &route, bool is_new,
                              std::uint16_t flags) noexcept {
    constexpr bool ipv6 = K == 16;
    const std::uint32_t count = static_cast<std::uint32_t>(scratch_.size());
    // The hops in the kernel's order, which tells apart two IPv4 routes of
    // the same hops in another order.
    RouteHop *hops = count ? &scratch_[0] : nullptr;
    std::uint8_t key[K];
    masked<K>(route.dst, route.dst_len, key);
    const bool multipath =
        ipv6 && joins_multipath(hops, count, route.nhid, route.type, route.protocol);

    if (!is_new) {
        const std::uint32_t p = table.find(key, route.dst_len);
        if (p == kNone) return true;
        // The first route of that metric that is the one told (IPv4: its
        // hops in their order; IPv6: holds the hops told, which go from it);
        // none: it is gone already.
        for (std::uint32_t *link = &table.prefix(p).first; *link != kNone;
             link = &table.route(*link).next) {
            auto &r = table.route(*link);
            const Attr attr = attrs_[r.attr];
            if (r.metric != route.metric || r.type != route.type || attr.nhid != route.nhid ||
                r.protocol != route.protocol || r.scope != route.scope ||
                !same_address(attr.prefsrc, route.prefsrc))
                continue;
            const RouteHop *have = attr.hop_count ? &hops_[attr.hops_at] : nullptr;
            std::uint32_t held = 0;
            for (std::uint32_t i = 0; i < count; ++i) {
                if (!ipv6) {
                    held += i < attr.hop_count && same_told_hop(have[i], hops[i]);
                    continue;
                }
                for (std::uint32_t j = 0; j < attr.hop_count; ++j)
                    if (same_path(have[j], hops[i])) {
                        ++held;
                        break;
                    }
            }
            if (held != count || (!ipv6 && count != attr.hop_count)) continue;
            if (ipv6 && count != 0 && count < attr.hop_count) {
                merged_.clear();
                for (std::uint32_t j = 0; j < attr.hop_count; ++j) {
                    bool gone = false;
                    for (std::uint32_t i = 0; i < count && !gone; ++i)
                        gone = same_path(have[j], hops[i]);
                    if (gone) continue;
                    RouteHop *kept = merged_.push();
                    if (kept == nullptr) return false;
                    *kept = have[j];
                }
                const std::uint32_t a = intern(attr.prefsrc, 0, &merged_[0],
                                               static_cast<std::uint32_t>(merged_.size()));
                if (a == kNone) return false;
                release(r.attr);
                r.attr = a;
                return true;
            }
            const std::uint32_t gone = *link;
            *link = r.next;
            release(table.route(gone).attr);
            table.free_route(gone);
            table.drop_if_empty(p);
            return true;
        }
        return true;
    }

    const std::uint32_t p = table.make(key, route.dst_len);
    if (p == kNone) return false;
    // Made first: the links below point into the routes, which it may move.
    const std::uint32_t r = table.new_route(p);
    if (r == kNone) {
        table.drop_if_empty(p);
        return false;
    }
    auto unused = [&] {
        table.free_route(r);
        table.drop_if_empty(p);
    };
    std::uint32_t *same = nullptr;        // the link to the first route of the same metric
    std::uint32_t *after_same = nullptr;  // the link past the last of the same metric
    std::uint32_t *before_greater = nullptr;
    for (std::uint32_t *link = &table.prefix(p).first;; link = &table.route(*link).next) {
        if (*link == kNone || table.route(*link).metric > route.metric) {
            before_greater = link;
            break;
        }
        if (table.route(*link).metric == route.metric) {
            if (same == nullptr) same = link;
            after_same = &table.route(*link).next;
        }
    }
    if (multipath && same != nullptr && !(flags & NLM_F_REPLACE)) {
        // Joins the first multipath route of that metric: its hops and the
        // ones told (all of them, or those added).
        for (std::uint32_t *link = same;
             *link != kNone && table.route(*link).metric == route.metric;
             link = &table.route(*link).next) {
            auto &joined = table.route(*link);
            const Attr attr = attrs_[joined.attr];
            const RouteHop *have = attr.hop_count ? &hops_[attr.hops_at] : nullptr;
            if (!joins_multipath(have, attr.hop_count, attr.nhid, joined.type, joined.protocol))
                continue;
            table.free_route(r);
            merged_.clear();
            for (std::uint32_t j = 0; j < attr.hop_count; ++j) {
                RouteHop *kept = merged_.push();
                if (kept == nullptr) return false;
                *kept = have[j];
            }
            for (std::uint32_t i = 0; i < count; ++i) {
                bool known = false;
                for (std::uint32_t j = 0; j < attr.hop_count && !known; ++j)
                    known = same_path(hops[i], have[j]);
                if (known) continue;
                RouteHop *added = merged_.push();
                if (added == nullptr) return false;
                *added = hops[i];
            }
            const std::uint32_t a =
                intern(route.prefsrc, 0, &merged_[0], static_cast<std::uint32_t>(merged_.size()));
            if (a == kNone) return false;
            release(joined.attr);
            joined.attr = a;
            joined.protocol = route.protocol;
            joined.scope = route.scope;
            return true;
        }
    }
    const std::uint32_t a = intern(route.prefsrc, route.nhid, hops, count);
    if (a == kNone) {
        unused();
        return false;
    }
    // The kernel holds no two routes alike: one told again (as a dump may
    // already hold what a notification then tells, or as a changed nexthop
    // object is told as a replace of each route through it) keeps its place.
    for (std::uint32_t *link = same;
         link != nullptr && *link != kNone && table.route(*link).metric == route.metric;
         link = &table.route(*link).next)
        if (table.route(*link).attr == a && table.route(*link).type == route.type &&
            table.route(*link).protocol == route.protocol &&
            table.route(*link).scope == route.scope) {
            release(a);
            table.free_route(r);
            return true;
        }
    if (same != nullptr && (flags & NLM_F_REPLACE)) {
        // IPv6 replaces the first route of the metric that is as able to
        // join a multipath route as the one told, else the first of all.
        std::uint32_t *target = same;
        for (std::uint32_t *link = same;
             ipv6 && *link != kNone && table.route(*link).metric == route.metric;
             link = &table.route(*link).next) {
            const auto &have = table.route(*link);
            const Attr &attr = attrs_[have.attr];
            if (joins_multipath(attr.hop_count ? &hops_[attr.hops_at] : nullptr, attr.hop_count,
                                attr.nhid, have.type, have.protocol) == multipath) {
                target = link;
                break;
            }
        }
        auto &replaced = table.route(*target);
        release(replaced.attr);
        replaced = {replaced.next, route.metric, a, route.type, route.protocol, route.scope};
        table.free_route(r);
        return true;
    }
    // IPv4: appended after the routes of its metric, else before them (a
    // prepend); IPv6 always after them.
    std::uint32_t *at = before_greater;
    if (same != nullptr) at = (ipv6 || (flags & NLM_F_APPEND)) ? after_same : same;
    table.route(r) = {*at, route.metric, a, route.type, route.protocol, route.scope};
    *at = r;
    return true;
}

bool RouteTable::load_route(const Route &route, RouteHop *hops, std::uint32_t count) noexcept {
    // A dump marks a hop dead for its device's state (down, or without
    // carrier where that is ignored) as for its device's last IPv4 address
    // gone; only the latter is the table's own mark, as the device's state
    // answers for the rest.
    for (std::uint32_t i = 0; i < count; ++i) {
        RouteHop plain = hops[i];
        plain.weight &= ~kDeadHop;
        if (!hop_alive(plain, route.family)) hops[i] = plain;
    }
    auto add = [&](auto &table, std::size_t size) {
        std::uint8_t key[16] = {};
        std::memcpy(key, route.dst, size);
        const std::uint32_t p = table.make(key, route.dst_len);
        if (p == kNone) return false;
        const std::uint32_t a = intern(route.prefsrc, route.nhid, hops, count);
        const std::uint32_t r = a == kNone ? kNone : table.new_route(p);
        if (r == kNone) {
            release(a);
            table.drop_if_empty(p);
            return false;
        }
        table.route(r) = {kNone, route.metric, a, route.type, route.protocol, route.scope};
        std::uint32_t *link = &table.prefix(p).first;
        while (*link != kNone) link = &table.route(*link).next;
        *link = r;
        return true;
    };
    return route.family == AF_INET ? add(v4_, 4) : add(v6_, 16);
}

bool RouteTable::apply_link(const nlmsghdr &message, bool is_new) noexcept {
    const auto *ifi = fixed_header<ifinfomsg>(message);
    if (ifi == nullptr) return false;
    // A message of another family (AF_BRIDGE: a port joining or leaving a
    // bridge) tells no change of the device itself.
    if (ifi->ifi_family != AF_UNSPEC) return true;
    const auto ifindex = static_cast<std::uint32_t>(ifi->ifi_index);
    const LinkState *before = link_state(ifindex);
    const bool was_up = before == nullptr || before->up;
    if (!is_new) {
        // Every route through a device that goes away goes with it.
        const std::size_t at =
            lower_bound(links_, ifindex, [](const LinkState &l) { return l.ifindex; });
        if (at < links_.size() && links_[at].ifindex == ifindex) links_.erase(at);
        const auto through = [&](std::uint32_t a) { return uses_device(a, ifindex); };
        drop_where(v4_, through);
        drop_where(v6_, through);
        return true;
    }
    const bool up = (ifi->ifi_flags & IFF_UP) != 0;
    if (up && !was_up && !mark_hops(ifindex, false)) return false;
    if (!put_link(ifindex, up, (ifi->ifi_flags & (IFF_RUNNING | IFF_LOWER_UP)) != 0)) return false;
    if (was_up && !up) drop_where(v4_, [&](std::uint32_t a) { return all_dead_ipv4(a, 0); });
    return true;
}

bool RouteTable::apply_address(const nlmsghdr &message, bool is_new,
                               const Tables &tables) noexcept {
    Address address;
    if (!decode_address(message, address)) return false;
    if (address.family != AF_INET || !address.has_local) return true;
    if (is_new) return mark_hops(address.ifindex, false);
    // Routes preferring a source that no device holds any more go, and those
    // only through a device left without IPv4 addresses.
    ip_addr local{};
    put_address(AF_INET, address.local, local);
    if_index ignored = 0;
    if (tables.ip2ifindex(local, ignored) == ADRSVC_ERR_ADDR_NOT_FOUND) {
        std::uint32_t word;
        std::memcpy(&word, address.local, 4);
        drop_where(v4_, [&](std::uint32_t a) { return has_prefsrc(a, word); });
    }
    const LinkEntry *device = tables.link(address.ifindex);
    if (device == nullptr || device->first_v4 == kNone) {
        drop_where(v4_, [&](std::uint32_t a) { return all_dead_ipv4(a, address.ifindex); });
        if (!mark_hops(address.ifindex, true)) return false;
    }
    return true;
}

bool RouteTable::apply(const nlmsghdr &message, const Tables &tables) noexcept {
    switch (message.nlmsg_type) {
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
            Route route;
            bool out_of_memory = false;
            if (!decode_route_hops(message, route, scratch_, out_of_memory)) return false;
            if (!is_kept_route(route)) return true;
            const bool is_new = message.nlmsg_type == RTM_NEWROUTE;
            return route.family == AF_INET ? apply_family(v4_, route, is_new, message.nlmsg_flags)
                                           : apply_family(v6_, route, is_new, message.nlmsg_flags);
        }
        case RTM_NEWLINK:
        case RTM_DELLINK:
            return apply_link(message, message.nlmsg_type == RTM_NEWLINK);
        case RTM_NEWADDR:
        case RTM_DELADDR:
            return apply_address(message, message.nlmsg_type == RTM_NEWADDR, tables);
        case RTM_NEWNETCONF:
            return put_netconf(message);
        case RTM_DELNEXTHOP: {
            const nlattr *tb[NHA_MAX + 1];
            std::uint32_t id = 0;
            if (!collect(message, sizeof(nhmsg), tb) || tb[NHA_ID] == nullptr ||
                !read_u32(tb[NHA_ID], id))
                return false;
            const auto through = [&](std::uint32_t a) { return attrs_[a].nhid == id; };
            drop_where(v4_, through);
            drop_where(v6_, through);
            return true;
        }
        default:
            return true;
    }
}

// ---- Loading --------------------------------------------------------------

namespace {

struct RouteLoad {
    RouteTable &table;
    Array<RouteHop> &hops;
    int family;
    const RouteDumpTap &tap;
    bool out_of_memory = false;
    // A dump interrupted by a change is read again from its start: what its
    // first part gave goes.
    void restart() noexcept {
        table.forget(family);
        if (tap.family == family) tap.restart(tap.context);
    }
    bool take(const nlmsghdr &message) noexcept {
        if (tap.family == family && !tap.take(tap.context, message)) return false;
        if (message.nlmsg_type != RTM_NEWROUTE) return true;
        Route route;
        if (!decode_route_hops(message, route, hops, out_of_memory, DeadHops::mark))
            return !out_of_memory;
        if (!is_kept_route(route)) return true;
        if (!table.load_route(route, hops.size() ? &hops[0] : nullptr,
                              static_cast<std::uint32_t>(hops.size())))
            out_of_memory = true;
        return true;
    }
};

struct LinkLoad {
    RouteTable &table;
    bool out_of_memory = false;
    void restart() noexcept {}
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWLINK) return true;
        const auto *ifi = fixed_header<ifinfomsg>(message);
        if (ifi == nullptr) return false;
        if (!table.put_link(static_cast<std::uint32_t>(ifi->ifi_index),
                            (ifi->ifi_flags & IFF_UP) != 0,
                            (ifi->ifi_flags & (IFF_RUNNING | IFF_LOWER_UP)) != 0))
            out_of_memory = true;
        return true;
    }
};

struct NetconfLoad {
    RouteTable &table;
    void restart() noexcept {}
    bool take(const nlmsghdr &message) noexcept {
        return message.nlmsg_type != RTM_NEWNETCONF || table.put_netconf(message);
    }
};

template <class Load>
std::uint32_t finish(std::uint32_t status, const Load &loader) noexcept {
    if (status != ADRSVC_OK) return status;
    return loader.out_of_memory ? ADRSVC_ERR_NO_MEMORY : ADRSVC_OK;
}

}  // namespace

void RouteTable::forget(int family) noexcept {
    auto empty_out = [this](auto &table) {
        for (std::size_t p = 0; p < table.prefix_slots(); ++p)
            for (std::uint32_t r = table.prefix(static_cast<std::uint32_t>(p)).first; r != kNone;
                 r = table.route(r).next)
                release(table.route(r).attr);
        std::remove_reference_t<decltype(table)> empty;
        empty.begin_bulk();
        table.swap(empty);
    };
    if (family == AF_INET)
        empty_out(v4_);
    else
        empty_out(v6_);
}

std::uint32_t RouteTable::load(Rtnl &rtnl, const RouteDumpTap &tap) noexcept {
    RouteTable fresh;
    put_dump<ifinfomsg>(rtnl, RTM_GETLINK, AF_UNSPEC);
    mnl_attr_put_u32(request_of(rtnl), IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    LinkLoad links{fresh};
    if (const std::uint32_t status = finish(rtnl.dump(links), links)) return status;
    for (int family : {AF_INET, AF_INET6}) {
        put_dump<netconfmsg>(rtnl, RTM_GETNETCONF, family);
        NetconfLoad netconf{fresh};
        if (const std::uint32_t status = rtnl.dump(netconf)) return status;
    }
    fresh.v4_.begin_bulk();
    fresh.v6_.begin_bulk();
    for (int family : {AF_INET, AF_INET6}) {
        RouteLoad loader{fresh, fresh.scratch_, family, tap};
        const std::uint32_t status = dump_table(rtnl, family, RT_TABLE_MAIN, 0, loader);
        if (const std::uint32_t s = finish(status, loader)) return s;
    }
    if (!fresh.v4_.end_bulk() || !fresh.v6_.end_bulk()) return ADRSVC_ERR_NO_MEMORY;
    swap(fresh);
    return ADRSVC_OK;
}

void RouteTable::settle(const Tables &tables) noexcept {
    const auto lost = [&](std::uint32_t a) {
        return attrs_[a].nhid != 0 && tables.nexthops().find(attrs_[a].nhid) == nullptr;
    };
    drop_where(v4_, lost);
    drop_where(v6_, lost);
}

// ---- Answers --------------------------------------------------------------

template <std::size_t K>
bool RouteTable::usable(const FamilyTable<K> &table, std::uint32_t r, int family) const noexcept {
    const auto &route = table.route(r);
    const Attr &attr = attrs_[route.attr];
    if (route.type != RTN_UNICAST || attr.nhid != 0 || attr.hop_count == 0) return true;
    for (std::uint32_t i = 0; i < attr.hop_count; ++i)
        if (hop_alive(hops_[attr.hops_at + i], family)) return true;
    return false;
}

void begin_answer(adrsvc_kernel_route &out, int family, const std::uint8_t *prefix, unsigned len,
                  const Route &route) noexcept {
    // Field by field: the hops past those given stay as they were.
    put_address(family, prefix, out.destination);
    out.prefix_len = len;
    out.type = route.type;
    out.table = RT_TABLE_MAIN;
    out.protocol = route.protocol;
    out.scope = route.scope;
    out.metric = route.metric;
    out.prefsrc = route.prefsrc;
    out.nexthop_id = route.nhid;
    out.hop_count = 0;
}

namespace {

void add_answer_hop(adrsvc_kernel_route &out, const ip_addr &gateway, std::uint32_t oif,
                    std::uint32_t weight) noexcept {
    const std::uint32_t n = out.hop_count++;
    if (n >= ADRSVC_KERNEL_ROUTE_HOPS) return;
    adrsvc_kernel_hop &hop = out.hops[n];
    hop.gateway = gateway;
    std::memset(hop.name, 0, sizeof hop.name);
    hop.index = 0;
    hop.kernel_index = oif;
    hop.weight = weight;
}

}  // namespace

void answer_hops(adrsvc_kernel_route &out, const NexthopObjects &objects, const RouteHop *hops,
                 std::uint32_t count) noexcept {
    if (is_reject(static_cast<std::uint8_t>(out.type))) return;
    if (out.nexthop_id == 0) {
        for (std::uint32_t i = 0; i < count; ++i)
            add_answer_hop(out, hops[i].gateway, hops[i].oif, hops[i].weight & ~kDeadHop);
        return;
    }
    const NexthopObject *object = objects.find(out.nexthop_id);
    if (object == nullptr) return;
    if (object->blackhole) {
        out.type = RTN_BLACKHOLE;
        return;
    }
    if (object->members == 0) {
        add_answer_hop(out, object->gateway, object->oif, 1);
        return;
    }
    // A group's members, in the one order of hops.
    RouteHop members[ADRSVC_KERNEL_ROUTE_HOPS];
    std::uint32_t n = 0, more = 0;
    const GroupMember *list = objects.members(*object);
    for (std::uint32_t i = 0; i < object->members; ++i) {
        const NexthopObject *member = objects.find(list[i].id);
        if (member == nullptr) continue;
        if (n < ADRSVC_KERNEL_ROUTE_HOPS)
            members[n++] = {member->gateway, member->oif, list[i].weight};
        else
            ++more;
    }
    sort_hops(members, n);
    for (std::uint32_t i = 0; i < n; ++i)
        add_answer_hop(out, members[i].gateway, members[i].oif, members[i].weight);
    out.hop_count += more;
}

template <std::size_t K>
std::uint32_t RouteTable::answer(const FamilyTable<K> &table, const std::uint8_t *addr, int family,
                                 adrsvc_kernel_route &out, const Tables &tables) const noexcept {
    std::uint32_t p = table.longest(addr);
    std::uint32_t chosen = kNone;
    while (p != kNone) {
        // The lowest metric first; of one metric, the kernel's order. A
        // prefix none of whose routes is usable passes to a shorter one.
        std::uint32_t best = kNone;
        for (std::uint32_t r = table.prefix(p).first; r != kNone; r = table.route(r).next)
            if (usable(table, r, family) &&
                (best == kNone || table.route(r).metric < table.route(best).metric))
                best = r;
        if (best != kNone) {
            chosen = best;
            break;
        }
        p = table.covering(addr, table.prefix(p).len);
    }
    if (chosen == kNone) return ADRSVC_ERR_NO_ROUTE;
    const auto &route = table.route(chosen);
    const Attr &attr = attrs_[route.attr];
    Route told;
    told.type = route.type;
    told.protocol = route.protocol;
    told.scope = route.scope;
    told.metric = route.metric;
    told.prefsrc = attr.prefsrc;
    told.nhid = attr.nhid;
    begin_answer(out, family, table.prefix(p).addr, table.prefix(p).len, told);
    // The live hops (a route of one hop keeps it), the first of them in the
    // one order of hops.
    RouteHop live[ADRSVC_KERNEL_ROUTE_HOPS];
    std::uint32_t n = 0, more = 0;
    for (std::uint32_t i = 0; i < attr.hop_count; ++i) {
        const RouteHop &hop = hops_[attr.hops_at + i];
        if (!hop_alive(hop, family) && attr.hop_count != 1) continue;
        if (n < ADRSVC_KERNEL_ROUTE_HOPS) {
            live[n++] = hop;
            continue;
        }
        ++more;
        RouteHop *last = std::max_element(live, live + n, hop_less);
        if (hop_less(hop, *last)) *last = hop;
    }
    sort_hops(live, n);
    answer_hops(out, tables.nexthops(), live, n);
    if (attr.nhid == 0) out.hop_count += more;
    for (std::uint32_t i = 0; i < out.hop_count && i < ADRSVC_KERNEL_ROUTE_HOPS; ++i) {
        adrsvc_kernel_hop &hop = out.hops[i];
        if (const LinkEntry *device = hop.kernel_index ? tables.link(hop.kernel_index) : nullptr) {
            std::memcpy(hop.name, device->name, sizeof hop.name);
            hop.index = device->mapped;
        }
    }
    return ADRSVC_OK;
}

std::uint32_t RouteTable::lookup(const ip_addr &dst, adrsvc_kernel_route &out,
                                 const Tables &tables) const noexcept {
    if (dst.family == ADRSVC_AF_IPV4) return answer(v4_, dst.addr, AF_INET, out, tables);
    return answer(v6_, dst.addr, AF_INET6, out, tables);
}

std::size_t RouteTable::bytes() const noexcept {
    return v4_.bytes() + v6_.bytes() + links_.bytes() + attrs_.bytes() + buckets_.bytes() +
           hops_.bytes() + free_hops_.bytes() + scratch_.bytes() + merged_.bytes();
}

void RouteTable::swap(RouteTable &other) noexcept {
    v4_.swap(other.v4_);
    v6_.swap(other.v6_);
    links_.swap(other.links_);
    std::swap(ignore_linkdown_all_, other.ignore_linkdown_all_);
    attrs_.swap(other.attrs_);
    buckets_.swap(other.buckets_);
    hops_.swap(other.hops_);
    free_hops_.swap(other.free_hops_);
    std::swap(free_attr_, other.free_attr_);
    std::swap(attr_count_, other.attr_count_);
    scratch_.swap(other.scratch_);
    merged_.swap(other.merged_);
}

}  // namespace adrsvc::kernel
