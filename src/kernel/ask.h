// Questions of the kernel-direct calls that other calls ask too.
#ifndef ADRSVC_KERNEL_ASK_H
#define ADRSVC_KERNEL_ASK_H

#include <cstdint>

#include "kernel/dump.h"
#include "kernel/netlink.h"

namespace adrsvc::kernel {

// The device of a kernel index: 0, or a status (ADRSVC_ERR_ADDR_NOT_FOUND:
// no such device).
std::uint32_t ask_device(Rtnl &rtnl, std::uint32_t ifindex, Link &out) noexcept;

// The switch interface of a device, 0 when its name is no switch
// interface's.
std::uint32_t device_switch_index(const Link &link) noexcept;

}  // namespace adrsvc::kernel

#endif
