// The kernel's own answers over rtnetlink: the interface holding a local
// address, the default route of a family, and the IPv4 address of a device
// or alias label. Each call asks on a socket of its own and keeps nothing.
#include <adrsvc.h>
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/status.h"
#include "kernel/dump.h"
#include "kernel/netlink.h"
#include "validate/ranges.h"

namespace adrsvc::kernel {
namespace {

int kernel_family(std::uint32_t family) noexcept {
    return family == ADRSVC_AF_IPV4 ? AF_INET : family == ADRSVC_AF_IPV6 ? AF_INET6 : AF_UNSPEC;
}

// A dump request of one family: RTM_GETADDR (ifaddrmsg) or RTM_GETROUTE
// (rtmsg); both begin with the family byte.
template <class Header>
void put_dump(Rtnl &rtnl, std::uint16_t type, int family) noexcept {
    nlmsghdr *request = mnl_nlmsg_put_header(rtnl.request_buffer());
    request->nlmsg_type = type;
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto *header = static_cast<Header *>(mnl_nlmsg_put_extra_header(request, sizeof(Header)));
    *reinterpret_cast<unsigned char *>(header) = static_cast<unsigned char>(family);
}

// Receives the one RTM_NEWLINK message of a link request.
struct LinkReply {
    Link link;
    bool seen = false;
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWLINK) return true;
        seen = true;
        return decode_link(message, link);
    }
};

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
    nlmsghdr *request = mnl_nlmsg_put_header(rtnl.request_buffer());
    request->nlmsg_type = RTM_GETLINK;
    request->nlmsg_flags = NLM_F_REQUEST;
    auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(ifindex);
    if (name != nullptr) mnl_attr_put_strz(request, IFLA_IFNAME, name);
    LinkReply reply;
    const std::uint32_t status = ask_one(rtnl, reply, ENODEV);
    if (status == ADRSVC_OK) out = reply.link;
    return status;
}

// The switch interface of a kernel device, 0 when its name is no switch
// interface's (the name mapping leaves it unset or refuses its numbers).
std::uint32_t switch_index(const Link &link) noexcept {
    if_index mapped = 0;
    if (adrsvc_kifname2ifindex(link.name, &mapped) != 0) return 0;
    return mapped;
}

// The kernel indexes of the devices holding an address, in dump order.
struct Holders {
    int family;
    const std::uint8_t *address;
    std::uint32_t *indexes = nullptr;
    std::size_t count = 0, capacity = 0;
    bool out_of_memory = false;

    Holders(int f, const std::uint8_t *a) : family(f), address(a) {}
    ~Holders() { std::free(indexes); }
    Holders(const Holders &) = delete;
    Holders &operator=(const Holders &) = delete;

    void restart() noexcept { count = 0; }
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWADDR) return true;
        Address entry;
        if (!decode_address(message, entry)) return false;
        if (entry.family != family || !entry.has_local ||
            std::memcmp(entry.local, address, address_size(family)) != 0)
            return true;
        if (count == capacity && !grow()) return true;
        indexes[count++] = entry.ifindex;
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

// The default route of a family the kernel prefers.
struct DefaultRoute {
    int family;
    Route best;
    bool seen = false;

    explicit DefaultRoute(int f) : family(f) {}
    void restart() noexcept { seen = false; }
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWROUTE) return true;
        Route route;
        bool found;
        if (!read_main_default(message, family, route, found)) return false;
        if (found && is_preferred(route, seen, best)) {
            best = route;
            seen = true;
        }
        return true;
    }
};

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
        if (entry.has_local && std::strcmp(entry.label, label) == 0) {
            found = entry;
            seen = true;
        }
        return true;
    }
};

// Receives the one RTM_NEWNEXTHOP message of a nexthop request.
struct NexthopReply {
    Nexthop nexthop;
    bool seen = false;
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWNEXTHOP) return true;
        seen = true;
        return decode_nexthop(message, nexthop);
    }
};

// The nexthop object of an id. 0, or a status: ADRSVC_ERR_ADDR_NOT_FOUND
// when there is none (it went away since the route was read).
std::uint32_t ask_nexthop(Rtnl &rtnl, std::uint32_t id, Nexthop &out) noexcept {
    nlmsghdr *request = mnl_nlmsg_put_header(rtnl.request_buffer());
    request->nlmsg_type = RTM_GETNEXTHOP;
    request->nlmsg_flags = NLM_F_REQUEST;
    mnl_nlmsg_put_extra_header(request, sizeof(nhmsg));
    mnl_attr_put_u32(request, NHA_ID, id);
    NexthopReply reply;
    const std::uint32_t status = ask_one(rtnl, reply, ENOENT);
    if (status == ADRSVC_OK) out = reply.nexthop;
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

}  // namespace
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
    put_dump<ifaddrmsg>(rtnl, RTM_GETADDR, family);
    Holders holders(family, addr->addr);
    if (const std::uint32_t status = rtnl.dump(holders)) return status;
    if (holders.out_of_memory) return ADRSVC_ERR_NO_MEMORY;
    // A device that went away since the dump no longer holds the address.
    for (std::size_t i = 0; i < holders.count; ++i) {
        Link link;
        const std::uint32_t status = ask_link(rtnl, holders.indexes[i], nullptr, link);
        if (status == ADRSVC_ERR_ADDR_NOT_FOUND) continue;
        if (status != ADRSVC_OK) return status;
        const if_index mapped = switch_index(link);
        if (per_link) {
            if (mapped != 0 && mapped == *index) return ADRSVC_OK;
            continue;
        }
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
    put_dump<rtmsg>(rtnl, RTM_GETROUTE, kfamily);
    DefaultRoute route(kfamily);
    if (const std::uint32_t status = rtnl.dump(route)) return status;
    if (!route.seen) return ADRSVC_ERR_NO_DEFAULT_ROUTE;
    if (const std::uint32_t status = resolve_nexthop(rtnl, route.best)) return status;
    if_index mapped = 0;
    if (route.best.oif != 0) {
        Link link;
        const std::uint32_t status = ask_link(rtnl, route.best.oif, nullptr, link);
        if (status != ADRSVC_OK && status != ADRSVC_ERR_ADDR_NOT_FOUND) return status;
        if (status == ADRSVC_OK) mapped = switch_index(link);
    }
    *index = mapped;
    if (route.best.gateway.family == 0) return ADRSVC_ERR_NO_GATEWAY;
    *gateway = route.best.gateway;
    return ADRSVC_OK;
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
    put_dump<ifaddrmsg>(rtnl, RTM_GETADDR, AF_INET);
    static_cast<ifaddrmsg *>(mnl_nlmsg_get_payload(static_cast<nlmsghdr *>(rtnl.request_buffer())))
        ->ifa_index = link.ifindex;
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
