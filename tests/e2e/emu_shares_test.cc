// The emulator's shares under other local users, made with setresuid in
// forked children to numeric uids nobody has: a user that asks for the
// largest list and never reads pins no more than its share, live or
// disconnected; users that fill the public socket with idle connections
// lock out neither root (the owner's socket) nor a newcomer.
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <adrsvc_platform.h>
#include "emu_fixture.h"
#include "framing.h"
#include "query_support.h"

namespace {

using adrsvc::test::ask_addresses;
using adrsvc::test::Exchange;
using adrsvc::test::index_of;
using adrsvc::test::TransportDir;
using Clock = std::chrono::steady_clock;

// A user's share of what the emulator holds, and the longest reply past it.
constexpr uint64_t kShare = 16u << 20;
constexpr uint64_t kLongestReply = 4u << 20;
// The files a user may hold its long replies in.
constexpr uint64_t kUserFileBytes = 8u << 20;

// The n-th uid of this run that no account has.
uid_t unused_uid(unsigned n) {
    uid_t uid = 3000000000u + uid_t(getpid() % 100000) * 200 + n;
    while (getpwuid(uid)) uid += 100000 * 200;
    return uid;
}

// A child that becomes uid (and gid) for good and exits with body's result
// (2 when it could not).
pid_t fork_as(uid_t uid, const std::function<int()> &body) {
    const pid_t pid = fork();
    if (pid == 0) {
        const bool became = setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
                            setresuid(uid, uid, uid) == 0;
        _exit(became ? body() : 2);
    }
    return pid;
}

int exit_code(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A connection of its own to the public address-configuration socket, or -1.
int connect_public(const std::string &dir) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s/fe000000-35.sock", dir.c_str());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// How many of how_long's worth of queries for eth1's addresses failed, on an
// endpoint of the caller's own. Each waits up to 10 s (50 units of 200 ms):
// the emulator answers it beside a flood of 2.8 MB lists, which on a loaded
// machine can take more than a second; one starved by the flood still
// fails.
int failed_queries(std::chrono::milliseconds how_long) {
    adrsvc_host_set_wait_unit_ms(200);
    uint32_t ep = 0;
    if (adrsvc_host_open(&ep) != 0) return 1000;
    int failed = 0;
    for (const auto until = Clock::now() + how_long; Clock::now() < until;) {
        Exchange x;
        ask_addresses(ep, index_of("eth1"), 50, &x);
        failed += x.status != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    adrsvc_host_close(ep);
    return failed;
}

class Shares : public TransportDir {
protected:
    void SetUp() override {
        TransportDir::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "not root: no other uid to become";
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    }
};

TEST_F(Shares, AUserThatNeverReadsPinsNoMoreThanItsShareAndOthersAreAnswered) {
    start_emulator(R"({"generate": {"addresses": 100000},
                      "interfaces": [{"name": "eth1", "addresses": ["10.0.0.1/24"]}]})");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // Opens connections, asks each for the 2.8 MB list four times and never
    // reads; what it could read once no more comes is what it pinned. First
    // one connection at a time: four replies overfill its send buffer, so
    // the emulator disconnects it (2 s without room; POLLHUP here) with its
    // replies unread, and while those count the next one is not overfilled.
    // Then many at once. It reports a byte as it starts those, then the
    // bytes pinned.
    const pid_t flooder = fork_as(unused_uid(0), [&] {
        std::vector<int> fds;
        const if_index all = hton_if_index(ADRSVC_IF_INDEX_ALL);
        auto ask = [&](int fd) {
            for (uint32_t token = 1; token <= 4; ++token)
                adrsvc::host::send_message(fd, {adrsvc::host::kWireMagic, 1193, token, 0}, &all,
                                           sizeof all, MSG_DONTWAIT);
            fds.push_back(fd);
        };
        int disconnected = 0;
        for (bool hung_up = true; hung_up && disconnected < 8;) {
            const int fd = connect_public(dir_);
            if (fd < 0) return 4;
            ask(fd);
            pollfd hup{fd, 0, 0};
            hung_up = poll(&hup, 1, 3000) == 1 && (hup.revents & POLLHUP);
            disconnected += hung_up;
        }
        if (disconnected == 0) return 5;
        if (write(report[1], "f", 1) != 1) return 3;
        for (const auto until = Clock::now() + std::chrono::milliseconds(2500);
             Clock::now() < until && fds.size() < 200;) {
            const int fd = connect_public(dir_);
            if (fd < 0) continue;
            ask(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Counted unread (FIONREAD: every message queued on a SEQPACKET
        // socket): reading would make room for more. Counted until the
        // count has not changed for 3 s, longer than a reply waits for room
        // (a slow emulator is still answering or disconnecting), for at
        // most 15 s.
        auto unread_sum = [&] {
            uint64_t sum = 0;
            for (int fd : fds) {
                int unread = 0;
                if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) sum += uint64_t(unread);
            }
            return sum;
        };
        uint64_t pinned = unread_sum();
        auto grew = Clock::now();
        for (const auto until = grew + std::chrono::seconds(15);
             Clock::now() < until && Clock::now() < grew + std::chrono::seconds(3);) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const uint64_t now = unread_sum();
            if (now != pinned) grew = Clock::now();
            pinned = std::max(pinned, now);
        }
        return write(report[1], &pinned, sizeof pinned) == sizeof pinned ? 0 : 3;
    });
    ASSERT_GT(flooder, 0);
    close(report[1]);
    char flooding = 0;
    EXPECT_EQ(read(report[0], &flooding, 1), 1) << "no connection was disconnected";
    const pid_t third = fork_as(unused_uid(1), [] {
        return std::min(failed_queries(std::chrono::milliseconds(2000)), 100);
    });
    ASSERT_GT(third, 0);
    EXPECT_EQ(failed_queries(std::chrono::milliseconds(2000)), 0) << "root";
    EXPECT_EQ(exit_code(third), 0) << "queries of a third user failed";
    uint64_t pinned = 0;
    EXPECT_EQ(read(report[0], &pinned, sizeof pinned), ssize_t(sizeof pinned));
    close(report[0]);
    EXPECT_EQ(exit_code(flooder), 0);
    EXPECT_GT(pinned, 0u);
    EXPECT_LE(pinned, kShare + kLongestReply);
}

TEST_F(Shares, IdleConnectionsOfManyUsersLockOutNeitherRootNorANewcomer) {
    start_emulator();
    // 72 users with 16 idle connections each: more than the public socket
    // takes (1024).
    constexpr int kUsers = 72, kEach = 16;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::vector<pid_t> holders;
    for (int u = 0; u < kUsers; ++u) {
        holders.push_back(fork_as(unused_uid(10 + u), [&] {
            std::vector<int> fds;
            for (int i = 0; i < kEach; ++i) fds.push_back(connect_public(dir_));
            (void)!write(ready[1], "x", 1);
            pause();
            return 0;
        }));
        ASSERT_GT(holders.back(), 0);
    }
    close(ready[1]);
    char c;
    for (int u = 0; u < kUsers; ++u) ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all accepted or refused
    const pid_t newcomer = fork_as(unused_uid(1), [] {
        return std::min(failed_queries(std::chrono::milliseconds(300)), 100);
    });
    EXPECT_EQ(failed_queries(std::chrono::milliseconds(300)), 0) << "root";
    EXPECT_EQ(exit_code(newcomer), 0) << "queries of a newcomer failed";
    for (pid_t pid : holders) kill(pid, SIGKILL);
    for (pid_t pid : holders) waitpid(pid, nullptr, 0);
}

// The CPU time the process pid has used, in ms.
double cpu_ms(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // utime and stime: fields 14 and 15, counted after the command's ")".
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int n = 3; n <= 15 && rest >> field; ++n)
        if (n >= 14) ticks += std::stoull(field);
    return double(ticks) * 1000 / double(sysconf(_SC_CLK_TCK));
}

// A client that shuts its connection down both ways, holding its socket
// open, with and without replies unread, as root and as a counted user:
// the emulator lets the connection go or keeps it counted, and never spins
// on it.
TEST_F(Shares, AClientShutDownBothWaysCostsTheServiceNoCpu) {
    start_emulator(R"({"generate": {"addresses": 100000},
                      "interfaces": [{"name": "eth1", "addresses": ["10.0.0.1/24"]}]})");
    const struct {
        const char *name;
        bool other_user;
        int requests;  // for the 2.8 MB list, unread
    } cases[] = {
        {"root, idle", false, 0},
        {"root, replies unread", false, 3},
        {"another user, idle", true, 0},
        {"another user, replies unread", true, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        auto client = [&] {
            const int fd = connect_public(dir_);
            if (fd < 0) return 4;
            const if_index all = hton_if_index(ADRSVC_IF_INDEX_ALL);
            for (int token = 1; token <= c.requests; ++token)
                adrsvc::host::send_message(fd, {adrsvc::host::kWireMagic, 1193, uint32_t(token), 0},
                                           &all, sizeof all, MSG_DONTWAIT);
            // Answered before it shuts down, so that what it holds is unread.
            for (const auto until = Clock::now() + std::chrono::seconds(5);
                 c.requests > 0 && Clock::now() < until;) {
                int unread = 0;
                if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            shutdown(fd, SHUT_RDWR);
            (void)!write(report[1], "s", 1);
            pause();
            return 0;
        };
        pid_t pid = -1;
        if (c.other_user) {
            pid = fork_as(unused_uid(2), client);
        } else if ((pid = fork()) == 0) {
            _exit(client());
        }
        ASSERT_GT(pid, 0);
        close(report[1]);
        char shut = 0;
        EXPECT_EQ(read(report[0], &shut, 1), 1);
        close(report[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double before = cpu_ms(child_);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double spent = cpu_ms(child_) - before;
        EXPECT_LT(spent, 200) << "ms of the emulator's CPU in a second";
        EXPECT_EQ(failed_queries(std::chrono::milliseconds(200)), 0);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// The request for all addresses whose reply may come as a file.
const adrsvc::host::WireHeader kAllAsFile{adrsvc::host::kWireMagic, 1193, 1,
                                          adrsvc::host::kFlagTakesFile};

// Receives one reply on fd into body (flags: MSG_DONTWAIT or 0), handing
// each descriptor passed with it to take; false when none came.
bool receive_reply(int fd, std::vector<char> &body, int flags,
                   const std::function<void(int)> &take) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{body.data(), body.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    if (recvmsg(fd, &mh, MSG_CMSG_CLOEXEC | flags) <= 0) return false;
    for (cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
        int file;
        std::memcpy(&file, CMSG_DATA(cm), sizeof file);
        take(file);
    }
    return true;
}

// The emulator's reply files the process pid holds open.
int reply_files_of(pid_t pid) {
    int n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (auto &entry : std::filesystem::directory_iterator(dir, ec))
        n += std::filesystem::read_symlink(entry.path(), ec).string().find("memfd:adrsvc-reply") !=
             std::string::npos;
    return n;
}

// A user that keeps open every file its long replies (560 KB) were passed
// in, while a timeline moves the state on every 200 ms (so each file is
// soon one no more asking is answered from): what it holds stays within
// its bound for files, others are answered, and what it held goes once it
// closes.
TEST_F(Shares, AUserKeepingTheFilesItWasPassedPinsNoMoreThanItsBound) {
    auto step = [](unsigned at_ms, int master) {
        return R"({"at_ms": )" + std::to_string(at_ms) +
               R"(, "vrrp": {"masters": [{"address": "10.0.0.254", "master": )" +
               std::to_string(master) + R"(, "interface": "eth1"}]}})";
    };
    start_emulator((R"({"generate": {"addresses": 20000},
                       "interfaces": [{"name": "eth1", "addresses": ["10.0.0.1/24"]}],
                       "timeline": [)" +
                    step(0, 1) + ", " + step(200, 0) + R"(], "repeat_ms": 400})")
                       .c_str());
    int report[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report), 0);
    const pid_t keeper = fork_as(unused_uid(3), [&] {
        const int fd = connect_public(dir_);
        if (fd < 0) return 4;
        const if_index all = hton_if_index(ADRSVC_IF_INDEX_ALL);
        std::map<ino_t, off_t> held;  // the files kept, by inode
        std::vector<int> kept;
        std::vector<char> body(4 << 20);
        for (const auto until = Clock::now() + std::chrono::seconds(4); Clock::now() < until;) {
            adrsvc::host::send_message(fd, kAllAsFile, &all, sizeof all, 0);
            // One descriptor of each file is kept: it pins the file as well
            // as all would, and descriptors are few.
            const bool got = receive_reply(fd, body, 0, [&](int file) {
                struct stat st;
                if (fstat(file, &st) != 0 || held.count(st.st_ino)) {
                    close(file);
                    return;
                }
                held[st.st_ino] = st.st_size;
                kept.push_back(file);
            });
            if (!got) return 5;
        }
        uint64_t report_of[2] = {held.size(), 0};
        for (const auto &[ino, size] : held) report_of[1] += uint64_t(size);
        if (write(report[1], report_of, sizeof report_of) != sizeof report_of) return 3;
        // Holds them until told to close.
        char go;
        if (read(report[1], &go, 1) != 1) return 3;
        for (int file : kept) close(file);
        pause();
        return 0;
    });
    ASSERT_GT(keeper, 0);
    const pid_t third = fork_as(unused_uid(4), [] {
        return std::min(failed_queries(std::chrono::milliseconds(2000)), 100);
    });
    ASSERT_GT(third, 0);
    EXPECT_EQ(failed_queries(std::chrono::milliseconds(2000)), 0) << "root";
    EXPECT_EQ(exit_code(third), 0) << "queries of a third user failed";
    uint64_t held[2] = {};
    ASSERT_EQ(read(report[0], held, sizeof held), ssize_t(sizeof held));
    EXPECT_GE(held[0], 2u) << "fewer than two files were passed";
    EXPECT_LE(held[1], kUserFileBytes) << "bytes pinned in " << held[0] << " files";
    EXPECT_GE(reply_files_of(child_), int(held[0]));
    ASSERT_EQ(write(report[0], "c", 1), 1);
    // Let go once closed (the emulator keeps at most the keeper's current
    // file, and another user's).
    int left = 0;
    for (int i = 0; i < 50 && (left = reply_files_of(child_)) > 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(left, 2) << "files kept after their holder closed them";
    kill(keeper, SIGKILL);
    waitpid(keeper, nullptr, 0);
    close(report[0]);
    close(report[1]);
}

// A user that asks for the list with files and never reads holds at most
// 32 replies passed as files unread (each a descriptor in flight, which the
// kernel counts against the daemon); the replies past them go as bytes.
TEST_F(Shares, AUserThatNeverReadsHoldsFewFilesInFlight) {
    start_emulator(R"({"generate": {"addresses": 100000}})");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t asker = fork_as(unused_uid(6), [&] {
        const int fd = connect_public(dir_);
        if (fd < 0) return 4;
        const if_index all = hton_if_index(ADRSVC_IF_INDEX_ALL);
        std::vector<char> body(3 << 20);
        // Counts the descriptors of one reply, closing them; -1 for none.
        auto take = [&](int flags) {
            int passed = 0;
            const bool got = receive_reply(fd, body, flags, [&](int file) {
                close(file);
                ++passed;
            });
            return got ? passed : -1;
        };
        // Eight askings read, so that the list goes as a file from then on.
        for (int i = 0; i < 8; ++i) {
            adrsvc::host::send_message(fd, kAllAsFile, &all, sizeof all, 0);
            if (take(0) < 0) return 5;
        }
        for (int i = 0; i < 100; ++i)
            if (adrsvc::host::send_message(fd, kAllAsFile, &all, sizeof all, MSG_DONTWAIT) < 0)
                break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        int files = 0;
        for (int n; (n = take(MSG_DONTWAIT)) >= 0;) files += n;
        return write(report[1], &files, sizeof files) == sizeof files ? 0 : 3;
    });
    ASSERT_GT(asker, 0);
    int files = -1;
    EXPECT_EQ(read(report[0], &files, sizeof files), ssize_t(sizeof files));
    EXPECT_EQ(exit_code(asker), 0);
    close(report[0]);
    close(report[1]);
    EXPECT_GE(files, 1) << "no reply went as a file";
    EXPECT_LE(files, 32) << "replies passed as files, unread";
}

// Idle connections from eight subordinate uids of one user (unshare
// --map-auto, each client a uid of its own in a user namespace): they share
// that one user's 16 connections. In a mount namespace of its own, with
// the user and its ranges laid over /etc, where the emulator runs too.
TEST_F(Shares, SubordinateUidsOfAUserShareThatUsersConnections) {
    if (std::system("command -v newuidmap >/dev/null && unshare --help | grep -q map-auto") != 0)
        GTEST_SKIP() << "no newuidmap or unshare --map-auto (uidmap, util-linux 2.38)";
    constexpr int kSubordinates = 8, kEach = 16;
    const uid_t user = unused_uid(5);
    const uid_t first = 3600000000u + uid_t(getpid() % 5000) * 65536;
    const std::string name = "adrsvcsub" + std::to_string(getpid());
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto fail = [&](int code) {
            (void)!write(report[1], &code, sizeof code);
            _exit(0);
        };
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            fail(-1);
        const std::string etc = dir_ + ".etc";
        std::filesystem::create_directory(etc);
        auto write_file = [&](const char *file, const std::string &added) {
            std::ifstream in(std::string("/etc/") + file);
            std::ofstream(etc + "/" + file)
                << std::string(std::istreambuf_iterator<char>(in), {}) << added;
        };
        const std::string id = std::to_string(user);
        write_file("passwd", name + ":x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin\n");
        write_file("group", name + ":x:" + id + ":\n");
        for (const char *file : {"subuid", "subgid"})
            write_file(file, name + ":" + std::to_string(first) + ":65536\n");
        const std::string layers = "lowerdir=" + etc + ":/etc";
        if (mount("overlay", "/etc", "overlay", 0, layers.c_str()) != 0) fail(-2);
        const pid_t emu = adrsvc::test::fork_emulator(nullptr);
        if (emu < 0) fail(-3);
        const std::string socket_path = dir_ + "/fe000000-35.sock";
        // Each client: kEach connections, then how many are still open (the
        // refused ones read as ended) as its exit code, once that has not
        // changed for a second (a loaded emulator takes a while to refuse
        // them all), for at most 10 s.
        const char *client = R"(
import select, socket, sys, time
kept = []
for _ in range(int(sys.argv[2])):
    c = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        c.connect(sys.argv[1])
        kept.append(c)
    except OSError:
        pass
def still_open():
    return sum(1 for c in kept if not select.select([c], [], [], 0)[0])
last, since, end = still_open(), time.monotonic(), time.monotonic() + 10
while time.monotonic() < min(end, since + 1):
    time.sleep(0.1)
    if still_open() != last:
        last, since = still_open(), time.monotonic()
sys.exit(last)
)";
        std::vector<pid_t> clients;
        for (int k = 0; k < kSubordinates; ++k) {
            clients.push_back(fork_as(user, [&] {
                const std::string inside = std::to_string(k);
                const std::string each = std::to_string(kEach);
                execlp("unshare", "unshare", "--map-auto", "--setuid", inside.c_str(), "--setgid",
                       inside.c_str(), "python3", "-c", client, socket_path.c_str(), each.c_str(),
                       nullptr);
                return 127;
            }));
        }
        int open = 0;
        for (pid_t c : clients) {
            const int code = exit_code(c);
            open += code <= kEach ? code : 1000;
        }
        kill(emu, SIGTERM);
        waitpid(emu, nullptr, 0);
        std::filesystem::remove_all(etc);
        fail(open);
    }
    close(report[1]);
    int open = -100;
    EXPECT_EQ(read(report[0], &open, sizeof open), ssize_t(sizeof open));
    close(report[0]);
    waitpid(pid, nullptr, 0);
    ASSERT_GE(open, 0) << "the namespace, the user or the emulator could not be set up";
    ASSERT_LT(open, 1000) << "a client did not run";
    EXPECT_GT(open, 0);
    EXPECT_LE(open, kEach) << "connections kept of " << kSubordinates * kEach;
}

}  // namespace
