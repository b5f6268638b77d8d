// Minimal hand-written forms of the address and route checks, each test
// written out once in the plainest way, for the benchmarks to compare with.
// Built as a shared library of its own: a call into another module costs
// about a nanosecond more than a call inside the program, and the library's
// checks pay it too.
#include "validate_baseline.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

uint32_t word(const uint8_t *bytes, int i) {
    uint32_t w;
    std::memcpy(&w, bytes + 4 * i, 4);
    return ntohl(w);
}

// Takes host order, since the top octet decides: 0/8, loopback 127/8, and from 224 up multicast,
// reserved and broadcast.
bool base_refused_v4(uint32_t a) {
    const uint32_t octet = a >> 24;
    return octet == 0 || octet == 127 || octet >= 224;
}

bool base_usable_v6(const uint8_t *b) {
    const uint32_t w0 = word(b, 0), w1 = word(b, 1), w2 = word(b, 2);
    // With the upper 64 bits zero, a zero w2 covers :: and ::1, and 0xFFFF marks an IPv4-mapped
    // address.
    if (w0 == 0 && w1 == 0) return w2 != 0 && w2 != 0xFFFF;
    // Multicast ff00::/8 and site-local fec0::/10 are refused; link-local fe80::/10 passes, so
    // callers test it separately.
    return b[0] != 0xFF && (w0 & 0xFFC00000u) != 0xFEC00000u;
}

bool base_link_local(const ip_addr &a) {
    return a.family == ADRSVC_AF_IPV6 && (word(a.addr, 0) & 0xFFC00000u) == 0xFE800000u;
}

// Inverting a contiguous mask leaves only low ones, so adding one shares no bit: 0xFF & 0x100 is
// 0. For 0xFF00FF00 the result is 0x00FF0000.
bool base_contiguous(uint32_t mask) { return (~mask & (~mask + 1)) == 0; }

}  // namespace

extern "C" int base_validate_ip_address(const ip_addr *a) noexcept {
    if (a == nullptr) return 0;
    if (a->family == ADRSVC_AF_IPV4) return !base_refused_v4(word(a->addr, 0));
    if (a->family == ADRSVC_AF_IPV6) return base_usable_v6(a->addr);
    return 0;
}

extern "C" uint32_t base_check_ip_is_valid(uint32_t a, uint32_t mask, int *valid) noexcept {
    *valid = 0;
    // A refused address is no error: the status is 0 and *valid stays 0.
    if (base_refused_v4(a)) return 0;
    // /31 and /32 leave no room for network and broadcast addresses, so they skip the host test.
    if (mask < 0xFFFFFFFEu) {
        const uint32_t host = a & ~mask;
        if (host == 0 || host == ~mask || !base_contiguous(mask)) return ADRSVC_ERR_INVALID_MASK;
    }
    *valid = 1;
    return 0;
}

extern "C" uint32_t base_validate_ip(const ip_addr *a, uint32_t len, int *valid) noexcept {
    *valid = 0;
    if (a->family == ADRSVC_AF_IPV4) {
        if (len > 32) return ADRSVC_ERR_INVALID_MASK;
        // Shifting by 32 would be undefined. Length 0 becomes a full mask here, which skips the
        // host test, while base_validate_route turns it into mask 0.
        const uint32_t mask = len == 0 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - len);
        return base_check_ip_is_valid(word(a->addr, 0), mask, valid);
    }
    if (a->family == ADRSVC_AF_IPV6) {
        if (len > 128) return ADRSVC_ERR_INVALID_MASK;
        *valid = base_usable_v6(a->addr);
        return 0;
    }
    return ADRSVC_ERR_INVALID_ADDR;
}

extern "C" uint32_t base_check_route_is_valid(uint32_t dest, uint32_t mask) noexcept {
    // Must precede base_refused_v4, which would refuse the default route for its zero octet.
    if (dest == 0) return mask == 0 ? 0 : ADRSVC_ERR_INVALID_ROUTE;
    if (base_refused_v4(dest)) return ADRSVC_ERR_INVALID_ADDR;
    if ((dest & ~mask) != 0 || !base_contiguous(mask)) return ADRSVC_ERR_ROUTE_MASK;
    return 0;
}

extern "C" int base_validate_nexthop(const ip_addr *nh) noexcept {
    // Null addresses count as valid next hops and must be caught before base_validate_ip_address,
    // which refuses zeros.
    if (ip_addr_compare(nh, &inet_addr_null4) == 0 || ip_addr_compare(nh, &inet_addr_null6) == 0 ||
        ip_addr_compare(nh, &inet_addr_null) == 0)
        return 1;
    return base_validate_ip_address(nh);
}

extern "C" uint32_t base_validate_route(const ip_addr *dest, uint32_t len, const ip_addr *nh,
                                        if_index iface) noexcept {
    if (dest->family == ADRSVC_AF_IPV4) {
        if (len > 32) return ADRSVC_ERR_INVALID_MASK;
        const uint32_t s = base_check_route_is_valid(word(dest->addr, 0),
                                                     len == 0 ? 0 : 0xFFFFFFFFu << (32 - len));
        if (s != 0) return s;
    } else if (dest->family == ADRSVC_AF_IPV6) {
        const ip_addr d = *dest;
        if (ip_addr_compare(&d, &inet_addr_null6) == 0) {
            if (len != 0) return ADRSVC_ERR_INVALID_ROUTE;
        } else {
            if (!base_usable_v6(d.addr)) return ADRSVC_ERR_INVALID_ADDR;
            ip_addr mask, prefix;
            if (ip_addr_prefix_len_to_mask(ADRSVC_AF_IPV6, len, &mask) != 0)
                return ADRSVC_ERR_PREFIX;
            if (ip_addr_get_prefix(d, mask, &prefix) != 0) return ADRSVC_ERR_PREFIX;
            // Bits set beyond the prefix make the two differ, as in 2001:db8::1 with length 64.
            if (ip_addr_compare(&d, &prefix) != 0) return ADRSVC_ERR_INVALID_ROUTE;
        }
        // base_usable_v6 lets fe80::/10 through, so link-local destinations are stopped here.
        if (base_link_local(d)) return ADRSVC_ERR_INVALID_ROUTE;
    } else {
        return ADRSVC_ERR_INVALID_FAMILY;
    }
    if (ip_addr_compare(nh, &inet_addr_null) == 0) return 0;
    if (!base_validate_nexthop(nh)) return ADRSVC_ERR_INVALID_NEXTHOP;
    // A link-local address is unique only on its link, so the route must name an interface.
    if (base_link_local(*nh) && iface == 0) return ADRSVC_ERR_NEXTHOP_NEEDS_IF;
    return 0;
}
