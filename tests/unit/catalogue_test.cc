// The message catalogue, pinned to its literal values: a changed number, a
// row moved to another message or a lost row fails here first.
#include <gtest/gtest.h>

#include <set>

#include "adrsvc_messages.h"

namespace {

using adrsvc::Row;

struct Pinned {
    Row row;
    uint32_t node, sap, type, request_len, wait;
};

const Pinned kPinned[] = {
    {Row::send_if_config, 0xFE000000u, 35, 1194, 4, 0},
    {Row::send_if_inet_addrs, 0xFE000000u, 35, 1193, 4, 0},
    {Row::send_local_vrrp_master, 0xFE000000u, 70, 1488, 28, 0},
    {Row::send_mpls_route, 0xFE000000u, 35, 877, 4, 0},
    {Row::send_vsan_ip_addresses, 0xFE000000u, 35, 863, 8, 0},
    {Row::send_intf_ip_address, 0xFE000000u, 35, 862, 116, 0},
    {Row::get_if_config, 0xFE000000u, 35, 1194, 4, 5},
    {Row::get_if_inet_addrs, 0xFE000000u, 35, 1193, 4, 5},
    {Row::vrid_ifindex_vr_status, 0xFE000000u, 70, 6016, 16, 2},
    {Row::ifindex_vrrp_status, 0xFE000000u, 70, 1489, 28, 2},
    {Row::local_vrrp_master, 0xFE000000u, 70, 1488, 28, 10},
    {Row::get_vsan_ip_addresses, 0xFE000000u, 35, 863, 8, 30},
    {Row::get_all_vsan_ip_addresses, 0xFE000000u, 35, 864, 0, 30},
    {Row::resolve_context, 0xFE000000u, 36, 888, 44, 10},
    {Row::get_intf_ip_address, 0xFE000000u, 35, 862, 4, 0},
};

TEST(Catalogue, EveryRowHoldsItsPinnedFacts) {
    std::set<Row> seen;
    for (const Pinned &p : kPinned) {
        SCOPED_TRACE(static_cast<size_t>(p.row));
        EXPECT_TRUE(seen.insert(p.row).second) << "pinned twice";
        const adrsvc::RowFacts &f = adrsvc::facts(p.row);
        EXPECT_EQ(f.dest.node, p.node);
        EXPECT_EQ(f.dest.sap, p.sap);
        EXPECT_EQ(f.msg_type, p.type);
        EXPECT_EQ(f.payload_len, p.request_len);
        EXPECT_EQ(f.wait_limit, p.wait);
    }
    EXPECT_EQ(seen.size(), adrsvc::kRowCount) << "a row of the catalogue is not pinned";
}

// The emulator opens one socket per service access point.
TEST(Catalogue, ServiceAccessPoints) {
    EXPECT_EQ(std::set<uint32_t>(std::begin(adrsvc::kServiceAccessPoints),
                                 std::end(adrsvc::kServiceAccessPoints)),
              (std::set<uint32_t>{35, 36, 70}));
}

}  // namespace
