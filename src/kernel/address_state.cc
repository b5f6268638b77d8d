#include "kernel/address_state.h"

#include <sys/socket.h>

#include <cstring>
#include <ctime>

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

void state_of(const Address &held, const LinkEntry *device, std::uint32_t now,
              adrsvc_kernel_address_state &state) noexcept {
    state = adrsvc_kernel_address_state{};
    if (device != nullptr) {
        std::memcpy(state.name, device->name, sizeof state.name);
        state.index = device->mapped;
    }
    state.kernel_index = held.ifindex;
    state.prefix_len = held.prefix_len;
    state.flags = held.flags;
    state.scope = held.scope;
    state.valid_lifetime = lifetime_left(held.valid, held.told_at, now);
    state.preferred_lifetime = lifetime_left(held.preferred, held.told_at, now);
}

std::uint32_t address_state(const Tables &tables, const ip_addr &addr, std::uint32_t after,
                            adrsvc_kernel_address_state &state) noexcept {
    if (addr.family != ADRSVC_AF_IPV4 && addr.family != ADRSVC_AF_IPV6)
        return ADRSVC_ERR_INVALID_FAMILY;
    const Address *held = tables.holder(addr, after);
    if (held == nullptr) return ADRSVC_ERR_ADDR_NOT_FOUND;
    state_of(*held, tables.link(held->ifindex), monotonic_seconds(), state);
    return ADRSVC_OK;
}

std::uint32_t link_state(const Tables &tables, std::uint32_t kernel_index,
                         adrsvc_kernel_link_state &state) noexcept {
    const LinkEntry *device = kernel_index != 0 ? tables.link(kernel_index) : nullptr;
    if (device == nullptr) return ADRSVC_ERR_ADDR_NOT_FOUND;
    state = adrsvc_kernel_link_state{};
    std::memcpy(state.name, device->name, sizeof state.name);
    state.index = device->mapped;
    state.kernel_index = device->ifindex;
    state.flags = device->state.flags;
    state.operstate = device->state.operstate;
    state.carrier = device->state.carrier;
    state.mtu = device->state.mtu;
    state.master = device->state.master;
    return ADRSVC_OK;
}

void describe_link(const Tables &tables, const Link &link, adrsvc_kernel_change &change) noexcept {
    change.link_flags = link.state.flags;
    change.operstate = link.state.operstate;
    change.carrier = link.state.carrier;
    change.mtu = link.state.mtu;
    change.master = link.state.master;
    const LinkEntry *known = tables.link(link.ifindex);
    if (known == nullptr) return;
    change.before_known = 1;
    change.link_flags_before = known->state.flags;
    change.operstate_before = known->state.operstate;
    change.carrier_before = known->state.carrier;
    change.mtu_before = known->state.mtu;
    change.master_before = known->state.master;
}

void describe_address(const Tables &tables, const Address &address,
                      adrsvc_kernel_change &change) noexcept {
    change.address_flags = address.flags;
    change.valid_lifetime = address.valid;
    change.preferred_lifetime = address.preferred;
    const std::size_t size = address_size(address.family);
    if (size == 0 || !address.has_local || address.ifindex == 0) return;
    ip_addr addr{};
    addr.family = address.family == AF_INET ? ADRSVC_AF_IPV4 : ADRSVC_AF_IPV6;
    std::memcpy(addr.addr, address.local, size);
    const Address *known = tables.holder(addr, address.ifindex - 1);
    if (known == nullptr || known->ifindex != address.ifindex) return;
    change.before_known = 1;
    change.address_flags_before = known->flags;
}

}  // namespace adrsvc::kernel
