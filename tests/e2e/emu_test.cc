// The services emulator: what it answers to every message type and how it
// traces each, its fault knobs, and the daemon's start, stop and
// configuration errors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <adrsvc_platform.h>
#include "addresses.h"
#include "adrsvc_messages.h"
#include "emu_fixture.h"
#include "query_support.h"

namespace {

using adrsvc::facts;
using adrsvc::Form;
using adrsvc::kMessages;
using adrsvc::kServiceNode;
using adrsvc::Message;
using adrsvc::message_of;
using adrsvc::MessageFacts;
using adrsvc::test::be32_at;
using adrsvc::test::index_of;
using adrsvc::test::TransportDir;

// Request builders: bytes as the library puts them on the wire.
struct Bytes : std::vector<uint8_t> {
    // The builders append and return *this, so calls chain. A chain begun on a temporary has to be
    // copied within the same expression, as the case tables do.
    Bytes &be(uint32_t v) { return native(htonl(v)); }
    // For fields that travel in host order. The VRRP interface requests carry their index this
    // way, as native(index_of(name)), where the other requests use index().
    Bytes &native(uint32_t v) { return raw(&v, 4); }
    Bytes &index(const char *name) { return native(hton_if_index(index_of(name))); }
    Bytes &raw(const void *p, size_t n) {
        auto b = static_cast<const uint8_t *>(p);
        insert(end(), b, b + n);
        return *this;
    }
    Bytes &zeros(size_t n) {
        insert(end(), n, 0);
        return *this;
    }
    // Appends the whole ip_addr record as it lies in memory, with the family in host order. The
    // VRRP case with stray trailing bytes spells out the same record by hand: 4 family bytes, 4
    // address bytes and 12 more.
    Bytes &ipv4(const char *text) {
        const ip_addr a = adrsvc::test::v4(text);
        return raw(&a, sizeof a);
    }
};

// Bytes expected at one offset of a reply. Parts of the reply that no Field covers are not
// compared.
struct Field {
    size_t offset;
    Bytes bytes;
};

// One request and its expected answer. When status is not 0 the loop looks at neither length nor
// fields, so such cases leave them 0 and empty.
struct AnswerCase {
    const char *what;
    // Service and type are written as numbers, not taken from the catalogue, so a changed
    // catalogue value shows up as a message without an answer case.
    uint32_t sap;
    uint32_t type;
    Bytes request;
    uint32_t status;
    uint32_t length;
    std::vector<Field> fields;
};

// Gives the tests their suite name; the fixture's SetUp and TearDown give each test a directory
// and endpoint of its own.
class Emulator : public TransportDir {};

// One emulator answers all cases in turn. An unknown interface is rejected, while an unknown VSAN
// or MPLS value is answered with status 0 and the count 0xFFFFFFFF, which is -1 as a signed
// number.
TEST_F(Emulator, AnswersEveryMessageTypeOfTheSampleSwitch) {
    start_emulator();
    // An address entry takes 28 bytes: index 4, address record 20, prefix length 4. After 8 header
    // bytes, the three addresses of eth1 make 8 + 3 * 28 = 92. The reply for all VSANs has a
    // 4-byte count, then a list of 8 + 28 = 36 bytes at offset 4 and one of 8 + 2 * 28 = 64 at
    // offset 40.
    const AnswerCase cases[] = {
        {"configuration of eth1",
         35,
         1194,
         Bytes().index("eth1"),
         0,
         24,
         {{4, Bytes().index("eth1")}, {8, Bytes().be(1500).be(1)}}},
        {"addresses of an interface without any",
         35,
         1193,
         Bytes().index("ips1-2"),
         0,
         8,
         {{0, Bytes().be(0).be(0)}}},
        {"addresses of eth1",
         35,
         1193,
         Bytes().index("eth1"),
         0,
         8 + 3 * 28,
         {{4, Bytes().be(3).index("eth1").ipv4("192.168.10.21").be(24)}}},
        {"addresses of all interfaces",
         35,
         1193,
         Bytes().be(0xFFFFFFFFu),
         0,
         8 + 11 * 28,
         {{4, Bytes().be(11).index("eth1")}}},
        {"unknown interface", 35, 1194, Bytes().index("pc9"), ADRSVC_ERR_REJECTED, 0, {}},
        {"vsan 1",
         35,
         863,
         Bytes().be(1).zeros(4),
         0,
         36,
         {{0, Bytes().be(1).be(1).index("vsan1").ipv4("10.1.1.1").be(24)}}},
        {"unknown vsan", 35, 863, Bytes().be(99).zeros(4), 0, 8, {{4, Bytes().be(0xFFFFFFFFu)}}},
        {"all vsans",
         35,
         864,
         Bytes(),
         0,
         4 + 36 + 64,
         {{0, Bytes().be(2).be(1).be(1)}, {40, Bytes().be(10).be(2).index("vsan10")}}},
        {"mpls routes",
         35,
         877,
         Bytes().be(100),
         0,
         4 + 2 * 16,
         {{0, Bytes().be(2).index("ips1-1")}, {16, Bytes().be(16001).index("pc1")}}},
        {"mpls value without routes", 35, 877, Bytes().be(200), 0, 4, {{0, Bytes().be(0)}}},
        {"unknown mpls value", 35, 877, Bytes().be(7), 0, 4, {{0, Bytes().be(0xFFFFFFFFu)}}},
        {"interface address",
         35,
         862,
         Bytes().zeros(4).be(4).zeros(104).index("eth1"),
         0,
         124,
         {{8, Bytes().be(0)}, {112, Bytes().be(0xc0a80a15).be(0xffffff00).be(0xc0a80aff)}}},
        {"interface address unknown",
         35,
         862,
         Bytes().zeros(4).be(4).zeros(104).index("pc1"),
         0,
         124,
         {{8, Bytes().be(1)}}},
        {"vrrp master",
         70,
         1488,
         Bytes().ipv4("10.20.1.254").zeros(8),
         0,
         24,
         {{0, Bytes().be(1)}, {20, Bytes().index("ips1-1")}}},
        {"vrrp backup",
         70,
         1488,
         Bytes().ipv4("172.16.100.254").zeros(8),
         0,
         24,
         {{0, Bytes().be(0)}, {20, Bytes().index("pc2.100")}}},
        {"vrrp master, IPv4 record with stray trailing bytes",
         70,
         1488,
         Bytes()
             .native(ADRSVC_AF_IPV4)
             .be(0x0a1401fe)
             .be(0xffffffffu)
             .be(0xffffffffu)
             .be(0xffffffffu)
             .zeros(8),
         0,
         24,
         {{0, Bytes().be(1)}}},
        {"vrrp unknown address",
         70,
         1488,
         Bytes().ipv4("10.9.9.9").zeros(8),
         ADRSVC_ERR_REJECTED,
         0,
         {}},
        {"vrrp interface state",
         70,
         1489,
         Bytes().zeros(4).native(index_of("ips1-1")).zeros(20),
         0,
         12,
         {{0, Bytes().be(1).be(1).be(100)}}},
        {"vrrp router state",
         70,
         6016,
         Bytes().zeros(4).native(index_of("ips1-1")).raw("\x01", 1).zeros(7),
         0,
         8,
         {{0, Bytes().be(0x01036400).be(0x0a1401fe)}}},
        {"vrrp unknown router",
         70,
         6016,
         Bytes().zeros(4).native(index_of("ips1-1")).raw("\x09", 1).zeros(7),
         ADRSVC_ERR_REJECTED,
         0,
         {}},
        {"context",
         36,
         888,
         Bytes().raw("management", 10).zeros(34),
         0,
         44,
         {{0, Bytes().raw("management", 10).zeros(22).be(2).be(0).be(1)}}},
        {"unknown context",
         36,
         888,
         Bytes().raw("nowhere", 7).zeros(37),
         0,
         44,
         {{40, Bytes().be(0)}}},
        {"request of the wrong length",
         35,
         1193,
         Bytes().index("eth1").zeros(1),
         ADRSVC_ERR_REJECTED,
         0,
         {}},
        {"type of another service", 70, 1193, Bytes().index("eth1"), ADRSVC_ERR_REJECTED, 0, {}},
    };
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.what);
        void *reply = nullptr;
        uint32_t len = 0;
        const kbx_addr dest{0xFE000000u, c.sap};
        // The limit of 50 counts the fixture's 20 ms units, so a request waits at most about a
        // second. An empty request goes out as a null pointer with length 0.
        ASSERT_EQ(adrsvclib_send_receive(endpoint_, c.type, dest,
                                         c.request.empty() ? nullptr : c.request.data(),
                                         static_cast<uint32_t>(c.request.size()), &reply, &len, 50),
                  c.status);
        if (c.status != 0) continue;
        EXPECT_EQ(len, c.length);
        for (const Field &f : c.fields) {
            // An ASSERT and not an EXPECT, because the memcmp after it would read past the end of
            // a reply that is too short.
            ASSERT_LE(f.offset + f.bytes.size(), len);
            EXPECT_EQ(std::memcmp(static_cast<uint8_t *>(reply) + f.offset, f.bytes.data(),
                                  f.bytes.size()),
                      0)
                << "at offset " << f.offset;
        }
        // A successful exchange hands the caller a malloc'd reply.
        std::free(reply);
    }
    // Every message of the catalogue has an answer that is no reject.
    for (const adrsvc::MessageFacts &m : adrsvc::kMessages)
        EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases),
                                [&](const AnswerCase &c) {
                                    // Service, type and status must all match, so the case that
                                    // sends type 1193 to service 70 and is rejected does not count
                                    // as an answer for 1193.
                                    return c.sap == m.sap && c.type == m.type && c.status == 0;
                                }))
            << m.name << " has no answer case";
}

TEST_F(Emulator, FaultKnobsShapeTheReplies) {
    // In this process, so the knobs can change between requests.
    char error[256];
    // The null first argument selects the sample switch, served in the directory that SetUp set
    // for this process.
    adrsvc_emu *emu = adrsvc_emu_start(nullptr, error, sizeof error);
    ASSERT_NE(emu, nullptr) << error;
    // The values follow from eth1's plain reply of 92 bytes with count 3. Truncating to 10 bytes
    // still leaves the count at offset 4 whole, so it reads 3. The bad count adds 5 and gives 8
    // with the length unchanged. The delay of 200 ms outlasts the wait limit of 5 units, 100 ms,
    // and so ends in the same timeout as a dropped reply.
    struct Case {
        const char *what;
        // The message type the fault applies to; 0 applies it to every type.
        uint32_t knob_type;
        adrsvc_emu_fault fault;
        uint32_t value;
        uint32_t status;
        uint32_t length;
        uint32_t count;
    } cases[] = {
        {"none", 1193, ADRSVC_EMU_FAULT_NONE, 0, 0, 8 + 3 * 28, 3},
        {"truncate", 1193, ADRSVC_EMU_FAULT_TRUNCATE, 10, 0, 10, 3},
        {"bad count", 1193, ADRSVC_EMU_FAULT_BAD_COUNT, 5, 0, 8 + 3 * 28, 8},
        {"reject every type", 0, ADRSVC_EMU_FAULT_REJECT, 0, ADRSVC_ERR_REJECTED, 0, 0},
        {"drop", 1193, ADRSVC_EMU_FAULT_DROP, 0, ADRSVC_ERR_SYSTEM | ETIMEDOUT, 0, 0},
        {"delay past the wait limit", 1193, ADRSVC_EMU_FAULT_DELAY_MS, 200,
         ADRSVC_ERR_SYSTEM | ETIMEDOUT, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both knobs are cleared before each case, since a fault stays set until replaced.
        // Otherwise the reject set for type 0 would still be there when the drop case runs on
        // 1193.
        adrsvc_emu_set_fault(emu, 0, ADRSVC_EMU_FAULT_NONE, 0);
        adrsvc_emu_set_fault(emu, 1193, ADRSVC_EMU_FAULT_NONE, 0);
        ASSERT_EQ(adrsvc_emu_set_fault(emu, c.knob_type, c.fault, c.value), 0);
        const if_index wire = hton_if_index(index_of("eth1"));
        void *reply = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(
            adrsvclib_send_receive(endpoint_, 1193, {0xFE000000u, 35}, &wire, 4, &reply, &len, 5),
            c.status);
        if (c.status != 0) continue;
        EXPECT_EQ(len, c.length);
        // The count is in network order at offset 4, after the first word of the header; memcpy
        // reads it without assuming alignment.
        uint32_t count;
        std::memcpy(&count, static_cast<uint8_t *>(reply) + 4, 4);
        EXPECT_EQ(ntohl(count), c.count);
        std::free(reply);
    }
    // A fault number outside the enumeration is refused with -1.
    EXPECT_EQ(adrsvc_emu_set_fault(emu, 0, static_cast<adrsvc_emu_fault>(99), 0), -1);
    // TearDown stops only a forked child, so an emulator running in this process has to be stopped
    // here, before the directory is removed.
    adrsvc_emu_stop(emu);
}

TEST_F(Emulator, StartRefusesADirectoryAlreadyServed) {
    // Returns only once the child's sockets are bound, so the second start below is sure to find
    // the directory in use.
    start_emulator();
    char error[256] = "";
    EXPECT_EQ(adrsvc_emu_start(nullptr, error, sizeof error), nullptr);
    EXPECT_NE(std::string(error).find("already served"), std::string::npos) << error;
}

// The daemon, run as a program: its exit status and what it wrote.
struct DaemonRun {
    // The raw status from waitpid, to be read with WIFEXITED and WEXITSTATUS; it is no exit code
    // by itself.
    int status = -1;
    std::string out, err;
};

// Starts the daemon with its standard output and error on two pipes. The caller owns the read
// ends, which finish closes, and must reap the pid. Returns -1 when a pipe or the fork fails.
pid_t spawn_daemon(const std::vector<std::string> &args, int *out_fd, int *err_fd) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // execv wants pointers to non-const char but does not write through them, hence the casts.
        // The strings belong to args, which outlives the call.
        std::vector<char *> argv{const_cast<char *>(ADRSVC_EMUD)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(ADRSVC_EMUD, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, and 127 matches neither status the tests expect, 0 or 1.
        _exit(127);
    }
    // The parent must give up its write ends: while one stays open, read_all never sees end of
    // file and finish hangs.
    close(out[1]);
    close(err[1]);
    *out_fd = out[0];
    *err_fd = err[0];
    return pid;
}

// Reads until end of file or an error, then closes fd, which the caller must not use again.
std::string read_all(int fd) {
    std::string s;
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, n);
    close(fd);
    return s;
}

// Blocks until the daemon has closed both outputs and exited. A daemon that keeps serving has to
// be sent its signal first.
DaemonRun finish(pid_t pid, int out_fd, int err_fd) {
    DaemonRun r;
    r.out = read_all(out_fd);
    r.err = read_all(err_fd);
    waitpid(pid, &r.status, 0);
    return r;
}

TEST_F(Emulator, DaemonServesUntilSigtermAndCleansUp) {
    int out_fd, err_fd;
    pid_t pid = spawn_daemon({"-d", dir_}, &out_fd, &err_fd);
    ASSERT_GT(pid, 0);
    // The daemon's first output on standard error marks it as ready. poll waits up to 10 seconds
    // and takes nothing from the pipe, so finish still collects the line. It also returns 1 when
    // the daemon dies early and the pipe hangs up; the request below then fails.
    pollfd pfd{err_fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "daemon did not start";

    const if_index wire = hton_if_index(index_of("eth1"));
    void *reply = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(
        adrsvclib_send_receive(endpoint_, 1193, {0xFE000000u, 35}, &wire, 4, &reply, &len, 50), 0u);
    std::free(reply);

    kill(pid, SIGTERM);
    DaemonRun r = finish(pid, out_fd, err_fd);
    // Death by the signal itself would make WIFEXITED false, so the daemon has to handle SIGTERM
    // and exit with 0.
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    // Compares the whole of standard error: a warning or a second line fails the test too.
    EXPECT_EQ(r.err, "adrsvc-emud: serving " + dir_ + "\n");
    EXPECT_EQ(r.out, "");
    // The endpoint of the fixture is still open at this point, so neither it nor the daemon may
    // leave an entry in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// Positions are line and column, both counted from 1. In the syntax error the third line has four
// spaces, then {"name": "eth1" in columns 5 to 19 and the commas in 20 and 21; the second comma is
// the error, hence 3:21. In the bad address, column 48 is the opening quote of the address string.
TEST_F(Emulator, BadConfigurationGivesOneLineAndExitsNonZero) {
    struct Case {
        const char *what;
        const char *text;      // nullptr: no file at all
        const char *expected;  // after "adrsvc-emud: FILE"
    } cases[] = {
        {"syntax error", "{\n  \"interfaces\": [\n    {\"name\": \"eth1\",, }\n  ]\n}\n",
         ":3:21: syntax error"},
        {"bad address", R"({"interfaces": [{"name": "eth1", "addresses": ["10.0.0.300/24"]}]})",
         ":1:48: interfaces[0].addresses[0]: not an IPv4 or IPv6 address: \"10.0.0.300/24\""},
        {"unknown interface",
         R"({"vsans": [{"vsan": 1, "entries": [{"interface": "eth7", "address": "1.2.3.4"}]}]})",
         ":1:37: vsans[0].entries[0].interface: unknown interface name \"eth7\""},
        {"short hex field",
         R"({"mpls": [{"value": 1, "routes": [{"interface": "pc1", "data": "0102", "value": 3}]}]})",
         ":1:56: mpls[0].routes[0].data: expected 8 bytes, got 2"},
        {"not an object", "[1, 2]", ":1:1: expected an object at the top"},
        {"missing file", nullptr, ": No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ + "/config.json";
        // All cases share one path, so the file of the case before has to go, or the missing-file
        // case would read it.
        std::filesystem::remove(path);
        // The stream is a temporary, destroyed at the end of the statement, so the text is flushed
        // and the file closed before the daemon starts.
        if (c.text) std::ofstream(path) << c.text;
        int out_fd, err_fd;
        pid_t pid = spawn_daemon({"-c", path, "-d", dir_}, &out_fd, &err_fd);
        ASSERT_GT(pid, 0);
        // No signal is needed, since the daemon is expected to exit by itself on a bad
        // configuration.
        DaemonRun r = finish(pid, out_fd, err_fd);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1);
        const std::string lead = "adrsvc-emud: " + path + c.expected;
        // rfind with position 0 can match only at the start, which makes it a prefix test. What
        // follows the expected text on the line is left open.
        EXPECT_EQ(r.err.rfind(lead, 0), 0u) << r.err;
        // The first newline must be the last character, so there is exactly one line. Empty output
        // would pass, as npos equals size() - 1 for size 0, but the prefix test above catches
        // that.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

// An interface as the trace shows it.
std::string iface(const char *name) {
    // Builds the object as text, such as {"if_index":N,"name":"eth1"} with the number that
    // index_of gives, without spaces because the traces are compared as strings.
    return R"({"if_index":)" + std::to_string(index_of(name)) + R"(,"name":")" + name + R"("})";
}

// The "fields" object of a trace line.
std::string fields_of(const std::string &line) {
    // The text searched for is 10 characters long and ends in the opening brace, so start + 9 is
    // that brace. Counting depth from there finds its partner past nested objects such as an
    // interface. Braces inside string values would count as well, so the traced values must hold
    // none.
    const size_t start = line.find(R"("fields":{)");
    if (start == std::string::npos) return "";
    size_t at = start + 9, depth = 0;
    do {
        depth += line[at] == '{';
        depth -= line[at] == '}';
        ++at;
    } while (depth > 0 && at < line.size());
    // at is one past the closing brace here, so the result includes both outer braces; an empty
    // object comes back as {}.
    return line.substr(start + 9, at - start - 9);
}

// The expected fields are compared as exact text, so the order of the members and the lack of
// spaces matter.
struct TraceCase {
    Message message;
    Form form;
    Bytes request;
    std::string request_fields, reply_fields;
};

// The trace of every message of the catalogue in each of its forms: the
// request's fields and the reply's, as the sample switch holds them.
TEST_F(Emulator, TracesTheFieldsOfEveryMessage) {
    // Has to come before start_emulator: the child is handed trace_fd_ when it is forked, and one
    // already running would not trace.
    trace_emulator();
    start_emulator();
    // The context name is a field of 32 bytes shown in hex: 10 bytes of name give 20 digits and 22
    // zero bytes give the 44 zeros. The one-shot request for intf_ip_address is the bare 4-byte
    // index, where the exchange form carries it at offset 4 + 4 + 104 = 112.
    const TraceCase cases[] = {
        {Message::if_config, Form::exchange, Bytes().index("eth1"),
         R"({"interface":)" + iface("eth1") + "}", R"({"interface":)" + iface("eth1") + "}"},
        {Message::if_inet_addrs, Form::exchange, Bytes().index("eth1"),
         R"({"interface":)" + iface("eth1") + "}", R"({"count":3})"},
        {Message::vsan_ip_addresses, Form::exchange, Bytes().be(10).zeros(4), R"({"vsan":10})",
         R"({"count":2})"},
        {Message::all_vsan_ip_addresses, Form::exchange, Bytes(), "{}", R"({"count":2})"},
        {Message::mpls_route, Form::exchange, Bytes().be(100), R"({"value":100})",
         R"({"count":2})"},
        {Message::intf_ip_address, Form::exchange, Bytes().zeros(4).be(4).zeros(104).index("eth1"),
         R"({"interface":)" + iface("eth1") + "}",
         R"({"answer":"c0a80a15ffffff00c0a80aff","result":0})"},
        {Message::intf_ip_address, Form::one_shot, Bytes().index("ips1-1"),
         R"({"interface":)" + iface("ips1-1") + "}", R"({"answer":"0a140101"})"},
        {Message::vrrp_master, Form::exchange, Bytes().ipv4("10.20.1.254").zeros(8),
         R"({"address":"10.20.1.254"})", R"({"interface":)" + iface("ips1-1") + R"(,"master":1})"},
        {Message::vrrp_interface_state, Form::exchange,
         Bytes().zeros(4).native(index_of("ips1-1")).zeros(20),
         R"({"interface":)" + iface("ips1-1") + "}", "{}"},
        {Message::vrrp_router_state, Form::exchange,
         Bytes().zeros(4).native(index_of("ips1-1")).raw("\x01", 1).zeros(7),
         R"({"interface":)" + iface("ips1-1") + R"(,"vrid":1})", "{}"},
        {Message::resolve_context, Form::exchange, Bytes().raw("management", 10).zeros(34),
         R"({"context":"6d616e6167656d656e74)" + std::string(44, '0') + R"("})",
         R"({"first":2,"found":1,"second":0})"},
    };

    // Collects the message and form pairs that were run, for the completeness check after the
    // loop.
    std::set<std::pair<Message, Form>> seen;
    for (const TraceCase &c : cases) {
        const MessageFacts &m = facts(c.message);
        SCOPED_TRACE(std::string(m.name) + (c.form == Form::one_shot ? " (one-shot)" : ""));
        seen.insert({c.message, c.form});
        // The trace file keeps growing over the cases, so each case looks only at the lines after
        // this count.
        const size_t before = trace_lines().size();
        if (c.form == Form::one_shot) {
            // The one-shot form fills a buffer of the caller, so this branch has no reply to free.
            uint8_t answer[4] = {};
            uint32_t len = 4;
            ASSERT_EQ(dqr_req_resp(m.type, 1, c.request.data(), answer, &len, "", "", m.sap,
                                   endpoint_, 0),
                      0);
        } else {
            void *reply = nullptr;
            uint32_t len = 0;
            ASSERT_EQ(
                adrsvclib_send_receive(endpoint_, m.type, kbx_addr{kServiceNode, m.sap},
                                       c.request.empty() ? nullptr : c.request.data(),
                                       static_cast<uint32_t>(c.request.size()), &reply, &len, 50),
                ADRSVC_OK);
            std::free(reply);
        }
        const std::vector<std::string> lines = trace_lines();
        // Each exchange adds two lines, the request's and then the reply's. They are read as soon
        // as the call returns, so the test relies on the emulator having written both by then. The
        // ASSERT guards the indexing below.
        ASSERT_EQ(lines.size(), before + 2);
        EXPECT_EQ(fields_of(lines[before]), c.request_fields);
        EXPECT_EQ(fields_of(lines[before + 1]), c.reply_fields);
    }
    for (const MessageFacts &m : kMessages) {
        const Message message = message_of(m);
        EXPECT_TRUE(seen.count({message, Form::exchange})) << m.name << " has no trace case";
        // A set counts 0 or 1, so this works both ways: it fails for a one-shot message without a
        // case and for a one-shot case whose message has no such form.
        EXPECT_EQ(seen.count({message, Form::one_shot}), m.has_one_shot ? 1u : 0u)
            << m.name << ": one-shot trace case";
    }
}

}  // namespace
