// The main table's IPv4 defaults without a dump of the table, so that the
// kernel's own route lookup (kernel.cc) is taken only where it cannot differ
// from the rule (dump.h: is_preferred). Among defaults of equal metric the
// lookup may take another one than the first listed: the one whose
// gateway's neighbour answers. Otherwise it takes the first by metric that
// it does not pass over, and it passes over what the kernel marks dead. A
// lookup that ends in a default of a higher metric than one listed is left
// to the dump all the same, in case the kernel passed over more than it
// marks.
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
inline constexpr int kMostListed = 8;  // defaults kept from the listing

// The routes to 0.0.0.0/0 of the main table, by the kernel's route listing
// of the calling thread's namespace (/proc/thread-self/net/route, read only
// up to its first destination past the defaults, which it lists first):
// their count, each in out; kListingUnknown when the listing cannot be read,
// is not as expected, or holds more than kMostListed. Broadcast and
// multicast routes, which it leaves out, are no defaults of the rule
// either.
int listed_defaults(ListedDefault (&out)[kMostListed]) noexcept;

// Whether a default, its next hop resolved, going out of device (its name;
// "" for none), is the one listed of the lowest metric, no other listed of
// a metric as low.
bool is_lowest_listed(const Route &route, const char *device, const ListedDefault *listed,
                      int count) noexcept;

}  // namespace adrsvc::kernel

#endif
