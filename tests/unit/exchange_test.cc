/*
 * Runs adrsvclib_send_receive against a scripted transport and checks the request it sends, the
 * wait it asks for and the outputs it leaves. A test queues replies or failures first, makes the
 * call, then reads the recorded sends, receives and drops. The fixture resets that shared state
 * before a test and afterwards checks that no transport message is still held. On success the
 * reply is a heap buffer that the test must free.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "testplatform.h"

namespace t = adrsvc::test;

namespace {

class Exchange : public ::testing::Test {
protected:
    void SetUp() override { t::reset(); }
    // Runs after the failure cases too, so a message kept on an error path is caught as well as
    // one kept after success.
    void TearDown() override {
        EXPECT_EQ(t::live_messages(), 0u) << "a transport message was not released";
    }

    uint32_t call(const void *payload, uint32_t len, uint32_t wait = 5) {
        return adrsvclib_send_receive(7, 1193, dest, payload, len, &reply, &reply_len, wait);
    }

    kbx_addr dest{0xFE000000u, 35};
    // This pointer and the length below start as recognisable markers, so a test can tell an
    // output left alone from one that was written. The pointer must not be freed unless the call
    // succeeded.
    void *reply = reinterpret_cast<void *>(0x1);
    uint32_t reply_len = 0xDEADBEEF;
};

TEST_F(Exchange, SendsPayloadWaitsForItsTokenAndCopiesReply) {
    t::push(t::reply({1, 2, 3, 4, 5}));
    const uint8_t payload[4] = {0, 0, 0, 9};
    ASSERT_EQ(call(payload, 4, 30), 0u);

    ASSERT_EQ(t::sends().size(), 1u);
    const auto &s = t::sends()[0];
    EXPECT_EQ(s.endpoint, 7u);
    EXPECT_EQ(s.dest.node, 0xFE000000u);
    EXPECT_EQ(s.dest.sap, 35u);
    EXPECT_EQ(s.msg_type, 1193u);
    EXPECT_EQ(s.payload, (t::Bytes{0, 0, 0, 9}));
    EXPECT_EQ(s.a, 0u);
    EXPECT_EQ(s.b, 0u);

    ASSERT_EQ(t::recvs().size(), 1u);
    const auto &opts = t::recvs()[0].opts;
    EXPECT_EQ(t::recvs()[0].endpoint, 7u);
    EXPECT_EQ(opts.word[0], 1u);
    EXPECT_EQ(opts.word[2], 30u);
    // The wait is tied to the token of the message just sent, which is how a reply is matched to
    // its request.
    EXPECT_EQ(opts.word[3], s.token);
    for (int w : {1, 4, 5, 6, 7, 8, 9}) EXPECT_EQ(opts.word[w], 0u) << "word " << w;

    EXPECT_EQ(reply_len, 5u);
    EXPECT_EQ(t::Bytes(static_cast<uint8_t *>(reply), static_cast<uint8_t *>(reply) + 5),
              (t::Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(t::drops(), 2u);  // the sent message and the reply
    std::free(reply);
}

TEST_F(Exchange, WaitLimitZeroLeavesTheTransportDefault) {
    t::push(t::reply({}));
    ASSERT_EQ(call(nullptr, 0, 0), 0u);
    EXPECT_EQ(t::recvs()[0].opts.word[2], 0u);
    EXPECT_EQ(t::recvs()[0].opts.word[0], 1u);
    EXPECT_TRUE(t::sends()[0].payload_null);
    EXPECT_EQ(reply_len, 0u);
    // An empty reply still yields a real buffer, so a caller has to free it even when the length
    // is 0.
    EXPECT_NE(reply, nullptr);
    std::free(reply);
}

TEST_F(Exchange, SkipsRepliesForOtherTokens) {
    t::push(t::for_other_token({9, 9}));
    t::push(t::reply({1}));
    ASSERT_EQ(call(nullptr, 0), 0u);
    // One byte, not two, shows that the reply for the other token was passed over and the wait
    // went on.
    EXPECT_EQ(reply_len, 1u);
    EXPECT_EQ(*static_cast<uint8_t *>(reply), 1);
    std::free(reply);
}

TEST_F(Exchange, CallersDestinationIsNeverWritten) {
    const kbx_addr before = dest;
    t::push(t::reply({1}));
    ASSERT_EQ(call(nullptr, 0), 0u);
    EXPECT_EQ(dest.node, before.node);
    EXPECT_EQ(dest.sap, before.sap);
    std::free(reply);
}

// waits says whether the send got far enough for a receive to follow; length_written whether the
// reply length changes although the call fails.
struct FailureCase {
    const char *name;
    void (*script)();
    uint32_t status;
    bool waits;
    bool length_written;
};

// The timeout case scripts nothing at all: with no reply queued, the receive ends in ETIMEDOUT.
// System failures carry the errno value in the status. In no_memory_empty even a reply of no bytes
// fails, because its buffer is allocated too.
const FailureCase kFailures[] = {
    {"send_fails", [] { t::fail_next_send(ECONNREFUSED); }, ADRSVC_ERR_SYSTEM | ECONNREFUSED, false,
     false},
    {"recv_fails", [] { t::push(t::recv_failure(EIO)); }, ADRSVC_ERR_SYSTEM | EIO, true, false},
    {"timeout", [] {}, ADRSVC_ERR_SYSTEM | ETIMEDOUT, true, false},
    {"reject", [] { t::push(t::reject()); }, ADRSVC_ERR_REJECTED, true, false},
    {"reject_with_payload",
     [] {
         t::push(t::reject({1, 2, 3}));
     },
     ADRSVC_ERR_REJECTED, true, false},
    {"no_memory",
     [] {
         t::push(t::reply({1, 2, 3}));
         t::fail_malloc(0);
     },
     ADRSVC_ERR_NO_MEMORY, true, true},
    {"no_memory_empty",
     [] {
         t::push(t::reply({}));
         t::fail_malloc(0);
     },
     ADRSVC_ERR_NO_MEMORY, true, true},
};

class ExchangeFailure : public Exchange, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ExchangeFailure, ReturnsStatusAndLeavesOutputs) {
    const FailureCase &c = GetParam();
    c.script();
    EXPECT_EQ(call(nullptr, 0), c.status);
    EXPECT_EQ(reply, reinterpret_cast<void *>(0x1)) << "reply pointer written";
    // When memory runs out the length has already been stored, so callers must go by the status
    // and not by the length.
    if (c.length_written) {
        EXPECT_NE(reply_len, 0xDEADBEEF);
    } else {
        EXPECT_EQ(reply_len, 0xDEADBEEF) << "reply length written";
    }
    // Exactly one receive, or none after a failed send: a failure is not retried.
    EXPECT_EQ(t::recvs().size(), c.waits ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, ExchangeFailure, ::testing::ValuesIn(kFailures),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
