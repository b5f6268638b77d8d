// Where each query goes: the one table of destinations, message types,
// request payload lengths and wait limits. Each row belongs to exactly one
// function, which passes a copy of its row's destination.
#ifndef ADRSVC_DESTINATIONS_H
#define ADRSVC_DESTINATIONS_H

#include <adrsvc.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace adrsvc {

inline constexpr std::uint32_t kServiceNode = 0xFE000000u;
inline constexpr std::uint32_t kSapAddressConfig = 35;
inline constexpr std::uint32_t kSapVrrp = 70;
inline constexpr std::uint32_t kSapContext = 36;

struct Route {
    kbx_addr dest;
    std::uint32_t msg_type;
    std::uint32_t payload_len;  // request payload bytes
    std::uint32_t wait_limit;   // 0 for the send-only rows
};

enum class Row : std::size_t {
    send_if_config = 0,
    send_if_inet_addrs = 1,
    send_local_vrrp_master = 2,
    send_mpls_route = 3,
    send_vsan_ip_addresses = 4,
    send_intf_ip_address = 5,
    get_if_config = 6,
    get_if_inet_addrs = 7,
    vrid_ifindex_vr_status = 8,
    ifindex_vrrp_status = 9,
    local_vrrp_master = 10,
    get_vsan_ip_addresses = 11,
    get_all_vsan_ip_addresses = 12,
    resolve_context = 13,
};

inline constexpr std::array<Route, 14> kDestinations = {{
    {{kServiceNode, kSapAddressConfig}, 1194, 4, 0},
    {{kServiceNode, kSapAddressConfig}, 1193, 4, 0},
    {{kServiceNode, kSapVrrp}, 1488, 28, 0},
    {{kServiceNode, kSapAddressConfig}, 877, 4, 0},
    {{kServiceNode, kSapAddressConfig}, 863, 8, 0},
    {{kServiceNode, kSapAddressConfig}, 862, 116, 0},
    {{kServiceNode, kSapAddressConfig}, 1194, 4, 5},
    {{kServiceNode, kSapAddressConfig}, 1193, 4, 5},
    {{kServiceNode, kSapVrrp}, 6016, 16, 2},
    {{kServiceNode, kSapVrrp}, 1489, 28, 2},
    {{kServiceNode, kSapVrrp}, 1488, 28, 10},
    {{kServiceNode, kSapAddressConfig}, 863, 8, 30},
    {{kServiceNode, kSapAddressConfig}, 864, 0, 30},
    {{kServiceNode, kSapContext}, 888, 44, 10},
}};

constexpr const Route &route(Row row) noexcept {
    return kDestinations[static_cast<std::size_t>(row)];
}

// The one-shot interface-address request names its service itself.
inline constexpr std::uint32_t kIntfAddressOneShotType = 862;

}  // namespace adrsvc

#endif
