// The services failing under the library over the real transport: killed in
// the middle of requests, never answering, rejecting every message type,
// answering after the caller gave up. Every query returns with its failure,
// nothing is left open, and the endpoint keeps working for what comes next.
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "adrsvc_messages.h"
#include "mixed_queries.h"

namespace adrsvc::test {
namespace {

class ServiceFaults : public QueryServices {
protected:
    // Runs every query at once on its own thread; returns how many succeeded.
    int run_all_at_once(const std::vector<MixedQuery> &queries) {
        std::atomic<int> succeeded{0};
        std::vector<std::thread> threads;
        for (const MixedQuery &q : queries)
            threads.emplace_back([&] { succeeded += q.run(endpoint_).has_value(); });
        for (std::thread &t : threads) t.join();
        return succeeded;
    }
    void kill_emulator() {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        child_ = -1;
    }
};

TEST_F(ServiceFaults, KilledInTheMiddleOfEveryRequest) {
    // Every answer is held back long enough for the kill to come first.
    start_emulator(
        sample_with(R"("faults": [{"type": 0, "fault": "delay_ms", "value": 400}])").c_str());
    const std::vector<MixedQuery> queries = mixed_queries();
    // The endpoint keeps a socket for each service it reached.
    EXPECT_EQ(run_all_at_once(queries), int(queries.size()));
    const size_t descriptors = open_descriptors();
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        kill_emulator();
    });
    adrsvc_host_set_wait_unit_ms(100);
    EXPECT_EQ(run_all_at_once(queries), 0) << "a query succeeded with its service killed";
    killer.join();
    // None leaked; a send that found the service gone has closed its socket.
    EXPECT_LE(open_descriptors(), descriptors);

    // A new service on the same directory serves the same endpoint.
    adrsvc_host_set_wait_unit_ms(kRoomyUnitMs);
    start_emulator();
    for (const MixedQuery &q : queries)
        EXPECT_TRUE(q.run(endpoint_)) << "after the restart: " << q.name;
    EXPECT_EQ(open_descriptors(), descriptors) << "sockets to the ended service are kept";
}

TEST_F(ServiceFaults, AServiceThatNeverAnswersTimesEveryQueryOut) {
    start_emulator(sample_with(R"("faults": [{"type": 0, "fault": "drop"}])").c_str());
    adrsvc_host_set_wait_unit_ms(kWaitUnitMs);
    // The endpoint keeps a socket for each service it reached.
    EXPECT_EQ(run_all_at_once(mixed_queries()), 0);
    const size_t descriptors = open_descriptors();
    EXPECT_EQ(run_all_at_once(mixed_queries()), 0);
    EXPECT_EQ(open_descriptors(), descriptors);

    adrsvc_if_addr_list *list = reinterpret_cast<adrsvc_if_addr_list *>(0x1);
    EXPECT_EQ(adrsvc_get_if_inet_addrs(endpoint_, index_of("eth1"), &list),
              ADRSVC_ERR_SYSTEM_ERRNO(ETIMEDOUT));
    EXPECT_EQ(list, nullptr);
}

TEST_F(ServiceFaults, ARejectForEveryMessageType) {
    trace_emulator();
    start_emulator(sample_with(R"("faults": [{"type": 0, "fault": "reject"}])").c_str());
    EXPECT_EQ(run_all_at_once(mixed_queries()), 0);

    // The blocking calls that report a status report the reject itself.
    const if_index eth1 = index_of("eth1");
    adrsvc_if_addr_list *list = reinterpret_cast<adrsvc_if_addr_list *>(0x1);
    EXPECT_EQ(adrsvc_get_if_inet_addrs(endpoint_, eth1, &list), ADRSVC_ERR_REJECTED);
    EXPECT_EQ(list, nullptr);
    adrsvc_if_config *config = reinterpret_cast<adrsvc_if_config *>(0x1);
    EXPECT_EQ(adrsvc_get_if_config(endpoint_, eth1, &config), ADRSVC_ERR_REJECTED);
    EXPECT_EQ(config, nullptr);
    const ip_addr addr = ipv4(10, 20, 1, 254);
    uint32_t is_master = 7, ifindex = 7;
    EXPECT_EQ(adrsvc_local_vrrp_master(endpoint_, &addr, &is_master, &ifindex),
              ADRSVC_ERR_REJECTED);
    EXPECT_EQ(is_master, 0u);
    EXPECT_EQ(ifindex, 0u);
    void *state = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(adrsvc_ifindex_vrrp_status(endpoint_, eth1, &state), ADRSVC_ERR_REJECTED);
    EXPECT_EQ(adrsvc_vrid_ifindex_vr_status(endpoint_, eth1, 2, &state), ADRSVC_ERR_REJECTED);
    EXPECT_EQ(state, reinterpret_cast<void *>(0x1));
    uint8_t context[32] = {'x'};
    uint32_t first = 7, second = 7, found = 7;
    EXPECT_EQ(adrsvc_resolve_context(endpoint_, context, &first, &second, &found),
              ADRSVC_ERR_REJECTED);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(first, 7u);
    EXPECT_EQ(second, 7u);
    uint32_t answer = 7;
    EXPECT_NE(adrsvc_get_intf_ip_address(endpoint_, eth1, &answer), 0);
    EXPECT_EQ(answer, 0u);

    // The send-only calls' replies reach the caller's own receive as rejects.
    const std::function<int(kbx_msg *)> sends[] = {
        [&](kbx_msg *m) { return adrsvc_send_if_config_req(endpoint_, eth1, m); },
        [&](kbx_msg *m) { return adrsvc_send_if_inet_addrs_req(endpoint_, eth1, m); },
        [&](kbx_msg *m) { return adrsvc_send_vsan_ip_addresses_req(endpoint_, 10, m); },
        [&](kbx_msg *m) { return adrsvc_send_local_vrrp_master(endpoint_, &addr, m); },
        [&](kbx_msg *m) { return adrsvc_send_mpls_route_req(endpoint_, 100, m); },
        [&](kbx_msg *m) { return adrsvc_send_intf_ip_address_req(endpoint_, eth1, m); },
    };
    for (size_t i = 0; i < std::size(sends); ++i) {
        SCOPED_TRACE("send-only call " + std::to_string(i));
        kbx_msg sent{};
        ASSERT_EQ(sends[i](&sent), 0);
        kbx_msg reply = receive_reply(&sent);
        EXPECT_EQ(kbx_is_reject(&reply), 1);
        kbx_drop(endpoint_, &reply);
    }

    // Every message of the catalogue, in each of its forms, met its reject.
    std::set<std::string> rejected;
    for (const std::string &line : trace_lines())
        if (trace_value(line, "outcome") == R"("reject")")
            rejected.insert(trace_value(line, "service") + " " + trace_value(line, "type") + " " +
                            trace_value(line, "one_shot"));
    for (const MessageFacts &m : kMessages) {
        const std::string key = std::to_string(m.sap) + " " + std::to_string(m.type) + " ";
        EXPECT_TRUE(rejected.count(key + "false")) << m.name << " was not asked here";
        EXPECT_EQ(rejected.count(key + "true"), m.has_one_shot ? 1u : 0u)
            << m.name << " (one-shot)";
    }
}

TEST_F(ServiceFaults, AReplyAfterItsRequestTimedOutGoesToNoOne) {
    start_emulator(
        sample_with(R"("faults": [{"type": 1193, "fault": "delay_ms", "value": 300}])").c_str());
    const std::optional<Bytes> pc2 = address_list(endpoint_, index_of("pc2.100"));
    const std::optional<Bytes> eth1 = address_list(endpoint_, index_of("eth1"));
    ASSERT_TRUE(pc2 && eth1);
    ASSERT_NE(*pc2, *eth1);

    // Limit 5 x 20 ms: eth1's answer comes after the caller has given up.
    adrsvc_host_set_wait_unit_ms(kWaitUnitMs);
    adrsvc_if_addr_list *list = reinterpret_cast<adrsvc_if_addr_list *>(0x1);
    EXPECT_EQ(adrsvc_get_if_inet_addrs(endpoint_, index_of("eth1"), &list),
              ADRSVC_ERR_SYSTEM_ERRNO(ETIMEDOUT));
    EXPECT_EQ(list, nullptr);

    // It arrives while these wait: each takes only its own.
    adrsvc_host_set_wait_unit_ms(kRoomyUnitMs);
    EXPECT_EQ(address_list(endpoint_, index_of("pc2.100")), pc2);
    EXPECT_EQ(address_list(endpoint_, index_of("eth1")), eth1);
}

}  // namespace
}  // namespace adrsvc::test
