// The emulator as a test bench: timelines on the manual clock (steps,
// repeats, services down and up, delayed replies), the same trace on every
// run, record and replay, and a peer's name escaped in the trace.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <adrsvc_platform.h>
#include "addresses.h"
#include "emu_fixture.h"
#include "framing.h"
#include "query_support.h"

namespace {

using adrsvc::test::TransportDir;

constexpr kbx_addr kVrrpService{0xFE000000u, 70};

// A switch with one VRRP address, backup at first.
std::string vrrp_description(const std::string &extra) {
    // Here extra is one or more further top-level members without outer braces, such as "faults":
    // [...]. The comma is added only when there is something to follow it, since JSON allows no
    // trailing comma.
    return R"({"interfaces": [{"name": "ips1-1", "addresses": ["10.20.1.1/24"]}],
               "vrrp": {"masters": [{"address": "10.20.1.254", "master": 0,
                                     "interface": "ips1-1"}]})" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// Restates the whole masters list with just the flag changed, so master_step(1000, 1) is a
// complete timeline element. The caller puts the commas between steps.
std::string master_step(unsigned at_ms, int master) {
    return R"({"at_ms": )" + std::to_string(at_ms) +
           R"(, "vrrp": {"masters": [{"address": "10.20.1.254", "master": )" +
           std::to_string(master) + R"(, "interface": "ips1-1"}]}})";
}

// A client on a connection of its own from a socket named name in dir,
// speaking the framing directly: what it receives is exactly what the
// emulator sent.
class RawClient {
public:
    // Nothing is opened yet: the socket is created, bound and connected by the first send, because
    // only then is the service known.
    RawClient(const std::string &dir, const std::string &name) : dir_(dir), name_(name) {}
    // Closing does not remove the bound name from the directory, so a second RawClient there needs
    // a different name or its bind fails.
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    // The sap counts only on the first call, which connects to it. Later calls reuse that
    // connection, so one client talks to one service.
    bool send(uint32_t sap, uint32_t type, const void *payload, size_t len) {
        if (fd_ < 0 && !connect_to(sap)) return false;
        std::vector<uint8_t> message(sizeof(adrsvc::host::WireHeader) + len);
        const adrsvc::host::WireHeader hdr{adrsvc::host::kWireMagic, type, 7, 0};
        std::memcpy(message.data(), &hdr, sizeof hdr);
        // A request without a body may pass a null payload, which must not reach memcpy even with
        // a length of zero.
        if (len) std::memcpy(message.data() + sizeof hdr, payload, len);
        // Header and payload leave as one packet from one buffer. MSG_NOSIGNAL turns a peer that
        // has gone away into a false result instead of a SIGPIPE that would end the test program.
        return ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(message.size());
    }
    // What has arrived by now, without waiting: the reply's payload.
    std::optional<std::vector<uint8_t>> arrived() {
        std::vector<uint8_t> buf(1 << 16);
        // Without MSG_DONTWAIT, a check that no reply has come yet would block instead of failing
        // or passing.
        const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        // Covers nothing pending (-1), a closed connection (0) and a cut header alike. The cast
        // keeps the comparison signed; against a plain sizeof, -1 would turn into a huge number
        // and pass. A bare header gives an empty vector, which is not the same as nullopt.
        if (n < static_cast<ssize_t>(sizeof(adrsvc::host::WireHeader))) return std::nullopt;
        return std::vector<uint8_t>(buf.begin() + sizeof(adrsvc::host::WireHeader),
                                    buf.begin() + n);
    }
    // Waits up to a second.
    bool wait() {
        // A timeout gives 0 and an error -1, so both count as false. A hang-up also makes poll
        // return 1, so true does not by itself mean that a reply can be read.
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 1000) == 1;
    }

private:
    bool connect_to(uint32_t sap) {
        // SOCK_SEQPACKET keeps message boundaries: one recv in arrived() takes exactly one
        // message, with no reassembly.
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un self{}, service{};
        self.sun_family = service.sun_family = AF_UNIX;
        std::snprintf(self.sun_path, sizeof self.sun_path, "%s/%s", dir_.c_str(), name_.c_str());
        // Service 70, for example, is reached at "<dir>/fe000000-70.sock".
        std::snprintf(service.sun_path, sizeof service.sun_path, "%s/fe000000-%u.sock",
                      dir_.c_str(), sap);
        // The bind comes before the connect so that the emulator sees a named peer from the start;
        // the escaping test looks for this name in the trace.
        return fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&self), sizeof self) == 0 &&
               connect(fd_, reinterpret_cast<sockaddr *>(&service), sizeof service) == 0;
    }
    std::string dir_, name_;
    int fd_ = -1;
};

// Fixture for tests that move time themselves. A test calls serve() once, then alternates
// advance_to() with questions such as master(); between advances the emulator's time stands still.
class ManualClock : public TransportDir {
protected:
    // The emulator goes first, while what the base fixture set up is still in place.
    void TearDown() override {
        adrsvc_emu_stop(emu_);
        TransportDir::TearDown();
    }

    void serve(const std::string &json) {
        char error[256] = "";
        emu_ = adrsvc_emu_start_json(json.c_str(), error, sizeof error);
        ASSERT_NE(emu_, nullptr) << error;
        // This has to precede the first request, since the switch is refused once a request has
        // been answered.
        ASSERT_EQ(adrsvc_emu_use_manual_clock(emu_), 0);
    }

    void advance_to(uint64_t ms) {
        // Time only goes forward. The check also protects the unsigned subtraction below, which
        // would wrap to a huge step if ms lay in the past.
        ASSERT_GE(ms, adrsvc_emu_now_ms(emu_));
        // Tests name absolute times while the emulator takes a distance: going from 999 to 1000
        // advances by 1.
        ASSERT_EQ(adrsvc_emu_advance(emu_, static_cast<uint32_t>(ms - adrsvc_emu_now_ms(emu_))), 0);
        ASSERT_EQ(adrsvc_emu_now_ms(emu_), ms);
    }

    // The master flag the service reports, or nothing when it does not answer.
    std::optional<uint32_t> master() {
        const ip_addr addr = adrsvc::test::v4("10.20.1.254");
        uint32_t is_master = 0;
        if_index idx = 0;
        // Every failure becomes nullopt, so a service that is down and a reply that is held back
        // look the same to the caller.
        if (adrsvc_local_vrrp_master(endpoint_, &addr, &is_master, &idx) != ADRSVC_OK)
            return std::nullopt;
        return is_master;
    }

    // Owned by the fixture and stopped in TearDown. A test that skips serve() stores its emulator
    // here too.
    adrsvc_emu *emu_ = nullptr;
};

TEST_F(ManualClock, StepsApplyAtTheirMillisecondInTheirOrder) {
    // Two steps at 1000 ms name different keys; two at 2000 ms the same key,
    // where the later in the description wins.
    serve(vrrp_description(R"("timeline": [)" + master_step(1000, 1) + R"(,
        {"at_ms": 1000, "interfaces": [{"name": "pc1", "addresses": ["10.9.9.9/24"]}]},
        )" + master_step(2000, 1) +
                           ", " + master_step(2000, 0) + "]"));
    // One millisecond before the first step, to show that a step is not applied early.
    advance_to(999);
    EXPECT_EQ(master(), 0u);
    EXPECT_EQ(adrsvc_emu_now_ms(emu_), 999u) << "asking moved the manual clock";
    advance_to(1000);
    EXPECT_EQ(master(), 1u);
    adrsvc_if_addr_list *list = nullptr;
    ASSERT_EQ(adrsvc_get_if_inet_addrs(endpoint_, ADRSVC_IF_INDEX_ALL, &list), ADRSVC_OK);
    // The count is in network byte order, as the reply carried it. Only pc1's single address is
    // left.
    EXPECT_EQ(ntohl(list->count), 1u) << "the step's interfaces replace the description's";
    std::free(list);
    advance_to(2000);
    EXPECT_EQ(master(), 0u);
}

TEST_F(ManualClock, ARepeatStartsFromTheDescriptionAndServicesGoDownAndUp) {
    serve(vrrp_description(R"("timeline": [{"at_ms": 100, "down": [70]},
        {"at_ms": 300, "up": [70]}, )" +
                           master_step(400, 1) + R"(], "repeat_ms": 1000)"));
    // With a period of 1000 ms, 1050 is 50 ms into the second round: master is 0 again although
    // the first round ended with 1, so the state was reset. Likewise 1150 falls after the "down"
    // at 100, and 1450 after the step at 400.
    const struct {
        uint64_t at;
        std::optional<uint32_t> master;
    } cases[] = {{50, 0},   {150, std::nullopt},  {350, 0}, {450, 1}, {999, 1},
                 {1050, 0}, {1150, std::nullopt}, {1450, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE("at " + std::to_string(c.at) + " ms");
        advance_to(c.at);
        EXPECT_EQ(master(), c.master);
    }
}

TEST_F(ManualClock, ADelayedReplyLeavesWhenItsTimeComesWithTheStateWhenAsked) {
    // The reply due at 500 ms carries the state at 0 ms; the step at 500 ms
    // comes before it but does not change what was answered.
    serve(vrrp_description(R"("faults": [{"type": 1488, "fault": "delay_ms", "value": 500}],
        "timeline": [)" + master_step(500, 1) +
                           "]"));
    // Sending and receiving are separate calls here, which lets the same thread advance the clock
    // in between; a blocking library call would leave no room for that.
    RawClient client(dir_, "client");
    const ip_addr addr = adrsvc::test::v4("10.20.1.254");
    uint8_t request[28] = {};
    std::memcpy(request, &addr, sizeof addr);
    // Asked at 0 ms with a delay of 500 ms, the reply falls due at exactly 500.
    ASSERT_TRUE(client.send(70, 1488, request, sizeof request));
    advance_to(499);
    EXPECT_EQ(client.arrived(), std::nullopt) << "the reply left early";
    advance_to(500);
    // arrived() does not wait, so this passes only if the reply is already in the socket when
    // advance returns.
    const auto reply = client.arrived();
    ASSERT_TRUE(reply) << "advance returned before the reply left";
    ASSERT_EQ(reply->size(), 24u);
    EXPECT_EQ((*reply)[0], 0);
    // This request is made at 500 ms and its reply is due at 1000. Nobody advances the clock
    // during the call, so it can only fail.
    EXPECT_EQ(master(), std::nullopt) << "the delay fault holds every 1488 reply";
}

TEST_F(ManualClock, OnlyBeforeServingMovesAndOnlyWhenManual) {
    char error[256] = "";
    // Started without serve(), which would have switched to the manual clock already.
    emu_ = adrsvc_emu_start_json(vrrp_description("").c_str(), error, sizeof error);
    ASSERT_NE(emu_, nullptr) << error;
    // Cleared so that EINVAL below can only come from this advance.
    errno = 0;
    EXPECT_EQ(adrsvc_emu_advance(emu_, 10), -1);
    EXPECT_EQ(errno, EINVAL);
    // Also the request that makes the switch on the next line come too late, so the order of the
    // two matters.
    EXPECT_EQ(master(), 0u);
    EXPECT_EQ(adrsvc_emu_use_manual_clock(emu_), -1) << "a request was answered already";
}

// One run: a timeline with a delayed reply, asked the same way; the trace.
std::string traced_run(uint32_t endpoint) {
    char error[256] = "";
    adrsvc_emu *emu = adrsvc_emu_start_json(
        vrrp_description(R"("faults": [{"type": 1193, "fault": "delay_ms", "value": 30}],
            "timeline": [)" +
                         master_step(40, 1) + R"(], "repeat_ms": 100)")
            .c_str(),
        error, sizeof error);
    // A function that returns a value cannot use the ASSERT macros, hence the EXPECT followed by a
    // return of its own.
    EXPECT_NE(emu, nullptr) << error;
    if (!emu) return "";
    FILE *trace = std::tmpfile();
    EXPECT_EQ(adrsvc_emu_use_manual_clock(emu), 0);
    adrsvc_emu_set_trace(emu, fileno(trace));
    const ip_addr addr = adrsvc::test::v4("10.20.1.254");
    // Five rounds of 30 + 20 ms cover 250 ms, so the 100 ms timeline starts over twice and its
    // step falls at 40, 140 and 240.
    for (int round = 0; round < 5; ++round) {
        uint32_t is_master = 0;
        if_index idx = 0;
        EXPECT_EQ(adrsvc_local_vrrp_master(endpoint, &addr, &is_master, &idx), ADRSVC_OK);
        kbx_msg sent{};
        EXPECT_EQ(adrsvc_send_if_inet_addrs_req(endpoint, ADRSVC_IF_INDEX_ALL, &sent), 0);
        // The token that picks out the matching reply is read from the sent message, so this must
        // come before that message is dropped.
        const kbx_recv_opts opts = adrsvc_reply_opts(kbx_rr_token_get(&sent), 5);
        kbx_drop(endpoint, &sent);
        // Exactly the fault's delay: the reply is released here, before kbx_recv asks for it.
        EXPECT_EQ(adrsvc_emu_advance(emu, 30), 0);
        kbx_msg reply{};
        EXPECT_EQ(kbx_recv(endpoint, &reply, &opts), 0);
        kbx_drop(endpoint, &reply);
        EXPECT_EQ(adrsvc_emu_advance(emu, 20), 0);
    }
    // Stopped before the file is read, so that the trace is finished.
    adrsvc_emu_stop(emu);
    std::rewind(trace);
    std::string text;
    for (int c; (c = std::fgetc(trace)) != EOF;) text += static_cast<char>(c);
    std::fclose(trace);
    return text;
}

TEST_F(TransportDir, TheManualClockGivesTheSameTraceOnEveryRun) {
    const std::string first = traced_run(endpoint_);
    const std::string second = traced_run(endpoint_);
    // Two empty traces would compare equal as well. These searches make sure that a step, a peer
    // and a time were really recorded.
    EXPECT_NE(first.find(R"("direction":"step")"), std::string::npos) << first;
    EXPECT_NE(first.find(R"("peer":"client-1")"), std::string::npos) << first;
    // The manual clock starts at the epoch; 240 ms is the step at 40 in the third round.
    EXPECT_NE(first.find(R"("time":"1970-01-01T00:00:00.240000Z")"), std::string::npos) << first;
    EXPECT_EQ(first, second);
}

// Requests of every message type, raw, with the service each goes to.
struct Asked {
    uint32_t sap;
    uint32_t type;
    std::vector<uint8_t> request;
};

std::vector<Asked> every_message_type() {
    auto index = [](const char *name) {
        const uint32_t wire = hton_if_index(adrsvc::test::index_of(name));
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &wire, 4);
        return b;
    };
    // Writes each word with its highest byte first: {1, 0} becomes 00 00 00 01 00 00 00 00.
    auto be = [](std::initializer_list<uint32_t> words) {
        std::vector<uint8_t> b;
        for (uint32_t w : words)
            for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(w >> shift));
        return b;
    };
    const ip_addr vip = adrsvc::test::v4("10.20.1.254");
    std::vector<uint8_t> master(28, 0), router(16, 0), iface(28, 0), context(44, 0), intf(116, 0);
    std::memcpy(master.data(), &vip, sizeof vip);
    const if_index ips = adrsvc::test::index_of("ips1-1");
    // Unlike index(), this copies the interface index in host order, which is how requests 1489
    // and 6016 carry it.
    std::memcpy(iface.data() + 4, &ips, 4);
    std::memcpy(router.data() + 4, &ips, 4);
    router[8] = 1;
    std::memcpy(context.data(), "management", 10);
    const auto eth1 = index("eth1");
    std::copy(eth1.begin(), eth1.end(), intf.begin() + 112);
    return {{35, 1194, index("eth1")},
            {35, 1193, index("eth1")},
            {35, 1193, be({0xFFFFFFFFu})},
            {35, 863, be({1, 0})},
            {35, 864, {}},
            {35, 877, be({100})},
            {35, 862, intf},
            {70, 1488, master},
            {70, 1489, iface},
            {70, 6016, router},
            {36, 888, context}};
}

// The reply (or the status) of each request, one line each.
std::string ask_all(uint32_t endpoint) {
    std::string out;
    for (const Asked &a : every_message_type()) {
        void *reply = nullptr;
        uint32_t len = 0;
        // A failed request still gets its line, with the status and no bytes, so a rejection shows
        // up when two results are compared.
        const uint32_t st =
            adrsvclib_send_receive(endpoint, a.type, {0xFE000000u, a.sap}, a.request.data(),
                                   static_cast<uint32_t>(a.request.size()), &reply, &len, 5);
        out += std::to_string(a.type) + " status " + std::to_string(st) + ":";
        for (uint32_t i = 0; st == ADRSVC_OK && i < len; ++i) {
            char cell[4];
            std::snprintf(cell, sizeof cell, "%02x", static_cast<const uint8_t *>(reply)[i]);
            out += cell;
        }
        out += "\n";
        std::free(reply);
    }
    return out;
}

class Replay : public TransportDir {};

TEST_F(Replay, ARecordingAnswersEveryMessageTypeAsRecordedAndRefusesTheRest) {
    const std::string recording = dir_ + "/session.jsonl";
    char error[256] = "";
    adrsvc_emu *emu = adrsvc_emu_start(nullptr, error, sizeof error);
    ASSERT_NE(emu, nullptr) << error;
    FILE *out = std::fopen(recording.c_str(), "w");
    adrsvc_emu_set_record(emu, fileno(out));
    const std::string recorded = ask_all(endpoint_);
    // The same request twice, with another answer the second time.
    ASSERT_EQ(adrsvc_emu_set_fault(emu, 1488, ADRSVC_EMU_FAULT_REJECT, 0), 0);
    const std::string rejected = ask_all(endpoint_);
    adrsvc_emu_stop(emu);
    std::fclose(out);
    ASSERT_NE(recorded, rejected);

    emu = adrsvc_emu_start_replay(recording.c_str(), error, sizeof error);
    ASSERT_NE(emu, nullptr) << error;
    EXPECT_EQ(ask_all(endpoint_), recorded);
    EXPECT_EQ(ask_all(endpoint_), rejected);
    EXPECT_EQ(ask_all(endpoint_), rejected) << "after the recorded ones, the last one again";

    testing::internal::CaptureStderr();
    uint8_t unknown[4] = {1, 2, 3, 4};
    void *reply = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(
        adrsvclib_send_receive(endpoint_, 1194, {0xFE000000u, 35}, unknown, 4, &reply, &len, 5),
        ADRSVC_ERR_REJECTED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "adrsvc-emu: replay: no recorded request of type 1194 on service 35 with bytes "
              "01020304; rejected\n");
    // A flood of requests never recorded: counted, and shown at most once a
    // second.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(
            adrsvclib_send_receive(endpoint_, 1194, {0xFE000000u, 35}, unknown, 4, &reply, &len, 5),
            ADRSVC_ERR_REJECTED);
    }
    const std::string shown = testing::internal::GetCapturedStderr();
    EXPECT_LE(std::count(shown.begin(), shown.end(), '\n'), 2) << shown;
    char status[1024] = "";
    EXPECT_GT(adrsvc_emu_status(emu, status, sizeof status), 0);
    EXPECT_NE(std::string(status).find("replay misses 201"), std::string::npos) << status;
    adrsvc_emu_stop(emu);
}

TEST_F(Replay, ABadRecordingIsRefusedWithItsLine) {
    const std::string recording = dir_ + "/bad.jsonl";
    std::ofstream(recording) << R"({"service":35,"type":1193,"one_shot":false,"request":"00",)"
                             << R"("outcome":"reply","reply":"00","delay_ms":0})"
                             << "\n"
                             << R"({"service":35,"type":1193,"one_shot":false,"request":"0g",)"
                             << R"("outcome":"reply","reply":"","delay_ms":0})"
                             << "\n";
    char error[256] = "";
    EXPECT_EQ(adrsvc_emu_start_replay(recording.c_str(), error, sizeof error), nullptr);
    EXPECT_EQ(std::string(error), recording + ":2: \"request\": expected hex bytes");
    // What follows a NUL byte would go unread.
    std::ofstream(recording) << R"({"service":35,"type":1193,"one_shot":false,"request":"00",)"
                             << R"("outcome":"drop","delay_ms":0})" << std::string(1, '\0')
                             << "junk\n";
    EXPECT_EQ(adrsvc_emu_start_replay(recording.c_str(), error, sizeof error), nullptr);
    EXPECT_EQ(std::string(error), recording + ":1: a NUL byte in the line");
}

TEST_F(TransportDir, ThePeersNameIsEscapedInTheTrace) {
    char error[256] = "";
    adrsvc_emu *emu = adrsvc_emu_start(nullptr, error, sizeof error);
    ASSERT_NE(emu, nullptr) << error;
    FILE *trace = std::tmpfile();
    adrsvc_emu_set_trace(emu, fileno(trace));
    // A client whose socket's name holds DEL, a C1 control and a
    // right-to-left override.
    RawClient client(dir_, "x\x7f\xc2\x85\xe2\x80\xae");
    ASSERT_TRUE(client.send(35, 864, nullptr, 0));
    // The reply shows that the request was handled; stopping sooner could leave the trace without
    // this client.
    ASSERT_TRUE(client.wait());
    adrsvc_emu_stop(emu);
    std::rewind(trace);
    std::string text;
    for (int c; (c = std::fgetc(trace)) != EOF;) text += static_cast<char>(c);
    std::fclose(trace);
    EXPECT_NE(text.find(R"(/x\u007f\u0085\u202e")"), std::string::npos) << text;
    // The unsigned type makes bytes from 0x80 up compare as large values, so raw UTF-8 left in the
    // trace fails here.
    for (unsigned char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
}

}  // namespace

// A timeline that cannot keep up under the real clock: every step of a
// cycle due at once, a cycle every millisecond, each step changing a large
// switch. Requests are answered meanwhile, the trace counts what was passed
// over or coalesced, and stopping ends it at once.
TEST_F(TransportDir, ATimelineThatFallsBehindHoldsUpNeitherRequestsNorStop) {
    std::string steps;
    for (int i = 0; i < 2000; ++i) steps += (i ? ", " : "") + master_step(0, i % 2);
    const std::string json = vrrp_description(R"("generate": {"addresses": 200000},
        "timeline": [)" + steps + R"(], "repeat_ms": 1)");
    char error[256] = "";
    adrsvc_emu *emu = adrsvc_emu_start_json(json.c_str(), error, sizeof error);
    ASSERT_NE(emu, nullptr) << error;
    FILE *trace = std::tmpfile();
    adrsvc_emu_set_trace(emu, fileno(trace));
    const ip_addr addr = adrsvc::test::v4("10.20.1.254");
    // Asked for half a second, while the timeline runs behind.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
        uint32_t is_master = 7;
        if_index idx = 0;
        EXPECT_EQ(adrsvc_local_vrrp_master(endpoint_, &addr, &is_master, &idx), ADRSVC_OK);
        EXPECT_LE(is_master, 1u);
    }
    // Stopping must not wait for the timeline: a stop that hangs fails the
    // test instead of holding up the suite.
    std::atomic<bool> stopped{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 100 && !stopped; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!stopped) {
            std::fprintf(stderr, "adrsvc_emu_stop still waits after 10 s\n");
            std::_Exit(1);
        }
    });
    adrsvc_emu_stop(emu);
    stopped = true;
    watchdog.join();
    std::rewind(trace);
    std::string text;
    for (int c; (c = std::fgetc(trace)) != EOF;) text += static_cast<char>(c);
    std::fclose(trace);
    EXPECT_NE(text.find(R"("coalesced":)"), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find(R"("skipped":)"), std::string::npos) << text.substr(0, 2000);
}

// Replies are built once per state: whatever changes the state (a fault
// knob, a timeline step, a reload) is never answered from the bytes built
// before it.
TEST_F(ManualClock, AChangeIsNeverAnsweredFromTheBytesBuiltBefore) {
    serve(vrrp_description(R"("timeline": [)" + master_step(100, 1) + "]"));
    auto addresses = [&] {
        adrsvc::test::Exchange x;
        adrsvc::test::ask_addresses(endpoint_, ADRSVC_IF_INDEX_ALL, 5, &x);
        EXPECT_EQ(x.status, 0u);
        const auto *p = static_cast<const uint8_t *>(x.reply);
        return std::vector<uint8_t>(p, p + x.len);
    };
    const std::vector<uint8_t> first = addresses();
    ASSERT_EQ(first.size(), 8u + 28u);
    EXPECT_EQ(addresses(), first);
    EXPECT_EQ(master(), 0u);
    EXPECT_EQ(master(), 0u);

    ASSERT_EQ(adrsvc_emu_set_fault(emu_, 1193, ADRSVC_EMU_FAULT_TRUNCATE, 8), 0);
    EXPECT_EQ(addresses().size(), 8u) << "a fault set after the reply was built";
    ASSERT_EQ(adrsvc_emu_set_fault(emu_, 1193, ADRSVC_EMU_FAULT_NONE, 0), 0);
    EXPECT_EQ(addresses(), first) << "a fault cleared";

    advance_to(100);
    EXPECT_EQ(master(), 1u) << "a timeline step";

    char path[] = "/tmp/adrsvc-e2e-desc-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string other =
        R"({"interfaces": [{"name": "ips1-1", "addresses": ["10.20.1.1/24", "10.20.2.1/24"]}]})";
    ASSERT_EQ(write(fd, other.data(), other.size()), ssize_t(other.size()));
    close(fd);
    char error[256] = "";
    EXPECT_EQ(adrsvc_emu_reload(emu_, path, error, sizeof error), 0) << error;
    unlink(path);
    EXPECT_EQ(addresses().size(), 8u + 2 * 28u) << "a reload";
    EXPECT_EQ(master(), std::nullopt) << "a reload";
}
