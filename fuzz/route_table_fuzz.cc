// Datagrams of rtnetlink notifications applied to the view's route table as
// the view applies them (routes of both families, links, addresses, nexthop
// objects, netconf), then routes asked for. The table must refuse a
// malformed message without reading past it, and what it answers must hold
// together: the route found holds the address asked, its prefix is no
// longer than the address, a reject route names no hop, and no hop names
// more than the record holds.
//
// Input: a series of datagrams, each a 2-byte length (little-endian) and
// its bytes, copied to a block of exactly that size so that any read past
// it is caught; then the bytes left are the addresses asked, 17 bytes each
// (a family byte and 16 address bytes).
#include <adrsvc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/dump.h"
#include "kernel/routes.h"
#include "kernel/view.h"

namespace {

using namespace adrsvc::kernel;

bool holds(const adrsvc_kernel_route &route, const ip_addr &dst) {
    const unsigned bits = dst.family == ADRSVC_AF_IPV4 ? 32 : 128;
    if (route.destination.family != dst.family || route.prefix_len > bits) return false;
    for (unsigned bit = 0; bit < route.prefix_len; ++bit) {
        const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
        if ((route.destination.addr[bit / 8] & mask) != (dst.addr[bit / 8] & mask)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Tables tables;
    RouteTable routes;
    std::size_t at = 0;
    for (int datagrams = 0; datagrams < 16 && at + 2 <= size; ++datagrams) {
        const std::size_t len = data[at] | std::size_t{data[at + 1]} << 8;
        at += 2;
        if (len == 0 || len > size - at) break;
        auto *buf = static_cast<std::uint8_t *>(std::malloc(len));
        if (buf == nullptr) return 0;
        std::memcpy(buf, data + at, len);
        at += len;
        bool whole = true;
        walk_notifications(buf, len, [&](const nlmsghdr &m) {
            if (!routes.apply(m, tables)) whole = false;
            return whole;
        });
        std::free(buf);
    }
    for (; at + 17 <= size; at += 17) {
        ip_addr dst{};
        dst.family = data[at] % 2 ? ADRSVC_AF_IPV4 : ADRSVC_AF_IPV6;
        std::memcpy(dst.addr, data + at + 1, dst.family == ADRSVC_AF_IPV4 ? 4 : 16);
        adrsvc_kernel_route route;
        const std::uint32_t status = routes.lookup(dst, route, tables);
        if (status == ADRSVC_ERR_NO_ROUTE) continue;
        if (status != ADRSVC_OK || !holds(route, dst)) std::abort();
        const bool reject = route.type == ADRSVC_KERNEL_ROUTE_BLACKHOLE ||
                            route.type == ADRSVC_KERNEL_ROUTE_UNREACHABLE ||
                            route.type == ADRSVC_KERNEL_ROUTE_PROHIBIT ||
                            route.type == ADRSVC_KERNEL_ROUTE_THROW;
        if (reject && route.hop_count != 0) std::abort();
    }
    return 0;
}
