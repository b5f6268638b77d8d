// The kernel's own answers over rtnetlink: the interface holding a local
// address, the default route of a family, and the IPv4 address of a device
// or alias label. Each call asks on a socket of its own and keeps nothing.
#include <adrsvc.h>
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/status.h"
#include "kernel/switch_index.h"
#include "kernel/default_lookup.h"
#include "kernel/dump.h"
#include "kernel/netlink.h"
#include "validate/ranges.h"

namespace adrsvc::kernel {
namespace {

int kernel_family(std::uint32_t family) noexcept {
    return family == ADRSVC_AF_IPV4 ? AF_INET : family == ADRSVC_AF_IPV6 ? AF_INET6 : AF_UNSPEC;
}

// Receives the one message of type Type that answers a request for one
// object, decoded into record.
template <class Record, std::uint16_t Type, bool (*Decode)(const nlmsghdr &, Record &) noexcept>
struct OneReply {
    Record record;
    bool seen = false;
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != Type) return true;
        seen = true;
        return Decode(message, record);
    }
};
using LinkReply = OneReply<Link, RTM_NEWLINK, decode_link>;
using AddressReply = OneReply<Address, RTM_NEWADDR, decode_address>;
using RouteReply = OneReply<Route, RTM_NEWROUTE, decode_route>;
using NexthopReply = OneReply<Nexthop, RTM_NEWNEXTHOP, decode_nexthop>;

// Sends the request in rtnl's buffer for one object and reads its answer
// into reply; the kernel's missing errno (the object is not there) is
// ADRSVC_ERR_ADDR_NOT_FOUND, and an answer without the object a bad reply.
template <class Reply>
std::uint32_t ask_one(Rtnl &rtnl, Reply &reply, int missing) noexcept {
    bool interrupted;
    const std::uint32_t status = rtnl.exchange(visitor_of(reply), &interrupted);
    if (status == system_status(missing)) return ADRSVC_ERR_ADDR_NOT_FOUND;
    if (status != ADRSVC_OK) return status;
    return reply.seen ? ADRSVC_OK : ADRSVC_ERR_BAD_REPLY;
}

// The device of a kernel index, or of a name (index 0). 0, or a status:
// ADRSVC_ERR_ADDR_NOT_FOUND when there is no such device.
std::uint32_t ask_link(Rtnl &rtnl, std::uint32_t ifindex, const char *name, Link &out) noexcept {
    put_request<ifinfomsg>(rtnl, RTM_GETLINK)->ifi_index = static_cast<int>(ifindex);
    if (name != nullptr) mnl_attr_put_strz(request_of(rtnl), IFLA_IFNAME, name);
    // The name is all that is read: the kernel need not add up the counters.
    mnl_attr_put_u32(request_of(rtnl), IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    LinkReply reply;
    const std::uint32_t status = ask_one(rtnl, reply, ENODEV);
    if (status == ADRSVC_OK) out = reply.record;
    return status;
}

// The switch interface of a kernel device, 0 when its name is no switch
// interface's (the name mapping leaves it unset or refuses its numbers).
std::uint32_t switch_index(const Link &link) noexcept {
    if_index mapped = 0;
    if (adrsvc_kifname2ifindex(link.name, &mapped) != 0) return 0;
    return mapped;
}

// Kernel device indexes in the order a dump gave them.
struct IndexList {
    std::uint32_t *indexes = nullptr;
    std::size_t count = 0, capacity = 0;
    bool out_of_memory = false;

    IndexList() = default;
    ~IndexList() { std::free(indexes); }
    IndexList(const IndexList &) = delete;
    IndexList &operator=(const IndexList &) = delete;

    // True: a failed allocation is no malformed reply; out_of_memory says it.
    bool add(std::uint32_t ifindex) noexcept {
        if (count == capacity && !grow()) return true;
        indexes[count++] = ifindex;
        return true;
    }
    bool grow() noexcept {
        const std::size_t more = capacity == 0 ? 4 : capacity * 2;
        void *bigger = std::realloc(indexes, more * sizeof *indexes);
        if (bigger == nullptr) return !(out_of_memory = true);
        indexes = static_cast<std::uint32_t *>(bigger);
        capacity = more;
        return true;
    }
};

// The devices holding an address, in dump order. With stop_at set (a device
// known to hold it), the dump is read only up to that device's first
// address: the dump goes by index, and a device listed later cannot come
// first while the rule prefers the lower index.
struct Holders {
    int family;
    const std::uint8_t *address;
    std::uint32_t stop_at = 0;
    bool stopped = false;
    IndexList list;

    Holders(int f, const std::uint8_t *a, std::uint32_t known)
        : family(f), address(a), stop_at(holds_first(1, true, 2) ? known : 0) {}
    void restart() noexcept {
        list.count = 0;
        stopped = false;
    }
    bool enough() const noexcept { return stopped; }
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWADDR || stopped) return true;
        const auto *ifa = fixed_header<ifaddrmsg>(message);
        if (ifa == nullptr) return false;
        if (stop_at != 0 && ifa->ifa_index == stop_at) {
            stopped = true;
            return list.add(stop_at);
        }
        Address entry;
        if (!decode_address(message, entry)) return false;
        if (entry.family != family || !entry.has_local ||
            std::memcmp(entry.local, address, address_size(family)) != 0)
            return true;
        return list.add(entry.ifindex);
    }
};

// The devices whose names map to one switch interface, in dump order.
struct Mapped {
    if_index wanted;
    IndexList list;

    explicit Mapped(if_index w) : wanted(w) {}
    void restart() noexcept { list.count = 0; }
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWLINK) return true;
        Link link;
        if (!decode_link(message, link)) return false;
        return switch_index(link) != wanted || list.add(link.ifindex);
    }
};

// Receives the one route of a route lookup: whether it is the local route
// the kernel made for an IPv4 address of a device (type local, the address
// alone, protocol kernel, the address as its source). Its table is not
// looked at: without rules of their own the kernel keeps the local and main
// tables as one and names the main table.
struct LocalRoute {
    const std::uint8_t *address;
    std::uint32_t ifindex = 0;  // 0: it is no such route

    explicit LocalRoute(const std::uint8_t *a) : address(a) {}
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWROUTE) return true;
        Route route;
        if (!decode_route(message, route)) return false;
        if (route.protocol == RTPROT_KERNEL && route.type == RTN_LOCAL && route.dst_len == 32 &&
            std::memcmp(route.dst, address, 4) == 0 && route.prefsrc.family == ADRSVC_AF_IPV4 &&
            std::memcmp(route.prefsrc.addr, address, 4) == 0)
            ifindex = route.oif;
        return true;
    }
};

// The device holding an IPv6 address by the kernel's own lookup of it, on
// the device of kernel index ifindex alone, or on any (0). 0 with *holder
// (0: not on that device), or a status: ADRSVC_ERR_ADDR_NOT_FOUND when no
// device holds it.
std::uint32_t ask_ipv6_address(Rtnl &rtnl, std::uint32_t ifindex, const std::uint8_t *address,
                               std::uint32_t &holder) noexcept {
    holder = 0;
    auto *ifa = put_request<ifaddrmsg>(rtnl, RTM_GETADDR);
    ifa->ifa_family = AF_INET6;
    ifa->ifa_index = ifindex;
    mnl_attr_put(request_of(rtnl), IFA_ADDRESS, 16, address);
    AddressReply reply;
    const std::uint32_t status = ask_one(rtnl, reply, EADDRNOTAVAIL);
    if (ifindex != 0 && status == system_status(ENODEV)) return ADRSVC_OK;  // the device is gone
    if (status != ADRSVC_OK) return status;
    if (reply.record.family != AF_INET6 || !reply.record.has_local ||
        std::memcmp(reply.record.local, address, 16) != 0)
        return ADRSVC_ERR_BAD_REPLY;
    // A device gone since it was named is no filter to the kernel any more.
    if (ifindex == 0 || reply.record.ifindex == ifindex) holder = reply.record.ifindex;
    return ADRSVC_OK;
}

// Whether a device that maps to the switch interface wanted holds an IPv6
// link-local address: the devices by a link dump, then the kernel's lookup
// of the address on each. 0 or a status: ADRSVC_ERR_ADDR_NOT_FOUND when none
// holds it.
std::uint32_t find_on_interface(Rtnl &rtnl, const std::uint8_t *address, if_index wanted) noexcept {
    put_dump<ifinfomsg>(rtnl, RTM_GETLINK, AF_UNSPEC);
    mnl_attr_put_u32(request_of(rtnl), IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    Mapped mapped(wanted);
    if (const std::uint32_t status = rtnl.dump(mapped)) return status;
    if (mapped.list.out_of_memory) return ADRSVC_ERR_NO_MEMORY;
    for (std::size_t i = 0; i < mapped.list.count; ++i) {
        std::uint32_t holder;
        const std::uint32_t status =
            ask_ipv6_address(rtnl, mapped.list.indexes[i], address, holder);
        if (status == ADRSVC_ERR_ADDR_NOT_FOUND) continue;
        if (status != ADRSVC_OK) return status;
        if (holder != 0) return ADRSVC_OK;
    }
    return ADRSVC_ERR_ADDR_NOT_FOUND;
}

// One device known to hold a local address, asked without a dump: for IPv6
// the kernel's own lookup of the address (ADRSVC_ERR_ADDR_NOT_FOUND when no
// device holds it), for IPv4 its route lookup of the address, which ends in
// the local route it made for the address when a running device holds it.
// *known is 0 when the answer needs the dump (IPv4: the address is held by
// no running device, only by one in another table, or not at all).
std::uint32_t ask_known_holder(Rtnl &rtnl, int family, const std::uint8_t *address,
                               std::uint32_t &known) noexcept {
    if (family == AF_INET6) return ask_ipv6_address(rtnl, 0, address, known);
    known = 0;
    auto *rtm = put_request<rtmsg>(rtnl, RTM_GETROUTE);
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = 32;
    // The matching route as it is in its table, not the route made of it.
    rtm->rtm_flags = RTM_F_FIB_MATCH;
    mnl_attr_put(request_of(rtnl), RTA_DST, 4, address);
    LocalRoute reply(address);
    bool interrupted;
    // A lookup that ends in no route, or any refusal, leaves it to the dump.
    if (rtnl.exchange(visitor_of(reply), &interrupted) == ADRSVC_OK) known = reply.ifindex;
    return ADRSVC_OK;
}

// The default route of a family the kernel prefers in one table; an IPv4
// table is read only up to its defaults.
struct DefaultRoute {
    int family;
    std::uint32_t table;
    Route best;
    bool seen = false;
    bool past_defaults = false;

    DefaultRoute(int f, std::uint32_t t) : family(f), table(t) {}
    void restart() noexcept { seen = past_defaults = false; }
    bool enough() const noexcept { return past_defaults; }
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWROUTE || past_defaults) return true;
        Route route;
        bool found;
        if (!read_default(message, family, table, route, found, past_defaults)) return false;
        if (found && is_preferred(route, seen, best)) {
            best = route;
            seen = true;
        }
        return true;
    }
};

// The main table's default route through a dump of that table (all tables
// where the kernel does not filter).
std::uint32_t dump_default(Rtnl &rtnl, int family, DefaultRoute &route) noexcept {
    return dump_table(rtnl, family, static_cast<std::uint8_t>(route.table), 0, route);
}

// The kernel's route lookup of 0.0.0.1 (in 0.0.0.0/8, which is never
// routed): true with out filled when it ends in a main-table default of the
// rule that is not dead. It stands for the rule only where it is the one
// default of the lowest metric (default_lookup.h).
bool look_up_default(Rtnl &rtnl, Route &out) noexcept {
    auto *rtm = put_request<rtmsg>(rtnl, RTM_GETROUTE);
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = 32;
    // The matching route as it is in its table, and the table it was found in.
    rtm->rtm_flags = RTM_F_FIB_MATCH | RTM_F_LOOKUP_TABLE;
    const std::uint8_t only_by_default[4] = {0, 0, 0, 1};
    mnl_attr_put(request_of(rtnl), RTA_DST, sizeof only_by_default, only_by_default);
    RouteReply reply;
    bool interrupted;
    if (rtnl.exchange(visitor_of(reply), &interrupted) != ADRSVC_OK || !reply.seen ||
        !is_main_default(reply.record, AF_INET) || is_dead(reply.record))
        return false;
    out = reply.record;
    return true;
}

// The first IPv4 address of a device that carries a label.
struct Labelled {
    std::uint32_t ifindex;
    const char *label;
    Address found;
    bool seen = false;

    Labelled(std::uint32_t i, const char *l) : ifindex(i), label(l) {}
    void restart() noexcept { seen = false; }
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWADDR || seen) return true;
        const auto *ifa = fixed_header<ifaddrmsg>(message);
        if (ifa == nullptr) return false;
        if (ifa->ifa_family != AF_INET || ifa->ifa_index != ifindex) return true;
        Address entry;
        if (!decode_address(message, entry)) return false;
        if (has_label(entry, label)) {
            found = entry;
            seen = true;
        }
        return true;
    }
};

// The nexthop object of an id. 0, or a status: ADRSVC_ERR_ADDR_NOT_FOUND
// when there is none (it went away since the route was read).
std::uint32_t ask_nexthop(Rtnl &rtnl, std::uint32_t id, Nexthop &out) noexcept {
    put_request<nhmsg>(rtnl, RTM_GETNEXTHOP);
    mnl_attr_put_u32(request_of(rtnl), NHA_ID, id);
    NexthopReply reply;
    const std::uint32_t status = ask_one(rtnl, reply, ENOENT);
    if (status == ADRSVC_OK) out = reply.record;
    return status;
}

// Fills a route's interface and gateway from the nexthop object it names (a
// group: its first member), as the kernel forwards through it; a route that
// names none is left as it is. A missing object leaves neither.
std::uint32_t resolve_nexthop(Rtnl &rtnl, Route &route) noexcept {
    if (route.nhid == 0) return ADRSVC_OK;
    Nexthop nexthop;
    std::uint32_t status = ask_nexthop(rtnl, route.nhid, nexthop);
    if (status == ADRSVC_OK && nexthop.first_member != 0)
        status = ask_nexthop(rtnl, nexthop.first_member, nexthop);
    route.oif = 0;
    route.gateway = ip_addr{};
    if (status == ADRSVC_ERR_ADDR_NOT_FOUND) return ADRSVC_OK;
    if (status != ADRSVC_OK) return status;
    route.oif = nexthop.oif;
    route.gateway = nexthop.gateway;
    return ADRSVC_OK;
}

// A default route's next hop as the kernel forwards through it, and its
// interface: *mapped 0 when its device has no switch name, or it names none;
// device, when given, gets the device's name ("" for none).
std::uint32_t interface_of(Rtnl &rtnl, Route &route, if_index &mapped,
                           char (*device)[kNameSize] = nullptr) noexcept {
    mapped = 0;
    if (const std::uint32_t status = resolve_nexthop(rtnl, route)) return status;
    if (route.oif == 0) return ADRSVC_OK;
    Link link;
    const std::uint32_t status = ask_link(rtnl, route.oif, nullptr, link);
    if (status == ADRSVC_OK) mapped = switch_index(link);
    if (status == ADRSVC_OK && device != nullptr) std::memcpy(*device, link.name, kNameSize);
    return status == ADRSVC_ERR_ADDR_NOT_FOUND ? ADRSVC_OK : status;
}

}  // namespace

std::uint32_t device_switch_index(const Link &link) noexcept { return switch_index(link); }

}  // namespace adrsvc::kernel

using namespace adrsvc::kernel;

extern "C" {

uint32_t adrsvc_kernel_ip2ifindex(const ip_addr *addr, if_index *index) noexcept {
    const int family = kernel_family(addr->family);
    if (family == AF_UNSPEC) return ADRSVC_ERR_INVALID_FAMILY;
    const bool per_link = adrsvc::validate::is_link_local(*addr);
    if (per_link && *index == 0) return ADRSVC_ERR_INVALID_ADDR;
    Rtnl rtnl;
    if (const std::uint32_t status = rtnl.open()) return status;
    if (per_link) return find_on_interface(rtnl, addr->addr, *index);
    // With a device known to hold it, the dump is read only up to that
    // device, in small pieces.
    rtnl.read_small_pieces();
    std::uint32_t known = 0;
    if (const std::uint32_t status = ask_known_holder(rtnl, family, addr->addr, known))
        return status;
    // The known holder is most often the answer: its device is asked before
    // the dump, which leaves its socket.
    Link known_link;
    std::uint32_t known_status = ADRSVC_ERR_ADDR_NOT_FOUND;
    if (known != 0) {
        known_status = ask_link(rtnl, known, nullptr, known_link);
        if (known_status != ADRSVC_OK && known_status != ADRSVC_ERR_ADDR_NOT_FOUND)
            return known_status;
    } else {
        rtnl.read_large_pieces();
    }
    put_dump<ifaddrmsg>(rtnl, RTM_GETADDR, family);
    Holders holders(family, addr->addr, known);
    if (const std::uint32_t status = rtnl.dump(holders)) return status;
    if (holders.list.out_of_memory) return ADRSVC_ERR_NO_MEMORY;
    rtnl.read_large_pieces();
    // The holders in the order that answers; a device that went away since
    // the dump no longer holds the address.
    IndexList &list = holders.list;
    for (std::size_t i = 0; i < list.count; ++i) {
        for (std::size_t j = i + 1; j < list.count; ++j)
            if (holds_first(list.indexes[j], true, list.indexes[i]))
                std::swap(list.indexes[i], list.indexes[j]);
        Link link = known_link;
        const std::uint32_t status = list.indexes[i] == known
                                         ? known_status
                                         : ask_link(rtnl, list.indexes[i], nullptr, link);
        if (status == ADRSVC_ERR_ADDR_NOT_FOUND) continue;
        if (status != ADRSVC_OK) return status;
        const if_index mapped = switch_index(link);
        if (mapped == 0) return ADRSVC_ERR_NO_SWITCH_NAME;
        *index = mapped;
        return ADRSVC_OK;
    }
    return ADRSVC_ERR_ADDR_NOT_FOUND;
}

uint32_t adrsvc_kernel_default_gw(uint32_t family, ip_addr *gateway, if_index *index) noexcept {
    const int kfamily = kernel_family(family);
    if (kfamily == AF_UNSPEC) return ADRSVC_ERR_INVALID_FAMILY;
    Rtnl rtnl;
    if (const std::uint32_t status = rtnl.open()) return status;
    // Kernels that check requests strictly dump only the table asked for.
    rtnl.check_strictly();
    DefaultRoute route(kfamily, RT_TABLE_MAIN);
    if_index mapped = 0;
    if (kfamily == AF_INET) {
        // An IPv4 table lists its defaults first and its dump is left after
        // them, so its pieces are small.
        rtnl.read_small_pieces();
        // The dump's first piece may cost a walk past many local routes; the
        // kernel's listing and lookup answer where no two defaults share the
        // lowest metric.
        ListedDefault listed[kMostListed];
        const int defaults = listed_defaults(listed);
        if (defaults == 0) return ADRSVC_ERR_NO_DEFAULT_ROUTE;
        if (defaults > 0 && look_up_default(rtnl, route.best)) {
            char device[kNameSize] = "";
            if (const std::uint32_t status = interface_of(rtnl, route.best, mapped, &device))
                return status;
            route.seen = is_lowest_listed(route.best, device, listed, defaults);
        }
    }
    if (!route.seen) {
        if (const std::uint32_t status = dump_default(rtnl, kfamily, route)) return status;
        if (!route.seen) return ADRSVC_ERR_NO_DEFAULT_ROUTE;
        rtnl.read_large_pieces();
        if (const std::uint32_t status = interface_of(rtnl, route.best, mapped)) return status;
    }
    return default_answer(route.best, route.best.gateway, mapped, *gateway, *index);
}

uint32_t adrsvc_kernel_ipv4_info(const char *name, struct in_addr *address,
                                 struct in_addr *broadcast, struct in_addr *netmask) noexcept {
    char device[kNameSize];
    if (!device_of(name, device)) return ADRSVC_ERR_ADDR_NOT_FOUND;
    Rtnl rtnl;
    if (const std::uint32_t status = rtnl.open()) return status;
    Link link;
    if (const std::uint32_t status = ask_link(rtnl, 0, device, link)) return status;
    // Kernels that check requests strictly dump only the device's addresses;
    // others dump all, and the search passes the rest over.
    rtnl.check_strictly();
    put_dump<ifaddrmsg>(rtnl, RTM_GETADDR, AF_INET)->ifa_index = link.ifindex;
    Labelled labelled(link.ifindex, name);
    if (const std::uint32_t status = rtnl.dump(labelled)) return status;
    if (!labelled.seen) return ADRSVC_ERR_ADDR_NOT_FOUND;
    std::memcpy(&address->s_addr, labelled.found.local, 4);
    broadcast->s_addr = 0;
    if (labelled.found.has_broadcast) std::memcpy(&broadcast->s_addr, labelled.found.broadcast, 4);
    netmask->s_addr = htonl(
        adrsvc::validate::leading_bits(std::min<std::uint32_t>(labelled.found.prefix_len, 32)));
    return ADRSVC_OK;
}

}  // extern "C"
