/*
 * Tests the address-list queries for one VSAN and for all of them, in blocking, send-only and
 * parse forms. Small builders lay out replies whose counts may disagree with their contents, and
 * the expected result is the same bytes with only the listed offsets converted, so a stray write
 * anywhere in the compared range shows up. The blocking and parse forms return a heap copy that
 * the caller frees, or null for a refusal. They differ in how they treat negative counts and
 * trailing bytes, so a change to one must not be carried over to the other unchecked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "query_support.h"

namespace t = adrsvc::test;
using adrsvc::Row;
using t::Payload;

namespace {

constexpr uint32_t kEndpoint = 9;
constexpr uint32_t kVsan = 0x00000A0Bu;

// A VSAN list with count as given and entries entries (on interfaces
// first_ifindex, first_ifindex + 1, ...), each with 24 bytes of 0x5A.
Payload &vsan_list(Payload &p, int32_t count, int entries, uint32_t first_ifindex) {
    // A list takes 8 + 28 * entries bytes, with its count at 4 and indexes at 8, 36 and so on. The
    // first word goes in host order and no test lists it for conversion, so the library must leave
    // it as it is.
    p.u32(0xC0FFEE00u).be32(static_cast<uint32_t>(count));
    for (int i = 0; i < entries; ++i) p.be32(first_ifindex + i).fill(24, 0x5A);
    return p;
}

t::Bytes single(int32_t count, int entries) {
    Payload p;
    // vsan_list returns a reference to the local p; the Bytes return type makes a copy before p
    // goes away.
    return vsan_list(p, count, entries, 0x2F000001u);
}

// The all-VSAN reply of two lists with 1 and 2 entries: 104 bytes, lists at
// 4 and 40, the second's entries at 48 and 76.
t::Bytes two_lists() {
    Payload p;
    p.be32(2);
    vsan_list(p, 1, 1, 0x2F000001u);
    return vsan_list(p, 2, 2, 0x2F000011u);
}

adrsvc_vsan_addr_list *get() { return adrsvc_get_vsan_ip_addresses(kEndpoint, kVsan); }

class VsanQueries : public t::QueryTest {};

TEST_F(VsanQueries, EveryFormSendsAlongItsRow) {
    // The shortest reply that is accepted, eight bytes with a count of 0. It is enough here, where
    // only the request matters.
    t::push(t::reply(single(0, 0)));
    std::free(get());
    const t::SendCall one = t::sent_along(Row::get_vsan_ip_addresses, kEndpoint);
    EXPECT_EQ(t::Bytes(one.payload.begin(), one.payload.begin() + 4), (t::Bytes{0, 0, 0x0A, 0x0B}));
    t::waited_along(Row::get_vsan_ip_addresses);

    t::reset();
    t::push(t::reply(Payload().be32(0)));
    std::free(adrsvc_get_all_vsan_ip_addresses(kEndpoint));
    // Asking for all VSANs needs no argument, so the request is sent with a null payload.
    EXPECT_TRUE(t::sent_along(Row::get_all_vsan_ip_addresses, kEndpoint).payload_null);
    t::waited_along(Row::get_all_vsan_ip_addresses);

    t::reset();
    kbx_msg msg{};
    EXPECT_EQ(adrsvc_send_vsan_ip_addresses_req(kEndpoint, kVsan, &msg), 0);
    const t::SendCall sent = t::sent_along(Row::send_vsan_ip_addresses, kEndpoint);
    EXPECT_EQ(t::Bytes(sent.payload.begin(), sent.payload.begin() + 4),
              (t::Bytes{0, 0, 0x0A, 0x0B}));
    EXPECT_TRUE(t::recvs().empty());
    // After a successful send the message belongs to the caller, while the failed send below
    // leaves nothing to release.
    kbx_drop(kEndpoint, &msg);

    t::fail_next_send(EHOSTUNREACH);
    EXPECT_EQ(adrsvc_send_vsan_ip_addresses_req(kEndpoint, kVsan, &msg), EHOSTUNREACH);
}

TEST_F(VsanQueries, SingleListConvertsCountAndIndexes) {
    struct Case {
        const char *name;
        t::Bytes received;
        std::vector<size_t> converted;
    };
    t::Bytes trailing = single(2, 2);
    trailing.insert(trailing.end(), {1, 2, 3});
    // The blocking form keeps the whole reply, so the three trailing bytes are compared too. A
    // count of -5 is accepted and only the count itself is converted; a loop running up to the
    // count does nothing for it.
    const Case cases[] = {
        {"two_entries", single(2, 2), {4, 8, 36}},
        {"trailing_bytes_kept", trailing, {4, 8, 36}},
        {"count_0_touches_nothing_after_it", single(0, 2), {4}},
        {"negative_count_converted_alone", single(-5, 2), {4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t::reset();
        t::push(t::reply(c.received));
        adrsvc_vsan_addr_list *list = get();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(t::bytes_of(list, c.received.size()), t::converted_at(c.received, c.converted));
        std::free(list);
    }
}

TEST_F(VsanQueries, SingleListRefusals) {
    t::Bytes cut = single(2, 2);
    cut.pop_back();
    // Of the negative counts only -1 is tried here, with and without entries behind it. Count 3
    // needs 92 bytes and gets 64, cut has 63, and 7 bytes cannot hold the two leading words.
    // 0x7FFFFFFF entries of 28 bytes exceed what 32 bits can hold.
    const t::Bytes refused[] = {
        single(-1, 0), single(-1, 2), single(3, 2), cut, t::Bytes(7, 0), {}, single(0x7FFFFFFF, 1)};
    for (const t::Bytes &b : refused) {
        SCOPED_TRACE(b.size());
        t::reset();
        t::push(t::reply(b));
        EXPECT_EQ(get(), nullptr);
    }
    for (const auto &f : t::kExchangeFailures) {
        SCOPED_TRACE(f.name);
        t::reset();
        f.script();
        EXPECT_EQ(get(), nullptr);
        EXPECT_EQ(t::live_messages(), 0u);
    }
}

TEST_F(VsanQueries, AllVsansWalksEveryList) {
    const t::Bytes received = two_lists();
    // The offsets below are worked out for this layout, so a changed builder should stop the test
    // here.
    ASSERT_EQ(received.size(), 104u);
    t::push(t::reply(received));
    adrsvc_vsan_addr_lists *all = adrsvc_get_all_vsan_ip_addresses(kEndpoint);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->count, 2);
    // The list count is at 0. The first list starts at 4, with its count at 8 and index at 12; 8 +
    // 28 bytes later the second starts at 40, with its count at 44 and indexes at 48 and 76. The
    // first words of the lists, at 4 and 40, stay unconverted.
    EXPECT_EQ(t::bytes_of(all, received.size()), t::converted_at(received, {0, 8, 12, 44, 48, 76}));
    std::free(all);
}

TEST_F(VsanQueries, AllVsansEdges) {
    struct Case {
        const char *name;
        t::Bytes received;
        bool refused;
        std::vector<size_t> converted;
    };
    // A list count, then lists of the given counts, each holding as many
    // entries as its count promises, at most 2.
    auto lists = [](int32_t list_count, std::initializer_list<int32_t> counts) {
        Payload p;
        p.be32(static_cast<uint32_t>(list_count));
        // The clamp gives -1 no entries and 0x7FFFFFFF just two, so huge counts can be stated
        // without building huge replies.
        for (int32_t n : counts) vsan_list(p, n, std::clamp(n, 0, 2), 0x2F000100u);
        return p.bytes();
    };
    t::Bytes cut = two_lists();
    cut.pop_back();
    // With a list count of 0 or -2 nothing behind it is read, so even bad lists there do no harm,
    // but -1 refuses the reply. Two empty lists start at 4 and 12, hence counts at 8 and 16. In
    // the case with three lists promised, the two present end at byte 48, where the reply ends as
    // well.
    const Case cases[] = {
        {"no_lists_reads_only_the_count", lists(0, {-1, 3}), false, {0}},
        {"negative_list_count_walks_nothing", lists(-2, {1}), false, {0}},
        {"empty_lists", lists(2, {0, 0}), false, {0, 8, 16}},
        {"no_answer", lists(-1, {1}), true, {}},
        {"shorter_than_its_count", t::Bytes(3, 0), true, {}},
        {"more_lists_than_it_holds", lists(3, {0, 1}), true, {}},
        {"last_entry_cut", cut, true, {}},
        {"negative_count_inside", lists(2, {-1, 0}), true, {}},
        {"count_past_the_end_inside", lists(1, {0x7FFFFFFF}), true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t::reset();
        t::push(t::reply(c.received));
        adrsvc_vsan_addr_lists *all = adrsvc_get_all_vsan_ip_addresses(kEndpoint);
        // Refusal is all or nothing: one bad list makes the whole result null, even when the lists
        // before it were good.
        EXPECT_EQ(all == nullptr, c.refused);
        if (all != nullptr) {
            EXPECT_EQ(t::bytes_of(all, c.received.size()),
                      t::converted_at(c.received, c.converted));
        }
        // Freeing null does nothing, so refused cases can share this line.
        std::free(all);
    }
    for (const auto &f : t::kExchangeFailures) {
        SCOPED_TRACE(f.name);
        t::reset();
        f.script();
        EXPECT_EQ(adrsvc_get_all_vsan_ip_addresses(kEndpoint), nullptr);
    }
}

TEST_F(VsanQueries, ParseCopiesExactlyTheCountedEntries) {
    // 64 counted bytes and 10 more. Unlike the blocking form, parse is only expected to return the
    // counted part.
    t::Bytes received = single(2, 2);
    received.insert(received.end(), 10, 0xEE);
    const kbx_msg msg = t::received_message(received);
    adrsvc_vsan_addr_list *list = adrsvc_parse_vsan_ip_addresses(&msg);
    ASSERT_NE(list, nullptr);
    const t::Bytes expected = t::converted_at(single(2, 2), {4, 8, 36});
    EXPECT_EQ(t::bytes_of(list, expected.size()), expected);
    EXPECT_EQ(t::bytes_of(kbx_payload_get(&msg), received.size()), received) << "msg was written";
    std::free(list);

    // Count 0 with an entry behind it gives just the 8 leading bytes, not null.
    const kbx_msg empty = t::received_message(single(0, 1));
    list = adrsvc_parse_vsan_ip_addresses(&empty);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(t::bytes_of(list, 8), t::converted_at(single(0, 0), {4}));
    std::free(list);
    // Parse only reads the message; releasing it stays the caller's job.
    EXPECT_EQ(t::drops(), 0u);
}

TEST_F(VsanQueries, ParseRefusesWithoutAllocating) {
    // Here -2 is refused as well, although the blocking form accepts -5. The last argument is a
    // good reply, used to show that a failed allocation also gives null.
    t::expect_parse_refuses(
        adrsvc_parse_vsan_ip_addresses,
        {single(-1, 1), single(-2, 1), single(3, 2), t::Bytes(7, 0), {}, single(0x7FFFFFFF, 0)},
        single(1, 1));
}

}  // namespace
