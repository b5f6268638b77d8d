// The one catalogue of the messages between the library and the services:
// the services' node and access points; each message type with its request
// record (fields, offsets, sizes, byte order) and the shape of its reply
// (fixed header, count, entries, which fields are converted); and the rows
// the library's calls send along, with their wait limits. The library builds
// and reads its messages from it, the emulator answers and traces by it;
// nothing else writes these numbers down.
//
// A new message type is a namespace in layout (its request and reply), one
// line in ADRSVC_MESSAGES and one per call in ADRSVC_ROWS; the enums and
// tables below follow from the lists.
#ifndef ADRSVC_MESSAGES_H
#define ADRSVC_MESSAGES_H

#include <adrsvc.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

namespace adrsvc {

// The node every service lives on.
inline constexpr std::uint32_t kServiceNode = 0xFE000000u;

// What a field holds, and so how its bytes travel. Integers travel
// big-endian; an interface index in the wire form of hton_if_index when the
// field is converted, as the caller holds it otherwise; an address as the
// caller's ip_addr record, byte for byte.
enum class Kind : std::uint8_t { number, interface, byte, address, bytes };

struct Field {
    const char *name;  // as the emulator's trace shows it
    std::uint32_t offset;
    std::uint32_t size;
    Kind kind;
    // Request: put in from the caller's host-order value; reply: turned to
    // host order where the library hands it over. Other fields travel as
    // they are.
    bool converted;
};

// A big-endian u32 the library always sends at offset.
struct Constant {
    std::uint32_t offset;
    std::uint32_t value;
};

// A request: its length (bytes the library gives no value are sent as
// zeros), the caller's fields and the constants.
struct RequestRecord {
    std::uint32_t length;
    std::span<const Field> fields;
    std::span<const Constant> constants = {};
};

// A reply: header bytes (before the first entry; for a reply without
// entries, the bytes the library reads of it), the header fields the library
// reads, and for a counted reply where its count is and its entries.
struct ReplyShape {
    std::uint32_t header;
    std::span<const Field> fields = {};
    std::optional<Field> count = {};  // none: no entries
    bool count_signed = false;        // a count of -1: the service gives no answer
    std::uint32_t entry_size = 0;     // 0 with nested: each entry is a list of that shape
    std::span<const Field> entry_fields = {};
    const ReplyShape *nested = nullptr;
};

// A message in one form: what goes out and what comes back.
struct Layout {
    RequestRecord request;
    ReplyShape reply;
};

// The records, one namespace per message; the public header's records are
// checked against them below.
namespace layout {

// The fields of each kind, at their offsets.
constexpr Field number_at(const char *name, std::uint32_t offset, bool converted) {
    return {name, offset, 4, Kind::number, converted};
}
constexpr Field interface_at(const char *name, std::uint32_t offset, bool converted) {
    return {name, offset, 4, Kind::interface, converted};
}
constexpr Field byte_at(const char *name, std::uint32_t offset) {
    return {name, offset, 1, Kind::byte, false};
}
constexpr Field address_at(const char *name, std::uint32_t offset) {
    return {name, offset, sizeof(ip_addr), Kind::address, false};
}
constexpr Field bytes_at(const char *name, std::uint32_t offset, std::uint32_t size) {
    return {name, offset, size, Kind::bytes, false};
}

// A reply the library hands over untouched, reading nothing of it.
inline constexpr ReplyShape kOpaque = {0};

// 1194 and 1193 ask with the interface index in wire form.
namespace interface_request {
inline constexpr Field interface = interface_at("interface", 0, true);
inline constexpr Field fields[] = {interface};
inline constexpr RequestRecord record = {4, fields};
}  // namespace interface_request

namespace if_config {
namespace reply {
inline constexpr Field interface = interface_at("interface", 4, true);
inline constexpr Field fields[] = {interface};
inline constexpr ReplyShape shape = {8, fields};
}  // namespace reply
inline constexpr Layout exchange = {interface_request::record, reply::shape};
}  // namespace if_config

namespace if_inet_addrs {
namespace reply {
inline constexpr Field count = number_at("count", 4, false);
inline constexpr Field interface = interface_at("interface", 0, true);
inline constexpr Field addr = address_at("address", 4);
inline constexpr Field prefix_len = number_at("prefix_len", 24, false);
inline constexpr Field entry_fields[] = {interface, addr, prefix_len};
inline constexpr ReplyShape shape = {8, {}, count, false, 28, entry_fields};
}  // namespace reply
inline constexpr Layout exchange = {interface_request::record, reply::shape};
}  // namespace if_inet_addrs

// One VSAN's list: the reply of 863 and each list inside the reply of 864.
namespace vsan_list {
inline constexpr Field count = number_at("count", 4, true);
inline constexpr Field interface = interface_at("interface", 0, true);
inline constexpr Field data = bytes_at("data", 4, 24);
inline constexpr Field entry_fields[] = {interface, data};
inline constexpr ReplyShape shape = {8, {}, count, true, 28, entry_fields};
}  // namespace vsan_list

namespace vsan_ip_addresses {
namespace request {
inline constexpr Field vsan = number_at("vsan", 0, true);
inline constexpr Field fields[] = {vsan};
inline constexpr RequestRecord record = {8, fields};
}  // namespace request
inline constexpr Layout exchange = {request::record, vsan_list::shape};
}  // namespace vsan_ip_addresses

namespace all_vsan_ip_addresses {
namespace reply {
inline constexpr Field count = number_at("count", 0, true);
inline constexpr ReplyShape shape = {4, {}, count, true, 0, {}, &vsan_list::shape};
}  // namespace reply
inline constexpr Layout exchange = {{0, {}}, reply::shape};
}  // namespace all_vsan_ip_addresses

namespace mpls_route {
namespace request {
inline constexpr Field value = number_at("value", 0, true);
inline constexpr Field fields[] = {value};
inline constexpr RequestRecord record = {4, fields};
}  // namespace request
namespace reply {
inline constexpr Field count = number_at("count", 0, true);
inline constexpr Field interface = interface_at("interface", 0, true);
inline constexpr Field data = bytes_at("data", 4, 8);
inline constexpr Field value = number_at("value", 12, true);
inline constexpr Field entry_fields[] = {interface, data, value};
inline constexpr ReplyShape shape = {4, {}, count, true, 16, entry_fields};
}  // namespace reply
inline constexpr Layout exchange = {request::record, reply::shape};
}  // namespace mpls_route

// Over the transport a 116-byte record whose reply has the request's shape;
// through the platform's one-shot call (dqr_req_resp) 4 bytes each way.
namespace intf_ip_address {
namespace request {
inline constexpr Constant constant = {4, 4};
inline constexpr Constant constants[] = {constant};
inline constexpr Field interface = interface_at("interface", 112, true);
inline constexpr Field fields[] = {interface};
inline constexpr RequestRecord record = {116, fields, constants};
}  // namespace request
namespace reply {
inline constexpr Field result = number_at("result", 8, false);  // 0: the reply carries an answer
inline constexpr Field answer = bytes_at("answer", 112, 12);
inline constexpr Field fields[] = {result, answer};
inline constexpr ReplyShape shape = {124, fields};
}  // namespace reply
inline constexpr Layout exchange = {request::record, reply::shape};

namespace one_shot_request {
inline constexpr Field interface = interface_at("interface", 0, true);
inline constexpr Field fields[] = {interface};
inline constexpr RequestRecord record = {4, fields};
}  // namespace one_shot_request
namespace one_shot_reply {
inline constexpr Field answer = bytes_at("answer", 0, 4);  // all zero: none
inline constexpr Field fields[] = {answer};
inline constexpr ReplyShape shape = {4, fields};
}  // namespace one_shot_reply
inline constexpr Layout one_shot = {one_shot_request::record, one_shot_reply::shape};
}  // namespace intf_ip_address

namespace vrrp_master {
namespace request {
inline constexpr Field addr = address_at("address", 0);
inline constexpr Field fields[] = {addr};
inline constexpr RequestRecord record = {28, fields};
}  // namespace request
namespace reply {
inline constexpr Field master = number_at("master", 0, false);  // non-zero: master
inline constexpr Field interface = interface_at("interface", 20, true);
inline constexpr Field fields[] = {master, interface};
inline constexpr ReplyShape shape = {24, fields};
}  // namespace reply
inline constexpr Layout exchange = {request::record, reply::shape};
}  // namespace vrrp_master

// The VRRP state requests carry the interface index as the caller holds it.
namespace vrrp_interface_state {
namespace request {
inline constexpr Field interface = interface_at("interface", 4, false);
inline constexpr Field fields[] = {interface};
inline constexpr RequestRecord record = {28, fields};
}  // namespace request
inline constexpr Layout exchange = {request::record, kOpaque};
}  // namespace vrrp_interface_state

namespace vrrp_router_state {
namespace request {
inline constexpr Field interface = interface_at("interface", 4, false);
inline constexpr Field vrid = byte_at("vrid", 8);
inline constexpr Field fields[] = {interface, vrid};
inline constexpr RequestRecord record = {16, fields};
}  // namespace request
inline constexpr Layout exchange = {request::record, kOpaque};
}  // namespace vrrp_router_state

// Request and reply are one 44-byte record; the request sets the identifier.
namespace resolve_context {
namespace request {
inline constexpr Field context = bytes_at("context", 0, 32);
inline constexpr Field fields[] = {context};
inline constexpr RequestRecord record = {44, fields};
}  // namespace request
namespace reply {
inline constexpr Field first = number_at("first", 32, true);
inline constexpr Field second = number_at("second", 36, true);
inline constexpr Field found = number_at("found", 40, true);  // exactly 1: resolved
inline constexpr Field fields[] = {first, second, found};
inline constexpr ReplyShape shape = {44, fields};
}  // namespace reply
inline constexpr Layout exchange = {request::record, reply::shape};
}  // namespace resolve_context

}  // namespace layout

// name, service access point
#define ADRSVC_SERVICES(X) \
    X(address_config, 35)  \
    X(vrrp, 70)            \
    X(context, 36)

// name (also its namespace in layout), service, message type, whether it
// also goes through the one-shot call, and that form's layout ({} for none)
#define ADRSVC_MESSAGES(X)                                                           \
    X(if_config, address_config, 1194, false, {})                                    \
    X(if_inet_addrs, address_config, 1193, false, {})                                \
    X(vsan_ip_addresses, address_config, 863, false, {})                             \
    X(all_vsan_ip_addresses, address_config, 864, false, {})                         \
    X(mpls_route, address_config, 877, false, {})                                    \
    X(intf_ip_address, address_config, 862, true, layout::intf_ip_address::one_shot) \
    X(vrrp_master, vrrp, 1488, false, {})                                            \
    X(vrrp_interface_state, vrrp, 1489, false, {})                                   \
    X(vrrp_router_state, vrrp, 6016, false, {})                                      \
    X(resolve_context, context, 888, false, {})

// row (one per library call that sends), message, form, wait limit (0 for
// the send-only rows and for the one-shot call, which waits as long as the
// platform's one-shot request does)
#define ADRSVC_ROWS(X)                                                \
    X(send_if_config, if_config, exchange, 0)                         \
    X(send_if_inet_addrs, if_inet_addrs, exchange, 0)                 \
    X(send_local_vrrp_master, vrrp_master, exchange, 0)               \
    X(send_mpls_route, mpls_route, exchange, 0)                       \
    X(send_vsan_ip_addresses, vsan_ip_addresses, exchange, 0)         \
    X(send_intf_ip_address, intf_ip_address, exchange, 0)             \
    X(get_if_config, if_config, exchange, 5)                          \
    X(get_if_inet_addrs, if_inet_addrs, exchange, 5)                  \
    X(vrid_ifindex_vr_status, vrrp_router_state, exchange, 2)         \
    X(ifindex_vrrp_status, vrrp_interface_state, exchange, 2)         \
    X(local_vrrp_master, vrrp_master, exchange, 10)                   \
    X(get_vsan_ip_addresses, vsan_ip_addresses, exchange, 30)         \
    X(get_all_vsan_ip_addresses, all_vsan_ip_addresses, exchange, 30) \
    X(resolve_context, resolve_context, exchange, 10)                 \
    X(get_intf_ip_address, intf_ip_address, one_shot, 0)

// The service access points, by name and as one list.
namespace sap {
#define ADRSVC_X(name, number) inline constexpr std::uint32_t name = number;
ADRSVC_SERVICES(ADRSVC_X)
#undef ADRSVC_X
}  // namespace sap

inline constexpr std::uint32_t kServiceAccessPoints[] = {
#define ADRSVC_X(name, number) sap::name,
    ADRSVC_SERVICES(ADRSVC_X)
#undef ADRSVC_X
};

enum class Message : std::size_t {
#define ADRSVC_X(name, service, type, has_one_shot, one_shot) name,
    ADRSVC_MESSAGES(ADRSVC_X)
#undef ADRSVC_X
};

// How a request travels: through the transport (kbx_send, replies matched by
// token) or through the platform's one-shot request call.
enum class Form { exchange, one_shot };

struct MessageFacts {
    const char *name;
    std::uint32_t sap;
    std::uint32_t type;
    Layout exchange;
    bool has_one_shot;
    Layout one_shot;
};

inline constexpr MessageFacts kMessages[] = {
#define ADRSVC_X(name, service, type, has_one_shot, one_shot) \
    {#name, sap::service, type, layout::name::exchange, has_one_shot, one_shot},
    ADRSVC_MESSAGES(ADRSVC_X)
#undef ADRSVC_X
};

inline constexpr std::size_t kMessageCount = std::size(kMessages);

constexpr const MessageFacts &facts(Message m) noexcept {
    return kMessages[static_cast<std::size_t>(m)];
}

// Whether a message goes in a form.
constexpr bool has_form(Message m, Form form) noexcept {
    return form == Form::exchange || facts(m).has_one_shot;
}

// The layout of a message in a form; null when it has no such form.
constexpr const Layout *layout_of(Message m, Form form) noexcept {
    if (!has_form(m, form)) return nullptr;
    return form == Form::exchange ? &facts(m).exchange : &facts(m).one_shot;
}

// The message of a service's type, or null for none of ours.
constexpr const MessageFacts *find_message(std::uint32_t sap, std::uint32_t type) noexcept {
    for (const MessageFacts &m : kMessages)
        if (m.sap == sap && m.type == type) return &m;
    return nullptr;
}

constexpr Message message_of(const MessageFacts &m) noexcept {
    return static_cast<Message>(&m - kMessages);
}

enum class Row : std::size_t {
#define ADRSVC_X(row, message, form, wait) row,
    ADRSVC_ROWS(ADRSVC_X)
#undef ADRSVC_X
};

// Where a row's request goes and how: everything a call needs to send it.
struct RowFacts {
    const char *name;
    kbx_addr dest;
    std::uint32_t msg_type;
    std::uint32_t payload_len;  // request payload bytes
    std::uint32_t wait_limit;   // 0 for the send-only rows and the one-shot call
    Message message;
    Form form;
};

constexpr RowFacts row_facts(const char *name, Message m, Form form, std::uint32_t wait) noexcept {
    const MessageFacts &f = facts(m);
    const Layout &l = form == Form::one_shot ? f.one_shot : f.exchange;
    return {name, {kServiceNode, f.sap}, f.type, l.request.length, wait, m, form};
}

inline constexpr RowFacts kRows[] = {
#define ADRSVC_X(row, message, form, wait) row_facts(#row, Message::message, Form::form, wait),
    ADRSVC_ROWS(ADRSVC_X)
#undef ADRSVC_X
};

inline constexpr std::size_t kRowCount = std::size(kRows);

constexpr const RowFacts &facts(Row row) noexcept { return kRows[static_cast<std::size_t>(row)]; }

// Every field lies inside its record, every row's form exists, and no two
// messages share a service and type: a slip in a new message fails the
// build. (Indexes, not addresses: a sanitizer build cannot compare those in
// a constant expression.)
namespace check {
constexpr bool inside(const Field &f, std::uint32_t size) {
    return f.offset <= size && f.size <= size - f.offset;
}
constexpr bool inside(std::span<const Field> fields, std::uint32_t size) {
    for (const Field &f : fields)
        if (!inside(f, size)) return false;
    return true;
}
constexpr bool well_formed(const ReplyShape &r) {
    if (!inside(r.fields, r.header) || !inside(r.entry_fields, r.entry_size)) return false;
    return !r.count || inside(*r.count, r.header);
}
constexpr bool well_formed(const Layout &l) {
    for (const Constant &c : l.request.constants)
        if (c.offset > l.request.length || 4 > l.request.length - c.offset) return false;
    return inside(l.request.fields, l.request.length) && well_formed(l.reply);
}
constexpr bool catalogue_well_formed() {
    for (std::size_t i = 0; i < kMessageCount; ++i) {
        const MessageFacts &m = kMessages[i];
        if (!well_formed(m.exchange) || (m.has_one_shot && !well_formed(m.one_shot))) return false;
        for (std::size_t j = i + 1; j < kMessageCount; ++j)
            if (kMessages[j].sap == m.sap && kMessages[j].type == m.type) return false;
    }
    for (const RowFacts &r : kRows)
        if (!has_form(r.message, r.form)) return false;
    return true;
}
static_assert(catalogue_well_formed());
}  // namespace check

// The public header's records have the layouts the catalogue gives.
namespace check {
namespace l = layout;
static_assert(l::if_config::reply::shape.header == sizeof(adrsvc_if_config) &&
              l::if_config::reply::interface.offset == offsetof(adrsvc_if_config, ifindex));
static_assert(l::if_inet_addrs::reply::shape.header == sizeof(adrsvc_if_addr_list) &&
              l::if_inet_addrs::reply::count.offset == offsetof(adrsvc_if_addr_list, count) &&
              l::if_inet_addrs::reply::shape.entry_size == sizeof(adrsvc_if_addr) &&
              l::if_inet_addrs::reply::interface.offset == offsetof(adrsvc_if_addr, ifindex) &&
              l::if_inet_addrs::reply::addr.offset == offsetof(adrsvc_if_addr, addr) &&
              l::if_inet_addrs::reply::prefix_len.offset == offsetof(adrsvc_if_addr, prefix_len));
static_assert(l::vsan_list::shape.header == sizeof(adrsvc_vsan_addr_list) &&
              l::vsan_list::count.offset == offsetof(adrsvc_vsan_addr_list, count) &&
              l::vsan_list::shape.entry_size == sizeof(adrsvc_vsan_addr) &&
              l::vsan_list::interface.offset == offsetof(adrsvc_vsan_addr, ifindex) &&
              l::vsan_list::data.offset == offsetof(adrsvc_vsan_addr, data) &&
              l::vsan_list::data.size == sizeof(adrsvc_vsan_addr::data));
static_assert(l::all_vsan_ip_addresses::reply::shape.header ==
                  offsetof(adrsvc_vsan_addr_lists, lists) &&
              l::all_vsan_ip_addresses::reply::count.offset ==
                  offsetof(adrsvc_vsan_addr_lists, count));
static_assert(l::mpls_route::reply::shape.header == offsetof(adrsvc_mpls_route_list, entries) &&
              l::mpls_route::reply::count.offset == offsetof(adrsvc_mpls_route_list, count) &&
              l::mpls_route::reply::shape.entry_size == sizeof(adrsvc_mpls_route) &&
              l::mpls_route::reply::interface.offset == offsetof(adrsvc_mpls_route, ifindex) &&
              l::mpls_route::reply::data.offset == offsetof(adrsvc_mpls_route, data) &&
              l::mpls_route::reply::data.size == sizeof(adrsvc_mpls_route::data) &&
              l::mpls_route::reply::value.offset == offsetof(adrsvc_mpls_route, value));
static_assert(l::vrrp_master::request::addr.size == sizeof(ip_addr) &&
              l::vrrp_master::reply::shape.header == sizeof(adrsvc_vrrp_master_reply) &&
              l::vrrp_master::reply::master.offset == offsetof(adrsvc_vrrp_master_reply, master) &&
              l::vrrp_master::reply::interface.offset ==
                  offsetof(adrsvc_vrrp_master_reply, ifindex));
static_assert(l::resolve_context::request::record.length == sizeof(adrsvc_context_info) &&
              l::resolve_context::request::context.size == sizeof(adrsvc_context_info::context) &&
              l::resolve_context::reply::shape.header == sizeof(adrsvc_context_info) &&
              l::resolve_context::reply::first.offset == offsetof(adrsvc_context_info, first) &&
              l::resolve_context::reply::second.offset == offsetof(adrsvc_context_info, second) &&
              l::resolve_context::reply::found.offset == offsetof(adrsvc_context_info, found));
}  // namespace check

}  // namespace adrsvc

#endif
