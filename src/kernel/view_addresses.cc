// Every address of the kernel view, copied out for a caller that walks them
// all (an exporter, a display), in an order that two calls on the same
// tables give alike.
#include <adrsvc.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kernel/address_state.h"
#include "kernel/view.h"

using namespace adrsvc::kernel;

namespace {

// IPv4 before IPv6, then by device; a device's addresses of one family
// keep the view's order (after a load, the kernel's).
bool comes_before(const adrsvc_kernel_view_address &a,
                  const adrsvc_kernel_view_address &b) noexcept {
    if (a.address.family != b.address.family) return a.address.family < b.address.family;
    return a.state.kernel_index < b.state.kernel_index;
}

}  // namespace

extern "C" {

uint32_t adrsvc_kernel_view_addresses(const adrsvc_kernel_view *view,
                                      adrsvc_kernel_view_address **addresses,
                                      size_t *count) noexcept {
    const Tables &tables = view_tables(*view);
    const std::size_t held = tables.addresses();
    auto *out = static_cast<adrsvc_kernel_view_address *>(
        std::malloc(std::max<std::size_t>(held, 1) * sizeof(adrsvc_kernel_view_address)));
    if (out == nullptr) return ADRSVC_ERR_NO_MEMORY;
    std::size_t n = 0;
    const std::uint32_t now = monotonic_seconds();
    tables.each_address([&](const Address &address) {
        if (n == held) return;
        adrsvc_kernel_view_address &record = out[n++];
        record = adrsvc_kernel_view_address{};
        record.address.family = address.family == AF_INET ? ADRSVC_AF_IPV4 : ADRSVC_AF_IPV6;
        std::memcpy(record.address.addr, address.local,
                    address.family == AF_INET ? 4 : sizeof record.address.addr);
        state_of(address, tables.link(address.ifindex), now, record.state);
    });
    // The view loads a dump in the kernel's order, family by family and
    // device by device: mostly sorted already, when changes have not
    // reordered it.
    if (!std::is_sorted(out, out + n, comes_before)) std::stable_sort(out, out + n, comes_before);
    *addresses = out;
    *count = n;
    return ADRSVC_OK;
}

}  // extern "C"
