// Reading rtnetlink replies: the messages of one receive buffer checked
// against the request they answer, and the address, route and link messages
// decoded into plain records. Inline, so that the fuzzer drives the very code
// the library runs.
//
// A reply is taken whole or not at all: a message that is not the request's
// (sequence number, port id), a length that runs past the buffer, attributes
// that do not fill their message, or an attribute we use that fails its
// check make the reply malformed. Attributes we do not use are passed over
// unchecked, so a newer kernel's additions do no harm; so are the attributes
// of a message that its fixed header already rules out (another device, a
// route that is no default one).
#ifndef ADRSVC_KERNEL_DUMP_H
#define ADRSVC_KERNEL_DUMP_H

#include <adrsvc.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/status.h"

namespace adrsvc::kernel {

inline constexpr std::size_t kNameSize = 16;  // IFNAMSIZ

// What the messages of one receive buffer came to.
enum class Outcome { more, done, failed };

struct Walk {
    Outcome outcome = Outcome::more;
    // For failed: ADRSVC_ERR_BAD_REPLY, or the system status of the errno
    // the kernel answered with (NLMSG_ERROR, or NLMSG_DONE carrying one).
    std::uint32_t status = ADRSVC_OK;
    bool interrupted = false;  // a message carried NLM_F_DUMP_INTR
};

struct Expected {
    std::uint32_t seq;
    std::uint32_t portid;
};

inline Walk failed(std::uint32_t status, bool interrupted) noexcept {
    return {Outcome::failed, status, interrupted};
}

// Walks the messages of a receive buffer of len bytes. visit(const nlmsghdr &)
// is called for each data message and returns false when it is malformed.
// The walk ends at NLMSG_DONE, at an NLMSG_ERROR, or at the buffer's end
// (more to receive).
// Whether the message at the start of left bytes lies whole in them, with
// the padding that attribute walks reach; bytes after the last message are
// no message either.
inline bool message_fits(const nlmsghdr *nlh, std::size_t left) noexcept {
    return left >= sizeof(nlmsghdr) && nlh->nlmsg_len >= sizeof(nlmsghdr) &&
           nlh->nlmsg_len <= left && MNL_ALIGN(std::size_t{nlh->nlmsg_len}) <= left;
}

template <class Visit>
Walk walk_messages(const void *buffer, std::size_t len, Expected expected, Visit &&visit) noexcept {
    Walk walk;
    const auto *at = static_cast<const char *>(buffer);
    for (std::size_t left = len; left > 0;) {
        const auto *nlh = reinterpret_cast<const nlmsghdr *>(at);
        if (!message_fits(nlh, left)) return failed(ADRSVC_ERR_BAD_REPLY, walk.interrupted);
        if (nlh->nlmsg_seq != expected.seq || nlh->nlmsg_pid != expected.portid)
            return failed(ADRSVC_ERR_BAD_REPLY, walk.interrupted);
        if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) walk.interrupted = true;
        const std::size_t payload = mnl_nlmsg_get_payload_len(nlh);
        if (nlh->nlmsg_type == NLMSG_DONE || nlh->nlmsg_type == NLMSG_ERROR) {
            // NLMSG_ERROR holds an nlmsgerr (0: an acknowledgement); NLMSG_DONE
            // may hold the dump's own error as an int.
            const std::size_t need = nlh->nlmsg_type == NLMSG_ERROR ? sizeof(nlmsgerr) : 0;
            if (payload < need) return failed(ADRSVC_ERR_BAD_REPLY, walk.interrupted);
            int error = 0;
            if (payload >= sizeof error)
                std::memcpy(&error, mnl_nlmsg_get_payload(nlh), sizeof error);
            // Negated as unsigned: INT_MIN has no int negation.
            if (error < 0)
                return failed(system_status(static_cast<int>(0u - static_cast<unsigned>(error))),
                              walk.interrupted);
            walk.outcome = Outcome::done;
            return walk;
        }
        if (nlh->nlmsg_type >= NLMSG_MIN_TYPE && !visit(*nlh))
            return failed(ADRSVC_ERR_BAD_REPLY, walk.interrupted);
        const std::size_t step = MNL_ALIGN(std::size_t{nlh->nlmsg_len});
        at += step;
        left -= step;
    }
    return walk;
}

// Walks a datagram of notifications (which answer no request of ours, so
// carry anyone's sequence number and port): visit(const nlmsghdr &) for each
// data message, false when it is malformed. False when the datagram does not
// hold whole messages or a message is malformed.
template <class Visit>
bool walk_notifications(const void *buffer, std::size_t len, Visit &&visit) noexcept {
    const auto *at = static_cast<const char *>(buffer);
    for (std::size_t left = len; left > 0;) {
        const auto *nlh = reinterpret_cast<const nlmsghdr *>(at);
        if (!message_fits(nlh, left)) return false;
        if (nlh->nlmsg_type >= NLMSG_MIN_TYPE && !visit(*nlh)) return false;
        const std::size_t step = MNL_ALIGN(std::size_t{nlh->nlmsg_len});
        at += step;
        left -= step;
    }
    return true;
}

// ---- Attributes -----------------------------------------------------------

// The fixed header after a message's own, or null when the message is too
// short to hold it.
template <class Header>
const Header *fixed_header(const nlmsghdr &nlh) noexcept {
    if (mnl_nlmsg_get_payload_len(&nlh) < sizeof(Header)) return nullptr;
    return static_cast<const Header *>(mnl_nlmsg_get_payload(&nlh));
}

// The attributes in [from, tail), by type (the last of a type wins). False
// when they do not fill it (a truncated or lying length).
template <std::size_t N>
bool collect_in(const char *from, const char *tail, const nlattr *(&table)[N]) noexcept {
    for (auto &slot : table) slot = nullptr;
    const auto *attr = reinterpret_cast<const nlattr *>(from);
    for (; mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char *>(attr)));
         attr = mnl_attr_next(attr)) {
        const unsigned type = mnl_attr_get_type(attr);
        if (type < N) table[type] = attr;
    }
    return reinterpret_cast<const char *>(attr) >= tail;
}

// The attributes after a message's fixed header of `header` bytes; false
// also when the message is shorter than its header.
template <std::size_t N>
bool collect(const nlmsghdr &nlh, std::size_t header, const nlattr *(&table)[N]) noexcept {
    if (mnl_nlmsg_get_payload_len(&nlh) < header) return false;
    return collect_in(static_cast<const char *>(mnl_nlmsg_get_payload_offset(&nlh, header)),
                      static_cast<const char *>(mnl_nlmsg_get_payload_tail(&nlh)), table);
}

// An attribute of exactly len payload bytes (mnl_attr_validate2 takes
// neither fewer nor more).
inline bool is_exact(const nlattr *attr, std::size_t len) noexcept {
    return mnl_attr_validate2(attr, MNL_TYPE_BINARY, len) == 0;
}

inline bool read_u32(const nlattr *attr, std::uint32_t &out) noexcept {
    if (mnl_attr_validate2(attr, MNL_TYPE_U32, sizeof out) != 0) return false;
    out = mnl_attr_get_u32(attr);
    return true;
}

// A NUL-terminated name that fits an interface name buffer.
inline bool read_name(const nlattr *attr, char (&out)[kNameSize]) noexcept {
    if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) != 0 ||
        mnl_attr_get_payload_len(attr) > kNameSize)
        return false;
    std::strncpy(out, mnl_attr_get_str(attr), kNameSize - 1);
    out[kNameSize - 1] = '\0';
    return true;
}

inline std::size_t address_size(unsigned family) noexcept {
    return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

// ---- Addresses (RTM_NEWADDR) ----------------------------------------------

struct Address {
    std::uint8_t family = 0;
    std::uint8_t prefix_len = 0;
    std::uint8_t scope = 0;
    bool secondary = false;     // IFA_F_SECONDARY, of IFA_FLAGS or the header
    std::uint32_t flags = 0;    // IFA_F_*: IFA_FLAGS, else the header's 8 bits
    std::uint32_t ifindex = 0;  // the kernel's
    bool has_local = false;     // IFA_LOCAL, else IFA_ADDRESS
    std::uint8_t local[16] = {};
    std::uint8_t peer[16] = {};  // IFA_ADDRESS as given; zero when none
    bool has_broadcast = false;
    std::uint8_t broadcast[4] = {};
    char label[kNameSize] = "";  // IPv4 only; "" when none
    // IFA_CACHEINFO: the seconds left when the kernel sent the message;
    // kForever (also when the message has none) for no end.
    std::uint32_t preferred = kForever, valid = kForever;
    std::uint32_t told_at = 0;  // not decoded: when the view was told (monotonic seconds)
    static constexpr std::uint32_t kForever = UINT32_MAX;
};

// An address message of family AF_INET or AF_INET6; false when malformed.
// Messages of other families are decoded with no address.
inline bool decode_address(const nlmsghdr &nlh, Address &out) noexcept {
    const nlattr *tb[IFA_MAX + 1];
    if (!collect(nlh, sizeof(ifaddrmsg), tb)) return false;
    const auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(&nlh));
    out = Address{};
    out.family = ifa->ifa_family;
    out.prefix_len = ifa->ifa_prefixlen;
    out.ifindex = ifa->ifa_index;
    out.scope = ifa->ifa_scope;
    std::uint32_t flags = ifa->ifa_flags;
    if (tb[IFA_FLAGS] && !read_u32(tb[IFA_FLAGS], flags)) return false;
    out.secondary = (flags & IFA_F_SECONDARY) != 0;
    out.flags = flags;
    if (const nlattr *cache = tb[IFA_CACHEINFO]) {
        // Only the first two fields are read; a longer one is a newer kernel's.
        ifa_cacheinfo info;
        if (mnl_attr_get_payload_len(cache) < sizeof info) return false;
        std::memcpy(&info, mnl_attr_get_payload(cache), sizeof info);
        out.preferred = info.ifa_prefered;
        out.valid = info.ifa_valid;
    }
    const std::size_t size = address_size(ifa->ifa_family);
    if (size == 0) return true;
    if (tb[IFA_ADDRESS]) {
        if (!is_exact(tb[IFA_ADDRESS], size)) return false;
        std::memcpy(out.peer, mnl_attr_get_payload(tb[IFA_ADDRESS]), size);
    }
    // A point-to-point address has its own end in IFA_LOCAL, the peer's in
    // IFA_ADDRESS.
    if (const nlattr *local = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS]) {
        if (!is_exact(local, size)) return false;
        std::memcpy(out.local, mnl_attr_get_payload(local), size);
        out.has_local = true;
    }
    if (tb[IFA_BROADCAST] && ifa->ifa_family == AF_INET) {
        if (!is_exact(tb[IFA_BROADCAST], 4)) return false;
        std::memcpy(out.broadcast, mnl_attr_get_payload(tb[IFA_BROADCAST]), 4);
        out.has_broadcast = true;
    }
    if (tb[IFA_LABEL] && !read_name(tb[IFA_LABEL], out.label)) return false;
    return true;
}

// ---- Routes (RTM_NEWROUTE) ------------------------------------------------

struct Route {
    std::uint8_t family = 0;
    std::uint8_t dst_len = 0;
    std::uint8_t src_len = 0;
    std::uint8_t type = 0;
    std::uint8_t tos = 0;
    std::uint8_t protocol = 0;  // who made it: RTPROT_KERNEL for the kernel's own
    std::uint8_t scope = 0;
    std::uint32_t flags = 0;    // rtm_flags; RTNH_F_DEAD also when every hop of several is
    std::uint32_t hops = 0;     // next hops in RTA_MULTIPATH; 0: none
    std::uint8_t dst[16] = {};  // RTA_DST; zero when none (a default)
    std::uint32_t table = 0;    // RTA_TABLE, else rtm_table
    std::uint32_t metric = 0;   // RTA_PRIORITY, else 0
    std::uint32_t oif = 0;      // the kernel's index; 0: none
    std::uint32_t nhid = 0;     // RTA_NH_ID: the next hop is that object; 0: none
    ip_addr gateway{};          // family 0: none
    ip_addr prefsrc{};          // RTA_PREFSRC; family 0: none
};

// What a route's fixed header says, into out, the rest of it cleared; the
// attributes are left unread. Field by field and in place: clearing the
// whole record first, or building it apart and copying it, costs the fill
// of a large table a good part of its decoding.
inline void read_route_header(const rtmsg &rtm, Route &out) noexcept {
    static_assert(sizeof(Route) == 88, "a field added to Route is set here too");
    out.family = rtm.rtm_family;
    out.dst_len = rtm.rtm_dst_len;
    out.src_len = rtm.rtm_src_len;
    out.type = rtm.rtm_type;
    out.tos = rtm.rtm_tos;
    out.protocol = rtm.rtm_protocol;
    out.scope = rtm.rtm_scope;
    out.table = rtm.rtm_table;
    out.flags = rtm.rtm_flags;
    out.hops = out.metric = out.oif = out.nhid = 0;
    std::memset(out.dst, 0, sizeof out.dst);
    out.gateway = ip_addr{};
    out.prefsrc = ip_addr{};
}

inline Route route_header(const rtmsg &rtm) noexcept {
    Route out;
    read_route_header(rtm, out);
    return out;
}

// A next hop's gateway: RTA_GATEWAY of the route's family, or RTA_VIA of
// IPv4 or IPv6 (a route of one family through a next hop of the other).
// Another family's RTA_VIA is no IP gateway. False when malformed.
inline bool decode_gateway(const nlattr *gateway, const nlattr *via, unsigned family,
                           ip_addr &out) noexcept {
    out = ip_addr{};
    if (gateway != nullptr) {
        const std::size_t size = address_size(family);
        if (size == 0) return true;
        if (!is_exact(gateway, size)) return false;
        out.family = family == AF_INET ? ADRSVC_AF_IPV4 : ADRSVC_AF_IPV6;
        std::memcpy(out.addr, mnl_attr_get_payload(gateway), size);
        return true;
    }
    if (via != nullptr) {
        std::uint16_t via_family;
        if (mnl_attr_get_payload_len(via) < sizeof via_family) return false;
        std::memcpy(&via_family, mnl_attr_get_payload(via), sizeof via_family);
        const std::size_t size = address_size(via_family);
        if (size == 0) return true;
        if (!is_exact(via, sizeof via_family + size)) return false;
        out.family = via_family == AF_INET ? ADRSVC_AF_IPV4 : ADRSVC_AF_IPV6;
        std::memcpy(out.addr, static_cast<const char *>(mnl_attr_get_payload(via)) + 2, size);
    }
    return true;
}

// One next hop of a route as its message tells it: one of RTA_MULTIPATH, or
// the route's own (RTA_OIF and its gateway, the route's flags its flags).
struct NextHop {
    std::uint32_t oif = 0;     // the kernel's index; 0: none
    ip_addr gateway{};         // family 0: none
    std::uint32_t flags = 0;   // RTNH_F_*
    std::uint32_t weight = 1;  // 1..256
    bool of_multipath = false;
};

// Takes no next hop.
inline bool pass_hop(const NextHop &) noexcept { return true; }

// The next hops of RTA_MULTIPATH, each handed to on_hop (false: stop, the
// route is refused). The answers take one into the route: the first that is
// not dead (the kernel spreads traffic over the live ones by hash); when
// all are, the first, and the route is dead.
template <class OnHop>
bool decode_multipath(const nlattr *multipath, unsigned family, Route &out,
                      OnHop &on_hop) noexcept {
    const char *at = static_cast<const char *>(mnl_attr_get_payload(multipath));
    std::size_t left = mnl_attr_get_payload_len(multipath);
    bool taken = false, taken_dead = false;
    while (left > 0) {
        rtnexthop hop;
        if (left < sizeof hop) return false;
        std::memcpy(&hop, at, sizeof hop);
        if (hop.rtnh_len < sizeof hop || hop.rtnh_len > left) return false;
        // The hop's attributes, within the hop's own length.
        const nlattr *tb[RTA_MAX + 1];
        if (!collect_in(at + sizeof hop, at + hop.rtnh_len, tb)) return false;
        NextHop next;
        next.oif = static_cast<std::uint32_t>(hop.rtnh_ifindex);
        next.flags = hop.rtnh_flags;
        next.weight = hop.rtnh_hops + 1u;
        next.of_multipath = true;
        if (!decode_gateway(tb[RTA_GATEWAY], tb[RTA_VIA], family, next.gateway)) return false;
        const bool dead = (hop.rtnh_flags & RTNH_F_DEAD) != 0;
        ++out.hops;
        if (!taken || (taken_dead && !dead)) {
            out.oif = next.oif;
            out.gateway = next.gateway;
            taken = true;
            taken_dead = dead;
        }
        if (!on_hop(next)) return false;
        const std::size_t step = RTNH_ALIGN(hop.rtnh_len);
        if (step >= left) break;
        at += step;
        left -= step;
    }
    if (taken_dead) out.flags |= RTNH_F_DEAD;
    return true;
}

// A route message; each of its next hops is handed to on_hop(const NextHop
// &) as well (false: stop, the route is refused), after the route's own
// attributes are read. False when malformed.
template <class OnHop>
bool decode_route(const nlmsghdr &nlh, Route &out, OnHop &&on_hop) noexcept {
    const nlattr *tb[RTA_MAX + 1];
    if (!collect(nlh, sizeof(rtmsg), tb)) return false;
    const auto *rtm = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(&nlh));
    read_route_header(*rtm, out);
    const std::size_t size = address_size(rtm->rtm_family);
    if (size != 0 && out.dst_len > size * 8) return false;
    if (tb[RTA_TABLE] && !read_u32(tb[RTA_TABLE], out.table)) return false;
    if (tb[RTA_PRIORITY] && !read_u32(tb[RTA_PRIORITY], out.metric)) return false;
    if (tb[RTA_OIF] && !read_u32(tb[RTA_OIF], out.oif)) return false;
    if (tb[RTA_NH_ID] && !read_u32(tb[RTA_NH_ID], out.nhid)) return false;
    if (tb[RTA_DST]) {
        if (size != 0 && !is_exact(tb[RTA_DST], size)) return false;
        std::memcpy(out.dst, mnl_attr_get_payload(tb[RTA_DST]), size);
    }
    if (tb[RTA_PREFSRC] && !decode_gateway(tb[RTA_PREFSRC], nullptr, out.family, out.prefsrc))
        return false;
    if (tb[RTA_GATEWAY] || tb[RTA_VIA]) {
        if (!decode_gateway(tb[RTA_GATEWAY], tb[RTA_VIA], rtm->rtm_family, out.gateway))
            return false;
    } else if (tb[RTA_MULTIPATH]) {
        return decode_multipath(tb[RTA_MULTIPATH], rtm->rtm_family, out, on_hop);
    } else if (out.oif == 0) {
        return true;  // no next hop: a reject route, say
    }
    NextHop own;
    own.oif = out.oif;
    own.gateway = out.gateway;
    own.flags = out.flags;
    return on_hop(own);
}

inline bool decode_route(const nlmsghdr &nlh, Route &out) noexcept {
    return decode_route(nlh, out, pass_hop);
}

// ---- Nexthop objects (RTM_NEWNEXTHOP) --------------------------------------

struct Nexthop {
    std::uint32_t id = 0;
    std::uint32_t oif = 0;           // the kernel's index; 0: none
    ip_addr gateway{};               // family 0: none
    std::uint32_t first_member = 0;  // a group: the id of its first member; 0: no group
    std::uint32_t members = 0;       // a group's members; 0: no group
    bool blackhole = false;          // NHA_BLACKHOLE
};

// Takes no group member.
inline bool pass_member(std::uint32_t, std::uint32_t) noexcept { return true; }

// A nexthop message; each member of a group is handed to on_member(id,
// weight 1..256) as well (false: stop, the object is refused). False when
// malformed.
template <class OnMember>
bool decode_nexthop(const nlmsghdr &nlh, Nexthop &out, OnMember &&on_member) noexcept {
    const nlattr *tb[NHA_MAX + 1];
    if (!collect(nlh, sizeof(nhmsg), tb)) return false;
    const auto *nhm = static_cast<const nhmsg *>(mnl_nlmsg_get_payload(&nlh));
    out = Nexthop{};
    if (tb[NHA_ID] == nullptr || !read_u32(tb[NHA_ID], out.id)) return false;
    if (tb[NHA_OIF] && !read_u32(tb[NHA_OIF], out.oif)) return false;
    if (tb[NHA_GATEWAY] && !decode_gateway(tb[NHA_GATEWAY], nullptr, nhm->nh_family, out.gateway))
        return false;
    out.blackhole = tb[NHA_BLACKHOLE] != nullptr;
    if (const nlattr *group = tb[NHA_GROUP]) {
        // An array of nexthop_grp; the kernel refuses an empty group.
        const std::size_t len = mnl_attr_get_payload_len(group);
        if (len < sizeof(nexthop_grp) || len % sizeof(nexthop_grp) != 0) return false;
        out.members = static_cast<std::uint32_t>(len / sizeof(nexthop_grp));
        for (std::uint32_t i = 0; i < out.members; ++i) {
            nexthop_grp member;
            std::memcpy(&member,
                        static_cast<const char *>(mnl_attr_get_payload(group)) + i * sizeof member,
                        sizeof member);
            // Of a group the defaults take the first member, as the first
            // next hop of a route of several (traffic is spread over them by
            // hash).
            if (i == 0 && (out.first_member = member.id) == 0) return false;
            if (!on_member(member.id, member.weight + 1u)) return false;
        }
    }
    return true;
}

inline bool decode_nexthop(const nlmsghdr &nlh, Nexthop &out) noexcept {
    return decode_nexthop(nlh, out, pass_member);
}

// ---- Links (RTM_NEWLINK) --------------------------------------------------

// What a link message says of the device's state; 0 where it says nothing.
struct LinkState {
    std::uint32_t flags = 0;     // IFF_*: ifi_flags (IFF_UP, IFF_RUNNING, IFF_LOWER_UP, ...)
    std::uint32_t mtu = 0;       // IFLA_MTU
    std::uint32_t master = 0;    // IFLA_MASTER: the kernel's index of its master device
    std::uint8_t operstate = 0;  // IFLA_OPERSTATE: IF_OPER_*
    std::uint8_t carrier = 0;    // IFLA_CARRIER
    bool has_carrier = false;
};

struct Link {
    std::uint32_t ifindex = 0;
    char name[kNameSize] = "";  // "" when the message names none
    // ifi_family: AF_UNSPEC for the device itself; a bridge tells its ports'
    // own settings as AF_BRIDGE messages (its RTM_DELLINK: a port left).
    std::uint8_t family = 0;
    LinkState state;
};

inline bool read_u8(const nlattr *attr, std::uint8_t &out) noexcept {
    if (mnl_attr_validate(attr, MNL_TYPE_U8) != 0) return false;
    out = mnl_attr_get_u8(attr);
    return true;
}

inline bool decode_link(const nlmsghdr &nlh, Link &out) noexcept {
    const nlattr *tb[IFLA_CARRIER + 1];
    if (!collect(nlh, sizeof(ifinfomsg), tb)) return false;
    const auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(&nlh));
    out = Link{};
    out.ifindex = static_cast<std::uint32_t>(ifi->ifi_index);
    out.family = ifi->ifi_family;
    LinkState &state = out.state;
    state.flags = ifi->ifi_flags;
    if (tb[IFLA_MTU] && !read_u32(tb[IFLA_MTU], state.mtu)) return false;
    if (tb[IFLA_MASTER] && !read_u32(tb[IFLA_MASTER], state.master)) return false;
    if (tb[IFLA_OPERSTATE] && !read_u8(tb[IFLA_OPERSTATE], state.operstate)) return false;
    if (tb[IFLA_CARRIER]) {
        if (!read_u8(tb[IFLA_CARRIER], state.carrier)) return false;
        state.has_carrier = true;
    }
    return tb[IFLA_IFNAME] == nullptr || read_name(tb[IFLA_IFNAME], out.name);
}

// ---- What counts ----------------------------------------------------------

// Whether a route ends ordinary traffic where it is rather than sending it on
// (blackhole, unreachable, prohibit).
inline bool is_reject(const Route &route) noexcept {
    return route.type == RTN_BLACKHOLE || route.type == RTN_UNREACHABLE ||
           route.type == RTN_PROHIBIT;
}

// Whether a route is a default route of family (AF_INET, AF_INET6) that
// ordinary traffic may take: destination and source prefix 0 (defaults split
// in halves, 0.0.0.0/1 and 128.0.0.0/1, and source-specific IPv6 defaults
// are none), no TOS (a TOS-qualified default serves only packets of that
// TOS), unicast or a reject. The table is not looked at: the fixed header
// names tables above 255 only in RTA_TABLE.
inline bool is_plain_default(const Route &route, unsigned family) noexcept {
    return route.family == family && route.dst_len == 0 && route.src_len == 0 &&
           (route.type == RTN_UNICAST || is_reject(route)) && route.tos == 0;
}

// ... and one of the main table, where the default gateway is chosen.
inline bool is_main_default(const Route &route, unsigned family) noexcept {
    return is_plain_default(route, family) && route.table == RT_TABLE_MAIN;
}

// Reads a route message of a dump for the defaults of family in table:
// false when malformed; *found says whether it is one (route then filled);
// *past whether it lies past the defaults of that IPv4 table. The kernel
// lists an IPv4 table in the order of destinations, the defaults (0.0.0.0)
// first, so none of that table follows it; IPv6 lists its defaults last.
// Attributes of a route that neither can be stay unread.
inline bool read_default(const nlmsghdr &message, int family, std::uint32_t table, Route &route,
                         bool &found, bool &past) noexcept {
    found = past = false;
    const auto *rtm = fixed_header<rtmsg>(message);
    if (rtm == nullptr) return false;
    const Route header = route_header(*rtm);
    const bool maybe_past = family == AF_INET && header.family == AF_INET &&
                            header.table == table && header.dst_len != 0;
    if (!is_plain_default(header, family) && !maybe_past) return true;
    if (!decode_route(message, route)) return false;
    found = is_plain_default(route, family) && route.table == table;
    static constexpr std::uint8_t kNoAddress[4] = {};
    past = maybe_past && std::memcmp(route.dst, kNoAddress, 4) != 0;
    return true;
}

// The device of a device or alias-label name (what stands before a colon),
// false when there is none: a name has 1 to 15 characters.
inline bool device_of(const char *name, char (&device)[kNameSize]) noexcept {
    const std::size_t len = std::strlen(name);
    if (len == 0 || len >= kNameSize) return false;
    std::memcpy(device, name, len + 1);
    if (char *colon = std::strchr(device, ':')) *colon = '\0';
    return device[0] != '\0';
}

// ---- The kernel's rules, each read by the uncached calls and the view ------

// Whether the kernel's lookups pass a default over: its next hop is dead
// (its device went down, or lost its carrier where routes that did are
// ignored, ignore_routes_with_linkdown), as "ip route get" does.
inline bool is_dead(const Route &route) noexcept { return (route.flags & RTNH_F_DEAD) != 0; }

// Whether the default candidate replaces best (seen: whether there is a best
// yet) as the one the kernel takes: of those alive, the lowest metric; of
// equal metrics, the first listed.
inline bool is_preferred(const Route &candidate, bool seen, const Route &best) noexcept {
    return !is_dead(candidate) && (!seen || candidate.metric < best.metric);
}

// The answer of the default the kernel takes, whose next hop goes out of the
// switch interface device (0: none, or no switch name) through via (family
// 0: no gateway). A reject carries traffic to no gateway and no interface.
inline std::uint32_t default_answer(const Route &taken, const ip_addr &via, if_index device,
                                    ip_addr &gateway, if_index &index) noexcept {
    const bool reject = is_reject(taken);
    index = reject ? 0 : device;
    if (reject || via.family == 0) return ADRSVC_ERR_NO_GATEWAY;
    gateway = via;
    return ADRSVC_OK;
}

// Whether the device of kernel index candidate answers for an address before
// the device best (seen: whether there is one yet) that also holds it: the
// first in the kernel's address list, which goes device by device in the
// order of their indexes.
inline bool holds_first(std::uint32_t candidate, bool seen, std::uint32_t best) noexcept {
    return !seen || candidate < best;
}

// Whether an IPv4 address answers for the device or alias label name: its
// label is exactly that name (an address labelled eth1:0 is not eth1's).
inline bool has_label(const Address &address, const char *name) noexcept {
    return address.has_local && std::strcmp(address.label, name) == 0;
}

}  // namespace adrsvc::kernel

#endif
