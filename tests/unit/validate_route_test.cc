#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "validate_addrs.h"

namespace t = adrsvc::test;

namespace {

// There is no separate valid flag here: a refused range is an error status of its own,
// ADRSVC_ERR_INVALID_ADDR.
struct RouteMask {
    const char *dest;
    const char *mask;
    uint32_t status;
};

const RouteMask kRouteMasks[] = {
    {"0.0.0.0", "0.0.0.0", 0},
    // the all-zero destination is only the default route; nothing else is tested
    {"0.0.0.0", "255.0.0.0", ADRSVC_ERR_INVALID_ROUTE},
    {"0.0.0.0", "255.0.255.0", ADRSVC_ERR_INVALID_ROUTE},
    {"10.0.0.0", "255.0.0.0", 0},
    {"10.1.1.1", "255.255.255.255", 0},
    {"10.1.1.0", "255.255.255.254", 0},
    // no special /31 or /32: only bits outside the mask matter
    {"10.1.1.1", "255.255.255.254", ADRSVC_ERR_ROUTE_MASK},
    {"10.1.1.1", "255.255.255.0", ADRSVC_ERR_ROUTE_MASK},
    {"10.0.0.0", "0.0.0.0", ADRSVC_ERR_ROUTE_MASK},
    {"10.0.0.0", "255.0.255.0", ADRSVC_ERR_ROUTE_MASK},
    {"10.0.0.0", "255.255.255.1", ADRSVC_ERR_ROUTE_MASK},
    {"10.0.0.0", "0.255.0.0", ADRSVC_ERR_ROUTE_MASK},
    {"10.0.0.0", "127.0.0.0", ADRSVC_ERR_ROUTE_MASK},
    {"10.0.0.0", "127.255.255.255", ADRSVC_ERR_ROUTE_MASK},
    {"128.0.0.0", "128.0.0.0", 0},
    // refused destinations, before the mask is looked at
    {"127.0.0.0", "255.0.0.0", ADRSVC_ERR_INVALID_ADDR},
    {"127.0.0.1", "255.0.255.0", ADRSVC_ERR_INVALID_ADDR},
    {"0.1.0.0", "255.255.0.0", ADRSVC_ERR_INVALID_ADDR},
    {"224.0.0.0", "240.0.0.0", ADRSVC_ERR_INVALID_ADDR},
    {"240.0.0.0", "240.0.0.0", ADRSVC_ERR_INVALID_ADDR},
    {"255.255.255.255", "255.255.255.255", ADRSVC_ERR_INVALID_ADDR},
    {"126.0.0.0", "255.0.0.0", 0},
    {"223.0.0.0", "255.0.0.0", 0},
};

TEST(CheckRouteIsValid, DefaultRouteThenRefusedRangesThenMask) {
    for (const auto &c : kRouteMasks) {
        SCOPED_TRACE(std::string(c.dest) + " mask " + c.mask);
        EXPECT_EQ(adrsvc_check_route_is_valid(t::ipv4(c.dest), t::ipv4(c.mask)), c.status);
    }
}

struct Nexthop {
    const char *nexthop;
    int usable;
};

// The all-zero addresses of both families pass here although the bare address check refuses them,
// because a route may go without a next hop.
const Nexthop kNexthops[] = {
    {"none", 1},    {"0.0.0.0", 1},     {"::", 1},        {"10.1.1.1", 1},
    {"fe80::1", 1}, {"2001:db8::1", 1}, {"127.0.0.1", 0}, {"224.0.0.1", 0},
    {"::1", 0},     {"fec0::1", 0},     {"ff02::1", 0},   {"family 3", 0},
};

TEST(ValidateNexthop, NullRecordsAndUsableAddresses) {
    for (const auto &c : kNexthops) {
        SCOPED_TRACE(c.nexthop);
        const ip_addr a = t::addr(c.nexthop);
        EXPECT_EQ(adrsvc_validate_nexthop(&a), c.usable);
    }
    // A null pointer is not the "none" record: a caller without a next hop has to pass the record,
    // which is accepted.
    EXPECT_EQ(adrsvc_validate_nexthop(nullptr), 0);
}

// An iface of 0 means that no interface is given.
struct Route {
    const char *dest;
    uint32_t prefix_len;
    const char *nexthop;
    if_index iface;
    uint32_t status;
};

const Route kRoutes[] = {
    // IPv4 destinations: prefix length 0 is mask 0 here
    {"0.0.0.0", 0, "none", 0, 0},
    {"0.0.0.0", 8, "none", 0, ADRSVC_ERR_INVALID_ROUTE},
    {"10.0.0.0", 0, "none", 0, ADRSVC_ERR_ROUTE_MASK},
    {"10.1.1.0", 24, "none", 0, 0},
    {"10.1.1.1", 24, "none", 0, ADRSVC_ERR_ROUTE_MASK},
    {"10.1.1.1", 32, "none", 0, 0},
    {"10.1.1.0", 31, "none", 0, 0},
    {"10.1.1.1", 31, "none", 0, ADRSVC_ERR_ROUTE_MASK},
    {"127.0.0.0", 8, "none", 0, ADRSVC_ERR_INVALID_ADDR},
    {"224.0.0.0", 4, "none", 0, ADRSVC_ERR_INVALID_ADDR},
    {"240.0.0.0", 4, "none", 0, ADRSVC_ERR_INVALID_ADDR},
    {"0.1.0.0", 16, "none", 0, ADRSVC_ERR_INVALID_ADDR},
    {"10.0.0.0", 33, "none", 0, ADRSVC_ERR_INVALID_MASK},
    {"127.0.0.0", 33, "none", 0, ADRSVC_ERR_INVALID_MASK},
    // IPv6 destinations
    {"::", 0, "none", 0, 0},
    {"::", 64, "none", 0, ADRSVC_ERR_INVALID_ROUTE},
    {"::", 129, "none", 0, ADRSVC_ERR_INVALID_ROUTE},
    {"2001:db8::", 32, "none", 0, 0},
    {"2001:db8::1", 128, "none", 0, 0},
    {"2001:db8::1", 64, "none", 0, ADRSVC_ERR_INVALID_ROUTE},
    {"2001:db8::", 0, "none", 0, ADRSVC_ERR_INVALID_ROUTE},
    {"fe80::", 10, "none", 0, ADRSVC_ERR_INVALID_ROUTE},
    {"febf::", 16, "none", 0, ADRSVC_ERR_INVALID_ROUTE},
    {"fc00::", 7, "none", 0, 0},
    {"ff00::", 8, "none", 0, ADRSVC_ERR_INVALID_ADDR},
    {"fec0::", 10, "none", 0, ADRSVC_ERR_INVALID_ADDR},
    {"::1", 128, "none", 0, ADRSVC_ERR_INVALID_ADDR},
    {"::ffff:0:0", 96, "none", 0, ADRSVC_ERR_INVALID_ADDR},
    {"2001:db8::", 129, "none", 0, ADRSVC_ERR_PREFIX},
    {"2001:db8::", 0xFFFFFFFFu, "none", 0, ADRSVC_ERR_PREFIX},
    // other families, whatever the next hop
    {"family 0", 0, "none", 0, ADRSVC_ERR_INVALID_FAMILY},
    {"family 3", 24, "127.0.0.1", 0, ADRSVC_ERR_INVALID_FAMILY},
    // next hops, of either family on either destination
    {"10.1.1.0", 24, "none", 7, 0},
    {"10.1.1.0", 24, "0.0.0.0", 0, 0},
    {"10.1.1.0", 24, "::", 0, 0},
    {"10.1.1.0", 24, "10.2.2.2", 0, 0},
    {"10.1.1.0", 24, "127.0.0.1", 0, ADRSVC_ERR_INVALID_NEXTHOP},
    {"10.1.1.0", 24, "fec0::1", 7, ADRSVC_ERR_INVALID_NEXTHOP},
    {"10.1.1.0", 24, "family 3", 0, ADRSVC_ERR_INVALID_NEXTHOP},
    {"10.1.1.0", 24, "fe80::1", 0, ADRSVC_ERR_NEXTHOP_NEEDS_IF},
    {"10.1.1.0", 24, "fe80::1", 7, 0},
    {"2001:db8::", 32, "fe80::1", 0, ADRSVC_ERR_NEXTHOP_NEEDS_IF},
    {"2001:db8::", 32, "febf::1", 0, ADRSVC_ERR_NEXTHOP_NEEDS_IF},
    {"2001:db8::", 32, "fe80::1", 3, 0},
    {"2001:db8::", 32, "fec0::1", 3, ADRSVC_ERR_INVALID_NEXTHOP},
    {"2001:db8::", 32, "2001:db8::1", 0, 0},
    {"2001:db8::", 32, "10.1.1.1", 0, 0},
    // the destination is judged first
    {"10.1.1.1", 24, "127.0.0.1", 0, ADRSVC_ERR_ROUTE_MASK},
    {"127.0.0.0", 8, "fe80::1", 0, ADRSVC_ERR_INVALID_ADDR},
    {"fe80::", 10, "127.0.0.1", 0, ADRSVC_ERR_INVALID_ROUTE},
    {"::1", 200, "fec0::1", 0, ADRSVC_ERR_INVALID_ADDR},
};

TEST(ValidateRoute, DestinationThenNexthopThenInterface) {
    for (const auto &c : kRoutes) {
        SCOPED_TRACE(std::string(c.dest) + "/" + std::to_string(c.prefix_len) + " via " +
                     c.nexthop + " if " + std::to_string(c.iface));
        const ip_addr dest = t::addr(c.dest);
        const ip_addr nexthop = t::addr(c.nexthop);
        // Copies taken before the call prove that both records are only read; the comparison
        // covers the whole record, including bytes its family does not use.
        const ip_addr dest_before = dest, nexthop_before = nexthop;
        EXPECT_EQ(adrsvc_validate_route(&dest, c.prefix_len, &nexthop, c.iface), c.status);
        EXPECT_EQ(std::memcmp(&dest, &dest_before, sizeof dest), 0) << "destination written";
        EXPECT_EQ(std::memcmp(&nexthop, &nexthop_before, sizeof nexthop), 0) << "next hop written";
    }
}

TEST(ValidateRoute, NullRecordsAreRefused) {
    const ip_addr dest = t::addr("10.1.1.0");
    const ip_addr none = inet_addr_null;
    // The other arguments of each call form a valid route, so the status can only come from the
    // null pointer. A null destination counts as an unknown family, a null next hop as a refused
    // one.
    EXPECT_EQ(adrsvc_validate_route(nullptr, 24, &none, 0), ADRSVC_ERR_INVALID_FAMILY);
    EXPECT_EQ(adrsvc_validate_route(&dest, 24, nullptr, 0), ADRSVC_ERR_INVALID_NEXTHOP);
}

}  // namespace
