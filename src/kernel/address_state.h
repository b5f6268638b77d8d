// The state of addresses and devices as the view tells it: an address's
// flags and the lifetimes left, counted from when the view was told; a
// device's flags, operational state, carrier, MTU and master; and both in
// the change records, with what they were before.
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

// The state of the address record held on device (null: a device the view
// does not know) at now.
void state_of(const Address &held, const LinkEntry *device, std::uint32_t now,
              adrsvc_kernel_address_state &state) noexcept;

std::uint32_t address_state(const Tables &tables, const ip_addr &addr, std::uint32_t after,
                            adrsvc_kernel_address_state &state) noexcept;

std::uint32_t link_state(const Tables &tables, std::uint32_t kernel_index,
                         adrsvc_kernel_link_state &state) noexcept;

// The state a link change brings into *change, with the one before from the
// view's entry of the device (called before the tables apply the change).
void describe_link(const Tables &tables, const Link &link, adrsvc_kernel_change &change) noexcept;
// The same for an address change.
void describe_address(const Tables &tables, const Address &address,
                      adrsvc_kernel_change &change) noexcept;

}  // namespace adrsvc::kernel

#endif
