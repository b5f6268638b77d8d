/*
 * Tests the queries for an interface's configuration and its address list, in blocking, send-only
 * and parse-only form. Payloads are built byte by byte and the results compared byte by byte,
 * which shows that an interface index is converted to host order while everything else is copied
 * as received. The failure tests feed short payloads and counts that exceed the data, and check
 * that no result is handed out. Blocking and parsing calls return a heap copy that the caller
 * frees, and a successful send leaves the caller a message to drop.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "addresses.h"
#include "query_support.h"

namespace t = adrsvc::test;
using adrsvc::Row;
using t::Payload;

namespace {

constexpr uint32_t kEndpoint = 7;
// Four different bytes, so an index left in the wrong byte order cannot compare equal.
constexpr if_index kIfindex = 0x1A2B3C4Du;

// Two entries on 0x11000001 and 0x11000002, addresses 10.0.0.1/24 and
// 10.0.0.2/16, then two trailing bytes that belong to no entry.
t::Bytes two_address_list() {
    // The payload is an 8-byte header, whose second word is the count, and 28 bytes per entry: 8 +
    // 2 * 28 + 2 trailing bytes = 66.
    t::Bytes b = t::address_list(
        {{0x11000001u, t::v4("10.0.0.1"), 24}, {0x11000002u, t::v4("10.0.0.2"), 16}}, 0xCAFEF00Du);
    b.insert(b.end(), 2, 0xEE);
    return b;
}

// Only the if_index of each of count entries differs between the received
// payload and the copy.
void expect_converted_list(const t::Bytes &received, const void *copy, uint32_t count) {
    // Starts from the received bytes and rewrites each index in host order, at offset 8 for entry
    // 0 and 36 for entry 1. Comparing the full received length also covers the header and the
    // trailing bytes.
    t::Bytes expected = received;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t off = 8 + 28 * i;
        const uint32_t host = t::be32_at(received.data(), off);
        std::memcpy(expected.data() + off, &host, 4);
    }
    EXPECT_EQ(t::bytes_of(copy, received.size()), expected);
}

class InterfaceQueries : public t::QueryTest {};

TEST_F(InterfaceQueries, EveryFormSendsTheWireIndexAlongItsRow) {
    const t::Bytes wire_index{0x1A, 0x2B, 0x3C, 0x4D};
    struct Form {
        const char *name;
        Row row;
        // A plain function pointer is enough, as the lambdas capture nothing.
        void (*call)();
    };
    const Form forms[] = {
        {"get_if_config", Row::get_if_config,
         [] {
             adrsvc_if_config *c;
             adrsvc_get_if_config(kEndpoint, kIfindex, &c);
         }},
        {"get_if_inet_addrs", Row::get_if_inet_addrs,
         [] {
             adrsvc_if_addr_list *l;
             adrsvc_get_if_inet_addrs(kEndpoint, kIfindex, &l);
         }},
        {"send_if_config_req", Row::send_if_config,
         [] {
             kbx_msg m;
             adrsvc_send_if_config_req(kEndpoint, kIfindex, &m);
             // The sent message belongs to the caller, so the send forms have to drop it.
             kbx_drop(kEndpoint, &m);
         }},
        {"send_if_inet_addrs_req", Row::send_if_inet_addrs,
         [] {
             kbx_msg m;
             adrsvc_send_if_inet_addrs_req(kEndpoint, kIfindex, &m);
             kbx_drop(kEndpoint, &m);
         }},
    };
    for (const Form &f : forms) {
        SCOPED_TRACE(f.name);
        t::reset();
        f.call();
        EXPECT_EQ(t::sent_along(f.row, kEndpoint).payload, wire_index);
        // A row with a wait limit belongs to a call that waits for its reply; the send-only forms
        // must not try to receive anything.
        if (adrsvc::facts(f.row).wait_limit != 0)
            t::waited_along(f.row);
        else
            EXPECT_TRUE(t::recvs().empty());
    }
}

// The count and the prefix lengths stay in network order in the returned list, so a reader has to
// apply ntohl to them but not to ifindex.
TEST_F(InterfaceQueries, AddressListConvertsOnlyEachEntrysIndex) {
    const t::Bytes received = two_address_list();
    t::push(t::reply(received));
    adrsvc_if_addr_list *list = nullptr;
    ASSERT_EQ(adrsvc_get_if_inet_addrs(kEndpoint, ADRSVC_IF_INDEX_ALL, &list), ADRSVC_OK);
    // The index that stands for all interfaces goes out as four 0xFF bytes.
    EXPECT_EQ(t::sends()[0].payload, (t::Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ntohl(list->count), 2u);
    EXPECT_EQ(list->entries[1].ifindex, 0x11000002u);
    EXPECT_EQ(ntohl(list->entries[1].prefix_len), 16u);
    expect_converted_list(received, list, 2);
    std::free(list);
}

// A count of zero is a valid reply, not a failure: the caller gets a list to free, and the five
// bytes after the header are kept.
TEST_F(InterfaceQueries, EmptyListIsHandedBackUntouched) {
    const t::Bytes received = Payload().u32(0xCAFEF00Du).be32(0).fill(5, 0xAB);
    t::push(t::reply(received));
    adrsvc_if_addr_list *list = nullptr;
    ASSERT_EQ(adrsvc_get_if_inet_addrs(kEndpoint, kIfindex, &list), ADRSVC_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(t::bytes_of(list, received.size()), received);
    std::free(list);
}

TEST_F(InterfaceQueries, ConfigConvertsOnlyItsIndex) {
    const t::Bytes received = Payload().u32(0xCAFEF00Du).be32(kIfindex).be32(0x01020304).fill(3, 9);
    t::push(t::reply(received));
    adrsvc_if_config *config = nullptr;
    ASSERT_EQ(adrsvc_get_if_config(kEndpoint, kIfindex, &config), ADRSVC_OK);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->ifindex, kIfindex);
    t::Bytes expected = received;
    // The index is the second word of the payload, and is the only one expected in host order.
    std::memcpy(expected.data() + 4, &kIfindex, 4);
    EXPECT_EQ(t::bytes_of(config, received.size()), expected);
    std::free(config);
}

// A reply the library refuses, and the exchange failures, leave *out null
// with nothing to free.
struct Refusal {
    const char *name;
    void (*script)();
    // Two statuses, because the same bytes can be a good configuration and a bad list: a
    // configuration needs only the first 8 bytes, while a list must also hold as many entries as
    // it counts.
    uint32_t config_status;
    uint32_t list_status;
};

std::vector<Refusal> refusals() {
    std::vector<Refusal> r;
    for (const auto &f : t::kExchangeFailures) r.push_back({f.name, f.script, f.status, f.status});
    r.push_back(
        {"empty_reply", [] { t::push(t::reply({})); }, ADRSVC_ERR_BAD_REPLY, ADRSVC_ERR_BAD_REPLY});
    // One byte less than the 8 that both kinds of reply need.
    r.push_back({"seven_bytes", [] { t::push(t::reply(t::Bytes(7, 0))); }, ADRSVC_ERR_BAD_REPLY,
                 ADRSVC_ERR_BAD_REPLY});
    r.push_back({"count_one_past_the_entries",
                 [] {
                     t::Bytes b = two_address_list();
                     // Byte 7 is the low byte of the big-endian count. Three entries would need 8
                     // + 3 * 28 = 92 bytes, but the payload has 66.
                     b[7] = 3;
                     t::push(t::reply(b));
                 },
                 ADRSVC_OK, ADRSVC_ERR_BAD_REPLY});
    r.push_back({"count_all_ones",
                 [] { t::push(t::reply(Payload().u32(0).be32(0xFFFFFFFFu).fill(56, 1))); },
                 ADRSVC_OK, ADRSVC_ERR_BAD_REPLY});
    // An entry takes 28 bytes, so 27 leave it one byte short.
    r.push_back({"entry_cut_short", [] { t::push(t::reply(Payload().u32(0).be32(1).fill(27, 1))); },
                 ADRSVC_OK, ADRSVC_ERR_BAD_REPLY});
    return r;
}

TEST_F(InterfaceQueries, FailuresLeaveOutNull) {
    for (const Refusal &r : refusals()) {
        SCOPED_TRACE(r.name);
        t::reset();
        r.script();
        // A non-null start value, so a null afterwards must have been stored by the call. The
        // pointer is never dereferenced.
        adrsvc_if_addr_list *list = reinterpret_cast<adrsvc_if_addr_list *>(0x1);
        EXPECT_EQ(adrsvc_get_if_inet_addrs(kEndpoint, kIfindex, &list), r.list_status);
        EXPECT_EQ(list == nullptr, r.list_status != ADRSVC_OK);
        // Freeing null does nothing, so refused and accepted replies can share this line.
        std::free(list);
        // The received message must be released on failure as well as on success.
        EXPECT_EQ(t::live_messages(), 0u);

        t::reset();
        r.script();
        adrsvc_if_config *config = reinterpret_cast<adrsvc_if_config *>(0x1);
        EXPECT_EQ(adrsvc_get_if_config(kEndpoint, kIfindex, &config), r.config_status);
        EXPECT_EQ(config == nullptr, r.config_status != ADRSVC_OK);
        std::free(config);
    }
}

TEST_F(InterfaceQueries, SendReturnsTheTransportsResult) {
    kbx_msg msg{};
    t::fail_next_send(ENOBUFS);
    // Cleared first, so the ENOBUFS found below must stem from this send.
    errno = 0;
    EXPECT_EQ(adrsvc_send_if_inet_addrs_req(kEndpoint, kIfindex, &msg), -1);
    EXPECT_EQ(errno, ENOBUFS);
    // The scripted failure applies to one send only, so this one succeeds. The single live message
    // is therefore this one, and the failed send left none behind.
    EXPECT_EQ(adrsvc_send_if_config_req(kEndpoint, kIfindex, &msg), 0);
    EXPECT_EQ(t::live_messages(), 1u) << "the sent message is the caller's";
    kbx_drop(kEndpoint, &msg);
}

TEST_F(InterfaceQueries, ParseCopiesAndConvertsLikeTheBlockingCall) {
    const t::Bytes received = two_address_list();
    const kbx_msg msg = t::received_message(received);
    adrsvc_if_addr_list *list = adrsvc_parse_if_inet_addrs(&msg);
    ASSERT_NE(list, nullptr);
    expect_converted_list(received, list, 2);
    // The conversion is made in the copy; the message's own payload must still hold the index in
    // wire order.
    EXPECT_EQ(t::bytes_of(kbx_payload_get(&msg), received.size()), received) << "msg was written";
    std::free(list);

    // Exactly the 8 bytes a configuration needs, with nothing after them.
    const t::Bytes config_bytes = Payload().u32(1).be32(kIfindex);
    const kbx_msg config_msg = t::received_message(config_bytes);
    adrsvc_if_config *config = adrsvc_parse_if_config(&config_msg);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->ifindex, kIfindex);
    // The first word is copied without conversion, so the value stored in host order reads back as
    // 1.
    EXPECT_EQ(config->reserved, 1u);
    std::free(config);
    // Parsing leaves the message to its caller and must not drop it.
    EXPECT_EQ(t::drops(), 0u);
}

// The count 0x80000000 tests the size arithmetic: times 28 it is a multiple of 2 to the 32nd, so
// in 32 bits the product would wrap to 0 and the 8-byte header alone would seem long enough.
TEST_F(InterfaceQueries, ParseRefusesShortRepliesAndLyingCounts) {
    t::Bytes lying = two_address_list();
    lying[7] = 3;
    t::expect_parse_refuses(adrsvc_parse_if_inet_addrs,
                            {{}, t::Bytes(7, 0), lying, Payload().u32(0).be32(0x80000000u)},
                            two_address_list());
    t::expect_parse_refuses(adrsvc_parse_if_config, {{}, t::Bytes(7, 0)}, t::Bytes(8, 0));
}

}  // namespace
