#include "kernel/address_state.h"

#include <ctime>
#include <cstring>

namespace adrsvc::kernel {

std::uint32_t monotonic_seconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec);
}

bool decode_told_address(const nlmsghdr &nlh, Address &out) noexcept {
    if (!decode_address(nlh, out)) return false;
    out.told_at = monotonic_seconds();
    return true;
}

std::uint32_t lifetime_left(std::uint32_t told, std::uint32_t told_at, std::uint32_t now) noexcept {
    if (told == Address::kForever) return told;
    const std::uint32_t passed = now - told_at;
    return passed >= told ? 0 : told - passed;
}

std::uint32_t address_state(const Tables &tables, const ip_addr &addr, std::uint32_t after,
                            adrsvc_kernel_address_state &state) noexcept {
    if (addr.family != ADRSVC_AF_IPV4 && addr.family != ADRSVC_AF_IPV6)
        return ADRSVC_ERR_INVALID_FAMILY;
    const Address *held = tables.holder(addr, after);
    if (held == nullptr) return ADRSVC_ERR_ADDR_NOT_FOUND;
    const LinkEntry *device = tables.link(held->ifindex);
    const std::uint32_t now = monotonic_seconds();
    state = adrsvc_kernel_address_state{};
    std::memcpy(state.name, device->name, sizeof state.name);
    state.index = device->mapped;
    state.kernel_index = held->ifindex;
    state.prefix_len = held->prefix_len;
    state.flags = held->flags;
    state.scope = held->scope;
    state.valid_lifetime = lifetime_left(held->valid, held->told_at, now);
    state.preferred_lifetime = lifetime_left(held->preferred, held->told_at, now);
    return ADRSVC_OK;
}

}  // namespace adrsvc::kernel
