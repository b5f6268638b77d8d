// One receive buffer of an rtnetlink reply, walked and decoded as the
// kernel-direct calls do, against a plain model that reads the bytes by
// offset: message headers (short, lying lengths, another sequence number or
// port), NLMSG_ERROR and NLMSG_DONE anywhere, attributes that run short or
// past their message, and the address, route and link fields the calls use.
//
// Input: one byte choosing the message kind (address, route, link), then the
// buffer, copied to a block of exactly its size so that any read past it is
// caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/dump.h"

namespace {

using namespace adrsvc::kernel;

constexpr std::uint32_t kSeq = 0x01020304, kPort = 0x0A0B0C0D;

// ---- The library's walk, its records written out as text ----------------

std::string text(const Address &a) {
    char line[160];
    std::snprintf(line, sizeof line, "addr f%u p%u i%u l%d b%d [%s] ", a.family, a.prefix_len,
                  a.ifindex, a.has_local, a.has_broadcast, a.label);
    return line + std::string(reinterpret_cast<const char *>(a.local), 16) +
           std::string(reinterpret_cast<const char *>(a.broadcast), 4);
}

std::string text(const Route &r) {
    char line[160];
    std::snprintf(line, sizeof line, "route f%u d%u s%u t%u T%u m%u o%u g%u ", r.family, r.dst_len,
                  r.src_len, r.type, r.table, r.metric, r.oif, r.gateway.family);
    return line + std::string(reinterpret_cast<const char *>(r.gateway.addr), 16);
}

std::string text(const Link &l) {
    return "link i" + std::to_string(l.ifindex) + " [" + l.name + "]";
}

struct Result {
    int outcome;
    std::uint32_t status;
    bool interrupted;
    std::vector<std::string> records;
    bool operator==(const Result &) const = default;
};

constexpr std::uint16_t kTypes[] = {RTM_NEWADDR, RTM_NEWROUTE, RTM_NEWLINK};

Result library(int kind, const std::uint8_t *buf, std::size_t len) {
    Result r{};
    const Walk walk = walk_messages(buf, len, {kSeq, kPort}, [&](const nlmsghdr &m) {
        if (m.nlmsg_type != kTypes[kind]) return true;
        bool ok = false;
        if (kind == 0) {
            Address a;
            if ((ok = decode_address(m, a))) r.records.push_back(text(a));
        } else if (kind == 1) {
            Route route;
            if ((ok = decode_route(m, route))) r.records.push_back(text(route));
        } else {
            Link l;
            if ((ok = decode_link(m, l))) r.records.push_back(text(l));
        }
        return ok;
    });
    r.outcome = static_cast<int>(walk.outcome);
    r.status = walk.status;
    r.interrupted = walk.interrupted;
    return r;
}

// ---- The model ------------------------------------------------------------

std::uint32_t u32(const std::uint8_t *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
std::uint16_t u16(const std::uint8_t *p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// An attribute: where its payload is and how long.
struct Attr {
    const std::uint8_t *data = nullptr;
    std::size_t len = 0;
    bool present = false;
};

// The attributes in [from, to), by type (the last wins); false when they do
// not reach `to`.
bool attributes(const std::uint8_t *from, const std::uint8_t *to, Attr *table, unsigned n) {
    for (unsigned i = 0; i < n; ++i) table[i] = Attr{};
    const std::uint8_t *at = from;
    while (to - at >= 4) {
        const std::size_t len = u16(at);
        if (len < 4 || len > static_cast<std::size_t>(to - at)) break;
        const unsigned type = u16(at + 2) & 0x3FFF;
        if (type < n) table[type] = {at + 4, len - 4, true};
        at += align4(len);
    }
    return at >= to;
}

bool name_ok(const Attr &a) { return a.len >= 1 && a.len <= 16 && a.data[a.len - 1] == 0; }
std::string name_of(const Attr &a) {
    return std::string(reinterpret_cast<const char *>(a.data),
                       strnlen(reinterpret_cast<const char *>(a.data), 15));
}
std::size_t size_of(unsigned family) { return family == 2 ? 4 : family == 10 ? 16 : 0; }

bool model_address(const std::uint8_t *m, std::size_t payload, std::size_t tail, std::string &out) {
    if (payload < 8) return false;
    Attr tb[9];
    if (!attributes(m + 24, m + tail, tb, 9)) return false;
    const unsigned family = m[16];
    std::string local(16, '\0'), brd(4, '\0'), label;
    bool has_local = false, has_brd = false;
    if (const std::size_t size = size_of(family)) {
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
    std::snprintf(line, sizeof line, "addr f%u p%u i%u l%d b%d [%s] ", family, m[17], u32(m + 20),
                  has_local, has_brd, label.c_str());
    out = line + local + brd;
    return true;
}

// A gateway attribute or RTA_VIA: family (0 none) and bytes; false when
// malformed.
bool model_gateway(const Attr &gw, const Attr &via, unsigned family, unsigned &gw_family,
                   std::string &bytes) {
    if (gw.present) {
        const std::size_t size = size_of(family);
        if (size == 0) return true;
        if (gw.len != size) return false;
        gw_family = family == 2 ? 1 : 2;
        bytes.replace(0, size, reinterpret_cast<const char *>(gw.data), size);
    } else if (via.present) {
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

bool model_route(const std::uint8_t *m, std::size_t payload, std::size_t tail, std::string &out) {
    if (payload < 12) return false;
    constexpr unsigned n = RTA_MAX + 1;
    Attr tb[n];
    if (!attributes(m + 28, m + tail, tb, n)) return false;
    const unsigned family = m[16];
    std::uint32_t table = m[20], metric = 0, oif = 0;
    for (auto [type, into] : {std::pair{15, &table}, std::pair{6, &metric}, std::pair{4, &oif}}) {
        if (!tb[type].present) continue;
        if (tb[type].len != 4) return false;
        *into = u32(tb[type].data);
    }
    unsigned gw_family = 0;
    std::string gw(16, '\0');
    if (tb[5].present || tb[18].present) {
        if (!model_gateway(tb[5], tb[18], family, gw_family, gw)) return false;
    } else if (tb[9].present && tb[9].len > 0) {
        const Attr &mp = tb[9];
        if (mp.len < 8) return false;
        const std::size_t hop_len = u16(mp.data);
        if (hop_len < 8 || hop_len > mp.len) return false;
        oif = u32(mp.data + 4);
        Attr hop[n];
        if (!attributes(mp.data + 8, mp.data + hop_len, hop, n)) return false;
        if (!model_gateway(hop[5], hop[18], family, gw_family, gw)) return false;
    }
    char line[160];
    std::snprintf(line, sizeof line, "route f%u d%u s%u t%u T%u m%u o%u g%u ", family, m[17], m[18],
                  m[23], table, metric, oif, gw_family);
    out = line + gw;
    return true;
}

bool model_link(const std::uint8_t *m, std::size_t payload, std::size_t tail, std::string &out) {
    if (payload < 16) return false;
    Attr tb[4];
    if (!attributes(m + 32, m + tail, tb, 4)) return false;
    std::string name;
    if (tb[3].present) {
        if (!name_ok(tb[3])) return false;
        name = name_of(tb[3]);
    }
    out = "link i" + std::to_string(u32(m + 20)) + " [" + name + "]";
    return true;
}

Result model(int kind, const std::uint8_t *buf, std::size_t len) {
    Result r{};
    auto fail = [&](std::uint32_t status) {
        r.outcome = static_cast<int>(Outcome::failed);
        r.status = status;
        return r;
    };
    std::size_t at = 0;
    while (at < len) {
        const std::uint8_t *m = buf + at;
        if (len - at < 16) return fail(ADRSVC_ERR_BAD_REPLY);
        const std::size_t mlen = u32(m);
        if (mlen < 16 || align4(mlen) > len - at) return fail(ADRSVC_ERR_BAD_REPLY);
        if (u32(m + 8) != kSeq || u32(m + 12) != kPort) return fail(ADRSVC_ERR_BAD_REPLY);
        if (u16(m + 6) & NLM_F_DUMP_INTR) r.interrupted = true;
        const unsigned type = u16(m + 4);
        const std::size_t payload = mlen - 16;
        if (type == NLMSG_DONE || type == NLMSG_ERROR) {
            if (type == NLMSG_ERROR && payload < 20) return fail(ADRSVC_ERR_BAD_REPLY);
            const std::int32_t error = payload >= 4 ? static_cast<std::int32_t>(u32(m + 16)) : 0;
            if (error < 0)
                return fail(ADRSVC_ERR_SYSTEM | ((0u - static_cast<std::uint32_t>(error)) & 0xFFF));
            r.outcome = static_cast<int>(Outcome::done);
            return r;
        }
        if (type == kTypes[kind]) {
            std::string record;
            const bool ok = kind == 0   ? model_address(m, payload, align4(mlen), record)
                            : kind == 1 ? model_route(m, payload, align4(mlen), record)
                                        : model_link(m, payload, align4(mlen), record);
            if (!ok) return fail(ADRSVC_ERR_BAD_REPLY);
            r.records.push_back(record);
        }
        at += align4(mlen);
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 65536) return 0;
    const int kind = data[0] % 3;
    const std::size_t len = size - 1;
    // Exactly the buffer, so that ASan sees a read past it.
    auto *buf = static_cast<std::uint8_t *>(std::malloc(len == 0 ? 1 : len));
    if (buf == nullptr) return 0;
    std::memcpy(buf, data + 1, len);
    const Result got = library(kind, buf, len);
    const Result want = model(kind, buf, len);
    std::free(buf);
    if (!(got == want)) std::abort();
    return 0;
}
