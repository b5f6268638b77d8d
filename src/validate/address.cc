// Whether an address, alone or with its mask or prefix length, is a usable
// unicast host address.
#include <adrsvc.h>

#include "validate/checks.h"

namespace adrsvc::validate {
namespace {

// The status of an IPv4 address with its mask; valid becomes 1 when it
// passes, else 0.
std::uint32_t check_ipv4_with_mask(std::uint32_t address, std::uint32_t mask, int &valid) noexcept {
    valid = 0;
    // A refused address is no error, whatever the mask.
    if (refused_ipv4(address)) return 0;
    // /31 and /32 subnets have no network or broadcast address.
    if (mask == 0xFFFFFFFFu || mask == 0xFFFFFFFEu) {
        valid = 1;
        return 0;
    }
    const std::uint32_t host = address & ~mask;
    if (host == 0 || host == ~mask) return ADRSVC_ERR_INVALID_MASK;
    if (!contiguous_mask(mask)) return ADRSVC_ERR_INVALID_MASK;
    valid = 1;
    return 0;
}

std::uint32_t check_with_prefix(const ip_addr &addr, std::uint32_t prefix_len,
                                int &valid) noexcept {
    valid = 0;
    switch (addr.family) {
        case ADRSVC_AF_IPV4: {
            if (prefix_len > 32) return ADRSVC_ERR_INVALID_MASK;
            // Length 0 stands for a host address: only the address tests apply.
            const std::uint32_t mask = prefix_len == 0 ? 0xFFFFFFFFu : leading_bits(prefix_len);
            return check_ipv4_with_mask(ipv4_value(addr), mask, valid);
        }
        case ADRSVC_AF_IPV6:
            if (prefix_len > 128) return ADRSVC_ERR_INVALID_MASK;
            valid = check_ipv6_addr(addr.addr);
            return 0;
        default:
            return ADRSVC_ERR_INVALID_ADDR;
    }
}

}  // namespace
}  // namespace adrsvc::validate

namespace v = adrsvc::validate;

extern "C" int adrsvc_validate_ip_address(const ip_addr *addr) noexcept {
    return addr != nullptr && v::usable_address(*addr) ? 1 : 0;
}

// The checks work on a local answer, which no argument can alias, and store
// it once; a null valid pointer gets the status only.
extern "C" uint32_t adrsvc_check_ip_is_valid(uint32_t address, uint32_t mask, int *valid) noexcept {
    int usable;
    const uint32_t status = v::check_ipv4_with_mask(address, mask, usable);
    if (valid != nullptr) *valid = usable;
    return status;
}

extern "C" uint32_t adrsvc_validate_ip(const ip_addr *addr, uint32_t prefix_len,
                                       int *valid) noexcept {
    int usable = 0;
    const uint32_t status =
        addr != nullptr ? v::check_with_prefix(*addr, prefix_len, usable) : ADRSVC_ERR_INVALID_ADDR;
    if (valid != nullptr) *valid = usable;
    return status;
}
