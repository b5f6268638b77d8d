/*
 * Tests the VRRP master query, blocking and send-only, and two state queries, each with and
 * without a length output. A test resets the platform, queues a reply or a failure, makes the call
 * and then compares the outputs and the recorded request. The reset must come before the script
 * and between calls, because the request checks expect exactly one send. The state queries run
 * from two tables whose rows must stay in the same order. On failure the master query zeroes its
 * outputs, while the state queries leave theirs alone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "query_support.h"

namespace t = adrsvc::test;
using adrsvc::Row;
using t::Payload;

namespace {

constexpr uint32_t kEndpoint = 11;
constexpr if_index kIfindex = 0x1A2B3C4Du;
const ip_addr kAddr = {ADRSVC_AF_IPV4, {192, 0, 2, 7}};

// 24 bytes: flag at 0, filler at 4, index at 20. The flag goes in host order and the index
// big-endian; the flag's order does not matter, since a non-zero word stays non-zero when swapped.
t::Bytes master_reply(uint32_t flag, if_index ifindex) {
    return Payload().u32(flag).fill(16, 0x77).be32(ifindex);
}

class VrrpQueries : public t::QueryTest {};

TEST_F(VrrpQueries, MasterRequestCarriesTheWholeAddressRecord) {
    // The record is compared as raw memory, so its family field must go out just as the caller
    // holds it, with no conversion.
    const t::Bytes record = t::bytes_of(&kAddr, sizeof kAddr);
    t::push(t::reply(master_reply(1, kIfindex)));
    uint32_t is_master;
    if_index ifindex;
    ASSERT_EQ(adrsvc_local_vrrp_master(kEndpoint, &kAddr, &is_master, &ifindex), ADRSVC_OK);
    const t::SendCall blocking = t::sent_along(Row::local_vrrp_master, kEndpoint);
    EXPECT_EQ(t::Bytes(blocking.payload.begin(), blocking.payload.begin() + 20), record);
    t::waited_along(Row::local_vrrp_master);

    // Starts a new send log, as sent_along accepts only one request. The copy in blocking is not
    // affected.
    t::reset();
    kbx_msg msg{};
    EXPECT_EQ(adrsvc_send_local_vrrp_master(kEndpoint, &kAddr, &msg), 0);
    const t::SendCall sent = t::sent_along(Row::send_local_vrrp_master, kEndpoint);
    EXPECT_EQ(t::Bytes(sent.payload.begin(), sent.payload.begin() + 20), record);
    EXPECT_TRUE(t::recvs().empty());
    // The send-only form hands the message to the caller, so the test has to release it before
    // TearDown counts.
    kbx_drop(kEndpoint, &msg);

    t::fail_next_send(ENETDOWN);
    EXPECT_EQ(adrsvc_send_local_vrrp_master(kEndpoint, &kAddr, &msg), ENETDOWN);
}

// Flag 2 rules out a comparison with 1, and 0xFF000000 rules out keeping only the low byte of the
// word, which is zero. With flag 0 the index is still delivered, so a caller cannot read a
// non-zero index as being master.
TEST_F(VrrpQueries, AnyNonZeroFlagIsMasterAndTheIndexIsAlwaysTaken) {
    const struct {
        uint32_t flag;
        uint32_t is_master;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {0xFF000000u, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flag);
        t::reset();
        t::Bytes reply = master_reply(c.flag, kIfindex);
        reply.insert(reply.end(), 8, 0xEE);  // more than the library reads
        t::push(t::reply(reply));
        uint32_t is_master = 0xDEAD;
        if_index ifindex = 0xDEAD;
        ASSERT_EQ(adrsvc_local_vrrp_master(kEndpoint, &kAddr, &is_master, &ifindex), ADRSVC_OK);
        EXPECT_EQ(is_master, c.is_master);
        EXPECT_EQ(ifindex, kIfindex);
    }
}

// The outputs start as 0xDEAD, so the zeros must have been written by the call.
TEST_F(VrrpQueries, FailedMasterQueryLeavesBothOutputsZero) {
    std::vector<t::ExchangeFailure> failures(std::begin(t::kExchangeFailures),
                                             std::end(t::kExchangeFailures));
    // One byte short of 24, so the index is incomplete. The bytes are all 1 so that a flag taken
    // from this reply would show as a master.
    failures.push_back(
        {"23_bytes", [] { t::push(t::reply(t::Bytes(23, 1))); }, ADRSVC_ERR_BAD_REPLY});
    failures.push_back({"empty", [] { t::push(t::reply({})); }, ADRSVC_ERR_BAD_REPLY});
    for (const auto &f : failures) {
        SCOPED_TRACE(f.name);
        t::reset();
        f.script();
        uint32_t is_master = 0xDEAD;
        if_index ifindex = 0xDEAD;
        EXPECT_EQ(adrsvc_local_vrrp_master(kEndpoint, &kAddr, &is_master, &ifindex), f.status);
        EXPECT_EQ(is_master, 0u);
        EXPECT_EQ(ifindex, 0u);
        EXPECT_EQ(t::live_messages(), 0u);
    }
}

// The two state queries: their own rows, the index as the caller holds it.
struct StateForm {
    const char *name;
    Row row;
    // A lambda without captures, with endpoint and arguments built in, so that queries with
    // different parameters fit one signature.
    uint32_t (*call)(void **reply);
    t::Bytes fixed;  // the request bytes from offset 4 that the library sets
};

// The index is expected unswapped at offset 4, and the second query adds 0xA5 as a single byte at
// 8. kLengthForms relies on this order.
const StateForm kStateForms[] = {
    {"ifindex_vrrp_status", Row::ifindex_vrrp_status,
     [](void **r) { return adrsvc_ifindex_vrrp_status(kEndpoint, kIfindex, r); },
     t::bytes_of(&kIfindex, 4)},
    {"vrid_ifindex_vr_status", Row::vrid_ifindex_vr_status,
     [](void **r) { return adrsvc_vrid_ifindex_vr_status(kEndpoint, kIfindex, 0xA5, r); },
     Payload().u32(kIfindex).fill(1, 0xA5)},
};

TEST_F(VrrpQueries, StateRepliesAreHandedOverAsReceived) {
    // Nine bytes starting 00 00 00 03; they must come back in that order, as these replies are not
    // converted.
    const t::Bytes received = Payload().be32(3).fill(5, 0x42);
    for (const StateForm &f : kStateForms) {
        SCOPED_TRACE(f.name);
        // An empty reply is still a success and must yield a pointer that is not null and can be
        // freed, so callers cannot take null to mean no data.
        for (const t::Bytes &b : {received, t::Bytes{}}) {
            t::reset();
            t::push(t::reply(b));
            void *reply = nullptr;
            ASSERT_EQ(f.call(&reply), ADRSVC_OK);
            ASSERT_NE(reply, nullptr);
            EXPECT_EQ(t::bytes_of(reply, b.size()), b);
            std::free(reply);
        }
        // Each round resets the log, so this is the request of the last round, the one with the
        // empty reply.
        const t::SendCall s = t::sent_along(f.row, kEndpoint);
        EXPECT_EQ(t::Bytes(s.payload.begin() + 4, s.payload.begin() + 4 + f.fixed.size()), f.fixed);
        t::waited_along(f.row);
    }
}

TEST_F(VrrpQueries, FailedStateQueryLeavesTheCallersPointer) {
    for (const StateForm &f : kStateForms) {
        for (const auto &fail : t::kExchangeFailures) {
            SCOPED_TRACE(std::string(f.name) + " " + fail.name);
            t::reset();
            fail.script();
            // A marker that is never dereferenced. Null would not do, because a library that
            // cleared the pointer on failure would then go unnoticed.
            void *reply = reinterpret_cast<void *>(0x1);
            EXPECT_EQ(f.call(&reply), fail.status);
            EXPECT_EQ(reply, reinterpret_cast<void *>(0x1));
        }
    }
}

// The forms that also hand back the length send the same requests as their
// twins, report exactly the bytes received and write nothing on failure.
struct LengthForm {
    const char *name;
    Row row;
    uint32_t (*call)(void **reply, uint32_t *len);
};

// Row i must be the twin of row i in kStateForms, since the test takes the expected request bytes
// from there.
const LengthForm kLengthForms[] = {
    {"ifindex_vrrp_status_len", Row::ifindex_vrrp_status,
     [](void **r, uint32_t *n) {
         return adrsvc_ifindex_vrrp_status_len(kEndpoint, kIfindex, r, n);
     }},
    {"vrid_ifindex_vr_status_len", Row::vrid_ifindex_vr_status,
     [](void **r, uint32_t *n) {
         return adrsvc_vrid_ifindex_vr_status_len(kEndpoint, kIfindex, 0xA5, r, n);
     }},
};

TEST_F(VrrpQueries, LengthFormsReportTheReplyLength) {
    const t::Bytes received = Payload().be32(3).fill(5, 0x42);
    for (size_t i = 0; i < std::size(kLengthForms); ++i) {
        const LengthForm &f = kLengthForms[i];
        SCOPED_TRACE(f.name);
        t::reset();
        t::push(t::reply(received));
        void *reply = nullptr;
        uint32_t len = 0xDEADBEEF;
        ASSERT_EQ(f.call(&reply, &len), ADRSVC_OK);
        // 9 here, the four bytes of the word and the five of filler. Checked before len is used to
        // read the reply.
        EXPECT_EQ(len, received.size());
        EXPECT_EQ(t::bytes_of(reply, len), received);
        std::free(reply);
        const t::SendCall s = t::sent_along(f.row, kEndpoint);
        EXPECT_EQ(
            t::Bytes(s.payload.begin() + 4, s.payload.begin() + 4 + kStateForms[i].fixed.size()),
            kStateForms[i].fixed);
        t::waited_along(f.row);

        // The length output is optional: with null the call must still succeed and hand over the
        // reply, which the caller frees as usual.
        t::reset();
        t::push(t::reply(received));
        reply = nullptr;
        ASSERT_EQ(f.call(&reply, nullptr), ADRSVC_OK) << "no length asked for";
        std::free(reply);

        for (const auto &fail : t::kExchangeFailures) {
            SCOPED_TRACE(fail.name);
            t::reset();
            fail.script();
            reply = reinterpret_cast<void *>(0x1);
            // Set again for every failure, together with the pointer, so each case proves by
            // itself that neither was written.
            len = 0xDEADBEEF;
            EXPECT_EQ(f.call(&reply, &len), fail.status);
            EXPECT_EQ(reply, reinterpret_cast<void *>(0x1));
            EXPECT_EQ(len, 0xDEADBEEFu);
        }
    }
}

}  // namespace
