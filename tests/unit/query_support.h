// Helpers shared by the query tests: building reply payloads field by field
// and checking that a request went along its row of the message catalogue.
#ifndef ADRSVC_QUERY_SUPPORT_H
#define ADRSVC_QUERY_SUPPORT_H

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "adrsvc_messages.h"
#include "testplatform.h"

namespace adrsvc::test {

// A payload built field by field.
class Payload {
public:
    Payload &be32(std::uint32_t v) { return u32(htonl(v)); }
    Payload &u32(std::uint32_t v) {
        const auto *p = reinterpret_cast<const std::uint8_t *>(&v);
        bytes_.insert(bytes_.end(), p, p + 4);
        return *this;
    }
    Payload &fill(std::size_t n, std::uint8_t byte) {
        bytes_.insert(bytes_.end(), n, byte);
        return *this;
    }
    const Bytes &bytes() const { return bytes_; }
    operator Bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// bytes with the big-endian u32 at each of offsets turned to host order: what
// a reply copy holds once those fields are converted.
inline Bytes converted_at(Bytes bytes, const std::vector<std::size_t> &offsets) {
    for (std::size_t off : offsets) {
        const std::uint32_t host = be32_at(bytes.data(), off);
        std::memcpy(bytes.data() + off, &host, 4);
    }
    return bytes;
}

// The one request sent so far went along row from endpoint; returns it.
inline SendCall sent_along(Row row, std::uint32_t endpoint) {
    const RowFacts &r = facts(row);
    EXPECT_EQ(sends().size(), 1u);
    if (sends().empty()) return {};
    const SendCall &s = sends().back();
    EXPECT_EQ(s.endpoint, endpoint);
    EXPECT_EQ(s.dest.node, r.dest.node);
    EXPECT_EQ(s.dest.sap, r.dest.sap);
    EXPECT_EQ(s.msg_type, r.msg_type);
    EXPECT_EQ(s.payload.size(), r.payload_len);
    EXPECT_EQ(s.a, 0u);
    EXPECT_EQ(s.b, 0u);
    return s;
}

// The blocking query along row waited once, with the row's wait limit.
inline void waited_along(Row row) {
    ASSERT_EQ(recvs().size(), 1u);
    EXPECT_EQ(recvs()[0].opts.word[ADRSVC_RECV_WORD_WAIT], facts(row).wait_limit);
    EXPECT_EQ(recvs()[0].opts.word[ADRSVC_RECV_WORD_TOKEN], sends().back().token);
}

// parse gives null for each refused payload without allocating anything, and
// null for accepted when its copy cannot be allocated.
template <typename Parse>
void expect_parse_refuses(Parse parse, const std::vector<Bytes> &refused, const Bytes &accepted) {
    for (const Bytes &b : refused) {
        SCOPED_TRACE(::testing::Message() << "refused payload of " << b.size() << " bytes");
        const kbx_msg msg = received_message(b);
        const std::size_t mallocs = malloc_calls();
        EXPECT_EQ(parse(&msg), nullptr);
        EXPECT_EQ(malloc_calls(), mallocs) << "a refused reply allocates nothing";
    }
    const kbx_msg msg = received_message(accepted);
    fail_malloc(0);
    EXPECT_EQ(parse(&msg), nullptr) << "allocation failure";
    fail_malloc(-1);
    void *copy = parse(&msg);
    EXPECT_NE(copy, nullptr) << "accepted payload";
    std::free(copy);
    EXPECT_EQ(drops(), 0u) << "the caller's message was released";
}

// Resets the test platform and checks afterwards that every transport
// message the library was handed has been released.
class QueryTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        EXPECT_EQ(live_messages(), 0u) << "a transport message was not released";
    }
};

// The exchange failures every blocking query passes on.
struct ExchangeFailure {
    const char *name;
    void (*script)();
    std::uint32_t status;
};

inline const ExchangeFailure kExchangeFailures[] = {
    {"send_fails", [] { fail_next_send(ECONNREFUSED); }, ADRSVC_ERR_SYSTEM | ECONNREFUSED},
    {"timeout", [] {}, ADRSVC_ERR_SYSTEM | ETIMEDOUT},
    {"reject",
     [] {
         push(reject({1, 2, 3, 4}));
     },
     ADRSVC_ERR_REJECTED},
    {"no_memory",
     [] {
         push(reply(Bytes(64, 0)));
         fail_malloc(0);
     },
     ADRSVC_ERR_NO_MEMORY},
};

}  // namespace adrsvc::test

#endif
