// The route the kernel takes for an address in its main table, asked of the
// kernel itself: its own lookup, or a dump of the main table where the
// lookup may end in what the main table does not hold.
#include <adrsvc.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "common/status.h"
#include "kernel/switch_index.h"
#include "kernel/netlink.h"
#include "kernel/routes.h"

namespace adrsvc::kernel {
namespace {

// Whether the prefix dst/len holds addr.
bool holds(const std::uint8_t *dst, unsigned len, const std::uint8_t *addr) noexcept {
    const unsigned bytes = len / 8, bits = len % 8;
    if (std::memcmp(dst, addr, bytes) != 0) return false;
    if (bits == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> bits);
    return (dst[bytes] & mask) == (addr[bytes] & mask);
}

// A route that traffic can take: a reject type, through a nexthop object,
// or with a hop the kernel does not mark dead.
bool is_usable(const Route &route, std::size_t live_hops, std::uint32_t dead_hops) noexcept {
    return route.type != RTN_UNICAST || route.nhid != 0 || live_hops != 0 || dead_hops == 0;
}

bool copy_hops(const Array<RouteHop> &from, Array<RouteHop> &to) noexcept {
    to.clear();
    for (std::size_t i = 0; i < from.size(); ++i) {
        RouteHop *hop = to.push();
        if (hop == nullptr) return false;
        *hop = from[i];
    }
    return true;
}

// The one route of the kernel's lookup.
struct LookupReply {
    Route route;
    Array<RouteHop> hops;
    std::uint32_t dead = 0;
    bool seen = false;
    bool out_of_memory = false;
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWROUTE) return true;
        seen = true;
        dead = 0;
        return decode_route_hops(message, route, hops, out_of_memory, DeadHops::skip, &dead) ||
               out_of_memory;
    }
};

// The main table's route for an address, searched in a dump of the table:
// the longest prefix, then the lowest metric, then the first listed.
struct MainSearch {
    int family;
    const std::uint8_t *addr;
    Route best;
    Array<RouteHop> best_hops;
    bool seen = false;
    Array<RouteHop> hops;
    bool out_of_memory = false;

    MainSearch(int f, const std::uint8_t *a) : family(f), addr(a) {}
    void restart() noexcept { seen = false; }
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWROUTE || out_of_memory) return true;
        const auto *rtm = fixed_header<rtmsg>(message);
        if (rtm == nullptr) return false;
        // Only a route of that family at least as long as the best may win.
        if (rtm->rtm_family != family || (seen && rtm->rtm_dst_len < best.dst_len)) return true;
        Route route;
        std::uint32_t dead = 0;
        if (!decode_route_hops(message, route, hops, out_of_memory, DeadHops::skip, &dead))
            return out_of_memory;
        if (!is_kept_route(route) || !holds(route.dst, route.dst_len, addr) ||
            !is_usable(route, hops.size(), dead))
            return true;
        if (seen && route.dst_len == best.dst_len && route.metric >= best.metric) return true;
        best = route;
        seen = true;
        if (!copy_hops(hops, best_hops)) out_of_memory = true;
        return true;
    }
};

// A nexthop object (and a group's members) into objects; one gone is left
// out.
struct NexthopReply {
    NexthopObjects &objects;
    bool out_of_memory = false;
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWNEXTHOP) return true;
        return objects.put(message, out_of_memory) || out_of_memory;
    }
};

std::uint32_t ask_nexthop_object(Rtnl &rtnl, std::uint32_t id, NexthopObjects &objects) noexcept {
    put_request<nhmsg>(rtnl, RTM_GETNEXTHOP);
    mnl_attr_put_u32(request_of(rtnl), NHA_ID, id);
    NexthopReply reply{objects};
    bool interrupted;
    const std::uint32_t status = rtnl.exchange(visitor_of(reply), &interrupted);
    if (status == system_status(ENOENT)) return ADRSVC_OK;
    if (status != ADRSVC_OK) return status;
    return reply.out_of_memory ? ADRSVC_ERR_NO_MEMORY : ADRSVC_OK;
}

std::uint32_t ask_nexthops(Rtnl &rtnl, std::uint32_t id, NexthopObjects &objects) noexcept {
    if (const std::uint32_t status = ask_nexthop_object(rtnl, id, objects)) return status;
    const NexthopObject *group = objects.find(id);
    if (group == nullptr || group->members == 0) return ADRSVC_OK;
    const std::uint32_t count = group->members;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The array may move as members are added: read the member anew.
        const std::uint32_t member = objects.members(*objects.find(id))[i].id;
        if (const std::uint32_t status = ask_nexthop_object(rtnl, member, objects)) return status;
    }
    return ADRSVC_OK;
}

std::uint32_t route_get(const ip_addr &dst, adrsvc_kernel_route &out) noexcept {
    const int family = dst.family == ADRSVC_AF_IPV4 ? AF_INET : AF_INET6;
    const unsigned bits = family == AF_INET ? 32 : 128;
    Rtnl rtnl;
    if (const std::uint32_t status = rtnl.open()) return status;
    auto *rtm = put_request<rtmsg>(rtnl, RTM_GETROUTE);
    rtm->rtm_family = static_cast<unsigned char>(family);
    rtm->rtm_dst_len = static_cast<unsigned char>(bits);
    // The matching route as it stands in its table, and that table.
    rtm->rtm_flags = RTM_F_FIB_MATCH | RTM_F_LOOKUP_TABLE;
    mnl_attr_put(request_of(rtnl), RTA_DST, bits / 8, dst.addr);
    LookupReply reply;
    bool interrupted;
    const std::uint32_t asked = rtnl.exchange(visitor_of(reply), &interrupted);
    if (asked == ADRSVC_OK && reply.out_of_memory) return ADRSVC_ERR_NO_MEMORY;
    const Route *route = nullptr;
    Array<RouteHop> *hops = nullptr;
    // A unicast route of the main table is the main table's answer. A local
    // or broadcast route may be the local table's (the kernel names the main
    // table for both when no rules of its own are set); a reject route is
    // told only by its errno; a failure may be a rule's: the dump decides.
    MainSearch search(family, dst.addr);
    if (asked == ADRSVC_OK && reply.seen && reply.route.type == RTN_UNICAST &&
        is_kept_route(reply.route) && is_usable(reply.route, reply.hops.size(), reply.dead)) {
        route = &reply.route;
        hops = &reply.hops;
    } else {
        // Strictly checked, the kernel dumps the main table alone.
        rtnl.check_strictly();
        if (const std::uint32_t status = dump_table(rtnl, family, RT_TABLE_MAIN, 0, search))
            return status;
        if (search.out_of_memory) return ADRSVC_ERR_NO_MEMORY;
        if (!search.seen) return ADRSVC_ERR_NO_ROUTE;
        route = &search.best;
        hops = &search.best_hops;
    }
    NexthopObjects objects;
    if (route->nhid != 0)
        if (const std::uint32_t status = ask_nexthops(rtnl, route->nhid, objects)) return status;
    adrsvc_kernel_route answer;
    begin_answer(answer, family, route->dst, route->dst_len, *route);
    RouteHop *first = hops->size() ? &(*hops)[0] : nullptr;
    sort_hops(first, hops->size());
    answer_hops(answer, objects, first, static_cast<std::uint32_t>(hops->size()));
    // Each hop's device by its name, asked of the socket's own namespace.
    for (std::uint32_t i = 0; i < answer.hop_count && i < ADRSVC_KERNEL_ROUTE_HOPS; ++i) {
        adrsvc_kernel_hop &hop = answer.hops[i];
        if (hop.kernel_index == 0) continue;
        ifreq request{};
        request.ifr_ifindex = static_cast<int>(hop.kernel_index);
        if (ioctl(rtnl.fd(), SIOCGIFNAME, &request) != 0) {
            if (errno == ENODEV) continue;  // gone meanwhile
            return system_status(errno);
        }
        Link link;
        link.ifindex = hop.kernel_index;
        std::memcpy(link.name, request.ifr_name, sizeof link.name - 1);
        std::memcpy(hop.name, link.name, sizeof hop.name);
        hop.index = device_switch_index(link);
    }
    out = answer;
    return ADRSVC_OK;
}

}  // namespace
}  // namespace adrsvc::kernel

extern "C" uint32_t adrsvc_kernel_route_get(const ip_addr *dst,
                                            adrsvc_kernel_route *route) noexcept {
    if (dst->family != ADRSVC_AF_IPV4 && dst->family != ADRSVC_AF_IPV6)
        return ADRSVC_ERR_INVALID_FAMILY;
    return adrsvc::kernel::route_get(*dst, *route);
}
