// Context resolution, MPLS routes and the interface-address request.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "query_support.h"

namespace t = adrsvc::test;
using adrsvc::Row;
using t::Payload;

namespace {

constexpr uint32_t kEndpoint = 13;
// Four different bytes, so a missed byte swap on a little-endian host would show up as 4D 3C 2B 1A
// in the requests below.
constexpr if_index kIfindex = 0x1A2B3C4Du;

// Holds the identifier and the three outputs of one call. Each output starts with its own marker,
// so a test can tell an untouched output from a zeroed or swapped one.
class ContextQuery : public t::QueryTest {
protected:
    uint32_t resolve() {
        return adrsvc_resolve_context(kEndpoint, context, &first, &second, &found);
    }

    // All zero by default, which the library answers by itself. A test that wants a request sent
    // has to set at least one byte first.
    uint8_t context[32] = {};
    uint32_t first = 0xF1F1, second = 0xF2F2, found = 0xF0F0;
};

// 44 bytes: the identifier's 32, then first at 32, second at 36 and found at 40, all big-endian.
t::Bytes context_reply(uint32_t first, uint32_t second, uint32_t found) {
    return Payload().fill(32, 0x33).be32(first).be32(second).be32(found);
}

// No reply is queued here, so the fixed answer of 31 and 0 can only come from the library itself.
TEST_F(ContextQuery, AllZeroIdentifierIsAnsweredWithoutTheService) {
    EXPECT_EQ(resolve(), ADRSVC_OK);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(first, 31u);
    EXPECT_EQ(second, 0u);
    EXPECT_TRUE(t::sends().empty());
}

TEST_F(ContextQuery, ResolvedReplyGivesBothNumbersInHostOrder) {
    context[31] = 1;  // only the last byte set: not the zero identifier
    t::push(t::reply(context_reply(0x01020304, 0x0A0B0C0D, 1)));
    EXPECT_EQ(resolve(), ADRSVC_OK);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(first, 0x01020304u);
    EXPECT_EQ(second, 0x0A0B0C0Du);
    const t::SendCall s = t::sent_along(Row::resolve_context, kEndpoint);
    EXPECT_EQ(t::Bytes(s.payload.begin(), s.payload.begin() + 32), t::bytes_of(context, 32));
    t::waited_along(Row::resolve_context);
}

TEST_F(ContextQuery, UnresolvedAndFailedLeaveTheNumbers) {
    // Copied into a vector so that cases special to this query can follow the shared ones.
    std::vector<t::ExchangeFailure> cases(std::begin(t::kExchangeFailures),
                                          std::end(t::kExchangeFailures));
    // Only a found word of exactly 1 counts as resolved. With 0 or 2 the call still succeeds but
    // reports found as 0 and drops the 5 and 6.
    cases.push_back({"found_0", [] { t::push(t::reply(context_reply(5, 6, 0))); }, ADRSVC_OK});
    cases.push_back({"found_2", [] { t::push(t::reply(context_reply(5, 6, 2))); }, ADRSVC_OK});
    // Goes out as the bytes 01 00 00 00, which a little-endian host would read as 1 if the library
    // forgot to convert the word.
    cases.push_back({"found_1_little_endian",
                     [] { t::push(t::reply(context_reply(5, 6, 0x01000000u))); }, ADRSVC_OK});
    // One byte short of the full 44, with found cut from four bytes to three.
    cases.push_back({"43_bytes",
                     [] {
                         t::Bytes b = context_reply(5, 6, 1);
                         b.pop_back();
                         t::push(t::reply(b));
                     },
                     ADRSVC_ERR_BAD_REPLY});
    // Any non-zero byte will do. With the zero identifier the call would succeed locally and the
    // scripted replies and failures would never be reached.
    context[0] = 0x80;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        t::reset();
        c.script();
        // Set again for each case because the call writes found even when it fails, while first
        // and second must keep their markers.
        first = 0xF1F1, second = 0xF2F2, found = 0xF0F0;
        EXPECT_EQ(resolve(), c.status);
        EXPECT_EQ(found, 0u);
        EXPECT_EQ(first, 0xF1F1u);
        EXPECT_EQ(second, 0xF2F2u);
        // Checked per case, as TearDown looks only once, after the last one.
        EXPECT_EQ(t::live_messages(), 0u);
    }
}

class MplsRoutes : public t::QueryTest {};

// count, then entries of if_index, 8 bytes of 0x6D and value.
t::Bytes mpls_reply(int32_t count, int entries) {
    // The stated count and the real number of entries are separate, so a reply can promise more
    // than it holds. Entries are 16 bytes, so entry i has its index at 4 + 16 * i and its value 12
    // bytes further on.
    Payload p;
    p.be32(static_cast<uint32_t>(count));
    for (int i = 0; i < entries; ++i) p.be32(0x2F000001u + i).fill(8, 0x6D).be32(0x00010000u + i);
    return p;
}

// A successful send leaves a message with the caller, who must drop it or TearDown reports it. A
// failed send returns the bare errno value, without the ADRSVC_ERR_SYSTEM bit that the blocking
// queries add.
TEST_F(MplsRoutes, SendPutsTheValueBigEndian) {
    kbx_msg msg{};
    EXPECT_EQ(adrsvc_send_mpls_route_req(kEndpoint, 0x01020304u, &msg), 0);
    EXPECT_EQ(t::sent_along(Row::send_mpls_route, kEndpoint).payload, (t::Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(t::recvs().empty());
    kbx_drop(kEndpoint, &msg);
    t::fail_next_send(EPIPE);
    EXPECT_EQ(adrsvc_send_mpls_route_req(kEndpoint, 1, &msg), EPIPE);
}

TEST_F(MplsRoutes, ParseConvertsCountIndexAndValue) {
    t::Bytes received = mpls_reply(2, 2);
    received.insert(received.end(), 6, 0xEE);  // not counted, not copied
    const kbx_msg msg = t::received_message(received);
    adrsvc_mpls_route_list *list = adrsvc_parse_mpls_route(&msg);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(list->entries[1].ifindex, 0x2F000002u);
    EXPECT_EQ(list->entries[1].value, 0x00010001u);
    // 36 bytes are 4 for the count and two entries of 16. The swapped words are the count at 0,
    // the indexes at 4 and 20 and the values at 16 and 32; the 0x6D filler must come through
    // unchanged.
    EXPECT_EQ(t::bytes_of(list, 36), t::converted_at(mpls_reply(2, 2), {0, 4, 16, 20, 32}));
    std::free(list);

    // A count of 0 is a valid answer even with an entry behind it, and gives an empty list, not
    // null.
    const kbx_msg empty = t::received_message(mpls_reply(0, 1));
    list = adrsvc_parse_mpls_route(&empty);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0);
    std::free(list);
}

TEST_F(MplsRoutes, ParseRefusesWithoutAllocating) {
    t::Bytes cut = mpls_reply(2, 2);
    cut.pop_back();
    // Count 3 needs 52 bytes but 36 are there, and cut has 35 of 36. 0x7FFFFFFF entries of 16
    // bytes come to more than 32 bits can hold, so a size computed in 32 bits would wrap.
    t::expect_parse_refuses(adrsvc_parse_mpls_route,
                            {mpls_reply(-1, 0), mpls_reply(-2, 1), mpls_reply(3, 2), cut,
                             t::Bytes(3, 0), mpls_reply(0x7FFFFFFF, 1)},
                            mpls_reply(1, 1));
}

class IntfAddress : public t::QueryTest {};

// result word at 8, the 12-byte answer at 112.
t::Bytes intf_reply(uint32_t result, size_t size = 124) {
    // 8 + 4 + 100 bytes put the answer at 112, and its 4 + 8 bytes end at 124. The resize then
    // cuts the reply short or pads it with 0x55.
    t::Bytes b =
        Payload().fill(8, 0x11).be32(result).fill(100, 0x22).be32(0x0A000001u).fill(8, 0x44);
    b.resize(size, 0x55);
    return b;
}

TEST_F(IntfAddress, SendBuildsTheRequestBlock) {
    kbx_msg msg{};
    EXPECT_EQ(adrsvc_send_intf_ip_address_req(kEndpoint, kIfindex, &msg), 0);
    const t::SendCall s = t::sent_along(Row::send_intf_ip_address, kEndpoint);
    // The word at 4 equals the number of bytes from offset 112 to the end, here the four of the
    // interface index.
    EXPECT_EQ(t::be32_at(s.payload.data(), 4), 4u);
    EXPECT_EQ(t::Bytes(s.payload.begin() + 112, s.payload.end()),
              (t::Bytes{0x1A, 0x2B, 0x3C, 0x4D}));
    EXPECT_TRUE(t::recvs().empty());
    kbx_drop(kEndpoint, &msg);

    t::fail_next_send(EMSGSIZE);
    EXPECT_EQ(adrsvc_send_intf_ip_address_req(kEndpoint, kIfindex, &msg), EMSGSIZE);

    // Clears the send log, so that the empty log below speaks for this call alone: when the
    // request block cannot be allocated, the result is 1 and nothing is sent.
    t::reset();
    t::fail_malloc(0);
    EXPECT_EQ(adrsvc_send_intf_ip_address_req(kEndpoint, kIfindex, &msg), 1);
    EXPECT_TRUE(t::sends().empty());
}

TEST_F(IntfAddress, ParseHandsOverTheAnswerAsReceived) {
    const t::Bytes received = intf_reply(0, 130);
    const kbx_msg msg = t::received_message(received);
    void *answer = adrsvc_parse_intf_ip_address(&msg);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(t::bytes_of(answer, 12), t::Bytes(received.begin() + 112, received.begin() + 124));
    std::free(answer);

    // Any non-zero result word refuses the reply, including 0x80000000, which is negative when
    // read as signed. 123 bytes miss the last byte of the answer and 12 end right after the result
    // word.
    t::expect_parse_refuses(
        adrsvc_parse_intf_ip_address,
        {intf_reply(1), intf_reply(0x80000000u), intf_reply(0, 123), intf_reply(0, 12), {}},
        received);
}

TEST_F(IntfAddress, OneShotCallAndItsAnswer) {
    // A failed call must give 0 even though the script supplies an answer, and an unscripted one
    // times out. Result 0 with answer 0 is passed on as success, so callers must look at both.
    const struct {
        const char *name;
        bool scripted;
        int result;
        uint32_t answer;
        uint32_t answer_out;
    } cases[] = {
        {"answer", true, 0, 0x0A0B0C0Du, 0x0A0B0C0Du},
        {"no_answer", true, 0, 0, 0},
        {"fails", true, 7, 0x0A0B0C0Du, 0},
        {"unanswered", false, ETIMEDOUT, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        t::reset();
        if (c.scripted) t::script_dqr(c.result, c.answer);
        // A marker that no case expects, so the call has to write the output even on failure.
        uint32_t answer = 0xDEAD;
        EXPECT_EQ(adrsvc_get_intf_ip_address(kEndpoint, kIfindex, &answer), c.result);
        EXPECT_EQ(answer, c.answer_out);
        ASSERT_EQ(t::dqr_calls().size(), 1u);
        const t::DqrCall &d = t::dqr_calls()[0];
        EXPECT_EQ(d.msg_type, 862u);
        EXPECT_EQ(d.count, 1);
        EXPECT_EQ(d.request, (t::Bytes{0x1A, 0x2B, 0x3C, 0x4D}));
        EXPECT_EQ(d.answer_in, 0u);
        EXPECT_EQ(d.len_in, 4u);
        EXPECT_TRUE(d.same_empty_string);
        EXPECT_EQ(d.sap, 35u);
        EXPECT_EQ(d.endpoint, kEndpoint);
        EXPECT_EQ(d.flags, 0);
        EXPECT_TRUE(t::sends().empty());
    }
}

}  // namespace
