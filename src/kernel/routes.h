// The view's route table: the main table of both families as the kernel's
// dumps and notifications give it, and the route the kernel takes for an
// address, by longest prefix, then metric, then the kernel's own order.
//
// Compact: a prefix is one record (its address, length and first route), a
// route 16 bytes (metric, type, protocol, scope and an attribute set), and
// what routes share (the preferred source, the nexthop object and the next
// hops) is interned once as an attribute set. The longest-prefix search is a
// trie of 256-way nodes, one per byte of the address, whose slots hold the
// best prefix below them, so that a lookup reads one slot per byte and
// allocates nothing.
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
// kernel marks dead with carrier) kept as kDeadHop.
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

// One family's prefixes (K address bytes), their routes and the trie.
template <std::size_t K>
class FamilyTable {
public:
    struct Prefix {
        std::uint8_t addr[K];
        std::uint8_t len;
        std::uint32_t first;  // its first route; kNone: a free slot
    };
    struct Route {
        std::uint32_t next;  // the prefix's next route in the kernel's order
        std::uint32_t metric;
        std::uint32_t attr;
        std::uint8_t type, protocol, scope;
    };

    FamilyTable() = default;
    FamilyTable(const FamilyTable &) = delete;
    FamilyTable &operator=(const FamilyTable &) = delete;

    // The prefix of (addr, len), kNone when there is none; made when asked
    // (kNone when memory ran out).
    std::uint32_t find(const std::uint8_t *addr, unsigned len) const noexcept;
    std::uint32_t make(const std::uint8_t *addr, unsigned len) noexcept;
    // Drops a prefix that has no route left.
    void drop_if_empty(std::uint32_t prefix) noexcept;
    // The longest prefix holding addr, of a length below len; kNone: none.
    std::uint32_t covering(const std::uint8_t *addr, unsigned below_len) const noexcept;
    // The longest prefix holding addr, by the trie.
    std::uint32_t longest(const std::uint8_t *addr) const noexcept;

    // A load: prefixes are made without the trie, which end_bulk builds at
    // once (false when memory ran out).
    void begin_bulk() noexcept { bulk_ = true; }
    bool end_bulk() noexcept;

    std::uint32_t new_route() noexcept;  // kNone when memory ran out
    void free_route(std::uint32_t route) noexcept;

    Prefix &prefix(std::uint32_t p) noexcept { return prefixes_[p]; }
    const Prefix &prefix(std::uint32_t p) const noexcept { return prefixes_[p]; }
    Route &route(std::uint32_t r) noexcept { return routes_[r]; }
    const Route &route(std::uint32_t r) const noexcept { return routes_[r]; }
    std::size_t prefix_slots() const noexcept { return prefixes_.size(); }
    std::size_t route_count() const noexcept { return route_count_; }
    std::size_t bytes() const noexcept;
    void swap(FamilyTable &other) noexcept;

private:
    static constexpr std::uint32_t kChild = 0x80000000u;
    static constexpr std::uint8_t kFreeLen = 0xFF;  // a free prefix slot
    static constexpr std::uint32_t kHeader = 9;     // a node's header word and slot map
    using Slots = std::uint32_t[256];
    std::size_t slot_of(const std::uint8_t *addr, unsigned len) const noexcept;
    bool grow_index() noexcept;
    void unindex(std::uint32_t prefix) noexcept;
    std::uint32_t slot(std::uint32_t node, unsigned s) const noexcept;
    void expand(std::uint32_t node, Slots &slots) const noexcept;
    std::uint32_t pack(std::uint32_t node, const Slots &slots, bool &failed) noexcept;
    void free_node(std::uint32_t node) noexcept;
    std::uint32_t uniform(std::uint32_t node) const noexcept;
    std::uint32_t spread(std::uint32_t node, unsigned first, unsigned count, std::uint32_t value,
                         unsigned len, bool &failed) noexcept;
    std::uint32_t unspread(std::uint32_t node, unsigned first, unsigned count,
                           std::uint32_t old_value, std::uint32_t value, bool &failed) noexcept;
    std::uint32_t insert_into(std::uint32_t node, unsigned depth, const Prefix &prefix,
                              std::uint32_t value, bool &failed) noexcept;
    std::uint32_t remove_from(std::uint32_t node, unsigned depth, const Prefix &prefix,
                              std::uint32_t old_value, std::uint32_t value, bool &failed) noexcept;
    bool trie_insert(std::uint32_t prefix) noexcept;
    void trie_remove(std::uint32_t prefix, std::uint32_t replacement) noexcept;
    std::uint32_t build(const std::uint32_t *ids, std::size_t n, unsigned depth,
                        std::uint32_t inherited, bool &failed) noexcept;
    unsigned len_of(std::uint32_t value) const noexcept { return prefixes_[value - 1].len; }

    Array<Prefix> prefixes_;
    Array<std::uint32_t> free_prefixes_;
    Array<std::uint32_t> index_;  // open addressing by (addr, len): prefix, kNone empty
    std::size_t index_used_ = 0;
    Array<Route> routes_;
    std::uint32_t free_route_ = UINT32_MAX;  // chained through next
    std::size_t route_count_ = 0;
    // The trie's nodes (routes.cc says how they are stored), by offset. A
    // slot: 0 none, prefix + 1, or kChild | node.
    Array<std::uint32_t> nodes_;
    Array<std::uint32_t> free_[9];  // free nodes by capacity class (1 << class runs)
    std::uint32_t root_ = UINT32_MAX;
    bool bulk_ = false;
    std::size_t length_counts_[K * 8 + 1] = {};  // prefixes of each length
};

// An answer's route (its hops follow): from its prefix and what a route
// message of it says.
void begin_answer(adrsvc_kernel_route &out, int family, const std::uint8_t *prefix, unsigned len,
                  const Route &route) noexcept;
// An answer's hops: none for a reject type; those of its nexthop object (a
// group: of its members) in objects; else the live ones given, sorted.
// Devices are left to name.
void answer_hops(adrsvc_kernel_route &out, const NexthopObjects &objects, const RouteHop *hops,
                 std::uint32_t count) noexcept;

class RouteTable {
public:
    RouteTable() = default;
    RouteTable(const RouteTable &) = delete;
    RouteTable &operator=(const RouteTable &) = delete;

    // Loads both families' main tables and the state of the devices into a
    // fresh table that replaces this one when whole.
    std::uint32_t load(Rtnl &rtnl) noexcept;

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
