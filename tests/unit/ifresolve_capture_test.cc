/*
 * Tests the shell capture behind the route and address lookups, then the default gateway lookup
 * built on it. popen_workaround runs a command with its output sent to a file at a known path and
 * returns a stream on that file; pclose_workaround removes the file. The tests compare the
 * recorded shell lines, the text read back and whether anything still stands at the path. The
 * gateway tests feed scripted command output through the same route, so they do not depend on the
 * host's routing table.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture_support.h"

namespace t = adrsvc::test;

namespace {

std::string read_all(FILE *stream) {
    std::string text;
    // c is an int so that EOF stays distinct from a byte of value 0xFF.
    for (int c; (c = std::fgetc(stream)) != EOF;) text += static_cast<char>(c);
    return text;
}

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Capture : public t::CaptureTest {};

// The cases run real commands. The file is examined while the stream is open, since closing it
// removes the file.
TEST_F(Capture, RunsTheCommandIntoAPrivateFileThatPcloseRemoves) {
    struct Case {
        const char *command;
        const char *output;
    };
    const Case cases[] = {
        {"printf 'a\\nb\\n'", "a\nb\n"},
        {"true", ""},
        {"exit 3", ""},
        {"(echo out; echo err >&2)", "out\n"},  // standard error is not captured
    };
    const std::string path = t::capture_path();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        t::reset();
        FILE *stream = popen_workaround(c.command, "w");  // the mode is not used
        ASSERT_NE(stream, nullptr);
        struct stat st;
        // lstat does not follow links, so a symbolic link at the path would fail the regular-file
        // check instead of passing as its target.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(read_all(stream), c.output);
        // The command's own exit status is not reported: "exit 3" gives 0 here as well.
        EXPECT_EQ(pclose_workaround(stream), 0);
        // Exactly two commands reach the shell, the redirected one and the removal, in this order.
        EXPECT_EQ(t::shell_lines(), (std::vector<std::string>{std::string(c.command) + " > " + path,
                                                              "rm -f " + path}));
        EXPECT_FALSE(t::stands(path));
    }
}

// The link points at a file whose content must survive. If the capture were written through the
// link, that file would hold "captured" instead of "precious".
TEST_F(Capture, ReplacesWhateverStandsAtThePathWithoutFollowingLinks) {
    const std::string path = t::capture_path();
    char dir_template[] = "/tmp/ifresolve_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string target = std::string(dir_template) + "/own";
    for (bool as_link : {true, false}) {
        SCOPED_TRACE(as_link ? "planted link" : "leftover file");
        // Written again in both rounds, so the check at the end does not rest on what the first
        // round left.
        std::ofstream(target) << "precious\n";
        if (as_link) {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        } else {
            std::ofstream(path) << "stale\n";
        }
        FILE *stream = popen_workaround("echo captured", "r");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(read_all(stream), "captured\n");
        pclose_workaround(stream);
        EXPECT_EQ(file_text(target), "precious\n");
        // Also clears the way for the second round, which creates a plain file at the same path.
        EXPECT_FALSE(t::stands(path));
    }
    // The file goes first because rmdir removes only an empty directory.
    unlink(target.c_str());
    rmdir(dir_template);
}

TEST_F(Capture, RefusesAndRunsNothingWhenTheFileCannotBeMadeOrTheLineIsCut) {
    {
        // The path is blocked only within these braces; the second half needs it free, so that the
        // length of the line is the sole reason for the refusal.
        const t::BlockedCapturePath blocked;
        EXPECT_EQ(popen_workaround("echo x", "r"), nullptr);
    }
    const std::string path = t::capture_path();

    // With the redirection this line exceeds 127 characters.
    const std::string long_command = "echo " + std::string(120 - path.size(), 'x');
    // For a path of n characters the line has 5 + (120 - n) + 3 + n = 128 characters, one too many
    // whatever n is. The call must refuse it, as a cut line would redirect to a different path.
    EXPECT_EQ(popen_workaround(long_command.c_str(), "r"), nullptr);
    // Nothing is reset in between, so this covers both refusals.
    EXPECT_TRUE(t::shell_lines().empty());
}

// Text that does not parse leaves the zero address, so the callers here pass only well-formed
// addresses.
in_addr address(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// A line counts when its first word is default, and the word after its first via must be a dotted
// IPv4 address. Later lines override earlier ones only if they supply such an address, so an IPv6
// or interface-only route does not erase a gateway already found.
TEST_F(Capture, DefaultGatewayIsTheLastDefaultRouteNamingAnIPv4One) {
    struct Case {
        const char *name;
        std::string output;
        int result;
        const char *gateway;  // null: untouched
    };
    // The long-line cases turn on pieces of 99 characters. After 98 x's and a space the next piece
    // starts with "default" and counts; after 95 x's and a space the first piece ends in "def", so
    // neither piece has the word. Words that are too long must be rejected or skipped whole:
    // cutting one could turn it into "default" or into a valid address.
    const Case cases[] = {
        {"no route", "", -1, nullptr},
        {"no default route", "broadcast 10.1.0.255 dev eth1 table local proto kernel\n", -1,
         nullptr},
        {"two default routes",
         "default via 10.0.0.1 dev eth1\ndefault via 10.0.0.2 dev vsan10 metric 5\n", 0,
         "10.0.0.2"},
        {"the last with a gateway", "default via 10.0.0.1 dev eth1\ndefault dev pc3 scope link\n",
         0, "10.0.0.1"},
        {"the last with an IPv4 gateway",
         "default via 10.0.0.1 dev eth1\ndefault via 2001:db8::1 dev pc3 metric 1024\n", 0,
         "10.0.0.1"},
        {"only an interface", "default dev eth1 scope link\n", -1, nullptr},
        {"only an IPv6 gateway", "default via 2001:db8::1 dev eth1 metric 1024 pref medium\n", -1,
         nullptr},
        {"only IPv6 and an interface",
         "default dev eth1 scope link\ndefault via fe80::1 dev pc3 metric 1024\n", -1, nullptr},
        {"a later number does not replace the gateway",
         "default via 10.0.0.1 dev eth1\ndefault via 1 dev pc3\n", 0, "10.0.0.1"},
        {"no third word", "default via\n", -1, nullptr},
        {"a number is no dotted address", "default via 1 dev eth1\n", -1, nullptr},
        {"a hex number is no dotted address", "default via 0x0a000001 dev eth1\n", -1, nullptr},
        {"three parts are no dotted address", "default via 10.0.1 dev eth1\n", -1, nullptr},
        {"default as a table name", "10.1.0.0/16 via 10.9.9.9 dev eth1 table default\n", -1,
         nullptr},
        {"a route of the table named default with a source",
         "10.250.0.0/16 dev eth1 table default src 10.1.1.5\n", -1, nullptr},
        {"a device named mydefault after the default",
         "default via 10.0.0.1 dev eth1\n10.9.0.0/16 dev mydefault src 10.8.8.1\n", 0, "10.0.0.1"},
        {"default not the first word", "unicast default via 10.0.0.3 dev eth1\n", -1, nullptr},
        {"through a nexthop object", "default nhid 1 via 10.0.0.3 dev eth1 metric 5\n", 0,
         "10.0.0.3"},
        {"with a TOS", "default tos 0x10 via 10.0.0.4 dev eth1\n", 0, "10.0.0.4"},
        {"a named TOS and a metric", "default tos CS1 via 10.0.0.5 dev eth1 metric 7\n", 0,
         "10.0.0.5"},
        {"multipath: the next hops are lines of their own",
         "default proto static metric 20 \n\tnexthop via 10.0.0.6 dev eth1 weight 1 \n", -1,
         nullptr},
        {"an IPv6 route through an IPv4 gateway", "default via inet 10.0.0.7 dev eth1\n", -1,
         nullptr},
        {"the word after the first via", "default via fe80::1 dev via 10.0.0.8\n", -1, nullptr},
        {"a long line in pieces, default in the second",
         std::string(98, 'x') + " default via 10.0.0.4\n", 0, "10.0.0.4"},
        {"a long line in pieces, default split", std::string(95, 'x') + " default via 10.0.0.5\n",
         -1, nullptr},
        {"an over-long word before via",
         "default tos" + std::string(40, 'x') + " via 10.0.0.6 dev eth1\n", 0, "10.0.0.6"},
        {"an over-long first word is not default",
         "default" + std::string(40, 'x') + " via 10.0.0.6 dev eth1\n", -1, nullptr},
        {"an over-long gateway word is none", "default via 10.0.0.77777777777777777777\n", -1,
         nullptr},
        {"an over-long word whose cut would parse", "default via 0x00000000000000001zz\n", -1,
         nullptr},
    };
    const std::string path = t::capture_path();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t::reset();
        t::script_shell_output(c.output);
        // An address that occurs in none of the scripted outputs, so a gateway left alone cannot
        // be mistaken for one that was found.
        const in_addr untouched = address("192.0.2.99");
        in_addr gateway = untouched;
        EXPECT_EQ(adrsvc_get_default_gw(&gateway), c.result);
        // On failure the caller's variable must keep its value, so a caller can preset a fallback.
        EXPECT_EQ(gateway.s_addr, (c.gateway ? address(c.gateway) : untouched).s_addr);
        // The text is compared exactly, including the two spaces after grep.
        EXPECT_EQ(t::shell_lines(),
                  (std::vector<std::string>{
                      "/sbin/ip route show table all | grep  default > " + path, "rm -f " + path}));
        EXPECT_FALSE(t::stands(path));
    }
}

// Here a capture that cannot start is an error, with the gateway left alone and no command run.
TEST_F(Capture, DefaultGatewayFailsWhenTheCaptureCannotStart) {
    const t::BlockedCapturePath blocked;
    in_addr gateway = address("192.0.2.99");
    EXPECT_EQ(adrsvc_get_default_gw(&gateway), -1);
    EXPECT_EQ(gateway.s_addr, address("192.0.2.99").s_addr);
    EXPECT_TRUE(t::shell_lines().empty());
}

}  // namespace
