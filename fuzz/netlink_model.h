// The rtnetlink fuzzers' two sides: the library's decoded records written
// out as text, and a plain model that reads the same bytes by offset and
// writes the same text, so that the two can be compared.
#ifndef ADRSVC_FUZZ_NETLINK_MODEL_H
#define ADRSVC_FUZZ_NETLINK_MODEL_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "kernel/dump.h"

namespace netlink_model {

using namespace adrsvc::kernel;

// ---- The library's records written out as text ---------------------------

inline std::string text(const Address &a) {
    char line[160];
    std::snprintf(line, sizeof line, "addr f%u p%u S%u s%d F%u P%u V%u i%u l%d b%d [%s] ", a.family,
                  a.prefix_len, a.scope, a.secondary, a.flags, a.preferred, a.valid, a.ifindex,
                  a.has_local, a.has_broadcast, a.label);
    return line + std::string(reinterpret_cast<const char *>(a.local), 16) +
           std::string(reinterpret_cast<const char *>(a.peer), 16) +
           std::string(reinterpret_cast<const char *>(a.broadcast), 4);
}

inline std::string text(const Route &r) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "route f%u d%u s%u t%u q%u P%u S%u F%u H%u T%u m%u o%u n%u g%u ", r.family,
                  r.dst_len, r.src_len, r.type, r.tos, r.protocol, r.scope, r.flags, r.hops,
                  r.table, r.metric, r.oif, r.nhid, r.gateway.family);
    return line + std::string(reinterpret_cast<const char *>(r.gateway.addr), 16) + "p" +
           std::to_string(r.prefsrc.family) +
           std::string(reinterpret_cast<const char *>(r.prefsrc.addr), 16) + "D" +
           std::string(reinterpret_cast<const char *>(r.dst), 16);
}

inline std::string text(const Link &l) {
    char state[96];
    std::snprintf(state, sizeof state, " f%u F%u M%u m%u o%u c%u/%d", l.family, l.state.flags,
                  l.state.mtu, l.state.master, l.state.operstate, l.state.carrier,
                  l.state.has_carrier);
    return "link i" + std::to_string(l.ifindex) + " [" + l.name + "]" + state;
}

inline std::string text(const Nexthop &n) {
    char line[160];
    std::snprintf(line, sizeof line, "nexthop i%u o%u f%u M%u b%d g%u ", n.id, n.oif,
                  n.first_member, n.members, n.blackhole, n.gateway.family);
    return line + std::string(reinterpret_cast<const char *>(n.gateway.addr), 16);
}

// ---- The model ------------------------------------------------------------

inline std::uint32_t u32(const std::uint8_t *p) {
    std::uint32_t v;
    // Copied rather than read through a cast pointer, since p need not be aligned. The value is in
    // host byte order, as netlink sends its integers; the caller has already checked that the
    // bytes are there.
    std::memcpy(&v, p, 4);
    return v;
}
inline std::uint16_t u16(const std::uint8_t *p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
// Rounds up to the next multiple of 4, the netlink alignment: 5 gives 8, and 8 stays 8.
inline std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// An attribute: where its payload is and how long.
struct Attr {
    // Points into the message buffer and owns nothing, so an Attr must not outlive that buffer.
    const std::uint8_t *data = nullptr;
    std::size_t len = 0;
    bool present = false;
};

// The attributes in [from, to), by type (the last wins); false when they do
// not reach `to`.
inline bool attributes(const std::uint8_t *from, const std::uint8_t *to, Attr *table, unsigned n) {
    for (unsigned i = 0; i < n; ++i) table[i] = Attr{};
    const std::uint8_t *at = from;
    // The difference is signed because the padded step below can carry `at` beyond `to` after a
    // last attribute without its padding: 5 bytes left holding a length of 5 step by 8, the
    // difference becomes -3, and the list counts as complete.
    while (to - at >= 4) {
        const std::size_t len = u16(at);
        if (len < 4 || len > static_cast<std::size_t>(to - at)) break;
        // The top two bits of the type are flags (nested, network byte order), so 0x8009 is stored
        // as type 9.
        const unsigned type = u16(at + 2) & 0x3FFF;
        if (type < n) table[type] = {at + 4, len - 4, true};
        at += align4(len);
    }
    // A bad length breaks out with `at` short of `to`, and so do 1 to 3 stray bytes at the end;
    // both make the list malformed.
    return at >= to;
}

// An interface name fills at most 16 bytes including its NUL, and the last payload byte must be
// that NUL. name_of relies on this check: the NUL stops strnlen inside the payload, and an earlier
// NUL shortens the name.
inline bool name_ok(const Attr &a) { return a.len >= 1 && a.len <= 16 && a.data[a.len - 1] == 0; }
inline std::string name_of(const Attr &a) {
    return std::string(reinterpret_cast<const char *>(a.data),
                       strnlen(reinterpret_cast<const char *>(a.data), 15));
}
// Families 2 and 10 are AF_INET and AF_INET6. 0 means the family has no known address size, which
// callers take as "do not read", not as an error.
inline std::size_t size_of(unsigned family) { return family == 2 ? 4 : family == 10 ? 16 : 0; }

inline bool model_address(const std::uint8_t *m, std::size_t payload, std::size_t tail,
                          std::string &out) {
    if (payload < 8) return false;
    Attr tb[9];
    if (!attributes(m + 24, m + tail, tb, 9)) return false;
    const unsigned family = m[16];
    std::uint32_t flags = m[18];
    if (tb[8].present) {
        if (tb[8].len != 4) return false;
        flags = u32(tb[8].data);
    }
    // IFA_CACHEINFO (6): preferred and valid seconds first, at least 16 bytes.
    std::uint32_t preferred = UINT32_MAX, valid = UINT32_MAX;
    if (tb[6].present) {
        if (tb[6].len < 16) return false;
        preferred = u32(tb[6].data);
        valid = u32(tb[6].data + 4);
    }
    std::string local(16, '\0'), peer(16, '\0'), brd(4, '\0'), label;
    bool has_local = false, has_brd = false;
    if (const std::size_t size = size_of(family)) {
        if (tb[1].present) {
            if (tb[1].len != size) return false;
            peer.replace(0, size, reinterpret_cast<const char *>(tb[1].data), size);
        }
        const Attr &l = tb[2].present ? tb[2] : tb[1];
        if (l.present) {
            if (l.len != size) return false;
            local.replace(0, size, reinterpret_cast<const char *>(l.data), size);
            has_local = true;
        }
        if (tb[4].present && family == 2) {
            if (tb[4].len != 4) return false;
            brd.assign(reinterpret_cast<const char *>(tb[4].data), 4);
            has_brd = true;
        }
        if (tb[3].present) {
            if (!name_ok(tb[3])) return false;
            label = name_of(tb[3]);
        }
    }
    char line[160];
    std::snprintf(line, sizeof line, "addr f%u p%u S%u s%d F%u P%u V%u i%u l%d b%d [%s] ", family,
                  m[17], m[19], (flags & 1) != 0, flags, preferred, valid, u32(m + 20), has_local,
                  has_brd, label.c_str());
    out = line + local + peer + brd;
    return true;
}

// A gateway attribute or RTA_VIA: family (0 none) and bytes; false when
// malformed.
inline bool model_gateway(const Attr &gw, const Attr &via, unsigned family, unsigned &gw_family,
                          std::string &bytes) {
    // A plain gateway hides RTA_VIA even when the family has no address size; the result is then
    // success with gw_family still 0.
    if (gw.present) {
        const std::size_t size = size_of(family);
        if (size == 0) return true;
        if (gw.len != size) return false;
        // The records number gateway families 1 for IPv4 and 2 for IPv6, unlike the raw 2 and 10
        // of the message's own family.
        gw_family = family == 2 ? 1 : 2;
        bytes.replace(0, size, reinterpret_cast<const char *>(gw.data), size);
    } else if (via.present) {
        // RTA_VIA carries its own 2-byte family before the address, so an IPv4 route can have an
        // IPv6 gateway. Its length must be 6 or 18.
        if (via.len < 2) return false;
        const unsigned vf = u16(via.data);
        const std::size_t size = size_of(vf);
        if (size == 0) return true;
        if (via.len != 2 + size) return false;
        gw_family = vf == 2 ? 1 : 2;
        bytes.replace(0, size, reinterpret_cast<const char *>(via.data + 2), size);
    }
    return true;
}

inline bool model_route(const std::uint8_t *m, std::size_t payload, std::size_t tail,
                        std::string &out) {
    if (payload < 12) return false;
    constexpr unsigned n = RTA_MAX + 1;
    Attr tb[n];
    if (!attributes(m + 28, m + tail, tb, n)) return false;
    const unsigned family = m[16];
    // A prefix longer than the family's address is none.
    if (size_of(family) != 0 && m[17] > size_of(family) * 8) return false;
    std::uint32_t table = m[20], metric = 0, oif = 0, nhid = 0, flags = u32(m + 24), hops = 0;
    for (auto [type, into] :
         {std::pair{15, &table}, std::pair{6, &metric}, std::pair{4, &oif}, std::pair{30, &nhid}}) {
        if (!tb[type].present) continue;
        if (tb[type].len != 4) return false;
        *into = u32(tb[type].data);
    }
    unsigned src_family = 0;
    std::string src(16, '\0');
    if (tb[7].present && !model_gateway(tb[7], Attr{}, family, src_family, src)) return false;
    // RTA_DST (1): the family's size exactly; another family's is not read.
    std::string dst(16, '\0');
    if (tb[1].present && size_of(family) != 0) {
        if (tb[1].len != size_of(family)) return false;
        dst.replace(0, tb[1].len, reinterpret_cast<const char *>(tb[1].data), tb[1].len);
    }
    unsigned gw_family = 0;
    std::string gw(16, '\0');
    if (tb[5].present || tb[18].present) {
        if (!model_gateway(tb[5], tb[18], family, gw_family, gw)) return false;
    } else if (tb[9].present) {
        // rtnexthop: length (2), flags (1), hops (1), ifindex (4). Every
        // hop's attributes and gateway are checked; the first hop not dead
        // (flag 1) is taken, else the first; hops start at 4-byte steps.
        const std::uint8_t *at = tb[9].data;
        std::size_t left = tb[9].len;
        bool taken = false, taken_dead = false;
        while (left > 0) {
            if (left < 8) return false;
            const std::size_t hop_len = u16(at);
            if (hop_len < 8 || hop_len > left) return false;
            const bool dead = (at[2] & 1) != 0;
            ++hops;
            Attr hop[n];
            if (!attributes(at + 8, at + hop_len, hop, n)) return false;
            unsigned hop_family = 0;
            std::string hop_gw(16, '\0');
            if (!model_gateway(hop[5], hop[18], family, hop_family, hop_gw)) return false;
            if (!taken || (taken_dead && !dead)) {
                oif = u32(at + 4);
                gw_family = hop_family;
                gw = hop_gw;
                taken = true;
                taken_dead = dead;
            }
            if (align4(hop_len) >= left) break;
            at += align4(hop_len);
            left -= align4(hop_len);
        }
        if (taken_dead) flags |= 1;
    }
    char line[160];
    std::snprintf(
        line, sizeof line, "route f%u d%u s%u t%u q%u P%u S%u F%u H%u T%u m%u o%u n%u g%u ", family,
        m[17], m[18], m[23], m[19], m[21], m[22], flags, hops, table, metric, oif, nhid, gw_family);
    out = line + gw + "p" + std::to_string(src_family) + src + "D" + dst;
    return true;
}

inline bool model_link(const std::uint8_t *m, std::size_t payload, std::size_t tail,
                       std::string &out) {
    if (payload < 16) return false;
    // IFLA_IFNAME 3, IFLA_MTU 4, IFLA_MASTER 10, IFLA_OPERSTATE 16, IFLA_CARRIER 33.
    Attr tb[34];
    if (!attributes(m + 32, m + tail, tb, 34)) return false;
    std::uint32_t mtu = 0, master = 0;
    for (auto [type, into] : {std::pair{4, &mtu}, std::pair{10, &master}}) {
        if (!tb[type].present) continue;
        if (tb[type].len != 4) return false;
        *into = u32(tb[type].data);
    }
    unsigned operstate = 0, carrier = 0;
    for (auto [type, into] : {std::pair{16, &operstate}, std::pair{33, &carrier}}) {
        if (!tb[type].present) continue;
        if (tb[type].len != 1) return false;
        *into = tb[type].data[0];
    }
    std::string name;
    if (tb[3].present) {
        if (!name_ok(tb[3])) return false;
        name = name_of(tb[3]);
    }
    char state[96];
    std::snprintf(state, sizeof state, " f%u F%u M%u m%u o%u c%u/%d", m[16], u32(m + 24), mtu,
                  master, operstate, carrier, tb[33].present);
    out = "link i" + std::to_string(u32(m + 20)) + " [" + name + "]" + state;
    return true;
}

// nhmsg: family, scope, protocol, a spare byte and 4 bytes of flags; then
// NHA_ID (1, required), NHA_GROUP (2), NHA_BLACKHOLE (4, a flag), NHA_OIF
// (5), NHA_GATEWAY (6).
inline bool model_nexthop(const std::uint8_t *m, std::size_t payload, std::size_t tail,
                          std::string &out) {
    if (payload < 8) return false;
    Attr tb[7];
    if (!attributes(m + 24, m + tail, tb, 7)) return false;
    if (!tb[1].present || tb[1].len != 4) return false;
    const std::uint32_t id = u32(tb[1].data);
    std::uint32_t oif = 0, first = 0, members = 0;
    if (tb[5].present) {
        if (tb[5].len != 4) return false;
        oif = u32(tb[5].data);
    }
    unsigned gw_family = 0;
    std::string gw(16, '\0');
    if (tb[6].present && !model_gateway(tb[6], Attr{}, m[16], gw_family, gw)) return false;
    if (tb[2].present) {
        if (tb[2].len < 8 || tb[2].len % 8 != 0) return false;
        first = u32(tb[2].data);
        if (first == 0) return false;
        members = static_cast<std::uint32_t>(tb[2].len / 8);
    }
    char line[160];
    std::snprintf(line, sizeof line, "nexthop i%u o%u f%u M%u b%d g%u ", id, oif, first, members,
                  tb[4].present, gw_family);
    out = line + gw;
    return true;
}

}  // namespace netlink_model

#endif
