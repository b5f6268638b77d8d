// Whether a route may be installed: its destination with a prefix length or
// mask, its next hop, and the interface an IPv6 link-local next hop needs.
#include <adrsvc.h>

#include <adrsvc_platform.h>
#include "validate/checks.h"

namespace adrsvc::validate {
namespace {

// ip_addr_compare gives 0 for equal records, so the null-record and prefix tests below go through
// this one comparison.
bool equal(const ip_addr &a, const ip_addr &b) noexcept { return ip_addr_compare(&a, &b) == 0; }

std::uint32_t ipv4_route_status(std::uint32_t dest, std::uint32_t mask) noexcept {
    // The default route, and only it, may have the all-zero destination.
    if (dest == 0) return mask == 0 ? 0 : ADRSVC_ERR_INVALID_ROUTE;
    if (refused_ipv4(dest)) return ADRSVC_ERR_INVALID_ADDR;
    if ((dest & ~mask) != 0) return ADRSVC_ERR_ROUTE_MASK;
    // The host-bit test alone lets a mask with holes through: 0x0A000000 with 0xFF00FF00 has no
    // bit outside the mask.
    if (!contiguous_mask(mask)) return ADRSVC_ERR_ROUTE_MASK;
    return 0;
}

std::uint32_t ipv6_destination_status(const ip_addr &dest_in, std::uint32_t prefix_len) noexcept {
    const ip_addr dest = dest_in;
    // The null address is taken out first because check_ipv6_addr refuses all of ::/96.
    if (equal(dest, inet_addr_null6)) {
        if (prefix_len != 0) return ADRSVC_ERR_INVALID_ROUTE;
    } else {
        if (check_ipv6_addr(dest.addr) == 0) return ADRSVC_ERR_INVALID_ADDR;
        ip_addr mask;
        if (ip_addr_prefix_len_to_mask(ADRSVC_AF_IPV6, prefix_len, &mask) != 0)
            return ADRSVC_ERR_PREFIX;
        ip_addr prefix;
        if (ip_addr_get_prefix(dest, mask, &prefix) != 0) return ADRSVC_ERR_PREFIX;
        // A destination with bits set beyond its length differs from its own prefix, as
        // 2001:db8::1/32 does from 2001:db8::.
        if (!equal(dest, prefix)) return ADRSVC_ERR_INVALID_ROUTE;
    }
    // check_ipv6_addr lets fe80::/10 pass, so link-local destinations need this test of their own.
    if (is_link_local(dest)) return ADRSVC_ERR_INVALID_ROUTE;
    return 0;
}

std::uint32_t destination_status(const ip_addr &dest, std::uint32_t prefix_len) noexcept {
    switch (dest.family) {
        case ADRSVC_AF_IPV4:
            // leading_bits is defined for 0 to 32 only; 24 gives 0xFFFFFF00, and 0 gives mask 0,
            // which only the default route passes.
            if (prefix_len > 32) return ADRSVC_ERR_INVALID_MASK;
            return ipv4_route_status(ipv4_value(dest), leading_bits(prefix_len));
        case ADRSVC_AF_IPV6:
            return ipv6_destination_status(dest, prefix_len);
        default:
            return ADRSVC_ERR_INVALID_FAMILY;
    }
}

// Inlined into both callers: the null-record comparisons are calls already.
[[gnu::always_inline]] inline bool usable_nexthop(const ip_addr &nexthop) noexcept {
    if (equal(nexthop, inet_addr_null4) || equal(nexthop, inet_addr_null6) ||
        equal(nexthop, inet_addr_null))
        return true;
    return usable_address(nexthop);
}

// The next hop's family need not match the destination's.
std::uint32_t nexthop_status(const ip_addr &nexthop, if_index iface) noexcept {
    if (equal(nexthop, inet_addr_null)) return 0;
    if (!usable_nexthop(nexthop)) return ADRSVC_ERR_INVALID_NEXTHOP;
    // Interface 0 counts as none given: fe80::1 passes only with a nonzero iface.
    if (is_link_local(nexthop) && iface == 0) return ADRSVC_ERR_NEXTHOP_NEEDS_IF;
    return 0;
}

}  // namespace
}  // namespace adrsvc::validate

namespace v = adrsvc::validate;

extern "C" uint32_t adrsvc_check_route_is_valid(uint32_t dest, uint32_t mask) noexcept {
    return v::ipv4_route_status(dest, mask);
}

// No interface is asked for, so a link-local next hop passes here that adrsvc_validate_route
// refuses when iface is 0.
extern "C" int adrsvc_validate_nexthop(const ip_addr *nexthop) noexcept {
    return nexthop != nullptr && v::usable_nexthop(*nexthop) ? 1 : 0;
}

extern "C" uint32_t adrsvc_validate_route(const ip_addr *dest, uint32_t prefix_len,
                                          const ip_addr *nexthop, if_index iface) noexcept {
    // A null destination gets the same status as an unknown family. The destination is judged
    // before the next hop, so its error hides one in the next hop.
    if (dest == nullptr) return ADRSVC_ERR_INVALID_FAMILY;
    if (const uint32_t status = v::destination_status(*dest, prefix_len); status != 0)
        return status;
    if (nexthop == nullptr) return ADRSVC_ERR_INVALID_NEXTHOP;
    return v::nexthop_status(*nexthop, iface);
}
