// The one catalogue of the messages between the library and the services:
// the services' node and access points, each message type with its request
// length, and the rows the library's calls send along with their wait
// limits. The library builds its requests from it and the emulator answers
// by it; nothing else writes these numbers down.
//
// A new message type is one line in ADRSVC_MESSAGES and one per call in
// ADRSVC_ROWS; the enums and tables below follow from the lists.
#ifndef ADRSVC_MESSAGES_H
#define ADRSVC_MESSAGES_H

#include <adrsvc.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace adrsvc {

// The node every service lives on.
inline constexpr std::uint32_t kServiceNode = 0xFE000000u;

// The request length of the platform's one-shot call (dqr_req_resp), which
// sends 4 bytes and receives 4.
inline constexpr std::uint32_t kOneShotRequestLen = 4;

// name, service access point
#define ADRSVC_SERVICES(X) \
    X(address_config, 35)  \
    X(vrrp, 70)            \
    X(context, 36)

// name, service, message type, request payload bytes (its exchange form)
#define ADRSVC_MESSAGES(X)                           \
    X(if_config, address_config, 1194, 4)            \
    X(if_inet_addrs, address_config, 1193, 4)        \
    X(vsan_ip_addresses, address_config, 863, 8)     \
    X(all_vsan_ip_addresses, address_config, 864, 0) \
    X(mpls_route, address_config, 877, 4)            \
    X(intf_ip_address, address_config, 862, 116)     \
    X(vrrp_master, vrrp, 1488, 28)                   \
    X(vrrp_interface_state, vrrp, 1489, 28)          \
    X(vrrp_router_state, vrrp, 6016, 16)             \
    X(resolve_context, context, 888, 44)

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
#define ADRSVC_X(name, service, type, request_len) name,
    ADRSVC_MESSAGES(ADRSVC_X)
#undef ADRSVC_X
};

struct MessageFacts {
    std::uint32_t sap;
    std::uint32_t type;
    std::uint32_t request_len;  // request payload bytes of the exchange form
};

inline constexpr MessageFacts kMessages[] = {
#define ADRSVC_X(name, service, type, request_len) {sap::service, type, request_len},
    ADRSVC_MESSAGES(ADRSVC_X)
#undef ADRSVC_X
};

constexpr const MessageFacts &facts(Message m) noexcept {
    return kMessages[static_cast<std::size_t>(m)];
}

// How a request travels: through the transport (kbx_send, replies matched by
// token) or through the platform's one-shot request call.
enum class Form { exchange, one_shot };

enum class Row : std::size_t {
#define ADRSVC_X(row, message, form, wait) row,
    ADRSVC_ROWS(ADRSVC_X)
#undef ADRSVC_X
};

// Where a row's request goes and how: everything a call needs to send it.
struct RowFacts {
    kbx_addr dest;
    std::uint32_t msg_type;
    std::uint32_t payload_len;  // request payload bytes
    std::uint32_t wait_limit;   // 0 for the send-only rows and the one-shot call
    Message message;
    Form form;
};

constexpr RowFacts row_facts(Message m, Form form, std::uint32_t wait) noexcept {
    const MessageFacts &f = facts(m);
    return {{kServiceNode, f.sap},
            f.type,
            form == Form::one_shot ? kOneShotRequestLen : f.request_len,
            wait,
            m,
            form};
}

inline constexpr RowFacts kRows[] = {
#define ADRSVC_X(row, message, form, wait) row_facts(Message::message, Form::form, wait),
    ADRSVC_ROWS(ADRSVC_X)
#undef ADRSVC_X
};

inline constexpr std::size_t kRowCount = std::size(kRows);

constexpr const RowFacts &facts(Row row) noexcept { return kRows[static_cast<std::size_t>(row)]; }

}  // namespace adrsvc

#endif
