// The view's route table: the main table of both families as the kernel's
// dumps and notifications give it, and the route the kernel takes for an
// address, by longest prefix, then metric, then the kernel's own order.
//
// Compact: a prefix is one record (its address, length and first route), a
// route 16 bytes (metric, type, protocol, scope and an attribute set), and
// what routes share (the preferred source, the nexthop object and the next
// hops) is interned once as an attribute set. The longest-prefix search is a
// trie of 256-way nodes, one per byte of the address, whose slots hold the
// best prefix below them (route_trie.h), so that a lookup reads one slot per
// byte and allocates nothing.
//
// What the kernel changes without telling (IPv4 routes through a device
// that goes down, goes away or loses its last IPv4 address, or whose
// preferred source goes; routes of a nexthop object that goes; multipath
// hops through a device that is down) is done here as the kernel does it.
#ifndef ADRSVC_KERNEL_ROUTES_H
#define ADRSVC_KERNEL_ROUTES_H

#include <adrsvc.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>

#include "kernel/dump.h"
#include "kernel/netlink.h"
#include "kernel/nexthops.h"
#include "kernel/route_trie.h"
#include "kernel/table.h"

namespace adrsvc::kernel {

class Tables;

struct RouteHop {
    ip_addr gateway;  // family 0: none
    std::uint32_t oif;
    std::uint32_t weight;  // 1..256, and kDeadHop when the kernel marked it dead
};

// An IPv4 hop the kernel marked dead when its device lost its last IPv4
// address; it lives again when the device gets one or comes up.
inline constexpr std::uint32_t kDeadHop = 0x80000000u;

// What becomes of the hops a route message marks dead, as its hops are
// kept: kept as the others, passed over, or (IPv4 hops of several that the
// kernel marks dead) kept as kDeadHop.
enum class DeadHops { keep, skip, mark };

// Decodes a route message (dump.h) and every next hop of it into hops
// (cleared first; none for a route through a nexthop object); *dead counts
// the hops passed over. False when malformed or when hops cannot grow
// (*out_of_memory).
bool decode_route_hops(const nlmsghdr &nlh, Route &out, Array<RouteHop> &hops, bool &out_of_memory,
                       DeadHops dead_hops = DeadHops::keep, std::uint32_t *dead = nullptr) noexcept;

// Whether a decoded route belongs to what the table keeps: the main table,
// IPv4 or IPv6, no source prefix, no TOS, no cached clone.
bool is_kept_route(const Route &route) noexcept;

// Sorts hops into the one order of the answers, the view's and the uncached
// one (the table keeps the kernel's order).
void sort_hops(RouteHop *hops, std::size_t count) noexcept;

// An answer's route (its hops follow): from its prefix and what a route
// message of it says.
void begin_answer(adrsvc_kernel_route &out, int family, const std::uint8_t *prefix, unsigned len,
                  const Route &route) noexcept;
// An answer's hops: none for a reject type; those of its nexthop object (a
// group: of its members) in objects; else the live ones given, sorted.
// Devices are left to name.
void answer_hops(adrsvc_kernel_route &out, const NexthopObjects &objects, const RouteHop *hops,
                 std::uint32_t count) noexcept;

// What else reads one family's route dump as the table loads it: each of
// its messages, and a restart when the dump begins again.
struct RouteDumpTap {
    int family = 0;  // 0: none
    void *context = nullptr;
    bool (*take)(void *context, const nlmsghdr &message) = nullptr;
    void (*restart)(void *context) = nullptr;
};

class RouteTable {
public:
    RouteTable() = default;
    RouteTable(const RouteTable &) = delete;
    RouteTable &operator=(const RouteTable &) = delete;

    // Loads both families' main tables and the state of the devices into a
    // fresh table that replaces this one when whole; tap reads its family's
    // dump too, so that it is not dumped twice.
    std::uint32_t load(Rtnl &rtnl, const RouteDumpTap &tap = {}) noexcept;
    // Drops every route of a family, as a dump that began again does.
    void forget(int family) noexcept;

    // One notification of any kind, after the view's own tables took it;
    // false when it is malformed or memory ran out (load again).
    bool apply(const nlmsghdr &message, const Tables &tables) noexcept;

    // After the view's tables read the nexthop objects again: drops the
    // routes whose object went (the kernel drops them untold).
    void settle(const Tables &tables) noexcept;

    // The route the kernel takes for dst in the main table: 0 with *out
    // written, or ADRSVC_ERR_NO_ROUTE.
    std::uint32_t lookup(const ip_addr &dst, adrsvc_kernel_route &out,
                         const Tables &tables) const noexcept;

    std::size_t routes() const noexcept { return v4_.route_count() + v6_.route_count(); }
    std::size_t bytes() const noexcept;
    void swap(RouteTable &other) noexcept;

    // Adds a route of a dump at the end of its prefix's routes.
    bool load_route(const Route &route, RouteHop *hops, std::uint32_t count) noexcept;
    bool put_link(std::uint32_t ifindex, bool up, bool carrier) noexcept;
    // A device's (or all devices') ignore_routes_with_linkdown, from a
    // netconf message; false when malformed.
    bool put_netconf(const nlmsghdr &message) noexcept;

private:
    struct LinkState {
        std::uint32_t ifindex;
        bool up;
        bool carrier;                  // IFF_RUNNING or IFF_LOWER_UP
        std::uint8_t ignore_linkdown;  // per family (1 IPv4, 2 IPv6): hops without carrier dead
    };
    struct Attr {
        ip_addr prefsrc;
        std::uint32_t nhid;
        std::uint32_t hops_at, hop_count;
        std::uint32_t refs;  // 0: a free slot
        std::uint32_t hash, next;
    };
    struct Range {
        std::uint32_t at, count;
    };

    template <std::size_t K>
    bool apply_family(FamilyTable<K> &table, const Route &route, bool is_new,
                      std::uint16_t flags) noexcept;
    // Drops every route of table whose attribute set is doomed(attr).
    template <std::size_t K, class Doomed>
    void drop_where(FamilyTable<K> &table, Doomed &&doomed) noexcept;
    template <std::size_t K>
    std::uint32_t answer(const FamilyTable<K> &table, const std::uint8_t *addr, int family,
                         adrsvc_kernel_route &out, const Tables &tables) const noexcept;
    template <std::size_t K>
    bool usable(const FamilyTable<K> &table, std::uint32_t route, int family) const noexcept;

    // Whether every hop of an attribute set is down (going: a device that
    // has just lost its last IPv4 address, whose hops count as down; 0: none).
    bool all_dead_ipv4(std::uint32_t attr, std::uint32_t going) const noexcept;
    // Marks the IPv4 hops through a device dead or alive again in every
    // route of several hops; false when memory ran out.
    bool mark_hops(std::uint32_t ifindex, bool dead) noexcept;
    bool uses_device(std::uint32_t attr, std::uint32_t ifindex) const noexcept;
    bool has_prefsrc(std::uint32_t attr, std::uint32_t address) const noexcept;

    bool apply_link(const nlmsghdr &message, bool is_new) noexcept;
    bool apply_address(const nlmsghdr &message, bool is_new, const Tables &tables) noexcept;
    LinkState *link_state(std::uint32_t ifindex) noexcept;
    const LinkState *link_state(std::uint32_t ifindex) const noexcept;
    bool hop_alive(const RouteHop &hop, int family) const noexcept;

    std::uint32_t intern(const ip_addr &prefsrc, std::uint32_t nhid, const RouteHop *hops,
                         std::uint32_t count) noexcept;  // kNone when memory ran out
    void release(std::uint32_t attr) noexcept;
    bool grow_buckets() noexcept;

    FamilyTable<4> v4_;
    FamilyTable<16> v6_;
    Array<LinkState> links_;                // sorted by ifindex
    std::uint8_t ignore_linkdown_all_ = 0;  // as LinkState's, of "all"

    Array<Attr> attrs_;
    Array<std::uint32_t> buckets_;  // attr hash chains, heads
    Array<RouteHop> hops_;          // the attributes' hops, in ranges
    Array<Range> free_hops_;
    std::uint32_t free_attr_ = UINT32_MAX;  // chained through next
    std::size_t attr_count_ = 0;

    Array<RouteHop> scratch_;  // a message's hops while it is applied
    Array<RouteHop> merged_;
};

}  // namespace adrsvc::kernel

#endif
