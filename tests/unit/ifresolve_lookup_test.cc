/*
 * Tests two ways from an IP address to an interface index. adrsvc_inet2ifindex asks the address
 * service for its list and searches the reply, so its tests script transport replies;
 * adrsvc_ip2ifindex reads the output of a shell command, so its tests script that text. They
 * report a miss differently: the first returns ADRSVC_ERR_ADDR_NOT_FOUND and leaves the index
 * alone, the second returns 0 and sets the index to 0. Expected indexes come from
 * adrsvc_kifname2ifindex, which both groups of tests rely on.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "addresses.h"
#include "capture_support.h"
#include "query_support.h"

namespace t = adrsvc::test;
using adrsvc::Row;
using t::address_list;
using t::v4;
using t::v6;
using Entry = t::ListEntry;

namespace {

constexpr uint32_t kEndpoint = 9;
// A marker placed in the index before a call, to tell an output left alone from one set to 0.
constexpr if_index kUntouched = 0x5EEDF00Du;

// Use it with names the mapping knows: for one that matches no pattern the mapping still returns
// 0, and this gives index 0 without a failure.
if_index index_of(const char *name) {
    if_index index = 0;
    EXPECT_EQ(adrsvc_kifname2ifindex(name, &index), 0) << name;
    return index;
}

class InetToIndex : public t::QueryTest {};

TEST_F(InetToIndex, FirstEntryHoldingTheAddressWinsOverAllInterfaces) {
    const ip_addr sought = v6("2001:db8::7");
    // The sought address stands second and third, so the result shows both that a non-matching
    // entry is skipped and that the search stops at the first match.
    t::push(t::reply(address_list({{index_of("eth1"), v4("10.0.0.7")},
                                   {index_of("vsan10"), sought},
                                   {index_of("pc3"), sought}})));
    if_index index = 0;
    EXPECT_EQ(adrsvc_inet2ifindex(kEndpoint, &sought, &index), ADRSVC_OK);
    EXPECT_EQ(index, index_of("vsan10"));
    const t::SendCall sent = t::sent_along(Row::get_if_inet_addrs, kEndpoint);
    // Four 0xFF bytes where an interface would stand ask for the addresses of all interfaces.
    EXPECT_EQ(sent.payload, (t::Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    t::waited_along(Row::get_if_inet_addrs);
}

// An index of 0 means that none was given. Without one a link-local address is refused before the
// transport is used, because several interfaces may hold the same address.
TEST_F(InetToIndex, LinkLocalNeedsAnIndexBeforeAnythingIsSent) {
    struct Case {
        ip_addr addr;
        bool link_local;
    };
    ip_addr v4_fe80 = v4("254.128.0.1");  // fe80 bytes, but IPv4
    // The values lie on both sides of fe80::/10: fe80 and febf are inside it, fe40 and fec0
    // outside. The IPv4 address begins with the same bytes FE 80, so the family has to be checked
    // before the prefix.
    const Case cases[] = {
        {v6("fe80::1"), true},  {v6("febf::1"), true}, {v6("fec0::1"), false},
        {v6("fe40::1"), false}, {v4_fe80, false},
    };
    for (const Case &c : cases) {
        char text[64];
        snprintf_ipaddr(text, &c.addr);
        SCOPED_TRACE(text);
        t::reset();
        if_index index = 0;
        // No reply is queued, so an address that passes the check is sent and times out. The
        // timeout is therefore the sign that it was not refused.
        EXPECT_EQ(adrsvc_inet2ifindex(kEndpoint, &c.addr, &index),
                  c.link_local ? ADRSVC_ERR_INVALID_ADDR : ADRSVC_ERR_SYSTEM_ERRNO(ETIMEDOUT));
        EXPECT_EQ(t::sends().size(), c.link_local ? 0u : 1u);
        EXPECT_EQ(index, 0u);
    }
}

// Sub-interfaces sharing a MAC share a link-local address: with an index the
// address is sought on that interface only. Other addresses are sought on
// every interface, whatever index is given.
TEST_F(InetToIndex, LinkLocalIsSoughtOnTheInterfaceGivenOnly) {
    const ip_addr link_local = v6("fe80::1");
    const ip_addr global = v6("2001:db8::1");
    // The port comes before its sub-interface for both addresses. A search that ignored the given
    // index would answer ips2-4 for the link-local address on ips2-4.10.
    const std::vector<Entry> entries = {{index_of("ips2-4"), link_local},
                                        {index_of("ips2-4.10"), link_local},
                                        {index_of("ips2-4"), global},
                                        {index_of("ips2-4.10"), global}};
    struct Case {
        const char *name;
        const ip_addr &addr;
        const char *given;
        uint32_t status;
        const char *found;  // null: *index stays as given
    };
    const Case cases[] = {
        {"link-local on the sub-interface", link_local, "ips2-4.10", ADRSVC_OK, "ips2-4.10"},
        {"link-local on the port", link_local, "ips2-4", ADRSVC_OK, "ips2-4"},
        {"link-local on an interface without it", link_local, "eth1", ADRSVC_ERR_ADDR_NOT_FOUND,
         nullptr},
        {"global: the first interface holding it", global, "ips2-4.10", ADRSVC_OK, "ips2-4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t::reset();
        t::push(t::reply(address_list(entries)));
        // The index is both input and output: it names the interface to search and receives the
        // result.
        if_index index = index_of(c.given);
        EXPECT_EQ(adrsvc_inet2ifindex(kEndpoint, &c.addr, &index), c.status);
        EXPECT_EQ(index, index_of(c.found ? c.found : c.given));
        // The request asks for all interfaces even when an index is given, so the restriction to
        // one interface is applied to the reply.
        EXPECT_EQ(t::sends().at(0).payload, (t::Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    }
}

TEST_F(InetToIndex, NoMatchAndEmptyListAreNotFoundWithTheIndexUntouched) {
    const ip_addr sought = v4("10.0.0.9");
    const ip_addr same_bytes_v6 = [] {
        ip_addr a{ADRSVC_AF_IPV6, {10, 0, 0, 9}};
        return a;
    }();
    for (const auto &entries :
         {std::vector<Entry>{}, std::vector<Entry>{{index_of("eth1"), v4("10.0.0.1")},
                                                   {index_of("pc3"), same_bytes_v6}}}) {
        SCOPED_TRACE(entries.size());
        t::reset();
        t::push(t::reply(address_list(entries)));
        if_index index = kUntouched;
        EXPECT_EQ(adrsvc_inet2ifindex(kEndpoint, &sought, &index), ADRSVC_ERR_ADDR_NOT_FOUND);
        EXPECT_EQ(index, kUntouched);
    }
}

// A failed exchange must come back with its own status and not as an address that was not found,
// since the caller learns nothing about the address from it.
TEST_F(InetToIndex, PassesTheFetchStatusOn) {
    const ip_addr sought = v4("10.0.0.9");
    for (const t::ExchangeFailure &f : t::kExchangeFailures) {
        SCOPED_TRACE(f.name);
        t::reset();
        f.script();
        if_index index = kUntouched;
        EXPECT_EQ(adrsvc_inet2ifindex(kEndpoint, &sought, &index), f.status);
        EXPECT_EQ(index, kUntouched);
    }
    // A count promising more entries than the reply holds.
    t::reset();
    // The header takes 8 bytes and an entry 28, so a count of 2 needs 8 + 56 = 64 bytes, while
    // this reply has 36. It is refused as a whole, although the first entry is complete.
    t::push(t::reply(t::Payload().u32(0).be32(2).fill(28, 0)));
    if_index index = kUntouched;
    EXPECT_EQ(adrsvc_inet2ifindex(kEndpoint, &sought, &index), ADRSVC_ERR_BAD_REPLY);
    EXPECT_EQ(index, kUntouched);
}

class IpToIndex : public t::CaptureTest {};

TEST_F(IpToIndex, ListsTheAddressesWithTheAddressTextAsAFixedPattern) {
    const std::string path = t::capture_path();
    for (const auto &[addr, text] :
         {std::pair{v4("10.1.2.3"), "10.1.2.3"}, std::pair{v6("2001:db8::1"), "2001:db8::1"}}) {
        SCOPED_TRACE(text);
        t::reset();
        t::script_shell_output("");
        if_index index = kUntouched;
        EXPECT_EQ(adrsvc_ip2ifindex(&addr, &index), 0);
        EXPECT_EQ(index, 0u);
        EXPECT_EQ(t::shell_lines(),
                  (std::vector<std::string>{
                      std::string("ip addr | grep -F \" ") + text + "/\" | grep inet > " + path,
                      "rm -f " + path}));
    }
    // No text, no command.
    t::reset();
    // The null address has no text form; a pattern built from it would not name an address, so the
    // lookup ends as a miss before the shell is used.
    const ip_addr none = inet_addr_null;
    if_index index = kUntouched;
    EXPECT_EQ(adrsvc_ip2ifindex(&none, &index), 0);
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(t::shell_lines().empty());
}

TEST_F(IpToIndex, TakesTheNameFromTheFirstLineHoldingTheAddress) {
    struct Case {
        const char *name;
        std::string output;
        int result;
        const char *interface;  // null: *index 0
        // Cases that leave this out look for the IPv4 address; the IPv6 ones set their own.
        const char *sought = "10.1.2.3";
    };
    // The words take 24 characters and the spaces 226, so a name added here starts at character
    // 251. A line keeps 255, which leaves 5 characters of "vsan1234567890", namely "vsan1".
    const std::string six_words_to_250 = "inet 10.1.2.3/24 b c d e" + std::string(226, ' ');
    // The first part has 49 characters and the padding 220, so the sought address starts beyond
    // the cut at 255. It must be dropped with the rest of its line, not read as a line of its own.
    const std::string cut_line = "inet 10.9.9.9/24 brd 10.9.9.255 scope global eth1" +
                                 std::string(220, ' ') + "inet 10.1.2.3/24 scope global pc3\n";
    // The position of the name shifts with the optional words, so the cases vary their number from
    // five to nine. A line holds the address only if it follows inet directly and carries a
    // numeric prefix length; after peer it belongs to the other end. The label eth1:0 matches no
    // known name and gives index 0 with result 0, while vsanX has a known prefix but no number and
    // gives -1.
    const Case cases[] = {
        {"seven words", "    inet 10.1.2.3/24 brd 10.1.2.255 scope global eth1\n", 0, "eth1"},
        {"eight words: an alias label",
         "    inet 10.1.2.3/24 brd 10.1.2.255 scope global secondary eth1:0\n", 0, nullptr},
        {"seven words: flags without a broadcast",
         "    inet 10.1.2.3/24 scope global dynamic noprefixroute pc3\n", 0, "pc3"},
        {"nine words: secondary with a flag",
         "    inet 10.1.2.3/24 brd 10.1.2.255 scope global secondary noprefixroute vsan10\n", 0,
         "vsan10"},
        {"nine words: the eighth a flag",
         "    inet 10.1.2.3/24 brd 10.1.2.255 scope global dynamic noprefixroute eth1\n", 0,
         "eth1"},
        {"five words: a /32", "    inet 10.1.2.3/32 scope global pc3\n", 0, "pc3"},
        {"six words: a secondary without broadcast",
         "    inet 10.1.2.3/24 scope global secondary ips2-4\n", 0, "ips2-4"},
        {"seven words: a metric", "    inet 10.1.2.3/24 metric 50 scope global vsan10\n", 0,
         "vsan10"},
        {"an IPv6 line names no interface", "    inet6 2001:db8::1/64 scope global\n", 0, nullptr,
         "2001:db8::1"},
        {"five words of an IPv6 line", "    inet6 2001:db8::1/64 scope global nodad \n", 0, nullptr,
         "2001:db8::1"},
        {"no output", "", 0, nullptr},
        {"the address as a peer", "    inet 10.5.5.1 peer 10.1.2.3/32 scope global pc3\n", 0,
         nullptr},
        {"a peer line passed over for the holder",
         "    inet 10.5.5.1 peer 10.1.2.3/32 scope global pc3\n"
         "    inet 10.1.2.3/24 brd 10.1.2.255 scope global ips2-4\n",
         0, "ips2-4"},
        {"no prefix length", "    inet 10.1.2.3/ brd 10.1.2.255 scope global pc3\n", 0, nullptr},
        {"not a prefix length", "    inet 10.1.2.3/2x brd 10.1.2.255 scope global pc3\n", 0,
         nullptr},
        {"not an address line", "    link 10.1.2.3/24 brd 10.1.2.255 scope global pc3\n", 0,
         nullptr},
        {"the first line holding it",
         "inet 10.1.2.3/24 brd 10.1.2.255 scope global pc3\n"
         "inet 10.1.2.3/32 brd 10.1.2.3 scope host ips2-4\n",
         0, "pc3"},
        {"a carriage return ends the line",
         "inet 10.1.2.3/24 brd 10.1.2.255 scope global pc3\rsecondary extra\n", 0, "pc3"},
        {"a known prefix that does not parse",
         "inet 10.1.2.3/24 brd 10.1.2.255 scope global vsanX\n", -1, nullptr},
        {"a name beyond its field", "inet 10.1.2.3/24 brd 10.1.2.255 scope global pc3.4097\n", -1,
         nullptr},
        {"an over-long word counts once",
         "inet 10.1.2.3/24 brd" + std::string(100, 'a') + " scope global ips2-4\n", 0, "ips2-4"},
        {"an over-long name is cut", "inet 10.1.2.3/24 b c d ips2-4" + std::string(100, 'x') + "\n",
         0, "ips2-4"},
        {"a line is cut to 255", six_words_to_250 + "vsan1234567890 eth1\n", 0, "vsan1"},
        {"the rest of a cut line is no line", cut_line, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t::reset();
        t::script_shell_output(c.output);
        const ip_addr addr = t::address(c.sought);
        if_index index = kUntouched;
        EXPECT_EQ(adrsvc_ip2ifindex(&addr, &index), c.result);
        // The index is 0 whenever no interface results, also where the call returns -1, so the
        // marker must be gone in both cases.
        EXPECT_EQ(index, c.interface ? index_of(c.interface) : 0u);
        // The capture file must be removed even when the search ends before the last line or the
        // name fails to parse.
        EXPECT_FALSE(t::stands(t::capture_path()));
    }
}

// Unlike the default gateway lookup, which returns -1 here, this one reports a capture that cannot
// start just as it reports an address no line holds.
TEST_F(IpToIndex, MissesWhenTheCaptureCannotStart) {
    const t::BlockedCapturePath blocked;
    const ip_addr addr = v4("10.1.2.3");
    if_index index = kUntouched;
    EXPECT_EQ(adrsvc_ip2ifindex(&addr, &index), 0);
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(t::shell_lines().empty());
}

}  // namespace
