// Replies the library must refuse, made by the emulator's fault knobs:
// truncated payloads and counts that promise more than the reply carries
// reach every checking query over the real transport.
#include <cerrno>

#include "query_support.h"

namespace {

using namespace adrsvc::test;

// One row of the parameterized test. The name becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores.
struct FaultCase {
    const char *name;
    const char *faults;  // the "faults" member of the emulator's configuration
    // True when the query refused the reply as it should.
    bool (*refused)(uint32_t endpoint);
};

bool if_addrs_refused(uint32_t endpoint) {
    // A marker that is neither null nor a real list: finding null afterwards proves that the call
    // itself cleared the pointer. It must never be dereferenced or released.
    adrsvc_if_addr_list *list = reinterpret_cast<adrsvc_if_addr_list *>(0x1);
    const uint32_t status = adrsvc_get_if_inet_addrs(endpoint, ADRSVC_IF_INDEX_ALL, &list);
    return status == ADRSVC_ERR_BAD_REPLY && list == nullptr;
}

// Each row pairs a fault with the query that meets it. The lambdas capture nothing, since only
// such a lambda converts to the plain function pointer in the row; what a check needs has to be
// built inside it.
const FaultCase kCases[] = {
    {"address_list_bad_count", R"([{"type": 1193, "fault": "bad_count", "value": 1}])",
     if_addrs_refused},
    {"address_list_cut", R"([{"type": 1193, "fault": "truncate", "value": 40}])", if_addrs_refused},
    {"config_cut", R"([{"type": 1194, "fault": "truncate", "value": 7}])",
     [](uint32_t endpoint) {
         // Starts as null, so this row shows that no configuration is handed out, not that the
         // call clears a pointer set earlier.
         adrsvc_if_config *config = nullptr;
         if_index idx = index_of("eth1");
         return adrsvc_get_if_config(endpoint, idx, &config) == ADRSVC_ERR_BAD_REPLY && !config;
     }},
    {"vsan_bad_count", R"([{"type": 863, "fault": "bad_count", "value": 1}])",
     [](uint32_t endpoint) { return adrsvc_get_vsan_ip_addresses(endpoint, 10) == nullptr; }},
    {"all_vsan_bad_count", R"([{"type": 864, "fault": "bad_count", "value": 1}])",
     [](uint32_t endpoint) { return adrsvc_get_all_vsan_ip_addresses(endpoint) == nullptr; }},
    {"all_vsan_cut", R"([{"type": 864, "fault": "truncate", "value": 50}])",
     [](uint32_t endpoint) { return adrsvc_get_all_vsan_ip_addresses(endpoint) == nullptr; }},
    {"master_cut", R"([{"type": 1488, "fault": "truncate", "value": 23}])",
     [](uint32_t endpoint) {
         const ip_addr addr = ipv4(10, 20, 1, 254);
         // 7 is no valid answer here, so the zeros expected below can only have been written by
         // the refusing call.
         uint32_t is_master = 7;
         if_index ifindex = 7;
         return adrsvc_local_vrrp_master(endpoint, &addr, &is_master, &ifindex) ==
                    ADRSVC_ERR_BAD_REPLY &&
                is_master == 0 && ifindex == 0;
     }},
    {"context_cut", R"([{"type": 888, "fault": "truncate", "value": 43}])",
     [](uint32_t endpoint) {
         uint8_t context[32] = {'m', 'a', 'n', 'a', 'g', 'e', 'm', 'e', 'n', 't'};
         // The outputs follow different rules on a bad reply: found is cleared, while first and
         // second keep what the caller put there. A caller must therefore look at found or the
         // status before using the other two.
         uint32_t first = 7, second = 7, found = 7;
         return adrsvc_resolve_context(endpoint, context, &first, &second, &found) ==
                    ADRSVC_ERR_BAD_REPLY &&
                found == 0 && first == 7 && second == 7;
     }},
    {"address_list_dropped", R"([{"type": 1193, "fault": "drop"}])",
     [](uint32_t endpoint) {
         adrsvc_if_addr_list *list = reinterpret_cast<adrsvc_if_addr_list *>(0x1);
         // Without any reply the error is the timeout and not a bad reply, yet the list pointer is
         // cleared just the same.
         return adrsvc_get_if_inet_addrs(endpoint, 1, &list) ==
                    ADRSVC_ERR_SYSTEM_ERRNO(ETIMEDOUT) &&
                list == nullptr;
     }},
};

// WithParamInterface is used in place of TestWithParam because the fixture already brings in the
// gtest base class, and a second one would make it ambiguous.
class RefusedReplies : public QueryServices, public ::testing::WithParamInterface<FaultCase> {
protected:
    static constexpr unsigned kFaultWaitUnitMs = 100;
};

TEST_P(RefusedReplies, AreRefusedWithNothingHandedOut) {
    // The row's array is given its member name here: config_cut, for one, becomes "faults":
    // [{"type": 1194, "fault": "truncate", "value": 7}].
    const std::string config = sample_with(std::string("\"faults\": ") + GetParam().faults);
    start_emulator(config.c_str());
    // The dropped request waits out its whole limit: keep that short, yet
    // long enough for the other replies on a loaded machine.
    adrsvc_host_set_wait_unit_ms(kFaultWaitUnitMs);
    // The check folds status and outputs into one bool, so a failure names the row but not which
    // of its conditions did not hold.
    EXPECT_TRUE(GetParam().refused(endpoint_));
}

// The row's name replaces the running number, giving names such as
// Faults/RefusedReplies.AreRefusedWithNothingHandedOut/config_cut.
INSTANTIATE_TEST_SUITE_P(Faults, RefusedReplies, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The parse calls meet the same replies through the caller's own receive.
class RefusedParses : public QueryServices {};

TEST_F(RefusedParses, ShortOrOvercountedRepliesGiveNull) {
    // Every fault names a different message type, so one emulator can carry all five and the pairs
    // below can run one after another.
    const std::string config = sample_with(
        R"("faults": [{"type": 877, "fault": "bad_count", "value": 1},
                      {"type": 863, "fault": "bad_count", "value": 1},
                      {"type": 862, "fault": "truncate", "value": 123},
                      {"type": 1193, "fault": "bad_count", "value": 2},
                      {"type": 1194, "fault": "truncate", "value": 4}])");
    start_emulator(config.c_str());
    const if_index eth1 = index_of("eth1");
    EXPECT_EQ(
        send_and_parse([&](kbx_msg *m) { return adrsvc_send_mpls_route_req(endpoint_, 100, m); },
                       adrsvc_parse_mpls_route),
        nullptr);
    // Null is also the result for a VSAN with no list, so this check means something only while
    // VSAN 10 has one in the configuration.
    EXPECT_EQ(send_and_parse(
                  [&](kbx_msg *m) { return adrsvc_send_vsan_ip_addresses_req(endpoint_, 10, m); },
                  adrsvc_parse_vsan_ip_addresses),
              nullptr);
    // An interface without an address gives null here as well, so the request has to name one that
    // has an address.
    EXPECT_EQ(send_and_parse(
                  [&](kbx_msg *m) { return adrsvc_send_intf_ip_address_req(endpoint_, eth1, m); },
                  adrsvc_parse_intf_ip_address),
              nullptr);
    EXPECT_EQ(send_and_parse(
                  [&](kbx_msg *m) { return adrsvc_send_if_inet_addrs_req(endpoint_, eth1, m); },
                  adrsvc_parse_if_inet_addrs),
              nullptr);
    EXPECT_EQ(
        send_and_parse([&](kbx_msg *m) { return adrsvc_send_if_config_req(endpoint_, eth1, m); },
                       adrsvc_parse_if_config),
        nullptr);
}

}  // namespace
