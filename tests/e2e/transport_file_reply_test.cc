// Replies passed as files, as the transport takes them from a service: a
// sealed memory file of the size the reply states is read into the block
// handed over; any other file, a file of another size or past the longest
// reply, several descriptors, a descriptor without the reply saying so or
// the reply saying so without one, is no reply (the caller's wait runs
// out), and every descriptor passed is closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include <adrsvc_platform.h>
#include "emu_fixture.h"
#include "framing.h"

namespace {

using namespace adrsvc::host;
using adrsvc::test::kAddressService;
using adrsvc::test::TransportDir;

enum class Pass {
    sealed,           // a sealed memory file of the size stated
    unsealed,         // a memory file without seals
    larger,           // sealed, its size past the one stated
    past_longest,     // sealed, longer than the longest message
    pipe_end,         // a pipe, not a file
    two,              // two sealed files
    without_flag,     // a sealed file on a plain reply
    flag_without_fd,  // the flag and no descriptor
};

constexpr size_t kReplyLen = 300000;

// A memory file of len bytes of fill, sealed when asked.
int memory_file(size_t len, bool sealed, unsigned char fill = 0x5A) {
    const int fd = memfd_create("test-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    std::vector<unsigned char> bytes(len, fill);
    if (fd < 0 || write(fd, bytes.data(), len) != ssize_t(len)) return -1;
    if (sealed && fcntl(fd, F_ADD_SEALS, kReplyFileSeals) != 0) return -1;
    return fd;
}

// Answers each request on c as its payload's first byte says (a Pass).
void answer(int c) {
    for (;;) {
        unsigned char buf[64];
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (size_t(n) < sizeof(WireHeader) + 4) continue;
        WireHeader hdr;
        std::memcpy(&hdr, buf, sizeof hdr);
        hdr.flags = kFlagReply;
        const Pass how = Pass(buf[sizeof hdr + 3]);
        std::vector<int> fds;
        uint64_t stated = kReplyLen;
        switch (how) {
            case Pass::sealed:
            case Pass::without_flag:
                fds = {memory_file(kReplyLen, true)};
                break;
            case Pass::unsealed:
                fds = {memory_file(kReplyLen, false)};
                break;
            case Pass::larger:
                fds = {memory_file(kReplyLen + 1, true)};
                break;
            case Pass::past_longest:
                stated = kMaxMessage;
                fds = {memory_file(kMaxMessage, true)};
                break;
            case Pass::pipe_end: {
                int p[2];
                if (pipe(p) != 0) return;
                close(p[1]);
                fds = {p[0]};
                break;
            }
            case Pass::two:
                fds = {memory_file(kReplyLen, true), memory_file(kReplyLen, true)};
                break;
            case Pass::flag_without_fd:
                break;
        }
        if (how != Pass::without_flag) hdr.flags |= kFlagInFile;
        FileReply body{stated};
        iovec iov[2] = {{&hdr, sizeof hdr}, {&body, sizeof body}};
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = 2;
        if (!fds.empty()) {
            mh.msg_control = control;
            mh.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
            cmsghdr *cm = CMSG_FIRSTHDR(&mh);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            std::memcpy(CMSG_DATA(cm), fds.data(), fds.size() * sizeof(int));
        }
        sendmsg(c, &mh, MSG_NOSIGNAL);
        for (int fd : fds) close(fd);
    }
}

// A service in a child process on the address-configuration socket of dir.
pid_t fork_service(const std::string &dir) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s/%s", dir.c_str(),
                  service_name(kServiceNode, 35).text);
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listener, 4) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) {
            const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            raise_send_buffer(c);
            answer(c);
            close(c);
        }
    }
    close(listener);
    return pid;
}

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(TransportDir, AReplyPassedAsAFileIsTakenOnlyWhenSealedAndOfItsStatedSize) {
    const pid_t service = fork_service(dir_);
    ASSERT_GT(service, 0);
    const struct {
        const char *what;
        Pass how;
        bool taken;
    } cases[] = {
        {"sealed, of its size", Pass::sealed, true},
        {"not sealed", Pass::unsealed, false},
        {"larger than stated", Pass::larger, false},
        {"past the longest reply", Pass::past_longest, false},
        {"a pipe", Pass::pipe_end, false},
        {"two files", Pass::two, false},
        {"a file on a plain reply", Pass::without_flag, false},
        {"the flag without a file", Pass::flag_without_fd, false},
        {"sealed, of its size, after all these", Pass::sealed, true},
    };
    // The connection is made and the first reply taken before counting.
    size_t before = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t request = htonl(uint32_t(c.how));
        kbx_msg sent{};
        ASSERT_EQ(kbx_send(endpoint_, &kAddressService, 1193, &request, 4, &sent, 0, 0), 0);
        kbx_recv_opts opts{};
        opts.word[0] = 1;
        opts.word[2] = 10;
        opts.word[3] = kbx_rr_token_get(&sent);
        kbx_drop(endpoint_, &sent);
        kbx_msg reply{};
        const int rc = kbx_recv(endpoint_, &reply, &opts);
        EXPECT_EQ(rc == 0, c.taken) << "errno " << errno;
        if (rc == 0) {
            ASSERT_EQ(kbx_payload_size(&reply), kReplyLen);
            const auto *bytes = static_cast<const unsigned char *>(kbx_payload_get(&reply));
            EXPECT_EQ(bytes[0], 0x5A);
            EXPECT_EQ(bytes[kReplyLen - 1], 0x5A);
            EXPECT_EQ(kbx_is_reject(&reply), 0);
            kbx_drop(endpoint_, &reply);
        }
        if (before == 0) before = open_descriptors();
        EXPECT_EQ(open_descriptors(), before) << "a descriptor passed was kept";
    }
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
}

}  // namespace
