// How the kernel-direct calls map a device to its switch interface, for
// the calls beside them.
#ifndef ADRSVC_KERNEL_SWITCH_INDEX_H
#define ADRSVC_KERNEL_SWITCH_INDEX_H

#include <cstdint>

#include "kernel/dump.h"

namespace adrsvc::kernel {

// The switch interface of a device, 0 when its name is no switch
// interface's.
std::uint32_t device_switch_index(const Link &link) noexcept;

}  // namespace adrsvc::kernel

#endif
