// The state of an address as the view tells it: the kernel's flags and the
// lifetimes left, counted from when the view was told.
#ifndef ADRSVC_KERNEL_ADDRESS_STATE_H
#define ADRSVC_KERNEL_ADDRESS_STATE_H

#include <adrsvc.h>

#include <cstdint>

#include "kernel/dump.h"
#include "kernel/view.h"

namespace adrsvc::kernel {

// Seconds of the monotonic clock, which the kernel's address lifetimes
// also count in (neither advances during a suspend).
std::uint32_t monotonic_seconds() noexcept;

// decode_address, with the time the view is told.
bool decode_told_address(const nlmsghdr &nlh, Address &out) noexcept;

// A lifetime the kernel told at told_at, as many seconds as are left at now.
std::uint32_t lifetime_left(std::uint32_t told, std::uint32_t told_at, std::uint32_t now) noexcept;

std::uint32_t address_state(const Tables &tables, const ip_addr &addr, std::uint32_t after,
                            adrsvc_kernel_address_state &state) noexcept;

}  // namespace adrsvc::kernel

#endif
