// The exchange over the host transport, against the emulator in another
// process.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <adrsvc_platform.h>
#include "emu_fixture.h"
#include "query_support.h"

namespace {

using adrsvc::test::ask_addresses;
using adrsvc::test::be32_at;
using adrsvc::test::Exchange;
using adrsvc::test::index_of;
using adrsvc::test::TransportDir;

using adrsvc::test::kAddressService;

// These tests drive requests and replies through two routes: the blocking exchange, which sends,
// waits and hands back a heap copy, and the split send and receive, where the token read from the
// sent message picks the reply. They share the fixture's endpoint, transport directory and
// emulator process, and the emulator's JSON sets the interfaces and which message types it delays,
// drops or rejects. The exchange reports a failure as a status that may carry an errno value, the
// kbx calls as -1 with errno set. Wait limits count units of 20 ms, so 50 is one second.
class Transport : public TransportDir {};

// The iterator holds a descriptor on the directory while it counts, so the result is one too high.
// That does no harm as long as results are only compared with each other.
size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(Transport, NormalReplyCarriesTheListOfTheInterfaceAsked) {
    start_emulator();
    Exchange x;
    ask_addresses(endpoint_, index_of("eth1"), 5, &x);
    ASSERT_EQ(x.status, 0u);
    // An 8-byte head with the count at offset 4, then 28 bytes per entry: interface index 4,
    // address record 20, prefix length 4. Three entries make 92 bytes.
    ASSERT_EQ(x.len, 8u + 28 * 3);
    EXPECT_EQ(be32_at(x.reply, 4), 3u);
    EXPECT_EQ(be32_at(x.reply, 8), index_of("eth1"));
    ip_addr first;
    // Offset 12 is the 8-byte head plus the first entry's index. The record's family is compared
    // without swapping, as it travels in host order, unlike the words read with be32_at.
    std::memcpy(&first, static_cast<uint8_t *>(x.reply) + 12, sizeof first);
    EXPECT_EQ(first.family, uint32_t{ADRSVC_AF_IPV4});
    EXPECT_EQ(std::memcmp(first.addr, "\xc0\xa8\x0a\x15", 4), 0);  // 192.168.10.21
    // The prefix length follows the 20-byte address record: 12 + 20 = 32.
    EXPECT_EQ(be32_at(x.reply, 32), 24u);
}

TEST_F(Transport, RejectsAndTimeoutsBecomeStatuses) {
    // Type 1193 has no fault here, so the rejection in the second row can only come from the
    // interface missing in this configuration.
    start_emulator(R"({"interfaces": [{"name": "eth1", "addresses": ["10.0.0.1/24"]}],
                       "faults": [{"type": 1194, "fault": "reject"}, {"type": 863, "fault": "drop"}]})");
    struct Case {
        const char *what;
        uint32_t type;
        if_index index;
        uint32_t expected;
    } cases[] = {
        {"reject knob", 1194, index_of("eth1"), ADRSVC_ERR_REJECTED},
        {"unknown interface", 1193, index_of("ips7-7"), ADRSVC_ERR_REJECTED},
        {"dropped request", 863, 0, ADRSVC_ERR_SYSTEM | ETIMEDOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only type 863 sends both words; the other rows send the first 4 bytes, the index alone.
        const uint32_t payload[2] = {hton_if_index(c.index), 0};
        // Marker values that show a failed exchange leaves both outputs untouched. An Exchange
        // would not do here, because its destructor would free the marker pointer.
        void *reply = reinterpret_cast<void *>(0x1);
        uint32_t len = 77;
        EXPECT_EQ(adrsvclib_send_receive(endpoint_, c.type, kAddressService, payload,
                                         c.type == 863 ? 8 : 4, &reply, &len, 2),
                  c.expected);
        EXPECT_EQ(reply, reinterpret_cast<void *>(0x1));
        EXPECT_EQ(len, 77u);
    }
}

TEST_F(Transport, NoServiceRunningIsASystemStatus) {
    struct Case {
        const char *what;
        bool stale_socket;
        int err;
    } cases[] = {{"no socket file", false, ENOENT},
                 {"socket file nobody serves", true, ECONNREFUSED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ + "/fe000000-35.sock";
        // Gives each row a clean start: the first needs the file absent, and bind in the second
        // would fail on an existing path.
        unlink(path.c_str());
        // Closing a bound socket does not remove its file, so the path stays with nobody behind
        // it.
        if (c.stale_socket) {
            int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
            close(fd);
        }
        Exchange x;
        ask_addresses(endpoint_, index_of("eth1"), 1, &x);
        // The exchange puts the errno value into the status itself, whereas the send below returns
        // -1 and leaves it in errno.
        EXPECT_EQ(x.status, ADRSVC_ERR_SYSTEM | static_cast<uint32_t>(c.err));
        kbx_msg msg{};
        // Cleared so that the value left by the exchange above cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(kbx_send(endpoint_, &kAddressService, 1193, "abcd", 4, &msg, 0, 0), -1);
        EXPECT_EQ(errno, c.err);
        char why[256] = "";
        EXPECT_EQ(adrsvc_host_probe_transport_dir(dir_.c_str(), why, sizeof why), -1);
        EXPECT_EQ(errno, c.err);
        // A match at position 0 means that the message starts with the directory.
        EXPECT_EQ(std::string(why).rfind(dir_ + ": ", 0), 0u) << why;
        EXPECT_NE(std::strstr(why, "fe000000-35.sock"), nullptr) << why;
    }
    // The last row leaves its stale socket file behind; it goes before the emulator takes the same
    // path.
    unlink((dir_ + "/fe000000-35.sock").c_str());
    start_emulator();
    EXPECT_EQ(adrsvc_host_probe_transport_dir(dir_.c_str(), nullptr, 0), 0);
    errno = 0;
    EXPECT_EQ(adrsvc_host_probe_transport_dir((dir_ + "/missing").c_str(), nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Where services are looked for without a directory set: the environment's
// directory, else the platform's; a buffer too small is refused.
TEST_F(Transport, TheDefaultDirectoryComesFromTheEnvironmentOrThePlatform) {
    char buf[256];
    ASSERT_EQ(setenv("ADRSVC_TRANSPORT_DIR", "/srv/services", 1), 0);
    // The result tells the source: 1 for the environment, 0 for the platform's own directory, -1
    // for an error.
    EXPECT_EQ(adrsvc_host_default_transport_dir(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "/srv/services");
    // The path needs 14 bytes with its terminator, so 5 are too few.
    EXPECT_EQ(adrsvc_host_default_transport_dir(buf, 5), -1);
    EXPECT_EQ(errno, ERANGE);
    // A variable set to nothing must count as unset. The null row comes last and leaves the
    // variable removed.
    for (const char *unset : {static_cast<const char *>(""), static_cast<const char *>(nullptr)}) {
        if (unset)
            setenv("ADRSVC_TRANSPORT_DIR", unset, 1);
        else
            unsetenv("ADRSVC_TRANSPORT_DIR");
        EXPECT_EQ(adrsvc_host_default_transport_dir(buf, sizeof buf), 0);
        // Root has one fixed directory; for other users only the last component is checked, since
        // the part before it varies.
        if (geteuid() == 0)
            EXPECT_STREQ(buf, "/run/adrsvc");
        else
            EXPECT_TRUE(std::string(buf).ends_with("/adrsvc")) << buf;
    }
}

TEST_F(Transport, OutOfOrderRepliesReachTheirOwnReceivers) {
    // The first request's reply comes after the second's.
    start_emulator(
        R"({"interfaces": [{"name": "eth1", "addresses": ["10.0.0.1/24"], "config": "aa"}],
                       "faults": [{"type": 1193, "fault": "delay_ms", "value": 100}]})");
    const if_index wire = hton_if_index(index_of("eth1"));
    kbx_msg first{}, second{};
    ASSERT_EQ(kbx_send(endpoint_, &kAddressService, 1193, &wire, 4, &first, 0, 0), 0);
    ASSERT_EQ(kbx_send(endpoint_, &kAddressService, 1194, &wire, 4, &second, 0, 0), 0);
    const uint32_t tokens[2] = {kbx_rr_token_get(&first), kbx_rr_token_get(&second)};
    EXPECT_NE(tokens[0], tokens[1]);
    kbx_drop(endpoint_, &first);
    kbx_drop(endpoint_, &second);

    const uint32_t expected_len[2] = {8 + 28, 9};
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        const kbx_recv_opts opts = adrsvc_reply_opts(tokens[i], 50);
        kbx_msg reply{};
        ASSERT_EQ(kbx_recv(endpoint_, &reply, &opts), 0);
        EXPECT_EQ(kbx_rr_token_get(&reply), tokens[i]);
        EXPECT_EQ(kbx_is_reject(&reply), 0);
        EXPECT_EQ(kbx_payload_size(&reply), expected_len[i]);
        kbx_drop(endpoint_, &reply);
    }
}

TEST_F(Transport, ALateReplyIsNeverHandedToALaterRequest) {
    start_emulator(R"({"interfaces": [{"name": "eth1", "addresses": ["10.0.0.1/24"]},
                                      {"name": "pc1", "addresses": ["10.0.1.1/24", "10.0.2.1/24"]}],
                       "faults": [{"type": 1193, "fault": "delay_ms", "value": 120}]})");
    // One unit is 20 ms and the reply takes 120 ms, so this request times out with its reply still
    // to come.
    Exchange late;
    ask_addresses(endpoint_, index_of("eth1"), 1, &late);
    EXPECT_EQ(late.status, ADRSVC_ERR_SYSTEM | ETIMEDOUT);

    // The eth1 reply arrives while this one waits; only pc1's is taken.
    Exchange next;
    ask_addresses(endpoint_, index_of("pc1"), 50, &next);
    ASSERT_EQ(next.status, 0u);
    // pc1 has two addresses and eth1 one, so the late reply would show as 36 bytes instead of 64.
    ASSERT_EQ(next.len, 8u + 28 * 2);
    EXPECT_EQ(be32_at(next.reply, 8), index_of("pc1"));
}

TEST_F(Transport, SixteenThreadsOnOneEndpointEachGetTheirOwnReply) {
    start_emulator();
    const char *names[] = {"eth1",    "vsan1",  "vsan10", "pc1",
                           "pc2.100", "ips1-1", "ips1-2", "ips2-1.10"};
    // The threads only count mismatches; the check waits until all have been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // run.
        threads.emplace_back([&, t] {
            const if_index idx = index_of(names[t % 8]);
            // Threads 0 to 7 ask for address lists and 8 to 15 for configurations, so no two
            // threads share both interface and type and a swapped reply is noticed.
            const uint32_t type = t < 8 ? 1193 : 1194;
            for (int round = 0; round < 50; ++round) {
                const if_index wire = hton_if_index(idx);
                void *reply = nullptr;
                uint32_t len = 0;
                uint32_t status = adrsvclib_send_receive(endpoint_, type, kAddressService, &wire, 4,
                                                         &reply, &len, 100);
                // An address list names the interface in every entry; a
                // configuration record at offset 4.
                bool mine = status == 0 && len >= 8 &&
                            (type == 1194 ? be32_at(reply, 4) == idx
                                          : len == 8 + 28 * be32_at(reply, 4) &&
                                                (len == 8 || be32_at(reply, 8) == idx));
                if (!mine) ++wrong;
                // The pointer starts as null in every round, so a failed exchange leaves nothing
                // to free.
                std::free(reply);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Transport, AThreeMegabyteReplyPasses) {
    start_emulator(R"({"generate": {"addresses": 110000}})");
    Exchange x;
    // The index 0xFFFFFFFF asks for the addresses of all interfaces; 500 units allow 10 s for
    // 3080008 bytes.
    ask_addresses(endpoint_, 0xFFFFFFFFu, 500, &x);
    ASSERT_EQ(x.status, 0u);
    ASSERT_EQ(x.len, 8u + 28 * 110000);
    EXPECT_EQ(be32_at(x.reply, 4), 110000u);
}

TEST_F(Transport, ClosedEndpointsLeaveNoDescriptorBehind) {
    start_emulator(R"({"interfaces": [{"name": "eth1", "addresses": ["10.0.0.1/24"]}],
                       "faults": [{"type": 1194, "fault": "drop"}]})");
    // Counted once the emulator runs and the fixture's endpoint is open, so only what the loop
    // leaves open can change the figure.
    const size_t before = open_descriptors();
    for (int i = 0; i < 20; ++i) {
        uint32_t ep = 0;
        ASSERT_EQ(adrsvc_host_open(&ep), 0);
        Exchange answered, dropped;
        ask_addresses(ep, index_of("eth1"), 5, &answered);
        EXPECT_EQ(answered.status, 0u);
        // A request left outstanding, one that timed out: both go with the endpoint.
        kbx_msg pending{};
        const if_index wire = hton_if_index(index_of("eth1"));
        ASSERT_EQ(kbx_send(ep, &kAddressService, 1193, &wire, 4, &pending, 0, 0), 0);
        // Spelled out because ask_addresses sends only type 1193, and the drop fault is on 1194.
        dropped.status = adrsvclib_send_receive(ep, 1194, kAddressService, &wire, 4, &dropped.reply,
                                                &dropped.len, 1);
        EXPECT_EQ(dropped.status, ADRSVC_ERR_SYSTEM | ETIMEDOUT);
        EXPECT_EQ(adrsvc_host_close(ep), 0);
        // A second close must fail. The answered reply is freed only after this, at the end of the
        // round, so it must not depend on the endpoint.
        EXPECT_EQ(adrsvc_host_close(ep), -1);
    }
    EXPECT_EQ(open_descriptors(), before);
}

// A service that ends under a waiting receiver ends its connection: the
// receiver learns it at once instead of waiting out its limit, and the next
// query reaches a service started anew.
TEST_F(Transport, AReceiverLearnsAtOnceThatItsServiceEnded) {
    start_emulator(R"({"interfaces": [{"name": "eth1", "addresses": ["10.0.0.1/24"]}],
                       "faults": [{"type": 1193, "fault": "delay_ms", "value": 5000}]})");
    const if_index wire = hton_if_index(index_of("eth1"));
    kbx_msg sent{};
    ASSERT_EQ(kbx_send(endpoint_, &kAddressService, 1193, &wire, 4, &sent, 0, 0), 0);
    const kbx_recv_opts opts = adrsvc_reply_opts(kbx_rr_token_get(&sent), 500);  // 10 s
    kbx_drop(endpoint_, &sent);
    // The kill comes after 100 ms, well inside the 5 s delay, while the receiver below is waiting.
    std::thread killer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(child_, SIGKILL);
    });
    const auto start = std::chrono::steady_clock::now();
    kbx_msg reply{};
    errno = 0;
    EXPECT_EQ(kbx_recv(endpoint_, &reply, &opts), -1);
    EXPECT_EQ(errno, ECONNRESET);
    // Less than both the 5 s reply delay and the 10 s limit, so neither of them can have ended the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    killer.join();
    // The killed child is reaped and its pid cleared before another emulator starts, so the old
    // pid is not taken for a running one.
    waitpid(child_, nullptr, 0);
    child_ = -1;
    start_emulator();
    Exchange x;
    ask_addresses(endpoint_, index_of("eth1"), 50, &x);
    EXPECT_EQ(x.status, 0u);
}

TEST_F(Transport, DropReportsLikeTheOtherCalls) {
    struct Case {
        const char *what;
        bool message;
        uint32_t endpoint;
        int rc, err;
    } cases[] = {{"open endpoint", true, endpoint_, 0, 0},
                 {"no message", false, endpoint_, -1, EINVAL},
                 {"endpoint not open", true, endpoint_ + 1000, -1, EBADF}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kbx_msg msg{};
        // The successful row expects errno to stay 0, so it has to be cleared for each row.
        errno = 0;
        EXPECT_EQ(kbx_drop(c.endpoint, c.message ? &msg : nullptr), c.rc);
        EXPECT_EQ(errno, c.err);
    }
}

TEST_F(Transport, OneShotRequestCarriesTheFourByteAnswer) {
    start_emulator();
    struct Case {
        const char *name;
        uint32_t answer;  // as sent
    } cases[] = {{"eth1", htonl(0xc0a80a15)}, {"pc1", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const if_index req = hton_if_index(index_of(c.name));
        // The marker proves that pc1's zero was written by the call; len goes in as the room in
        // answer.
        uint32_t answer = 0xdeadbeef, len = 4;
        EXPECT_EQ(dqr_req_resp(862, 1, &req, &answer, &len, "", "", 35, endpoint_, 0), 0);
        EXPECT_EQ(answer, c.answer);
    }
}

}  // namespace
