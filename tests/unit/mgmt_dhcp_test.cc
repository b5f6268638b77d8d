/*
 * Tests two lookups: adrsvc_get_dhcp_ip_info, which takes one value out of ifconfig's output
 * through a shell pipeline, and dhcpcd_get_info, which reads a key's value from a lease file. The
 * first group scripts the shell's output and inspects the recorded command lines, then runs the
 * pipeline once against a real interface inside namespaces. The second group works on files in a
 * temporary directory. Buffers in both are prefilled with a marker byte, so a test can tell a NUL
 * that was written from a byte that was left alone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "mgmt_support.h"
#include "testplatform.h"

namespace t = adrsvc::test;

namespace {

constexpr char kUntouched = 'U';

std::string ifconfig_line(const std::string &ifname, int field) {
    return "/sbin/ifconfig " + ifname + " | grep 'inet addr:' | cut -d: -f" +
           std::to_string(field) + " | awk '{ print $1}'";
}

// A value buffer larger than the 16 bytes the call writes, so writing past
// them shows.
struct IfconfigValue {
    char bytes[24];
    IfconfigValue() { std::memset(bytes, kUntouched, sizeof bytes); }
    // Exactly text, then NUL bytes up to 16, and nothing written beyond.
    void expect(const std::string &text) const {
        // A text of 15 characters is the longest that still leaves room for a NUL within the 16
        // bytes.
        ASSERT_LT(text.size(), 16u);
        EXPECT_EQ(std::string(bytes, text.size()), text);
        for (std::size_t i = text.size(); i < 16; ++i) EXPECT_EQ(bytes[i], '\0') << "byte " << i;
        for (std::size_t i = 16; i < sizeof bytes; ++i)
            EXPECT_EQ(bytes[i], kUntouched) << "byte " << i;
    }
};

class DhcpIpInfo : public ::testing::Test {
protected:
    void SetUp() override { t::reset(); }
};

// In the joined case the two addresses make 16 characters, "10.0.0.110.0.0.2", and the cut at 15
// drops the final 2.
TEST_F(DhcpIpInfo, KeysPickTheFieldAndOutputLosesSpacesAndNewlines) {
    const struct {
        const char *key;
        const char *output;
        int field;
        const char *value;
    } cases[] = {
        {"ip", "   10.1.1.5\n", 2, "10.1.1.5"},
        {"broadcast", "10.1.1.255\n", 3, "10.1.1.255"},
        {"netmask", "255.255.255.0\n", 4, "255.255.255.0"},
        {"ip", "10.0.0.1\n10.0.0.2\n", 2, "10.0.0.110.0.0."},  // joined, then cut at 15
        {"ip", "1234567890123456789012345\n", 2, "123456789012345"},
        {"ip", "", 2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " <- " + c.output);
        // Each case starts from a reset, so the count of one shell line below covers this case's
        // call alone.
        t::reset();
        t::script_shell_output(c.output);
        IfconfigValue v;
        // Compares pointers, not text: the call must return the caller's own buffer. The text is
        // checked by expect.
        EXPECT_EQ(adrsvc_get_dhcp_ip_info("eth1:0", c.key, v.bytes), v.bytes);
        v.expect(c.value);
        ASSERT_EQ(t::shell_lines().size(), 1u);
        EXPECT_EQ(t::shell_lines()[0], ifconfig_line("eth1:0", c.field));
    }
}

// The name ends up inside a shell command line, so a refusal has to come before any command is
// run. Keys are matched exactly, which is why "IP" is refused although "ip" is known.
TEST_F(DhcpIpInfo, RefusedNamesAndKeysRunNothingAndYieldEmpty) {
    const std::string too_long(120, 'e');  // would not fit the command line
    const struct {
        const char *ifname;
        const char *key;
    } cases[] = {
        {"eth1;reboot", "ip"},
        {"eth1 0", "ip"},
        {"eth1|x", "netmask"},
        {"", "ip"},
        {"$(id)", "ip"},
        {"eth1", "mtu"},
        {"eth1", "IP"},
        {"eth1", ""},
        {too_long.c_str(), "ip"},
        // ifconfig would take these as options.
        {"-a", "ip"},
        {"--help", "ip"},
        {"-", "netmask"},
        {"-eth1", "broadcast"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ifname) + " / " + c.key);
        t::reset();
        IfconfigValue v;
        adrsvc_get_dhcp_ip_info(c.ifname, c.key, v.bytes);
        v.expect("");
        // The streamed element is evaluated only when the check fails, so an empty list is not
        // indexed.
        EXPECT_TRUE(t::shell_lines().empty()) << t::shell_lines()[0];
    }
}

// The real pipeline over busybox's ifconfig, which prints the "inet addr:"
// form, bound at /sbin/ifconfig in a mount namespace of the test's own.
TEST_F(DhcpIpInfo, RealIfconfigOverAVethInterface) {
    if (!t::is_root()) GTEST_SKIP() << "needs root: network and mount namespaces";
    if (access("/bin/busybox", X_OK) != 0) GTEST_SKIP() << "needs /bin/busybox";
    const auto out = t::in_namespaces(CLONE_NEWNET | CLONE_NEWNS, [] {
        // Busybox chooses its applet from the name it is started by, so the bind mount over
        // /sbin/ifconfig is enough to make it act as ifconfig. The mount and the veth pair exist
        // only in the child's namespaces and need no clean-up.
        if (mount("/bin/busybox", "/sbin/ifconfig", nullptr, MS_BIND, nullptr) != 0 ||
            !t::sh(
                "ip link add mgmt0 type veth peer name mgmt1 && "
                "ip addr add 10.1.1.5/20 broadcast 10.1.15.255 dev mgmt0 && ip link set mgmt0 up"))
            return std::string("setup");
        std::string s;
        // With a /20 prefix the low four bits of the third octet belong to the host: the mask has
        // 240 there and the broadcast address has 15.
        for (const char *key : {"ip", "broadcast", "netmask"}) {
            char value[16];
            s += adrsvc_get_dhcp_ip_info("mgmt0", key, value);
            s += "|";
        }
        char value[16];
        // Here grep finds no line to pass on, so the value is empty and only the separator is
        // added.
        s += adrsvc_get_dhcp_ip_info("mgmt1", "ip", value);  // no IPv4 address
        s += "|";
        s += adrsvc_get_dhcp_ip_info("nosuch0", "ip", value);
        return s;
    });
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "10.1.1.5|10.1.15.255|255.255.240.0||")
        << "mgmt1 has no IPv4 address, nosuch0 does not exist";
}

// Lease files written to a private directory.
class LeaseFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/mgmt_lease_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/dhcpcd.info";
    }
    // The file has to go first, since rmdir removes only an empty directory.
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before a test reads it.
    void write(const std::string &content) { std::ofstream(path_) << content; }

    std::string dir_, path_;
};

// The value is everything after the first '=', newline included. In long_value_cut the key and '='
// take 8 of the piece's 127 characters, leaving 119 for the value; the remaining piece has no '='
// and changes nothing.
TEST_F(LeaseFile, ValueOfTheLastMatchingLine) {
    const std::string longer(200, 'a');
    const struct {
        const char *name;
        std::string content;
        const char *key;
        std::string value;  // empty: untouched
    } cases[] = {
        {"keeps_newline", "DHCPSID=10.1.1.1\n", "DHCPSID", "10.1.1.1\n"},
        {"no_newline_at_end", "DHCPSID=10.1.1.1", "DHCPSID", "10.1.1.1"},
        {"equals_in_value", "DHCPSID=a=b\n", "DHCPSID", "a=b\n"},
        {"later_line_wins", "DHCPSID=1\nOTHER=x\nDHCPSID=2\n", "DHCPSID", "2\n"},
        {"empty_value", "DHCPSID=\n", "DHCPSID", "\n"},
        {"line_beginning_with_equals", "=10.1.1.1\n", "DHCPSID", ""},
        {"key_only_a_prefix", "DHCPSIDX=1\nDHCP=2\n", "DHCPSID", ""},
        {"no_equals", "DHCPSID\n", "DHCPSID", ""},
        {"missing_key", "OTHER=1\n\n", "DHCPSID", ""},
        // A long line arrives in pieces of 127 characters, each a line of its own.
        {"long_value_cut", "DHCPSID=" + longer + "\n", "DHCPSID", std::string(119, 'a')},
        {"key_in_second_piece", std::string(127, 'z') + "DHCPSID=late\n", "DHCPSID", "late\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write(c.content);
        // The call fills 128 bytes; the 12 beyond them must keep the marker.
        char value[140];
        std::memset(value, kUntouched, sizeof value);
        dhcpcd_get_info(path_.c_str(), c.key, value);
        // Without a match not even the padding may be written, so the whole buffer is compared.
        if (c.value.empty()) {
            EXPECT_EQ(std::string(value, sizeof value), std::string(sizeof value, kUntouched));
            continue;
        }
        EXPECT_EQ(std::string(value, c.value.size()), c.value);
        for (std::size_t i = c.value.size(); i < 128; ++i)
            ASSERT_EQ(value[i], '\0') << "byte " << i;
        for (std::size_t i = 128; i < sizeof value; ++i)
            ASSERT_EQ(value[i], kUntouched) << "byte " << i;
    }
}

// The lease file is a FIFO here, so the reader stays blocked on it while the
// test looks at the descriptor it holds: it must not pass to commands that
// other threads start meanwhile.
TEST_F(LeaseFile, IsHeldCloseOnExec) {
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    char value[128] = "";
    std::thread reader([&] { dhcpcd_get_info(path_.c_str(), "DHCPSID", value); });
    // Opening either end of a FIFO blocks until the other end is opened too, so returning from
    // here means the reader has reached its open.
    const int writer = open(path_.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
    ASSERT_GE(writer, 0);
    int flags = -1;
    // The reader's descriptor may not be listed yet at the first look, so this polls for up to 500
    // times 10 ms, about 5 seconds. The test's own writing end is on the same path and is skipped.
    for (int i = 0; i < 500 && flags < 0; ++i) {
        flags = t::open_flags_of(path_, writer);
        if (flags < 0) usleep(10 * 1000);
    }
    // Qualified because the fixture's own write hides the system call.
    ASSERT_EQ(::write(writer, "DHCPSID=x\n", 10), 10);
    // Closing the only writer gives the reader its end of file. It looks for the last matching
    // line, so it reads on until then and the join depends on this.
    close(writer);
    reader.join();
    EXPECT_STREQ(value, "x\n");
    // Checked only after the join, because leaving the test with a joinable thread would terminate
    // the process.
    ASSERT_GE(flags, 0) << "the reader's descriptor was not found";
    EXPECT_NE(flags & O_CLOEXEC, 0) << "the lease file is inherited across exec";
}

TEST_F(LeaseFile, MissingFileLeavesValueUntouched) {
    char value[128];
    std::memset(value, kUntouched, sizeof value);
    dhcpcd_get_info((dir_ + "/absent.info").c_str(), "DHCPSID", value);
    EXPECT_EQ(std::string(value, sizeof value), std::string(sizeof value, kUntouched));
}

}  // namespace
