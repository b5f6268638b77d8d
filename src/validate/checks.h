// What the address checks share with the route checks. Internal: nothing
// here is exported, and all of it is inlined into the exported checks.
#ifndef ADRSVC_VALIDATE_CHECKS_H
#define ADRSVC_VALIDATE_CHECKS_H

#include <adrsvc.h>

#include <cstdint>

#include "validate/ranges.h"

namespace adrsvc::validate {

// These are forced inline: left to itself the compiler calls them out of
// line, and a call costs as much as their tests.

// 1 when the 16 address bytes of an IPv6 record are a usable unicast host
// address, else 0.
[[gnu::always_inline]] inline int check_ipv6_addr(const std::uint8_t *bytes) noexcept {
    return refused_ipv6(ipv6_words(bytes)) ? 0 : 1;
}

// Whether a record of family 1 or 2 holds a usable unicast host address;
// false for any other family.
[[gnu::always_inline]] inline bool usable_address(const ip_addr &addr) noexcept {
    switch (addr.family) {
        case ADRSVC_AF_IPV4:
            return !refused_ipv4(ipv4_value(addr));
        case ADRSVC_AF_IPV6:
            return check_ipv6_addr(addr.addr) == 1;
        default:
            return false;
    }
}

// A run of 1 bits from the most significant bit down, then only 0 bits; 0
// counts as contiguous. The host bits of such a mask, plus one, carry into a
// single bit above them.
constexpr bool contiguous_mask(std::uint32_t mask) noexcept {
    const std::uint32_t host = ~mask;
    return (host & (host + 1)) == 0;
}

}  // namespace adrsvc::validate

#endif
