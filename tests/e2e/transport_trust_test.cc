// The host transport and the emulator against a neighbour on this machine:
// forged replies, transport directories of another user, full queues,
// extreme wait limits, callers that never receive or never read, fork, and
// replies longer than the transport carries. The other user is made with
// useradd when the suite runs as root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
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
using Clock = std::chrono::steady_clock;

using adrsvc::test::kAddressService;
constexpr const char *kServiceSocket = "fe000000-35.sock";

// The transport's datagram: a header of four native words, then the payload.
constexpr uint32_t kMagic = 0x61647231u;
constexpr uint32_t kReplyFlag = 1;
struct Header {
    uint32_t magic, type, token, flags;
};

sockaddr_un path_address(const std::string &path, socklen_t *len) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(sa.sun_path) + 1);
    return sa;
}

// One message on a connected socket.
ssize_t send_on(int fd, const Header &h, const void *payload, size_t len, int flags = 0) {
    iovec iov[2] = {{const_cast<Header *>(&h), sizeof h}, {const_cast<void *>(payload), len}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    return sendmsg(fd, &mh, flags | MSG_NOSIGNAL);
}

ssize_t send_datagram(int fd, const sockaddr_un &to, socklen_t to_len, const Header &h,
                      const void *payload, size_t len, int flags = 0) {
    iovec iov[2] = {{const_cast<Header *>(&h), sizeof h}, {const_cast<void *>(payload), len}};
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr_un *>(&to);
    mh.msg_namelen = to_len;
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    return sendmsg(fd, &mh, flags | MSG_NOSIGNAL);
}

// A second user of this machine, made for the test and removed after it;
// only root can make one.
class OtherUser {
public:
    OtherUser() {
        if (geteuid() != 0) {
            why_ = "not root: no second user can be made";
            return;
        }
        name_ = "adrsvct" + std::to_string(getpid());
        const std::string add = "useradd -M -N -s /usr/sbin/nologin " + name_ + " 2>/dev/null";
        // useradd refuses while another one holds the password file's lock.
        for (int attempt = 0; attempt < 20 && std::system(add.c_str()) != 0; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const passwd *pw = getpwnam(name_.c_str());
        if (!pw) {
            why_ = "useradd " + name_ + " failed";
            name_.clear();
            return;
        }
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
    ~OtherUser() {
        if (name_.empty()) return;
        const std::string del = "userdel " + name_ + " 2>/dev/null";
        for (int attempt = 0; attempt < 20 && std::system(del.c_str()) != 0; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bool ok() const { return uid_ != 0; }
    const std::string &why() const { return why_; }
    uid_t uid() const { return uid_; }
    // In a child process: become this user for good.
    bool become() const {
        return setgroups(0, nullptr) == 0 && setgid(gid_) == 0 && setuid(uid_) == 0;
    }
    // A child process that runs body as this user and exits with its
    // result (2 when it could not become the user).
    pid_t fork_as(const std::function<int()> &body) const {
        const pid_t pid = fork();
        if (pid == 0) _exit(become() ? body() : 2);
        return pid;
    }

private:
    std::string name_, why_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// A new connection to the address-configuration service in dir, or -1.
int connect_to_service(const std::string &dir) {
    socklen_t len;
    const sockaddr_un to = path_address(dir + "/" + kServiceSocket, &len);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&to), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The abstract socket names this process holds, from /proc/net/unix, as a
// neighbour reads them.
std::vector<std::string> abstract_names_of_this_process() {
    std::set<std::string> inodes;
    for (auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> names;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, ref, proto, flags, type, state, inode, path;
        fields >> num >> ref >> proto >> flags >> type >> state >> inode >> path;
        if (inodes.count(inode) && path.size() > 1 && path[0] == '@')
            names.push_back(path.substr(1));
    }
    return names;
}

// Rss of a process in bytes, from /proc/PID/smaps_rollup.
long rss_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long kb = -1;
    while (in >> key) {
        if (key == "Rss:") {
            in >> kb;
            break;
        }
        in.ignore(4096, '\n');
    }
    return kb * 1024;
}

uint32_t send_addresses_request(uint32_t endpoint, if_index idx) {
    const if_index wire = hton_if_index(idx);
    kbx_msg sent{};
    EXPECT_EQ(kbx_send(endpoint, &kAddressService, 1193, &wire, 4, &sent, 0, 0), 0)
        << "errno " << errno;
    const uint32_t token = kbx_rr_token_get(&sent);
    kbx_drop(endpoint, &sent);
    return token;
}

// 0 and the reply's length in *len, or -1 with errno.
int receive(uint32_t endpoint, uint32_t token, uint32_t wait, uint32_t *len = nullptr) {
    kbx_recv_opts opts{};
    opts.word[0] = 1;
    opts.word[2] = wait;
    opts.word[3] = token;
    kbx_msg reply{};
    if (kbx_recv(endpoint, &reply, &opts) != 0) return -1;
    if (len) *len = kbx_payload_size(&reply);
    kbx_drop(endpoint, &reply);
    return 0;
}

// A service of the test's own on the address-configuration socket: it
// answers every request for addresses (1193) with reply_len bytes and no
// other, on every connection it accepts, or never accepts at all.
class FakeService {
public:
    FakeService(const std::string &dir, bool answers, size_t reply_len = 0)
        : reply_(reply_len, 0x5A) {
        socklen_t len;
        const sockaddr_un sa = path_address(dir + "/" + kServiceSocket, &len);
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr *>(&sa), len), 0);
        EXPECT_EQ(listen(fd_, 1), 0);
        if (answers) thread_ = std::thread([this] { serve(); });
    }
    ~FakeService() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    // Whether its buffers could be raised past net.core.wmem_max (root).
    bool big_buffers() const { return geteuid() == 0; }
    size_t replies() const { return replies_; }

private:
    void serve() {
        std::vector<pollfd> fds{{fd_, POLLIN, 0}};
        while (!stop_) {
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                const int size = 8 << 20;
                setsockopt(c, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
                fds.push_back({c, POLLIN, 0});
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                Header h;
                if (!(fds[i].revents & POLLIN) ||
                    recv(fds[i].fd, &h, sizeof h, MSG_DONTWAIT) < ssize_t(sizeof h) ||
                    h.type != 1193)
                    continue;
                h.flags = kReplyFlag;
                if (send_on(fds[i].fd, h, reply_.data(), reply_.size()) > 0) ++replies_;
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
    }
    int fd_ = -1;
    std::vector<uint8_t> reply_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> replies_{0};
    std::thread thread_;
};

class TransportTrust : public TransportDir {
protected:
    void TearDown() override {
        adrsvc_host_set_wait_unit_ms(kWaitUnitMs);
        TransportDir::TearDown();
    }
};

// A neighbour that knows the endpoint's socket names and the request's
// token sends replies of its own while the real one is on its way: the
// caller gets the real one, and the kernel refuses every forged datagram
// (the endpoint's socket is connected to the service). From another user,
// from a socket named like the service; from this user too when it is not
// the service's socket.
TEST_F(TransportTrust, AForgedReplyNeverReachesTheCaller) {
    start_emulator(R"({"interfaces": [{"name": "eth1", "addresses": ["10.0.0.1/24"]}],
                       "faults": [{"type": 1193, "fault": "delay_ms", "value": 300}]})");
    OtherUser other;
    struct Case {
        const char *what;
        bool other_user;
        bool named_like_the_service;
    } cases[] = {
        {"another user, abstract name", true, false},
        {"another user, socket file named like the service", true, true},
        {"this user, abstract name", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_user && !other.ok()) continue;
        const uint32_t token = send_addresses_request(endpoint_, index_of("eth1"));
        const std::vector<std::string> names = abstract_names_of_this_process();
        ASSERT_FALSE(names.empty());
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t attacker = fork();
        ASSERT_GE(attacker, 0);
        if (attacker == 0) {
            if (c.other_user && !other.become()) _exit(2);
            int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
            char dir[] = "/tmp/adrsvc-forge-XXXXXX";
            if (c.named_like_the_service) {
                socklen_t len;
                const sockaddr_un own = path_address(
                    std::string(mkdtemp(dir) ? dir : "/nonexistent") + "/" + kServiceSocket, &len);
                if (bind(fd, reinterpret_cast<const sockaddr *>(&own), len) != 0) _exit(3);
            }
            // Five entries of 6.6.6.6/32 where the real list has one.
            std::vector<uint8_t> forged(8 + 28 * 5, 6);
            uint32_t delivered = 0, tried = 0;
            const auto end = Clock::now() + std::chrono::milliseconds(200);
            while (Clock::now() < end) {
                for (const std::string &name : names) {
                    sockaddr_un to{};
                    to.sun_family = AF_UNIX;
                    std::memcpy(to.sun_path + 1, name.data(), name.size());
                    const socklen_t to_len =
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
                    ++tried;
                    delivered +=
                        send_datagram(fd, to, to_len, Header{kMagic, 1193, token, kReplyFlag},
                                      forged.data(), forged.size(), MSG_DONTWAIT) > 0;
                    // A connection to the endpoint's socket is refused too.
                    const int c = socket(AF_UNIX, SOCK_SEQPACKET, 0);
                    delivered += connect(c, reinterpret_cast<const sockaddr *>(&to), to_len) == 0;
                    close(c);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (c.named_like_the_service) std::filesystem::remove_all(dir);
            const uint32_t counts[2] = {tried, delivered};
            _exit(write(report[1], counts, sizeof counts) == sizeof counts ? 0 : 4);
        }
        close(report[1]);
        uint32_t len = 0;
        EXPECT_EQ(receive(endpoint_, token, 100, &len), 0) << "errno " << errno;
        EXPECT_EQ(len, 8u + 28) << "a reply not of the service was taken";
        uint32_t counts[2] = {};
        EXPECT_EQ(read(report[0], counts, sizeof counts), ssize_t(sizeof counts));
        close(report[0]);
        int status = 0;
        waitpid(attacker, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "attacker status " << status;
        EXPECT_GT(counts[0], 0u) << "no forged reply was sent";
        EXPECT_EQ(counts[1], 0u) << "a forged reply was let into the endpoint's socket";
    }
    if (!other.ok()) GTEST_SKIP() << "rows of another user skipped: " << other.why();
}

// A transport directory a neighbour could control is refused by the
// emulator (with a message saying why) and by callers (errno), and nothing
// is made through it.
TEST_F(TransportTrust, AnUntrustedDirectoryIsRefusedByServiceAndCaller) {
    OtherUser other;
    struct Case {
        const char *what;
        bool needs_other_user;
        const char *message;
        int err;
    } cases[] = {
        {"a symbolic link to a directory", false, "symbolic link", ELOOP},
        {"a directory writable by others", false, "writable by group or others", EPERM},
        {"a directory of another user", true, "owned by uid", EPERM},
        {"a symbolic link of another user", true, "symbolic link", ELOOP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_other_user && !other.ok()) continue;
        const std::string target = dir_ + "/target", path = dir_ + "/transport";
        std::filesystem::remove_all(target);
        std::filesystem::remove_all(path);
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        if (std::strstr(c.what, "link")) {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            if (c.needs_other_user) {
                ASSERT_EQ(lchown(path.c_str(), other.uid(), -1), 0);
            }
        } else {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            if (c.needs_other_user) {
                ASSERT_EQ(chown(path.c_str(), other.uid(), -1), 0);
            }
            if (std::strstr(c.what, "writable")) {
                ASSERT_EQ(chmod(path.c_str(), 0777), 0);
            }
        }
        adrsvc_host_set_transport_dir(path.c_str());

        char error[256] = "";
        adrsvc_emu *emu = adrsvc_emu_start(nullptr, error, sizeof error);
        EXPECT_EQ(emu, nullptr);
        adrsvc_emu_stop(emu);
        EXPECT_NE(std::strstr(error, c.message), nullptr) << error;
        EXPECT_NE(std::strstr(error, path.c_str()), nullptr) << error;

        kbx_msg sent{};
        errno = 0;
        EXPECT_EQ(kbx_send(endpoint_, &kAddressService, 1193, "abcd", 4, &sent, 0, 0), -1);
        EXPECT_EQ(errno, c.err);
        Exchange x;
        ask_addresses(endpoint_, index_of("eth1"), 1, &x);
        EXPECT_EQ(x.status, ADRSVC_ERR_SYSTEM | uint32_t(c.err));
        // The probe tells a caller the same refusal, and why.
        char why[256] = "";
        errno = 0;
        EXPECT_EQ(adrsvc_host_probe_transport_dir(path.c_str(), why, sizeof why), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(std::string(why).rfind(path + ": ", 0), 0u) << why;
        EXPECT_NE(std::strstr(why, c.message), nullptr) << why;
        EXPECT_TRUE(std::filesystem::is_empty(target)) << "a socket was made through the link";
    }
    adrsvc_host_set_transport_dir(dir_.c_str());
    if (!other.ok()) GTEST_SKIP() << "rows of another user skipped: " << other.why();
}

// A link above the transport directory's last component: refused by the
// emulator (which makes nothing through it) and by callers, unless root put
// it in a directory only root may change (as /var/run is).
TEST_F(TransportTrust, ALinkAboveTheDirectoryIsRefused) {
    OtherUser other;
    if (!other.ok()) GTEST_SKIP() << other.why();
    struct Case {
        const char *what;
        bool others_link;  // else root's, in this test's root-only directory
    } cases[] = {{"another user's link", true}, {"root's link in root's own directory", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = dir_ + "/target", up = dir_ + "/up";
        std::filesystem::remove_all(target);
        std::filesystem::remove(up);
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        ASSERT_EQ(symlink(target.c_str(), up.c_str()), 0);
        if (c.others_link) {
            ASSERT_EQ(lchown(up.c_str(), other.uid(), -1), 0);
        }
        const std::string path = up + "/rootonly";
        adrsvc_host_set_transport_dir(path.c_str());
        char error[256] = "";
        adrsvc_emu *emu = adrsvc_emu_start(nullptr, error, sizeof error);
        Exchange x;
        ask_addresses(endpoint_, index_of("eth1"), 50, &x);
        adrsvc_emu_stop(emu);
        if (c.others_link) {
            EXPECT_EQ(emu, nullptr);
            EXPECT_NE(std::strstr(error, "a symbolic link in its path (up)"), nullptr) << error;
            EXPECT_EQ(x.status, ADRSVC_ERR_SYSTEM | uint32_t(ELOOP));
            EXPECT_TRUE(std::filesystem::is_empty(target)) << "made through the link";
        } else {
            EXPECT_NE(emu, nullptr) << error;
            EXPECT_EQ(x.status, 0u);
        }
    }
    adrsvc_host_set_transport_dir(dir_.c_str());
}

// Under umask 000 the service sockets never carry wider rights than asked,
// not even while they are made: another user spinning on connect to a
// socket of mode 0600 through 20 starts never gets in.
TEST_F(TransportTrust, TheSocketModeHoldsFromTheBindOn) {
    OtherUser other;
    if (!other.ok()) GTEST_SKIP() << other.why();
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t outsider = other.fork_as([&] {
        uint32_t connected = 0, tried = 0;
        const auto end = Clock::now() + std::chrono::seconds(30);
        // Until the test leaves a file named stop.
        while (Clock::now() < end && access((dir_ + "/stop").c_str(), F_OK) != 0) {
            const int c = connect_to_service(dir_);
            connected += c >= 0;
            ++tried;
            if (c >= 0) close(c);
        }
        const uint32_t counts[2] = {tried, connected};
        return write(report[1], counts, sizeof counts) == sizeof counts ? 0 : 4;
    });
    ASSERT_GE(outsider, 0);
    const mode_t saved = umask(0);
    adrsvc_emu_set_socket_access(0600, -1);
    for (int start = 0; start < 20; ++start) {
        start_emulator();
        struct stat st;
        EXPECT_EQ(stat((dir_ + "/" + kServiceSocket).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        stop_emulator();
    }
    adrsvc_emu_set_socket_access(0666, -1);
    umask(saved);
    std::ofstream(dir_ + "/stop").put('x');
    uint32_t counts[2] = {};
    EXPECT_EQ(read(report[0], counts, sizeof counts), ssize_t(sizeof counts));
    close(report[0]);
    close(report[1]);
    int status = 0;
    waitpid(outsider, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GT(counts[0], 100u) << "the outsider hardly tried";
    EXPECT_EQ(counts[1], 0u) << "the outsider connected during a start";
}

// A transport directory in one that others may change: the caller keeps
// using the directory it checked, through its descriptor, when another is
// put in its place under the same name.
TEST_F(TransportTrust, ADirectorySwappedInLaterIsNotUsed) {
    const std::string parent = dir_ + "/open", path = parent + "/transport";
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(chmod(parent.c_str(), 0777), 0);  // anyone may rename what is inside
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    adrsvc_host_set_transport_dir(path.c_str());
    start_emulator();
    Exchange before;
    ask_addresses(endpoint_, index_of("eth1"), 50, &before);
    ASSERT_EQ(before.status, 0u);

    ASSERT_EQ(rename(path.c_str(), (parent + "/checked").c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    const FakeService impostor(path, true, 8);
    Exchange after;
    ask_addresses(endpoint_, index_of("eth1"), 50, &after);
    EXPECT_EQ(after.status, 0u);
    EXPECT_EQ(after.len, before.len) << "the reply came from the directory swapped in";
    stop_emulator();
    adrsvc_host_set_transport_dir(dir_.c_str());
}

// A service that never reads: once its queue is full a send waits for room
// for the send limit (30 wait units) and fails with EAGAIN; it never blocks
// for good. The one-shot request, which waits for room and reply within one
// limit, fails the same way.
TEST_F(TransportTrust, AFullServiceQueueFailsWithinTheSendLimit) {
    const FakeService stuck(dir_, false);
    constexpr unsigned kUnitMs = 10;
    adrsvc_host_set_wait_unit_ms(kUnitMs);
    const if_index wire = hton_if_index(index_of("eth1"));
    int sent = 0;
    for (; sent < 200000; ++sent) {
        kbx_msg msg{};
        const auto start = Clock::now();
        const int rc = kbx_send(endpoint_, &kAddressService, 1193, &wire, 4, &msg, 0, 0);
        const auto took = Clock::now() - start;
        if (rc == 0) {
            kbx_drop(endpoint_, &msg);
            continue;
        }
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_GE(took, std::chrono::milliseconds(30 * kUnitMs - 5)) << "gave up without waiting";
        EXPECT_LT(took, std::chrono::seconds(10));
        break;
    }
    EXPECT_LT(sent, 200000) << "the queue never filled";
    void *reply = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(adrsvclib_send_receive(endpoint_, 1193, kAddressService, &wire, 4, &reply, &len, 2),
              ADRSVC_ERR_SYSTEM | EAGAIN);
    uint32_t answer = 0, answer_len = 4;
    errno = 0;
    EXPECT_EQ(dqr_req_resp(862, 1, &wire, &answer, &answer_len, "", "", 35, endpoint_, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// The largest wait limit with a long wait unit is a long wait, not an
// overflow that times out at once (UBSan in the asan preset would stop at
// the overflow itself).
TEST_F(TransportTrust, TheLargestWaitLimitDoesNotOverflow) {
    start_emulator(R"({"interfaces": [{"name": "eth1", "addresses": ["10.0.0.1/24"]}],
                       "faults": [{"type": 1193, "fault": "delay_ms", "value": 100}]})");
    for (unsigned unit_ms : {3000u, 3599999u}) {
        SCOPED_TRACE(unit_ms);
        adrsvc_host_set_wait_unit_ms(unit_ms);
        const uint32_t token = send_addresses_request(endpoint_, index_of("eth1"));
        uint32_t len = 0;
        EXPECT_EQ(receive(endpoint_, token, 0xFFFFFFFFu, &len), 0) << "errno " << errno;
        EXPECT_EQ(len, 8u + 28);
        Exchange x;
        ask_addresses(endpoint_, index_of("eth1"), 0xFFFFFFFFu, &x);
        EXPECT_EQ(x.status, 0u);
    }
}

// An endpoint's wait cap ends a wait long before its own limit (30 s here),
// for receives, blocking exchanges and the one-shot call alike; another
// endpoint keeps its own limit.
TEST_F(TransportTrust, TheWaitCapEndsEveryWaitOfItsEndpoint) {
    start_emulator(R"({"interfaces": [{"name": "eth1", "addresses": ["10.0.0.1/24"]}],
                       "faults": [{"fault": "drop"}]})");
    adrsvc_host_set_wait_unit_ms(1000);
    ASSERT_EQ(adrsvc_host_set_wait_cap_ms(endpoint_, 100), 0);
    const auto started = std::chrono::steady_clock::now();
    const uint32_t token = send_addresses_request(endpoint_, index_of("eth1"));
    uint32_t len = 0;
    EXPECT_EQ(receive(endpoint_, token, 0, &len), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    Exchange x;
    ask_addresses(endpoint_, index_of("eth1"), 0, &x);
    EXPECT_EQ(x.status, ADRSVC_ERR_SYSTEM | ETIMEDOUT);
    uint32_t answer = 0;
    EXPECT_NE(adrsvc_get_intf_ip_address(endpoint_, index_of("eth1"), &answer), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(adrsvc_host_set_wait_cap_ms(0xDEADu, 100), -1);
    EXPECT_EQ(errno, EBADF);
}

// Replies read for receivers that never ask are kept up to the byte cap,
// the oldest dropped first: of 20 large replies only the newest that fit
// are still there when their receivers come.
TEST_F(TransportTrust, KeptRepliesStayUnderTheByteCap) {
    constexpr size_t kReply = 8 + 28 * 100000;
    FakeService service(dir_, true, kReply);
    if (!service.big_buffers()) GTEST_SKIP() << "not root: no 3 MB socket buffers";
    // A receiver for a request never answered reads the others' replies.
    const if_index wire = hton_if_index(index_of("eth1"));
    kbx_msg sent{};
    ASSERT_EQ(kbx_send(endpoint_, &kAddressService, 1194, &wire, 4, &sent, 0, 0), 0);
    const uint32_t unanswered = kbx_rr_token_get(&sent);
    kbx_drop(endpoint_, &sent);
    std::thread reader([&] { receive(endpoint_, unanswered, 100); });
    std::vector<uint32_t> tokens;
    for (int i = 0; i < 20; ++i) tokens.push_back(send_addresses_request(endpoint_, 0xFFFFFFFFu));
    while (service.replies() < tokens.size())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last one read too

    const size_t block = (kReply + 4096) / 4096 * 4096;
    const size_t fit = ADRSVC_HOST_MAX_KEPT_BYTES / block;
    std::string kept;  // one letter per token, oldest first: k kept, - dropped
    for (uint32_t token : tokens) {
        uint32_t len = 0;
        const bool got = receive(endpoint_, token, 1, &len) == 0;
        kept += got && len == kReply ? 'k' : '-';
    }
    reader.join();
    EXPECT_EQ(kept, std::string(tokens.size() - fit, '-') + std::string(fit, 'k'));
}

// A child forked while a thread of its parent waits for a reply: the
// endpoint it inherited fails with EBADF (it neither steals the parent's
// replies nor waits for them), its own new endpoint works, and the parent's
// waiting thread gets its reply.
TEST_F(TransportTrust, AForkedChildsCallFailsCleanly) {
    start_emulator(R"({"interfaces": [{"name": "eth1", "addresses": ["10.0.0.1/24"]}],
                       "faults": [{"type": 1193, "fault": "delay_ms", "value": 300}]})");
    Exchange parent;
    std::thread waiting([&] { ask_addresses(endpoint_, index_of("eth1"), 100, &parent); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        Exchange inherited;
        ask_addresses(endpoint_, index_of("eth1"), 100, &inherited);
        if (inherited.status != (ADRSVC_ERR_SYSTEM | EBADF)) failures |= 1;
        if (adrsvc_host_close(endpoint_) != -1 || errno != EBADF) failures |= 2;
        uint32_t own = 0;
        if (adrsvc_host_open(&own) != 0) failures |= 4;
        Exchange mine;
        ask_addresses(own, index_of("eth1"), 100, &mine);
        if (mine.status != 0 || mine.len != 8 + 28) failures |= 8;
        _exit(failures);
    }
    int status = 0;
    waitpid(child, &status, 0);
    waiting.join();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): inherited endpoint 1, close 2, "
                                         "open 4, own query 8";
    EXPECT_EQ(parent.status, 0u);
    EXPECT_EQ(parent.len, 8u + 28);
}

// A client of another user that asks for 2.8 MB lists and never reads
// them, over raw connections or through the library's send-only call:
// what it leaves unread fills only its own connections, and every other
// caller is still answered, small and large, while the emulator stays
// within its bounds.
TEST_F(TransportTrust, AClientThatNeverReadsDeniesNobody) {
    OtherUser other;
    if (!other.ok()) GTEST_SKIP() << other.why();
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // others may reach the sockets inside
    start_emulator(R"({"generate": {"addresses": 100000}})");
    adrsvc_host_set_wait_unit_ms(1000);
    const long before = rss_of(child_);
    ASSERT_GT(before, 0);
    for (const bool raw : {true, false}) {
        SCOPED_TRACE(raw ? "raw connections" : "send-only calls");
        int flooding[2];
        ASSERT_EQ(pipe(flooding), 0);
        const pid_t greedy = other.fork_as([&] {
            const if_index all = hton_if_index(0xFFFFFFFFu);
            uint32_t endpoint = 0;
            if (!raw && adrsvc_host_open(&endpoint) != 0) return 3;
            std::vector<int> held;
            for (uint32_t i = 0; i < 4 * 50; ++i) {
                if (raw && i % 50 == 0) {
                    held.push_back(connect_to_service(dir_));
                    if (held.back() < 0) return 4;
                }
                kbx_msg sent{};
                if (raw)
                    send_on(held.back(), Header{kMagic, 1193, i + 1, 0}, &all, sizeof all,
                            MSG_DONTWAIT);
                else if (adrsvc_send_if_inet_addrs_req(endpoint, 0xFFFFFFFFu, &sent) >= 0)
                    kbx_drop(endpoint, &sent);
            }
            (void)!write(flooding[1], "f", 1);
            pause();  // holds its connections, unread, until killed
            return 0;
        });
        ASSERT_GE(greedy, 0);
        close(flooding[1]);
        char byte = 0;
        ASSERT_EQ(read(flooding[0], &byte, 1), 1) << "the other user's client did not start";
        close(flooding[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its queues full
        int answered = 0;
        for (int i = 0; i < 20; ++i) {
            Exchange small, large;
            ask_addresses(endpoint_, index_of("ips9-1"), 5, &small);
            if (i % 5 == 0) ask_addresses(endpoint_, 0xFFFFFFFFu, 5, &large);
            answered += small.status == 0 &&
                        (i % 5 != 0 || (large.status == 0 && large.len == 8u + 28 * 100000));
        }
        kill(greedy, SIGKILL);
        waitpid(greedy, nullptr, 0);
        EXPECT_EQ(answered, 20);
    }
    const long grown = rss_of(child_) - before;
    // Built with AddressSanitizer, the emulator's freed replies stay
    // resident in the sanitizer's quarantine (256 MB by default).
#ifdef __SANITIZE_ADDRESS__
    constexpr long kQuarantine = 256l << 20;
#else
    constexpr long kQuarantine = 0;
#endif
    EXPECT_LT(grown, (64l << 20) + kQuarantine) << "the emulator grew by " << grown << " bytes";
}

// Another user's connections past its share (32 per service) are closed at
// once, and the services still answer everyone else.
TEST_F(TransportTrust, AnotherUsersConnectionsAreCapped) {
    OtherUser other;
    if (!other.ok()) GTEST_SKIP() << other.why();
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    start_emulator();
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t hoarder = other.fork_as([&] {
        std::vector<int> held;
        for (int i = 0; i < 40; ++i) {
            held.push_back(connect_to_service(dir_));
            if (held.back() < 0) return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all accepted
        uint32_t closed = 0;
        for (int fd : held) {
            pollfd p{fd, POLLRDHUP, 0};
            closed += poll(&p, 1, 0) == 1;
        }
        (void)!write(report[1], &closed, sizeof closed);
        pause();
        return 0;
    });
    ASSERT_GE(hoarder, 0);
    close(report[1]);
    uint32_t closed = 0;
    EXPECT_EQ(read(report[0], &closed, sizeof closed), ssize_t(sizeof closed));
    close(report[0]);
    Exchange x;
    ask_addresses(endpoint_, index_of("eth1"), 50, &x);
    kill(hoarder, SIGKILL);
    waitpid(hoarder, nullptr, 0);
    EXPECT_EQ(closed, 24u);  // 40 less the 16 one user may hold
    EXPECT_EQ(x.status, 0u);
}

// A reply longer than the transport carries (4.2 MB) is answered with a
// reject at once and logged, not dropped for the caller to wait out.
TEST_F(TransportTrust, AnOversizedReplyIsAReject) {
    char error[256] = "";
    adrsvc_emu *emu =
        adrsvc_emu_start_json(R"({"generate": {"addresses": 150000}})", error, sizeof error);
    ASSERT_NE(emu, nullptr) << error;
    char log_path[] = "/tmp/adrsvc-e2e-log-XXXXXX";
    const int log = mkstemp(log_path);
    ASSERT_GE(log, 0);
    const int saved = dup(STDERR_FILENO);
    dup2(log, STDERR_FILENO);
    Exchange x;
    ask_addresses(endpoint_, 0xFFFFFFFFu, 200, &x);
    adrsvc_emu_stop(emu);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(log);
    std::ifstream in(log_path);
    const std::string logged((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    unlink(log_path);
    EXPECT_EQ(x.status, ADRSVC_ERR_REJECTED);
    EXPECT_NE(logged.find("4200008-byte reply to message type 1193"), std::string::npos) << logged;
}

}  // namespace
