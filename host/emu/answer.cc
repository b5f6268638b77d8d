// The services' replies, byte for byte: an ip_addr travels as the record
// (family a native u32), interface indexes through hton_if_index, the VRRP
// state requests carry theirs unconverted, every other integer is big-endian.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "adrsvc_messages.h"
#include <adrsvc_platform.h>
#include "fields.h"
#include "model.h"

namespace adrsvc::emu {
namespace {

constexpr uint32_t kAllInterfaces = ADRSVC_IF_INDEX_ALL;
constexpr uint32_t kNoAnswer = 0xFFFFFFFFu;  // a count of -1

// A reply being built for a message whose reply has shape.
struct Writer {
    // Starts as the caller's scratch buffer, emptied but with its capacity kept. The answers
    // mostly append, so the order of the calls on the writer fixes the offsets in the reply.
    Bytes out;
    const ReplyShape &shape;
    // htonl puts the value in network order in memory and native32 copies those bytes as they lie,
    // so 1 travels as 00 00 00 01 whatever the host's byte order.
    void be32(uint32_t v) { native32(htonl(v)); }
    void native32(uint32_t v) { bytes(&v, sizeof v); }
    void index(if_index idx) { native32(hton_if_index(idx)); }
    void bytes(const void *p, size_t n) {
        auto b = static_cast<const uint8_t *>(p);
        out.insert(out.end(), b, b + n);
    }
};

// Overwrites four bytes already in out and never grows it, so the caller must have sized the
// buffer to at least offset + 4 first, as intf_address does with assign.
void put_be32(Bytes &out, uint32_t offset, uint32_t v) {
    v = htonl(v);
    std::memcpy(out.data() + offset, &v, sizeof v);
}

constexpr size_t kAddressEntry = layout::if_inet_addrs::reply::shape.entry_size;

Reply reject() { return Reply{true, {}, -1}; }

// counted: the reply carries its entries and their count (the bad-count
// fault changes that count); a reply saying "no answer" does not.
Reply reply(Writer &w, bool counted = false) {
    // -1 stands for "no count to change": either the caller did not ask for one or the reply's
    // shape has none.
    const int count_offset = counted && w.shape.count ? int(w.shape.count->offset) : -1;
    // Moves the bytes out of the writer, so this has to be the last use of w in an answer.
    return Reply{false, std::move(w.out), count_offset};
}

// The first entry with the index wins. The pointer goes into the vector itself and holds only
// until that vector changes; null means no match.
template <class T>
const T *find_index(const std::vector<T> &items, if_index idx) {
    for (const T &item : items)
        if (item.index == idx) return &item;
    return nullptr;
}

// Sends the bytes encode_entries prepared instead of encoding each address per request, so an
// interface's entries must be encoded again after its addresses change.
Reply inet_addrs(const Model &m, const uint8_t *req, Writer &w) {
    const if_index idx = value_of(req, layout::interface_request::interface);
    w.be32(0);
    if (idx == kAllInterfaces) {
        // The total size is summed first. It gives the exact space to reserve, and divided by the
        // size of one entry it gives the count, which has to be written ahead of the entries.
        size_t bytes = 0;
        for (const Interface &i : m.interfaces) bytes += i.entries.size();
        w.out.reserve(w.shape.header + bytes);
        w.be32(static_cast<uint32_t>(bytes / kAddressEntry));
        for (const Interface &i : m.interfaces) w.bytes(i.entries.data(), i.entries.size());
        return reply(w, true);
    }
    const Interface *intf = find_index(m.interfaces, idx);
    // An unknown interface is rejected, while a known one without addresses gets a normal reply
    // with a count of 0.
    if (!intf) return reject();
    w.be32(static_cast<uint32_t>(intf->addresses.size()));
    w.bytes(intf->entries.data(), intf->entries.size());
    return reply(w, true);
}

Reply if_config(const Model &m, const uint8_t *req, Writer &w) {
    const Interface *intf =
        find_index(m.interfaces, value_of(req, layout::interface_request::interface));
    if (!intf) return reject();
    w.be32(0);
    w.index(intf->index);
    w.bytes(intf->config.data(), intf->config.size());
    return reply(w);
}

// Writes an 8-byte header, then 28 bytes per entry: a 4-byte index and 24 bytes of data. A VSAN
// with two entries takes 8 + 2 * 28 = 64 bytes.
void put_vsan(Writer &w, const Vsan &v) {
    w.be32(v.number);
    w.be32(static_cast<uint32_t>(v.entries.size()));
    for (const VsanEntry &e : v.entries) {
        w.index(e.index);
        w.bytes(e.data.data(), e.data.size());
    }
}

Reply vsan_addresses(const Model &m, const uint8_t *req, Writer &w) {
    const uint32_t number = value_of(req, layout::vsan_ip_addresses::request::vsan);
    auto it = std::find_if(m.vsans.begin(), m.vsans.end(),
                           [&](const Vsan &v) { return v.number == number; });
    // An unknown VSAN is answered, not rejected: its number comes back with a count of -1. The
    // reply is not marked as counted, so the bad-count fault leaves that -1 alone.
    if (it == m.vsans.end()) {
        w.be32(number);
        w.be32(kNoAnswer);
        return reply(w);
    }
    put_vsan(w, *it);
    return reply(w, true);
}

Reply all_vsan_addresses(const Model &m, const uint8_t *, Writer &w) {
    // The number of VSANs, followed by their blocks back to back. The blocks differ in length, so
    // a reader finds the next one only by using the entry count of the one before.
    w.be32(static_cast<uint32_t>(m.vsans.size()));
    for (const Vsan &v : m.vsans) put_vsan(w, v);
    return reply(w, true);
}

Reply mpls_routes(const Model &m, const uint8_t *req, Writer &w) {
    const uint32_t value = value_of(req, layout::mpls_route::request::value);
    auto it =
        std::find_if(m.mpls.begin(), m.mpls.end(), [&](const Mpls &r) { return r.value == value; });
    // A value without an entry gets the single word -1, which a caller can tell from a configured
    // value with no routes, whose count is 0.
    if (it == m.mpls.end()) {
        w.be32(kNoAnswer);
        return reply(w);
    }
    w.be32(static_cast<uint32_t>(it->routes.size()));
    // Each route takes 16 bytes: index 4, data 8, value 4.
    for (const MplsRoute &r : it->routes) {
        w.index(r.index);
        w.bytes(r.data.data(), r.data.size());
        w.be32(r.value);
    }
    return reply(w, true);
}

// The reply has the request's shape (its constants too), the result word
// and the answer.
Reply intf_address(const Model &m, const uint8_t *req, Writer &w) {
    namespace intf = layout::intf_ip_address;
    const IntfAddress *a = find_index(m.intf_addresses, value_of(req, intf::request::interface));
    // Zeroes the whole fixed part first, so the fields not written below, and the answer of an
    // unknown interface, go out as zeros.
    w.out.assign(w.shape.header, 0);
    for (const Constant &c : intf::request::record.constants) put_be32(w.out, c.offset, c.value);
    put_be32(w.out, intf::reply::result.offset, a ? 0 : 1);
    static_assert(sizeof a->answer == intf::reply::answer.size);
    if (a)
        std::memcpy(w.out.data() + intf::reply::answer.offset, a->answer.data(), a->answer.size());
    return reply(w);
}

Reply intf_address_one_shot(const Model &m, const uint8_t *req, Writer &w) {
    namespace one_shot = layout::intf_ip_address;
    const IntfAddress *a =
        find_index(m.intf_addresses, value_of(req, one_shot::one_shot_request::interface));
    // This form has no result word: an unknown interface gets four zero bytes, the same as one
    // whose configured one-shot answer is zero.
    std::array<uint8_t, 4> none{};
    static_assert(sizeof none == one_shot::one_shot_reply::answer.size);
    w.bytes(a ? a->oneshot.data() : none.data(), none.size());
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
    // Copied out because the payload pointer need not be aligned for an ip_addr. The length check
    // in answer() has already made sure the bytes are there.
    std::memcpy(&asked, req + layout::vrrp_master::request::addr.offset, sizeof asked);
    for (const VrrpMaster &v : m.masters) {
        if (!same_address(v.addr, asked)) continue;
        w.be32(v.master);
        // Filler between the flag and the index: 4 + 16 puts the index at offset 20 and makes the
        // reply 24 bytes long.
        Bytes unused(16, 0);
        w.bytes(unused.data(), unused.size());
        w.index(v.index);
        return reply(w);
    }
    return reject();
}

Reply vrrp_interface_state(const Model &m, const uint8_t *req, Writer &w) {
    const VrrpInterfaceState *s = find_index(
        m.interface_states, value_of(req, layout::vrrp_interface_state::request::interface));
    if (!s) return reject();
    w.bytes(s->state.data(), s->state.size());
    return reply(w);
}

Reply vrrp_router_state(const Model &m, const uint8_t *req, Writer &w) {
    namespace router = layout::vrrp_router_state;
    const if_index idx = value_of(req, router::request::interface);
    const uint8_t vrid = req[router::request::vrid.offset];
    for (const VrrpRouterState &s : m.router_states) {
        // Both must match, since the same vrid may be configured on several interfaces.
        if (s.index != idx || s.vrid != vrid) continue;
        w.bytes(s.state.data(), s.state.size());
        return reply(w);
    }
    return reject();
}

Reply resolve_context(const Model &m, const uint8_t *req, Writer &w) {
    constexpr Field id = layout::resolve_context::request::context;
    static_assert(id.offset == 0 && id.size == sizeof(ContextMapping::id));
    // The identifier is echoed first, found or not. Three words follow: the two mapped values and
    // 1 when found, or three zeros.
    w.bytes(req, id.size);
    for (const ContextMapping &c : m.contexts) {
        // Compares the full width, padding included, so a short text identifier matches only if
        // the request pads it with NULs as context_id does.
        if (std::memcmp(c.id.data(), req, id.size) != 0) continue;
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

using Answer = Reply (*)(const Model &, const uint8_t *, Writer &);

// Each message's answer, in the catalogue's order, and the answers of the
// one-shot forms.
struct Handler {
    Message message;
    Answer answer;
};

constexpr Handler kHandlers[] = {
    {Message::if_config, if_config},
    {Message::if_inet_addrs, inet_addrs},
    {Message::vsan_ip_addresses, vsan_addresses},
    {Message::all_vsan_ip_addresses, all_vsan_addresses},
    {Message::mpls_route, mpls_routes},
    {Message::intf_ip_address, intf_address},
    {Message::vrrp_master, vrrp_master},
    {Message::vrrp_interface_state, vrrp_interface_state},
    {Message::vrrp_router_state, vrrp_router_state},
    {Message::resolve_context, resolve_context},
};

constexpr Handler kOneShotHandlers[] = {
    {Message::intf_ip_address, intf_address_one_shot},
};

// Checked at compile time because answer_of indexes kHandlers by the message's value without
// looking at the message field: a line out of place would answer with another message's reply.
constexpr bool every_form_answered() {
    if (std::size(kHandlers) != kMessageCount) return false;
    size_t one_shot_forms = 0;
    for (size_t i = 0; i < kMessageCount; ++i) {
        if (kHandlers[i].message != Message(i)) return false;
        one_shot_forms += kMessages[i].has_one_shot;
    }
    for (const Handler &h : kOneShotHandlers)
        if (!facts(h.message).has_one_shot) return false;
    return std::size(kOneShotHandlers) == one_shot_forms;
}
static_assert(every_form_answered(),
              "kHandlers needs one line per catalogue message, in its order, and "
              "kOneShotHandlers one per one-shot form");

// The exchange table is indexed directly and the one-shot table is searched. Null means the
// message has no one-shot form, and answer() then rejects the request.
Answer answer_of(Message m, Form form) {
    if (form == Form::exchange) return kHandlers[static_cast<size_t>(m)].answer;
    for (const Handler &h : kOneShotHandlers)
        if (h.message == m) return h.answer;
    return nullptr;
}

}  // namespace

// Builds the address records that inet_addrs sends. The old entries are replaced, not extended, so
// it can be called again after a change to the addresses.
void encode_entries(Interface &intf) {
    Writer w{{}, layout::if_inet_addrs::reply::shape};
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
    const MessageFacts *m = find_message(sap, msg_type);
    if (m == nullptr) return reject();
    const Message message = message_of(*m);
    const Form form = one_shot ? Form::one_shot : Form::exchange;
    const Layout *l = layout_of(message, form);
    const Answer a = answer_of(message, form);
    // The length must match exactly, not just suffice. This is what lets the answers read fields
    // at fixed offsets in the payload without checks of their own.
    if (l == nullptr || a == nullptr || len != l->request.length) return reject();
    // clear() keeps the capacity, so a caller that hands back an earlier reply's buffer saves an
    // allocation.
    scratch.clear();
    Writer w{std::move(scratch), l->reply};
    return a(model, payload, w);
}

}  // namespace adrsvc::emu
