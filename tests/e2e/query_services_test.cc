// Every query against the services emulator in another process, over the
// host transport: blocking calls, and send/parse pairs with the caller's
// own receive.
#include <cerrno>

#include "query_support.h"

namespace {

using namespace adrsvc::test;

// SetUp runs before each test, so every test talks to an emulator started for it with the default
// configuration. The base class prepares the transport side first.
class Queries : public QueryServices {
protected:
    void SetUp() override {
        QueryServices::SetUp();
        start_emulator();
    }
};

// The list's count and prefix lengths stay in network order and need ntohl, while the interface
// indexes are already in host form and compare directly.
TEST_F(Queries, AddressListOfOneInterfaceAndOfAll) {
    Owned<adrsvc_if_addr_list> eth1;
    ASSERT_EQ(adrsvc_get_if_inet_addrs(endpoint_, index_of("eth1"), eth1.out()), ADRSVC_OK);
    ASSERT_EQ(ntohl(eth1->count), 3u);
    const ip_addr first = ipv4(192, 168, 10, 21);
    EXPECT_EQ(eth1->entries[0].ifindex, index_of("eth1"));
    // Compares the whole record, so the bytes an IPv4 address leaves unused must match too.
    EXPECT_EQ(bytes_of(&eth1->entries[0].addr, sizeof(ip_addr)), bytes_of(&first, sizeof first));
    EXPECT_EQ(ntohl(eth1->entries[0].prefix_len), 24u);
    EXPECT_EQ(eth1->entries[2].addr.family, ADRSVC_AF_IPV6);

    Owned<adrsvc_if_addr_list> all;
    ASSERT_EQ(adrsvc_get_if_inet_addrs(endpoint_, ADRSVC_IF_INDEX_ALL, all.out()), ADRSVC_OK);
    const uint32_t count = ntohl(all->count);
    EXPECT_EQ(count, 11u);
    for (uint32_t i = 0; i < count; ++i) {
        char name[32];
        EXPECT_GT(adrsvc_host_if_index_name(all->entries[i].ifindex, name, sizeof name), 0)
            << "entry " << i << " holds no interface index in host form";
    }

    // No addresses is not an error: the call succeeds and still hands out a list, whose count is
    // zero. Zero reads the same in either byte order, so no ntohl is needed.
    Owned<adrsvc_if_addr_list> none;
    ASSERT_EQ(adrsvc_get_if_inet_addrs(endpoint_, index_of("ips1-2"), none.out()), ADRSVC_OK);
    EXPECT_EQ(none->count, 0u);
}

TEST_F(Queries, InterfaceConfiguration) {
    Owned<adrsvc_if_config> config;
    ASSERT_EQ(adrsvc_get_if_config(endpoint_, index_of("pc1"), config.out()), ADRSVC_OK);
    EXPECT_EQ(config->ifindex, index_of("pc1"));
    EXPECT_EQ(bytes_of(config->data, 16), hex("00002328 00000001 00a0c910 2c010000"));

    // Set to a non-null marker to show that a rejected request makes the call clear the pointer.
    // The VRRP status call further down leaves its pointer alone instead.
    adrsvc_if_config *unknown = reinterpret_cast<adrsvc_if_config *>(0x1);
    if_index nowhere = 0;
    if_index_phy_eth_port_init(&nowhere, 30, 30, 0);
    EXPECT_EQ(adrsvc_get_if_config(endpoint_, nowhere, &unknown), ADRSVC_ERR_REJECTED);
    EXPECT_EQ(unknown, nullptr);
}

TEST_F(Queries, SendParsePairsMatchTheBlockingCalls) {
    const if_index ips = index_of("ips1-1");
    Owned<adrsvc_if_addr_list> blocking;
    ASSERT_EQ(adrsvc_get_if_inet_addrs(endpoint_, ips, blocking.out()), ADRSVC_OK);
    Owned<adrsvc_if_addr_list> parsed(
        send_and_parse([&](kbx_msg *m) { return adrsvc_send_if_inet_addrs_req(endpoint_, ips, m); },
                       adrsvc_parse_if_inet_addrs));
    ASSERT_NE(parsed.p, nullptr);
    // A list is an 8-byte head and 28 bytes an entry, so one entry makes 36 bytes and three make
    // 92. The count is still in network order.
    const size_t size = 8 + 28 * ntohl(blocking->count);
    EXPECT_EQ(bytes_of(parsed.p, size), bytes_of(blocking.p, size));

    Owned<adrsvc_if_config> config(
        send_and_parse([&](kbx_msg *m) { return adrsvc_send_if_config_req(endpoint_, ips, m); },
                       adrsvc_parse_if_config));
    ASSERT_NE(config.p, nullptr);
    EXPECT_EQ(config->ifindex, ips);

    Owned<adrsvc_vsan_addr_list> vsan(send_and_parse(
        [&](kbx_msg *m) { return adrsvc_send_vsan_ip_addresses_req(endpoint_, 10, m); },
        adrsvc_parse_vsan_ip_addresses));
    ASSERT_NE(vsan.p, nullptr);
    // This call returns the list itself and no status, so null is its only sign of failure.
    Owned<adrsvc_vsan_addr_list> vsan_blocking(adrsvc_get_vsan_ip_addresses(endpoint_, 10));
    ASSERT_NE(vsan_blocking.p, nullptr);
    // The size is fixed at 64 bytes for the two entries VSAN 10 has in the sample. If the sample's
    // list changes, this number must change with it.
    EXPECT_EQ(bytes_of(vsan.p, 8 + 28 * 2), bytes_of(vsan_blocking.p, 8 + 28 * 2));
}

TEST_F(Queries, VsanLists) {
    Owned<adrsvc_vsan_addr_list> ten(adrsvc_get_vsan_ip_addresses(endpoint_, 10));
    ASSERT_NE(ten.p, nullptr);
    // Unlike the interface address list, this count is already in host order; only the leading
    // word below stays as it came.
    ASSERT_EQ(ten->count, 2);
    EXPECT_EQ(ten->entries[0].ifindex, index_of("vsan10"));
    EXPECT_EQ(ten->entries[1].ifindex, index_of("vsan10"));
    EXPECT_EQ(ten->reserved, htonl(10u)) << "the leading word is handed over as received";

    EXPECT_EQ(adrsvc_get_vsan_ip_addresses(endpoint_, 99), nullptr) << "a VSAN with no list";
    EXPECT_EQ(send_and_parse(
                  [&](kbx_msg *m) { return adrsvc_send_vsan_ip_addresses_req(endpoint_, 99, m); },
                  adrsvc_parse_vsan_ip_addresses),
              nullptr);

    Owned<adrsvc_vsan_addr_lists> all(adrsvc_get_all_vsan_ip_addresses(endpoint_));
    ASSERT_NE(all.p, nullptr);
    ASSERT_EQ(all->count, 2);
    adrsvc_vsan_addr_list one, two;
    std::memcpy(&one, all->lists, sizeof one);
    // The lists are packed one behind the other, each as long as its own entries. The first holds
    // one entry, so the second starts at 8 + 28 = 36, and its first entry at 44. The offsets are
    // right only while the first list has exactly one entry.
    std::memcpy(&two, all->lists + 8 + 28, sizeof two);
    EXPECT_EQ(one.count, 1);
    EXPECT_EQ(two.count, 2);
    if_index second_list_entry;
    std::memcpy(&second_list_entry, all->lists + 8 + 28 + 8, 4);
    EXPECT_EQ(second_list_entry, index_of("vsan10"));
}

TEST_F(Queries, VrrpMastership) {
    const struct {
        ip_addr addr;
        uint32_t is_master;
        const char *interface;
    } cases[] = {{ipv4(10, 20, 1, 254), 1, "ips1-1"}, {ipv4(172, 16, 100, 254), 0, "pc2.100"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.interface);
        // 7 is neither of the two possible answers, so a call that wrote nothing would be noticed.
        uint32_t is_master = 7;
        if_index ifindex = 7;
        ASSERT_EQ(adrsvc_local_vrrp_master(endpoint_, &c.addr, &is_master, &ifindex), ADRSVC_OK);
        EXPECT_EQ(is_master, c.is_master);
        EXPECT_EQ(ifindex, index_of(c.interface));

        // The same question through the caller's own receive: the reply is raw here, so the test
        // converts both fields from network order, which the blocking call does by itself.
        kbx_msg sent{};
        ASSERT_EQ(adrsvc_send_local_vrrp_master(endpoint_, &c.addr, &sent), 0);
        kbx_msg reply = receive_reply(&sent);
        // Must hold before the copy below, which reads a full reply structure from the payload.
        ASSERT_EQ(kbx_payload_size(&reply), sizeof(adrsvc_vrrp_master_reply));
        adrsvc_vrrp_master_reply r;
        std::memcpy(&r, kbx_payload_get(&reply), sizeof r);
        EXPECT_EQ(ntohl(r.master), c.is_master);
        EXPECT_EQ(ntoh_if_index(r.ifindex), index_of(c.interface));
        // Dropped last, as the payload read above belongs to the reply.
        kbx_drop(endpoint_, &reply);
    }
    const ip_addr unknown = ipv4(10, 9, 9, 9);
    uint32_t is_master = 7;
    if_index ifindex = 7;
    EXPECT_EQ(adrsvc_local_vrrp_master(endpoint_, &unknown, &is_master, &ifindex),
              ADRSVC_ERR_REJECTED);
    // A known address whose master is elsewhere also gives 0, so the status must be checked before
    // is_master is believed.
    EXPECT_EQ(is_master, 0u);
    EXPECT_EQ(ifindex, 0u);
}

TEST_F(Queries, VrrpStatesAreHandedOverAsSent) {
    Owned<void> state;
    ASSERT_EQ(adrsvc_ifindex_vrrp_status(endpoint_, index_of("ips1-1"), state.out()), ADRSVC_OK);
    // The call gives no length, so the caller has to know how many bytes the state holds: 12 here,
    // 8 for the single router below.
    EXPECT_EQ(bytes_of(state.p, 12), hex("00000001 00000001 00000064"));

    Owned<void> router;
    ASSERT_EQ(adrsvc_vrid_ifindex_vr_status(endpoint_, index_of("pc2.100"), 2, router.out()),
              ADRSVC_OK);
    EXPECT_EQ(bytes_of(router.p, 8), hex("02 02 64 00 ac1064fe"));

    void *kept = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(adrsvc_vrid_ifindex_vr_status(endpoint_, index_of("pc2.100"), 3, &kept),
              ADRSVC_ERR_REJECTED);
    // A rejected request leaves the pointer as it was, so the caller must not use or release it
    // without checking the status.
    EXPECT_EQ(kept, reinterpret_cast<void *>(0x1));
}

TEST_F(Queries, ContextResolution) {
    uint8_t context[32] = {};
    std::memcpy(context, "storage-a", 9);
    uint32_t first = 0, second = 0, found = 0;
    ASSERT_EQ(adrsvc_resolve_context(endpoint_, context, &first, &second, &found), ADRSVC_OK);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(first, 3u);
    EXPECT_EQ(second, 10u);

    // Only the last of the 32 bytes is set. The context is found only if all 32 are sent and
    // compared, and not just the text up to the first zero byte.
    uint8_t last_byte_only[32] = {};
    last_byte_only[31] = 0x2A;
    ASSERT_EQ(adrsvc_resolve_context(endpoint_, last_byte_only, &first, &second, &found),
              ADRSVC_OK);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(first, 42u);
    EXPECT_EQ(second, 1u);

    std::memcpy(context, "nowhere", 8);
    first = 0xF1, second = 0xF2;
    // An unknown context is still a successful call. Only found tells, and the two results keep
    // their earlier values.
    ASSERT_EQ(adrsvc_resolve_context(endpoint_, context, &first, &second, &found), ADRSVC_OK);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(first, 0xF1u);
    EXPECT_EQ(second, 0xF2u);
}

TEST_F(Queries, MplsRoutes) {
    auto routes = [&](uint32_t value) {
        return send_and_parse(
            [&](kbx_msg *m) { return adrsvc_send_mpls_route_req(endpoint_, value, m); },
            adrsvc_parse_mpls_route);
    };
    Owned<adrsvc_mpls_route_list> hundred(routes(100));
    ASSERT_NE(hundred.p, nullptr);
    ASSERT_EQ(hundred->count, 2);
    EXPECT_EQ(hundred->entries[0].ifindex, index_of("ips1-1"));
    EXPECT_EQ(bytes_of(hundred->entries[0].data, 8), hex("0a140102 00000018"));
    EXPECT_EQ(hundred->entries[0].value, 16001u);
    EXPECT_EQ(hundred->entries[1].value, 16002u);

    // An empty list and no list are different answers: the first is a list with count 0, the
    // second is null.
    Owned<adrsvc_mpls_route_list> empty(routes(200));
    ASSERT_NE(empty.p, nullptr);
    EXPECT_EQ(empty->count, 0);
    EXPECT_EQ(routes(300), nullptr) << "no list";
}

TEST_F(Queries, InterfaceAddressOverTheTransportAndOneShot) {
    auto address = [&](const char *name) {
        return send_and_parse(
            [&](kbx_msg *m) {
                return adrsvc_send_intf_ip_address_req(endpoint_, index_of(name), m);
            },
            adrsvc_parse_intf_ip_address);
    };
    Owned<void> eth1(address("eth1"));
    ASSERT_NE(eth1.p, nullptr);
    EXPECT_EQ(bytes_of(eth1.p, 12), hex("c0a80a15 ffffff00 c0a80aff"));
    EXPECT_EQ(address("ips1-2"), nullptr) << "no answer for this interface";

    uint32_t answer = 7;
    ASSERT_EQ(adrsvc_get_intf_ip_address(endpoint_, index_of("ips1-1"), &answer), 0);
    EXPECT_EQ(bytes_of(&answer, 4), hex("0a140101"));
    answer = 7;
    // The one-shot call also returns 0 for an interface without an address, and writes 0 over the
    // 7. The caller has to test the answer, not just the result.
    ASSERT_EQ(adrsvc_get_intf_ip_address(endpoint_, index_of("ips1-2"), &answer), 0);
    EXPECT_EQ(answer, 0u);
}

}  // namespace
