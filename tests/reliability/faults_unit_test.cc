// Every call that allocates or exchanges, driven through each way it can
// fail on the scripted platform: each of its allocations failing in turn, a
// reject, a receive that times out. After every failure the call reports it,
// its outputs hold what its documentation promises, every transport message
// is released, and (under LeakSanitizer) nothing leaks.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "addresses.h"
#include "adrsvc_messages.h"
#include "testplatform.h"

namespace t = adrsvc::test;
using adrsvc::Message;
using t::Bytes;

namespace {

constexpr uint32_t kEndpoint = 4;
// Host-order index that the scripted replies carry through hton_if_index, so a call that hands it
// back unconverted is caught where the outputs are compared with it.
constexpr if_index kIfindex = 5;
// What an output holds before the call, so a write shows.
constexpr uint32_t kUntouched = 0xA5A5A5A5u;
// Non-null and not a heap block: it may be compared, but must not be dereferenced or freed.
void *const kUntouchedPtr = reinterpret_cast<void *>(0x5A5A);

// Overwrites four bytes in place and never grows the buffer, so b must already hold off + 4 bytes.
void put_be32(Bytes &b, size_t off, uint32_t v) {
    v = htonl(v);
    std::memcpy(b.data() + off, &v, 4);
}
// Stores v's bytes as they stand, for fields in host order or values the caller has already
// converted. The same size rule as put_be32 applies.
void put_u32(Bytes &b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// An interface address list of one entry (the shape of 1193 and of 863).
Bytes one_entry_list() { return t::address_list({{kIfindex, t::v4("10.0.0.1"), 24}}); }

// A big-endian word of 1, then one address list appended directly behind it at offset 4.
Bytes all_vsan_reply() {
    Bytes b(4);
    put_be32(b, 0, 1);
    const Bytes list = one_entry_list();
    b.insert(b.end(), list.begin(), list.end());
    return b;
}

// The word at 0 is in host order and becomes is_master, while the index at 20 is converted first.
// The bytes between stay zero.
Bytes vrrp_master_reply() {
    Bytes b(24);
    put_u32(b, 0, 1);
    put_u32(b, 20, hton_if_index(kIfindex));
    return b;
}

// The context fills the first 32 bytes and three big-endian words follow. 7 and 8 differ so that
// swapped outputs would show, and the 1 at offset 40 is what the call returns as found.
Bytes context_reply() {
    Bytes b(44);
    b[0] = 'c';
    put_be32(b, 32, 7), put_be32(b, 36, 8), put_be32(b, 40, 1);
    return b;
}

// A big-endian 1, then one 16-byte entry that starts with the converted index. The rest of the
// entry stays zero.
Bytes mpls_reply() {
    Bytes b(4 + 16);
    put_be32(b, 0, 1);
    put_u32(b, 4, hton_if_index(kIfindex));
    return b;
}

// Bytes 112 to 115 read 10, 0, 0, 9 in network order, the middle two being zero from the vector's
// construction.
Bytes intf_address_reply() {
    Bytes b(124);
    b[112] = 10, b[115] = 9;
    return b;
}

// The same address as the entry in one_entry_list. The adrsvc_inet2ifindex case depends on the
// match to get kIfindex back, so change both together.
const ip_addr kAddr = {ADRSVC_AF_IPV4, {10, 0, 0, 1}};

// What a call must show: success, or the failure status it must report
// (calls without a status show failure through their outputs alone).
struct Expect {
    uint32_t status;  // 0: success
    bool ok() const { return status == ADRSVC_OK; }
};

// One call: the reply its exchange receives (none for the parse calls, which
// get the message instead) and a body that makes the call with outputs set
// beforehand, checks them against the expectation and frees what it got.
struct Call {
    const char *name;
    // CoverEveryMessage looks this up too, so a wrong value here would leave some other message
    // looking covered.
    Message message;  // what it sends or parses
    bool exchanges;   // receives its reply through the transport
    Bytes reply;
    // The message argument is filled from reply only when exchanges is false; otherwise it is
    // empty and the body ignores it.
    std::function<void(Expect, const kbx_msg *)> run;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Call's namespace. Without
// it a failing case would be printed as raw bytes.
void PrintTo(const Call &call, std::ostream *os) { *os << call.name; }

// A status-returning call: the status must be the expected one.
#define EXPECT_STATUS(got, e) EXPECT_EQ((got), (e).status)

// A pointer-returning call: null exactly on failure.
template <typename T>
void expect_block(T *block, Expect e) {
    EXPECT_EQ(block != nullptr, e.ok());
    // Runs on failure too, where freeing null does nothing.
    std::free(block);
}

// Callers start the pointer at kUntouchedPtr, so finding null after a failure proves that the call
// cleared it and did not merely leave it alone.
template <typename T>
void out_list(uint32_t status, T *out, Expect e) {
    EXPECT_STATUS(status, e);
    EXPECT_EQ(out != nullptr, e.ok()) << "the output list must stay null on failure";
    std::free(out);
}

// Builds the table afresh for each user: both suites and the coverage test. An entry's body must
// accept every failure its suites script, and each call must allocate at least once, or the
// allocation walk stops at its assertion. The names become test names, so they must be unique.
std::vector<Call> calls() {
    return {
        {"adrsvclib_send_receive",
         Message::if_inet_addrs,
         true,
         {1, 2, 3},
         [](Expect e, const kbx_msg *) {
             void *reply = kUntouchedPtr;
             uint32_t len = kUntouched;
             const uint8_t payload[4] = {};
             EXPECT_STATUS(adrsvclib_send_receive(kEndpoint, 1193, kbx_addr{1, 35}, payload, 4,
                                                  &reply, &len, 5),
                           e);
             if (e.ok()) {
                 // The scripted reply is the three bytes 1, 2, 3.
                 EXPECT_EQ(len, 3u);
                 std::free(reply);
                 return;
             }
             EXPECT_EQ(reply, kUntouchedPtr) << "the reply pointer is not written on failure";
             // Only a failed copy has a length to report.
             EXPECT_EQ(len, e.status == ADRSVC_ERR_NO_MEMORY ? 3u : kUntouched);
         }},
        {"adrsvc_get_if_config", Message::if_config, true, Bytes(12, 1),
         [](Expect e, const kbx_msg *) {
             auto *out = reinterpret_cast<adrsvc_if_config *>(kUntouchedPtr);
             const uint32_t status = adrsvc_get_if_config(kEndpoint, kIfindex, &out);
             out_list(status, out, e);
         }},
        {"adrsvc_get_if_inet_addrs", Message::if_inet_addrs, true, one_entry_list(),
         [](Expect e, const kbx_msg *) {
             auto *out = reinterpret_cast<adrsvc_if_addr_list *>(kUntouchedPtr);
             const uint32_t status = adrsvc_get_if_inet_addrs(kEndpoint, kIfindex, &out);
             out_list(status, out, e);
         }},
        {"adrsvc_parse_if_config", Message::if_config, false, Bytes(12, 1),
         [](Expect e, const kbx_msg *m) { expect_block(adrsvc_parse_if_config(m), e); }},
        {"adrsvc_parse_if_inet_addrs", Message::if_inet_addrs, false, one_entry_list(),
         [](Expect e, const kbx_msg *m) { expect_block(adrsvc_parse_if_inet_addrs(m), e); }},
        {"adrsvc_get_vsan_ip_addresses", Message::vsan_ip_addresses, true, one_entry_list(),
         [](Expect e, const kbx_msg *) {
             // There is no status to compare, so a reject, a timeout and a failed allocation all
             // show alike, as null.
             expect_block(adrsvc_get_vsan_ip_addresses(kEndpoint, 3), e);
         }},
        {"adrsvc_get_all_vsan_ip_addresses", Message::all_vsan_ip_addresses, true, all_vsan_reply(),
         [](Expect e, const kbx_msg *) {
             expect_block(adrsvc_get_all_vsan_ip_addresses(kEndpoint), e);
         }},
        {"adrsvc_parse_vsan_ip_addresses", Message::vsan_ip_addresses, false, one_entry_list(),
         [](Expect e, const kbx_msg *m) { expect_block(adrsvc_parse_vsan_ip_addresses(m), e); }},
        {"adrsvc_local_vrrp_master", Message::vrrp_master, true, vrrp_master_reply(),
         [](Expect e, const kbx_msg *) {
             uint32_t is_master = kUntouched;
             if_index ifindex = kUntouched;
             EXPECT_STATUS(adrsvc_local_vrrp_master(kEndpoint, &kAddr, &is_master, &ifindex), e);
             // Both outputs are zeroed on failure, unlike the status calls below, which leave
             // their reply pointer as it was.
             EXPECT_EQ(is_master, e.ok() ? 1u : 0u);
             EXPECT_EQ(ifindex, e.ok() ? kIfindex : 0u);
         }},
        {"adrsvc_ifindex_vrrp_status", Message::vrrp_interface_state, true, Bytes(20, 2),
         [](Expect e, const kbx_msg *) {
             void *reply = kUntouchedPtr;
             EXPECT_STATUS(adrsvc_ifindex_vrrp_status(kEndpoint, kIfindex, &reply), e);
             if (e.ok())
                 std::free(reply);
             else
                 EXPECT_EQ(reply, kUntouchedPtr) << "not written on failure";
         }},
        {"adrsvc_vrid_ifindex_vr_status", Message::vrrp_router_state, true, Bytes(20, 3),
         [](Expect e, const kbx_msg *) {
             void *reply = kUntouchedPtr;
             EXPECT_STATUS(adrsvc_vrid_ifindex_vr_status(kEndpoint, kIfindex, 9, &reply), e);
             if (e.ok())
                 std::free(reply);
             else
                 EXPECT_EQ(reply, kUntouchedPtr) << "not written on failure";
         }},
        {"adrsvc_resolve_context", Message::resolve_context, true, context_reply(),
         [](Expect e, const kbx_msg *) {
             uint8_t context[32] = {'c'};
             uint32_t first = kUntouched, second = kUntouched, found = kUntouched;
             EXPECT_STATUS(adrsvc_resolve_context(kEndpoint, context, &first, &second, &found), e);
             // Failure treats the outputs differently: found is cleared, while first and second
             // keep what the caller had in them. A caller must therefore test found or the status
             // before using the other two.
             EXPECT_EQ(found, e.ok() ? 1u : 0u);
             EXPECT_EQ(first, e.ok() ? 7u : kUntouched);
             EXPECT_EQ(second, e.ok() ? 8u : kUntouched);
         }},
        {"adrsvc_parse_mpls_route", Message::mpls_route, false, mpls_reply(),
         [](Expect e, const kbx_msg *m) { expect_block(adrsvc_parse_mpls_route(m), e); }},
        {"adrsvc_parse_intf_ip_address", Message::intf_ip_address, false, intf_address_reply(),
         [](Expect e, const kbx_msg *m) { expect_block(adrsvc_parse_intf_ip_address(m), e); }},
        {"adrsvc_send_intf_ip_address_req",
         Message::intf_ip_address,
         false,
         {},
         [](Expect e, const kbx_msg *) {
             kbx_msg msg{};
             const int result = adrsvc_send_intf_ip_address_req(kEndpoint, kIfindex, &msg);
             // This call returns plain 0 or 1, so the exact status in the expectation is not
             // compared.
             EXPECT_EQ(result, e.ok() ? 0 : 1);
             // The count starts from the reset before each run, so one successful call gives
             // exactly 1.
             EXPECT_EQ(t::sends().size(), e.ok() ? 1u : 0u) << "nothing is sent without its block";
             // On success the filled message is the test's to release, and this has to happen
             // before run checks that no message is live.
             if (e.ok()) kbx_drop(kEndpoint, &msg);
         }},
        {"adrsvc_inet2ifindex", Message::if_inet_addrs, true, one_entry_list(),
         [](Expect e, const kbx_msg *) {
             if_index index = kUntouched;
             EXPECT_STATUS(adrsvc_inet2ifindex(kEndpoint, &kAddr, &index), e);
             EXPECT_EQ(index, e.ok() ? kIfindex : kUntouched);
         }},
        {"adrsvc_sprint_ip_info_brief", Message::if_inet_addrs, true, one_entry_list(),
         [](Expect e, const kbx_msg *) {
             char cell[64];
             EXPECT_STATUS(adrsvc_sprint_ip_info_brief(kEndpoint, cell, "<%s>", kIfindex), e);
             // The cell is written even when the call fails: the format "<%s>" then receives "--",
             // so a table column still gets a placeholder.
             EXPECT_STREQ(cell, e.ok() ? "<10.0.0.1/24>" : "<-->");
         }},
        {"adrsvc_print_ip_info_detail", Message::if_inet_addrs, true, one_entry_list(),
         [](Expect e, const kbx_msg *) {
             testing::internal::CaptureStdout();
             const uint32_t status = adrsvc_print_ip_info_detail(kEndpoint, kIfindex);
             // Ends the capture before any expectation runs, so that a failure's own output is not
             // swallowed. The status waits in a variable for the same reason.
             const std::string printed = testing::internal::GetCapturedStdout();
             EXPECT_STATUS(status, e);
             if (e.ok())
                 EXPECT_NE(printed.find("10.0.0.1/24"), std::string::npos) << printed;
             else
                 EXPECT_EQ(printed, "Cannot retrieve interface IP information\n");
         }},
    };
}

class Faults : public ::testing::TestWithParam<Call> {
protected:
    void SetUp() override { t::reset(); }

    // Scripts what the call meets, then runs it.
    void run(Expect e, const t::Reply &answer) {
        const Call &call = GetParam();
        kbx_msg received{};
        if (call.exchanges)
            t::push(answer);
        else
            received = t::received_message(call.reply);
        // Read after the reply is scripted, so that the difference covers only the body's own run.
        const std::size_t before = t::malloc_calls();
        call.run(e, &received);
        mallocs_ = t::malloc_calls() - before;
        EXPECT_EQ(t::live_messages(), 0u) << "a transport message was not released";
    }
    void run(Expect e) { run(e, t::reply(GetParam().reply)); }

    // Holds the count of the latest run only; each run overwrites it.
    std::size_t mallocs_ = 0;
};

// Two suites over one fixture, because they take different cases: every call is walked for
// allocations, but only those that receive a reply can meet a reject or a timeout.
class AllocationFaults : public Faults {};
class ServiceFaults : public Faults {};

// A clean run counts the allocations, then one run per allocation makes that one fail. With a
// count of 2, n takes 0 and 1, traced as "allocation 1 of 2" and "allocation 2 of 2". Every
// position must give the same out-of-memory status.
TEST_P(AllocationFaults, EachAllocationFailingInTurnIsReported) {
    run(Expect{ADRSVC_OK});
    // Copied because the runs in the loop overwrite mallocs_, which would otherwise move the
    // loop's bound.
    const std::size_t allocations = mallocs_;
    ASSERT_GT(allocations, 0u) << "the call allocates nothing: the walk would test nothing";
    for (std::size_t n = 0; n < allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n + 1) + " of " + std::to_string(allocations));
        // The reset comes before the failure is armed, so each position starts from a fresh
        // platform.
        t::reset();
        t::fail_malloc(static_cast<int>(n));
        run(Expect{ADRSVC_ERR_NO_MEMORY});
    }
}

TEST_P(ServiceFaults, RejectAndTimeoutAreReported) {
    {
        SCOPED_TRACE("reject");
        run(Expect{ADRSVC_ERR_REJECTED}, t::reject());
    }
    {
        SCOPED_TRACE("timeout");
        t::reset();
        // The scripted errno must come back wrapped in the status, which keeps a timeout distinct
        // from a reject.
        run(Expect{ADRSVC_ERR_SYSTEM_ERRNO(ETIMEDOUT)}, t::recv_failure(ETIMEDOUT));
    }
}

std::vector<Call> exchanging_calls() {
    std::vector<Call> all = calls(), exchanging;
    for (Call &c : all)
        if (c.exchanges) exchanging.push_back(std::move(c));
    return exchanging;
}

// GoogleTest allows only letters, digits and underscores here, which C function names satisfy. A
// case then reads Calls/ServiceFaults.RejectAndTimeoutAreReported/adrsvc_get_if_config.
std::string name_of(const ::testing::TestParamInfo<Call> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Calls, AllocationFaults, ::testing::ValuesIn(calls()), name_of);
INSTANTIATE_TEST_SUITE_P(Calls, ServiceFaults, ::testing::ValuesIn(exchanging_calls()), name_of);

// Every message of the catalogue has its calls' failures walked above.
TEST(Faults, CoverEveryMessage) {
    const std::vector<Call> all = calls();
    // Matches by address, not by content, so m must stay a reference into kMessages: a copy would
    // equal nothing and every message would be reported as missing.
    for (const adrsvc::MessageFacts &m : adrsvc::kMessages)
        EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                                [&](const Call &c) { return &adrsvc::facts(c.message) == &m; }))
            << m.name << " has no fault case";
}

// The one-shot request has no allocation: its failure shows in its answer.
TEST(OneShotFault, AFailedRequestLeavesTheAnswerZero) {
    t::reset();
    // The scripted answer is non-zero on purpose: if the call passed it on despite the -1, the
    // check for zero would catch it.
    t::script_dqr(-1, 0x01020304u);
    uint32_t answer = kUntouched;
    EXPECT_EQ(adrsvc_get_intf_ip_address(kEndpoint, kIfindex, &answer), -1);
    EXPECT_EQ(answer, 0u);
}

}  // namespace
