#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mgmt_support.h"
#include "testplatform.h"

namespace t = adrsvc::test;

namespace {

class MgmtState : public ::testing::Test {
protected:
    void SetUp() override { t::reset(); }
};

if_index vsan(int number) {
    if_index idx = 0;
    if_index_vsan_port_init(&idx, 31, 0, number);
    return idx;
}

TEST_F(MgmtState, IndexZeroCountsAsUpAndUnnamedIndexIsDown) {
    EXPECT_EQ(t::printed([] { EXPECT_EQ(is_interface_up(0), 1); }), "");
    EXPECT_EQ(t::printed([] { EXPECT_EQ(is_interface_up(0xF0000000u), 0); }),
              "Unable to get the interface name\n");
}

TEST_F(MgmtState, InterfaceBroughtUpAndDownInANetworkNamespace) {
    if (!t::is_root()) GTEST_SKIP() << "needs root: creates a veth pair in a network namespace";
    const auto states = t::in_namespaces(CLONE_NEWNET, [] {
        if (!t::sh("ip link add vsan5 type veth peer name vsan6")) return std::string("setup");
        std::string s;
        s += std::to_string(is_interface_up(vsan(5)));
        t::sh("ip link set vsan5 up");
        s += std::to_string(is_interface_up(vsan(5)));
        t::sh("ip link set vsan5 down");
        s += std::to_string(is_interface_up(vsan(5)));
        s += std::to_string(is_interface_up(vsan(7)));  // no such device
        return s;
    });
    ASSERT_TRUE(states);
    EXPECT_EQ(*states, "0100") << "down, up, down again, missing";
}

TEST_F(MgmtState, HostNameAndTooSmallBuffer) {
    if (!t::is_root()) GTEST_SKIP() << "needs root: sets the host name in a UTS namespace";
    const auto out = t::in_namespaces(CLONE_NEWUTS, [] {
        const char host[] = "mgmt-unit-host";
        if (sethostname(host, sizeof host - 1) != 0) return std::string("setup");
        char name[64];
        std::memset(name, 'X', sizeof name);
        std::string s = std::to_string(adrsvc_get_hostname(name, sizeof name)) + " " + name;
        char small[4];
        s += " " + std::to_string(adrsvc_get_hostname(small, sizeof small));
        return s;
    });
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "0 mgmt-unit-host " + std::to_string(ADRSVC_ERR_SYSTEM | ENAMETOOLONG));
}

TEST_F(MgmtState, PrintIpWritesDottedOctetsMostSignificantFirst) {
    const struct {
        uint32_t address;
        const char *text;
        int result;
    } cases[] = {
        {0x0A010105u, "10.1.1.5", 1},
        {0xFFFFFFFFu, "255.255.255.255", 3},
        {0x00000000u, "0.0.0.0", 1},
        {0xC0A8002Au, "192.168.0.42", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char text[20];
        std::memset(text, 'X', sizeof text);
        EXPECT_EQ(adrsvc_print_ip(text, c.address), c.result);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(text[16], 'X') << "wrote beyond 16 bytes";
    }
}

TEST_F(MgmtState, SearchIpOnlyClearsFound) {
    const char first[] = "first", second[] = "second";
    int found = 7;
    EXPECT_EQ(adrsvc_search_ip(first, second, &found), 0);
    EXPECT_EQ(found, 0);
    EXPECT_STREQ(first, "first");
    EXPECT_STREQ(second, "second");
    EXPECT_EQ(isDhcpcdRunning(), 0) << "the test seam answers as the product does by default";
}

// A stand-in for a process of the given command line: a sleep whose first
// argument is the title, so the command line reads as title then "30".
// Killed when the object goes.
class FakeProcess {
public:
    explicit FakeProcess(const std::string &title) : pid_(fork()) {
        if (pid_ == 0) {
            execl("/bin/sleep", title.c_str(), "30", static_cast<char *>(nullptr));
            _exit(127);
        }
        // Wait until the exec has replaced the forked copy's command line.
        const std::string path = "/proc/" + std::to_string(pid_) + "/cmdline";
        for (int i = 0; i < 3000 && !started_; ++i) {
            std::ifstream in(path);
            std::string first;
            started_ = std::getline(in, first, '\0') && first == title;
            if (!started_) usleep(10 * 1000);
        }
    }
    ~FakeProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    FakeProcess(const FakeProcess &) = delete;
    FakeProcess &operator=(const FakeProcess &) = delete;

    bool started() const { return started_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
    bool started_ = false;
};

constexpr char kEth10Client[] = "dhcpcd -b eth10";
constexpr char kLeaseWatcher[] = "tail -F /kelp/etc/dhcpc/dhcpcd-eth1:0.info";
constexpr char kEth1Client[] = "dhcpcd -b eth1";
constexpr char kRetitled[] = "dhcpcd: eth1 [ip4]";
constexpr char kByPath[] = "/usr/sbin/dhcpcd -q eth1";
constexpr char kGone[] = "gone";  // 2147483647 lies above any pid
constexpr char kSelf[] = "self";  // this test process

// Of the pids the lookup lists, the first that is eth1's DHCP client: still
// running, a program named dhcpcd (by its base name, also when retitled), and
// eth1 itself named, not eth10. Real processes stand behind the pids.
TEST_F(MgmtState, ClientPidIsTheFirstListedClientOfEth1) {
    const struct {
        std::vector<const char *> listed;
        int client;  // position in listed, or -1: none
    } cases[] = {
        {{}, -1},
        {{kGone}, -1},
        {{kSelf}, -1},
        {{kEth10Client, kEth1Client}, 1},
        {{kLeaseWatcher, kRetitled}, 1},
        {{kByPath}, 0},
        {{kGone, kEth1Client, kRetitled}, 1},
        {{"xdhcpcd eth1", "/opt/dhcpcd/bin/client eth1", "dhcpcd -b eth12", kEth10Client,
          kLeaseWatcher, "sh -c pgrep -f \"dhcpcd.*eth1\" "},
         -1},
    };
    std::map<std::string, std::unique_ptr<FakeProcess>> processes;
    auto pid_of = [&](const std::string &title) -> std::string {
        if (title == kGone) return "2147483647";
        if (title == kSelf) return std::to_string(getpid());
        auto &process = processes[title];
        if (!process) process = std::make_unique<FakeProcess>(title);
        EXPECT_TRUE(process->started()) << title;
        return std::to_string(process->pid());
    };
    for (const auto &c : cases) {
        std::string output = "  \n";
        for (const char *title : c.listed) output += pid_of(title) + "\n";
        SCOPED_TRACE(output);
        t::reset();
        t::script_shell_output(output);
        const std::string expected = c.client < 0 ? "0" : pid_of(c.listed[c.client]);
        EXPECT_EQ(std::to_string(getDhcpcdPid()), expected);
        ASSERT_EQ(t::shell_lines().size(), 1u);
        EXPECT_EQ(t::shell_lines()[0], "pgrep -f \"dhcpcd.*eth1\" ");
    }
}

// With the real pgrep, in a PID namespace of its own so no other process on
// the machine can match: nothing while no client runs (the lookup's own shell
// matches the pattern and is passed over), eth1's client once one runs, also
// beside an earlier client of eth10 and a process naming eth1's lease file,
// and nothing again once it is gone.
TEST_F(MgmtState, ClientPidOfARealProcess) {
    if (!t::is_root()) GTEST_SKIP() << "needs root: runs the lookup in a PID namespace";
    const auto out = t::in_namespaces(CLONE_NEWPID | CLONE_NEWNS, [] {
        std::string s = std::to_string(getDhcpcdPid());
        const FakeProcess eth10(kEth10Client);
        const FakeProcess watcher(kLeaseWatcher);
        s += " " + std::to_string(getDhcpcdPid());
        {
            const FakeProcess client(kEth1Client);
            if (!eth10.started() || !watcher.started() || !client.started())
                return std::string("setup");
            s += " " + std::to_string(getDhcpcdPid() == client.pid());
        }
        s += " " + std::to_string(getDhcpcdPid());
        return s;
    });
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "0 0 1 0") << "none, only others, the client, none again";
}

}  // namespace
