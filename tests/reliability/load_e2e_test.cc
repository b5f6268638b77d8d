// 32 threads issuing mixed blocking queries against the emulator for a
// bounded time, all on one endpoint and each on its own: every caller gets
// exactly the answer a quiet run gives for its own question, no descriptor
// is left behind and the emulator still serves afterwards.
#include <atomic>
#include <chrono>
#include <thread>

#include "mixed_queries.h"

namespace adrsvc::test {
namespace {

constexpr int kThreads = 32;
constexpr auto kDuration = std::chrono::seconds(2);

// The parameter chooses the endpoints: true gives all threads the fixture's endpoint_, false has
// each thread open and close its own.
class Load : public QueryServices, public ::testing::WithParamInterface<bool> {};

TEST_P(Load, EveryReplyReachesItsOwnCaller) {
    const bool shared_endpoint = GetParam();
    start_emulator();
    const std::vector<MixedQuery> queries = mixed_queries();
    std::vector<Bytes> expected;
    // Answers of one quiet run, kept at the same index as their query; a query that fails here
    // ends the test before a thread starts.
    for (const MixedQuery &q : queries) {
        const std::optional<Bytes> got = q.run(endpoint_);
        ASSERT_TRUE(got) << q.name << " fails even without load";
        expected.push_back(*got);
    }
    // Counted after the quiet run, so a descriptor that first use opens and keeps is not taken for
    // a leak.
    const size_t descriptors = open_descriptors();

    std::atomic<long> answered{0}, failed{0}, wrong{0};
    std::atomic<int> first_wrong{-1};
    const auto until = std::chrono::steady_clock::now() + kDuration;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it; the locals captured by reference outlive the
        // threads, which are joined below.
        threads.emplace_back([&, t] {
            uint32_t endpoint = endpoint_;
            if (!shared_endpoint && adrsvc_host_open(&endpoint) != 0) {
                ++failed;
                return;
            }
            // Starting at t spreads the threads over the queries: with 17 of them, thread 20
            // begins at 20 % 17 = 3. The deadline is checked between queries, so one already begun
            // still finishes.
            for (size_t i = t; std::chrono::steady_clock::now() < until; ++i) {
                const size_t which = i % queries.size();
                const std::optional<Bytes> got = queries[which].run(endpoint);
                if (!got)
                    ++failed;
                else if (*got != expected[which])
                    ++wrong, first_wrong = static_cast<int>(which);
                else
                    ++answered;
            }
            if (!shared_endpoint) adrsvc_host_close(endpoint);
        });
    }
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(wrong, 0) << "a caller got another's answer, e.g. for "
                        << (first_wrong >= 0 ? queries[first_wrong].name : "");
    EXPECT_EQ(failed, 0);
    // This asks for more than 32 answers in total, not for a minimum from each thread.
    EXPECT_GT(answered, kThreads) << "the threads barely ran";
    EXPECT_EQ(open_descriptors(), descriptors) << "descriptors left open";
    for (size_t i = 0; i < queries.size(); ++i)
        EXPECT_EQ(queries[i].run(endpoint_), expected[i]) << "after the load: " << queries[i].name;
    RecordProperty("answered", static_cast<int>(answered));
}

INSTANTIATE_TEST_SUITE_P(Endpoints, Load, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "OneSharedEndpoint" : "OneEndpointPerThread");
});

}  // namespace
}  // namespace adrsvc::test
