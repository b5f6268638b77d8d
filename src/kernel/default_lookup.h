// The main table's IPv4 defaults without a dump of the table, so that the
// kernel's own route lookup (kernel.cc) is taken only where the table has
// no other default it could stand for. Among several defaults the lookup
// may take another one than the rule (dump.h: is_preferred): of equal
// metrics, the one whose gateway's neighbour answers. With a single default
// it can take only that one, and only while it is not dead, as the rule
// does.
#ifndef ADRSVC_KERNEL_DEFAULT_LOOKUP_H
#define ADRSVC_KERNEL_DEFAULT_LOOKUP_H

#include <cstdint>

#include "kernel/dump.h"

namespace adrsvc::kernel {

// A main-table route to 0.0.0.0/0 as the kernel's route listing shows it:
// the device and gateway of its first next hop, and its metric.
struct ListedDefault {
    char device[kNameSize] = "";
    std::uint8_t gateway[4] = {};  // 0.0.0.0: none
    std::uint32_t metric = 0;
};

inline constexpr int kListingUnknown = -1;

// How many routes to 0.0.0.0/0 the main table holds, by the kernel's route
// listing of the calling thread's namespace (/proc/thread-self/net/route,
// read only up to its first destination past the defaults, which it lists
// first), 2 standing for more than one; *first filled when there is one;
// kListingUnknown when the listing cannot be read or is not as expected.
// Broadcast and multicast routes, which it leaves out, are no defaults of
// the rule either.
int listed_defaults(ListedDefault &first) noexcept;

// Whether a default, its next hop resolved, going out of device (its
// name; "" for none), is the one the listing shows.
bool is_listed(const Route &route, const char *device, const ListedDefault &listed) noexcept;

}  // namespace adrsvc::kernel

#endif
