#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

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

// The first listed process that still runs; 2147483647 lies above any pid.
TEST_F(MgmtState, ClientPidFromTheLookupOutput) {
    const std::string self = std::to_string(getpid());
    const struct {
        std::string output;
        int pid;
    } cases[] = {
        {"", 0},
        {"  \n", 0},
        {"2147483647\n", 0},
        {self + "\n", getpid()},
        {self + "\n1\n", getpid()},
        {"2147483647\n" + self + "\n", getpid()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        t::reset();
        t::script_shell_output(c.output);
        EXPECT_EQ(getDhcpcdPid(), c.pid);
        ASSERT_EQ(t::shell_lines().size(), 1u);
        EXPECT_EQ(t::shell_lines()[0], "pgrep -f \"dhcpcd.*eth1\" ");
    }
}

// With the real pgrep, in a PID namespace of its own so no other process on
// the machine can match: nothing while no client runs (the lookup's own shell
// matches the pattern and is passed over), the client's pid once one does.
TEST_F(MgmtState, ClientPidOfARealProcess) {
    if (!t::is_root()) GTEST_SKIP() << "needs root: runs the lookup in a PID namespace";
    const auto out = t::in_namespaces(CLONE_NEWPID | CLONE_NEWNS, [] {
        std::string s = std::to_string(getDhcpcdPid());
        const pid_t client = fork();
        if (client == 0) {
            execl("/bin/sleep", "dhcpcd -b eth1", "30", static_cast<char *>(nullptr));
            _exit(127);
        }
        // Wait until the exec has replaced the forked copy's command line.
        const std::string cmdline = "/proc/" + std::to_string(client) + "/cmdline";
        for (int i = 0; i < 3000 && !t::sh("grep -q '^dhcpcd' " + cmdline); ++i) usleep(10 * 1000);
        s += " " + std::to_string(getDhcpcdPid() == client);
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
        s += " " + std::to_string(getDhcpcdPid());
        return s;
    });
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "0 1 0") << "none, the client, none again";
}

}  // namespace
