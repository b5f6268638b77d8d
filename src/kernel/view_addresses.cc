// Every address of the kernel view, copied out for a caller that walks them
// all (an exporter, a display), sorted so that two calls on the same tables
// give the same array.
#include <adrsvc.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kernel/address_state.h"
#include "kernel/view.h"

using namespace adrsvc::kernel;

namespace {

bool comes_before(const adrsvc_kernel_view_address &a,
                  const adrsvc_kernel_view_address &b) noexcept {
    if (a.state.kernel_index != b.state.kernel_index)
        return a.state.kernel_index < b.state.kernel_index;
    if (a.address.family != b.address.family) return a.address.family < b.address.family;
    if (const int order = std::memcmp(a.address.addr, b.address.addr, sizeof a.address.addr))
        return order < 0;
    return a.state.prefix_len < b.state.prefix_len;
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
    std::sort(out, out + n, comes_before);
    *addresses = out;
    *count = n;
    return ADRSVC_OK;
}

}  // extern "C"
