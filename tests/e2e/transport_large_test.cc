// Large replies over the host transport, of changing sizes and some held
// while the next arrives, each checked byte for byte: each reply is
// received into a block of its own size, which a caller may take over. The
// replies come from emulators in other processes, one per reply size, each
// in a directory of its own; the test points the process's transport at the
// one whose size it wants next.
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <adrsvc_platform.h>
#include "emu_fixture.h"
#include "query_support.h"

namespace {

using adrsvc::test::Bytes;
using adrsvc::test::fork_emulator;
using adrsvc::test::index_of;
using adrsvc::test::ipv4;
using adrsvc::test::TransportDir;

using adrsvc::test::kAddressService;
constexpr uint32_t kAllInterfaces = 0xFFFFFFFFu;
// 10 s in the fixture's 20 ms unit.
constexpr uint32_t kWait = 500;

// Address counts of `generate` and the payload sizes of their lists of all
// addresses (8 + 28 per address), around the C library's default mapping
// threshold (128 KiB) and well past it.
constexpr uint32_t k3MB = 107142;           // 2999984 bytes
constexpr uint32_t k2_8MB = 100000;         // 2800008 bytes
constexpr uint32_t kThreeQuarters = 80311;  // 2248716 bytes
constexpr uint32_t k2_2MB = 78571;          // 2199996 bytes
constexpr uint32_t k4MB = 142857;           // 4000004 bytes
constexpr uint32_t kPageBelow1MiB = 37302;  // 1044464 bytes
constexpr uint32_t k1MiB = 37448;           // 1048552 bytes
constexpr uint32_t kBelowMapped = 4680;     // 131048 bytes, just below 128 KiB

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A figure of /proc/self/status in kB ("VmRSS", "VmSize").
long status_kb(const std::string &key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

void put_native32(Bytes &out, uint32_t v) {
    const auto *b = reinterpret_cast<const uint8_t *>(&v);
    out.insert(out.end(), b, b + 4);
}

// The list of all addresses that `{"generate": {"addresses": n}}` answers,
// as the emulator's description says it: address i is 10.128.0.0 + i, /16,
// on port ips9-(i % 48 + 1); the list goes port by port, each port's
// addresses in rising order, every entry the interface index, the address
// record and the prefix length.
Bytes generated_list(uint32_t n) {
    Bytes out;
    out.reserve(8 + size_t{28} * n);
    put_native32(out, htonl(0));
    put_native32(out, htonl(n));
    for (uint32_t port = 0; port < std::min<uint32_t>(n, 48); ++port) {
        const std::string name = "ips9-" + std::to_string(port + 1);
        const if_index wire = hton_if_index(index_of(name.c_str()));
        for (uint32_t i = port; i < n; i += 48) {
            put_native32(out, wire);
            const uint32_t host = 0x0A800000u + i;
            const ip_addr a =
                ipv4(host >> 24, (host >> 16) & 0xff, (host >> 8) & 0xff, host & 0xff);
            const auto *b = reinterpret_cast<const uint8_t *>(&a);
            out.insert(out.end(), b, b + sizeof a);
            put_native32(out, htonl(16));
        }
    }
    return out;
}

// What is wrong with a received reply that should carry want: empty when
// nothing is. Plain text, so that a forked child can report it too.
std::string problem(const kbx_msg &reply, const Bytes &want) {
    if (kbx_is_reject(&reply)) return "a reject";
    const uint32_t len = kbx_payload_size(&reply);
    if (len != want.size())
        return std::to_string(len) + " bytes instead of " + std::to_string(want.size());
    const auto *got = static_cast<const uint8_t *>(kbx_payload_get(&reply));
    if (!got) return "no payload";
    const auto at = std::mismatch(want.begin(), want.end(), got).first;
    if (at != want.end())
        return "first wrong byte at offset " + std::to_string(at - want.begin()) + " of " +
               std::to_string(want.size());
    return "";
}

class TransportLarge : public TransportDir {
protected:
    void TearDown() override {
        for (auto &[n, served] : served_) {
            kill(served.pid, SIGTERM);
            int status = 0;
            waitpid(served.pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n << " addresses";
            std::filesystem::remove_all(served.dir);
        }
        TransportDir::TearDown();
    }

    // Starts an emulator serving n generated addresses in a directory of its
    // own, unless one runs, and works out the list it answers.
    void serve(uint32_t n) {
        if (served_.count(n)) return;
        char tmpl[] = "/tmp/adrsvc-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string json = R"({"generate": {"addresses": )" + std::to_string(n) + "}}";
        const pid_t pid = fork_emulator(json.c_str(), -1, tmpl);
        ASSERT_GT(pid, 0) << "emulator of " << n << " addresses did not start";
        served_[n] = {tmpl, pid, generated_list(n)};
    }

    // Sends the request for all addresses on endpoint to the emulator of n
    // addresses and receives its reply; false when either fails.
    bool ask(uint32_t endpoint, uint32_t n, kbx_msg *reply) {
        adrsvc_host_set_transport_dir(served_.at(n).dir.c_str());
        const if_index wire = hton_if_index(kAllInterfaces);
        kbx_msg sent{};
        if (kbx_send(endpoint, &kAddressService, 1193, &wire, 4, &sent, 0, 0) != 0) return false;
        const kbx_recv_opts opts = adrsvc_reply_opts(kbx_rr_token_get(&sent), kWait);
        kbx_drop(endpoint, &sent);
        *reply = kbx_msg{};
        return kbx_recv(endpoint, reply, &opts) == 0;
    }

    const Bytes &list_of(uint32_t n) const { return served_.at(n).list; }

    struct Served {
        std::string dir;
        pid_t pid;
        Bytes list;
    };
    std::map<uint32_t, Served> served_;
};

// One endpoint through large replies growing and shrinking, and with two
// replies alive at once, so that no block is ever shared by two live
// replies. Every reply is checked in full when it arrives
// and a held one again after the next has arrived. Repeated rounds leave the
// process's descriptors and memory where the first round left them.
TEST_F(TransportLarge, LargeRepliesOfChangingSizesArriveWholeAndLeaveNothingBehind) {
    struct Step {
        const char *what;
        uint32_t addresses;
        bool held;  // kept until the next reply has arrived and been checked
    };
    const Step steps[] = {
        {"3 MB", k3MB, false},
        {"2.8 MB, within the 3 MB block", k2_8MB, false},
        {"2.2 MB, three quarters of 3 MB", kThreeQuarters, false},
        {"2.2 MB, less than three quarters of 3 MB", k2_2MB, false},
        {"4 MB, more than the 2.2 MB block holds", k4MB, false},
        {"1 MiB less a page", kPageBelow1MiB, false},
        {"1 MiB", k1MiB, false},
        {"128 KiB less a few bytes", kBelowMapped, false},
        {"3 MB, more than 1 MiB", k3MB, false},
        {"2.8 MB, within the 3 MB block, held", k2_8MB, true},
        {"3 MB while the 2.8 MB reply is held, held", k3MB, true},
        {"2.8 MB while the 3 MB reply is held, within the block of the 2.8 MB one", k2_8MB, false},
    };
    for (const Step &s : steps) ASSERT_NO_FATAL_FAILURE(serve(s.addresses));

    constexpr int kRounds = 8;
    size_t fds_after_first = 0;
    long rss_after_first = 0, size_after_first = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        kbx_msg held{};
        uint32_t held_addresses = 0;
        const char *held_what = nullptr;
        for (const Step &s : steps) {
            SCOPED_TRACE(s.what);
            kbx_msg reply{};
            ASSERT_TRUE(ask(endpoint_, s.addresses, &reply)) << "errno " << errno;
            EXPECT_EQ(problem(reply, list_of(s.addresses)), "");
            if (held_what) {
                EXPECT_EQ(problem(held, list_of(held_addresses)), "")
                    << "the held reply (" << held_what << ")";
                EXPECT_EQ(kbx_drop(endpoint_, &held), 0);
                held_what = nullptr;
            }
            if (s.held) {
                held = reply;
                held_addresses = s.addresses;
                held_what = s.what;
            } else {
                EXPECT_EQ(kbx_drop(endpoint_, &reply), 0);
            }
        }
        ASSERT_EQ(held_what, nullptr) << "the last step holds nothing";
        if (round == 0) {
            fds_after_first = open_descriptors();
            rss_after_first = status_kb("VmRSS");
            size_after_first = status_kb("VmSize");
            continue;
        }
        EXPECT_EQ(open_descriptors(), fds_after_first);
        // Each block is 1 to 4 MB: a block lost per round would pass 16 MiB
        // by the last round. Built with AddressSanitizer, freed blocks stay
        // in its quarantine (256 MB by default), and its leak check at the
        // end stands in for this one.
#ifdef __SANITIZE_ADDRESS__
        constexpr long kQuarantineKb = 256l << 10;
#else
        constexpr long kQuarantineKb = 0;
#endif
        EXPECT_LE(status_kb("VmRSS"), rss_after_first + 16 * 1024 + kQuarantineKb);
        EXPECT_LE(status_kb("VmSize"), size_after_first + 16 * 1024 + kQuarantineKb);
    }
}

// A payload taken out of its message is the reply, byte for byte, in a
// block the caller frees; the message is released with it, and the
// endpoint goes on receiving. The exchange hands out such a block: its
// reply of every size is what the service sent.
TEST_F(TransportLarge, ATakenPayloadIsTheWholeReplyInTheCallersBlock) {
    for (uint32_t n : {kBelowMapped, k2_8MB}) ASSERT_NO_FATAL_FAILURE(serve(n));
    for (uint32_t n : {k2_8MB, kBelowMapped, k2_8MB}) {
        SCOPED_TRACE(std::to_string(n) + " addresses");
        kbx_msg reply{};
        ASSERT_TRUE(ask(endpoint_, n, &reply)) << "errno " << errno;
        const Bytes &want = list_of(n);
        ASSERT_EQ(kbx_payload_size(&reply), want.size());
        void *block = adrsvc_platform_take_payload(endpoint_, &reply);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(kbx_payload_get(&reply), nullptr) << "the message is released";
        EXPECT_EQ(kbx_payload_size(&reply), 0u);
        EXPECT_GE(malloc_usable_size(block), want.size());
        EXPECT_EQ(std::memcmp(block, want.data(), want.size()), 0);
        std::free(block);
        EXPECT_EQ(adrsvc_platform_take_payload(endpoint_, &reply), nullptr) << "taken once";

        adrsvc_host_set_transport_dir(served_.at(n).dir.c_str());
        void *copy = nullptr;
        uint32_t len = 0;
        const if_index wire = hton_if_index(kAllInterfaces);
        ASSERT_EQ(
            adrsvclib_send_receive(endpoint_, 1193, kAddressService, &wire, 4, &copy, &len, kWait),
            0u);
        ASSERT_EQ(len, want.size());
        EXPECT_EQ(std::memcmp(copy, want.data(), want.size()), 0);
        std::free(copy);
    }
}

// A child forked while its parent's endpoint has received large
// replies whole on an endpoint of its own, and the parent's endpoint still
// does after the child is gone.
TEST_F(TransportLarge, AForkedChildReceivesWholeOnItsOwnEndpoint) {
    ASSERT_NO_FATAL_FAILURE(serve(k3MB));
    ASSERT_NO_FATAL_FAILURE(serve(k2_8MB));
    kbx_msg reply{};
    ASSERT_TRUE(ask(endpoint_, k3MB, &reply)) << "errno " << errno;
    EXPECT_EQ(problem(reply, list_of(k3MB)), "");
    EXPECT_EQ(kbx_drop(endpoint_, &reply), 0);

    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        std::string text;
        uint32_t own = 0;
        if (adrsvc_host_open(&own) != 0) text = "no endpoint";
        for (uint32_t n : {k3MB, k2_8MB, k3MB}) {
            if (!text.empty()) break;
            kbx_msg got{};
            if (!ask(own, n, &got)) {
                text = std::to_string(n) + " addresses: no reply, errno " + std::to_string(errno);
                break;
            }
            text = problem(got, list_of(n));
            if (!text.empty()) text = std::to_string(n) + " addresses: " + text;
            kbx_drop(own, &got);
        }
        adrsvc_host_close(own);
        const bool written =
            write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(written ? 0 : 1);
    }
    close(report[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text, "") << "in the child";

    for (uint32_t n : {k2_8MB, k3MB}) {
        SCOPED_TRACE(std::to_string(n) + " addresses, in the parent");
        ASSERT_TRUE(ask(endpoint_, n, &reply)) << "errno " << errno;
        EXPECT_EQ(problem(reply, list_of(n)), "");
        EXPECT_EQ(kbx_drop(endpoint_, &reply), 0);
    }
}

}  // namespace
