// The services' replies, byte for byte: an ip_addr travels as the record
// (family a native u32), interface indexes through hton_if_index, the VRRP
// state requests carry theirs unconverted, every other integer is big-endian.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "adrsvc_messages.h"
#include <adrsvc_platform.h>
#include "model.h"

namespace adrsvc::emu {
namespace {

constexpr uint32_t kAllInterfaces = 0xFFFFFFFFu;
constexpr uint32_t kNoAnswer = 0xFFFFFFFFu;  // a count of -1

struct Writer {
    Bytes out;
    void be32(uint32_t v) { native32(htonl(v)); }
    void native32(uint32_t v) { bytes(&v, sizeof v); }
    void index(if_index idx) { native32(hton_if_index(idx)); }
    void bytes(const void *p, size_t n) {
        auto b = static_cast<const uint8_t *>(p);
        out.insert(out.end(), b, b + n);
    }
};

uint32_t native32_at(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t be32_at(const uint8_t *p) { return ntohl(native32_at(p)); }
if_index index_at(const uint8_t *p) { return ntoh_if_index(native32_at(p)); }

Reply reject() { return Reply{true, {}, -1}; }

Reply reply(Writer &w, int count_offset = -1) {
    return Reply{false, std::move(w.out), count_offset};
}

template <class T>
const T *find_index(const std::vector<T> &items, if_index idx) {
    for (const T &item : items)
        if (item.index == idx) return &item;
    return nullptr;
}

Reply inet_addrs(const Model &m, const uint8_t *req, Writer &w) {
    const if_index idx = index_at(req);
    w.be32(0);
    if (idx == kAllInterfaces) {
        size_t bytes = 8;
        for (const Interface &i : m.interfaces) bytes += i.entries.size();
        w.out.reserve(bytes);
        w.be32(static_cast<uint32_t>((bytes - 8) / kAddressEntry));
        for (const Interface &i : m.interfaces) w.bytes(i.entries.data(), i.entries.size());
        return reply(w, 4);
    }
    const Interface *intf = find_index(m.interfaces, idx);
    if (!intf) return reject();
    w.be32(static_cast<uint32_t>(intf->addresses.size()));
    w.bytes(intf->entries.data(), intf->entries.size());
    return reply(w, 4);
}

Reply if_config(const Model &m, const uint8_t *req, Writer &w) {
    const Interface *intf = find_index(m.interfaces, index_at(req));
    if (!intf) return reject();
    w.be32(0);
    w.index(intf->index);
    w.bytes(intf->config.data(), intf->config.size());
    return reply(w);
}

void put_vsan(Writer &w, const Vsan &v) {
    w.be32(v.number);
    w.be32(static_cast<uint32_t>(v.entries.size()));
    for (const VsanEntry &e : v.entries) {
        w.index(e.index);
        w.bytes(e.data.data(), e.data.size());
    }
}

Reply vsan_addresses(const Model &m, const uint8_t *req, Writer &w) {
    const uint32_t number = be32_at(req);
    auto it = std::find_if(m.vsans.begin(), m.vsans.end(),
                           [&](const Vsan &v) { return v.number == number; });
    if (it == m.vsans.end()) {
        w.be32(number);
        w.be32(kNoAnswer);
        return reply(w);
    }
    put_vsan(w, *it);
    return reply(w, 4);
}

Reply all_vsan_addresses(const Model &m, const uint8_t *, Writer &w) {
    w.be32(static_cast<uint32_t>(m.vsans.size()));
    for (const Vsan &v : m.vsans) put_vsan(w, v);
    return reply(w, 0);
}

Reply mpls_routes(const Model &m, const uint8_t *req, Writer &w) {
    const uint32_t value = be32_at(req);
    auto it =
        std::find_if(m.mpls.begin(), m.mpls.end(), [&](const Mpls &r) { return r.value == value; });
    if (it == m.mpls.end()) {
        w.be32(kNoAnswer);
        return reply(w);
    }
    w.be32(static_cast<uint32_t>(it->routes.size()));
    for (const MplsRoute &r : it->routes) {
        w.index(r.index);
        w.bytes(r.data.data(), r.data.size());
        w.be32(r.value);
    }
    return reply(w, 0);
}

// The 116-byte request form; the reply has the request's shape, the result
// word at 8 and the 12-byte answer at 112.
Reply intf_address(const Model &m, const uint8_t *req, Writer &w) {
    const IntfAddress *a = find_index(m.intf_addresses, index_at(req + 112));
    w.out.assign(124, 0);
    const uint32_t head[3] = {0, htonl(4), htonl(a ? 0 : 1)};
    std::memcpy(w.out.data(), head, sizeof head);
    if (a) std::memcpy(w.out.data() + 112, a->answer.data(), a->answer.size());
    return reply(w);
}

Reply intf_address_one_shot(const Model &m, const uint8_t *req, Writer &w) {
    const IntfAddress *a = find_index(m.intf_addresses, index_at(req));
    std::array<uint8_t, 4> none{};
    w.bytes(a ? a->oneshot.data() : none.data(), 4);
    return reply(w);
}

// Only the bytes of the family count: an IPv4 record may carry anything
// after its 4 address bytes.
bool same_address(const ip_addr &a, const ip_addr &b) {
    const size_t len = a.family == ADRSVC_AF_IPV4 ? 4 : sizeof a.addr;
    return a.family == b.family && std::memcmp(a.addr, b.addr, len) == 0;
}

Reply vrrp_master(const Model &m, const uint8_t *req, Writer &w) {
    ip_addr asked;
    std::memcpy(&asked, req, sizeof asked);
    for (const VrrpMaster &v : m.masters) {
        if (!same_address(v.addr, asked)) continue;
        w.be32(v.master);
        Bytes unused(16, 0);
        w.bytes(unused.data(), unused.size());
        w.index(v.index);
        return reply(w);
    }
    return reject();
}

Reply vrrp_interface_state(const Model &m, const uint8_t *req, Writer &w) {
    const VrrpInterfaceState *s = find_index(m.interface_states, native32_at(req + 4));
    if (!s) return reject();
    w.bytes(s->state.data(), s->state.size());
    return reply(w);
}

Reply vrrp_router_state(const Model &m, const uint8_t *req, Writer &w) {
    const if_index idx = native32_at(req + 4);
    for (const VrrpRouterState &s : m.router_states) {
        if (s.index != idx || s.vrid != req[8]) continue;
        w.bytes(s.state.data(), s.state.size());
        return reply(w);
    }
    return reject();
}

Reply resolve_context(const Model &m, const uint8_t *req, Writer &w) {
    w.bytes(req, 32);
    for (const ContextMapping &c : m.contexts) {
        if (std::memcmp(c.id.data(), req, 32) != 0) continue;
        w.be32(c.first);
        w.be32(c.second);
        w.be32(1);
        return reply(w);
    }
    w.be32(0);
    w.be32(0);
    w.be32(0);
    return reply(w);
}

// Each message's answer, by its catalogue entry and form.
struct Handler {
    Message message;
    Form form;
    Reply (*answer)(const Model &, const uint8_t *, Writer &);
};

constexpr Handler kHandlers[] = {
    {Message::if_inet_addrs, Form::exchange, inet_addrs},
    {Message::if_config, Form::exchange, if_config},
    {Message::vsan_ip_addresses, Form::exchange, vsan_addresses},
    {Message::all_vsan_ip_addresses, Form::exchange, all_vsan_addresses},
    {Message::mpls_route, Form::exchange, mpls_routes},
    {Message::intf_ip_address, Form::exchange, intf_address},
    {Message::intf_ip_address, Form::one_shot, intf_address_one_shot},
    {Message::vrrp_master, Form::exchange, vrrp_master},
    {Message::vrrp_interface_state, Form::exchange, vrrp_interface_state},
    {Message::vrrp_router_state, Form::exchange, vrrp_router_state},
    {Message::resolve_context, Form::exchange, resolve_context},
};

}  // namespace

void encode_entries(Interface &intf) {
    Writer w;
    w.out.reserve(kAddressEntry * intf.addresses.size());
    for (const Address &a : intf.addresses) {
        w.index(intf.index);
        w.bytes(&a.addr, sizeof a.addr);
        w.be32(a.prefix_len);
    }
    intf.entries = std::move(w.out);
}

Reply answer(const Model &model, uint32_t sap, uint32_t msg_type, bool one_shot,
             const uint8_t *payload, size_t len, Bytes scratch) {
    const Form form = one_shot ? Form::one_shot : Form::exchange;
    for (const Handler &h : kHandlers) {
        const MessageFacts &m = facts(h.message);
        if (m.sap != sap || m.type != msg_type || h.form != form) continue;
        if (len != (one_shot ? kOneShotRequestLen : m.request_len)) return reject();
        scratch.clear();
        Writer w{std::move(scratch)};
        return h.answer(model, payload, w);
    }
    return reject();
}

}  // namespace adrsvc::emu
