// What travels between endpoints and services on this machine: one message
// per request or reply on an AF_UNIX SOCK_SEQPACKET connection, a 16-byte
// header and the payload. Shared by the transport and the services
// emulator; trusted_dir.h holds how both open the transport directory.
#ifndef ADRSVC_HOST_FRAMING_H
#define ADRSVC_HOST_FRAMING_H

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "adrsvc_messages.h"

namespace adrsvc::host {

inline constexpr uint32_t kWireMagic = 0x61647231u;  // "adr1"
// Services live on the catalogue's node.
using adrsvc::kServiceNode;

enum WireFlag : uint32_t {
    kFlagReply = 1u << 0,
    kFlagReject = 1u << 1,
    kFlagOneShot = 1u << 2,  // the one-shot request form (dqr_req_resp)
    // A request's sender takes a reply passed as a file (read_sealed_file).
    kFlagTakesFile = 1u << 3,
    // A reply whose payload is in the sealed file passed with it; the
    // message's own payload is the file's size (FileReply).
    kFlagInFile = 1u << 4,
};

struct WireHeader {
    uint32_t magic;
    uint32_t type;
    uint32_t token;
    uint32_t flags;
};

// Big enough for a 3 MB reply with room to spare.
inline constexpr int kSocketBuffer = 4 << 20;
// The longest message either side sends or takes, header included: a
// service answers a longer reply with a reject.
inline constexpr size_t kMaxMessage = kSocketBuffer;
inline constexpr size_t kPage = 4096;

// The socket file name of service access point sap of node.
struct ServiceName {
    char text[32];
};
inline ServiceName service_name(uint32_t node, uint32_t sap) noexcept {
    ServiceName n;
    std::snprintf(n.text, sizeof n.text, "%08x-%u.sock", node, sap);
    return n;
}

// A socket address for name inside the directory open as dir_fd: the path
// through /proc/self/fd resolves in that very directory, so a link or a
// directory swapped in under its name later cannot redirect it. false when
// it does not fit.
inline bool address_in(int dir_fd, const char *name, sockaddr_un *out, socklen_t *len) noexcept {
    *out = sockaddr_un{};
    out->sun_family = AF_UNIX;
    int n = std::snprintf(out->sun_path, sizeof out->sun_path, "/proc/self/fd/%d/%s", dir_fd, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out->sun_path) return false;
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

// Raises the send buffer to size so that the longest message fits (the
// receive buffer of an AF_UNIX socket limits nothing); as root past
// net.core.wmem_max when that is lower.
inline void raise_send_buffer(int fd, int size = kSocketBuffer) noexcept {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int got = 0;
    socklen_t len = sizeof got;
    // The kernel reports twice what it grants.
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &len) == 0 && got / 2 < size)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
}

// One message: the header and a copy of the payload.
inline ssize_t send_message(int fd, const WireHeader &hdr, const void *payload, size_t len,
                            int flags) noexcept {
    iovec iov[2] = {{const_cast<WireHeader *>(&hdr), sizeof hdr},
                    {const_cast<void *>(payload), len}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = len ? 2 : 1;
    return sendmsg(fd, &mh, flags | MSG_NOSIGNAL);
}

// The payload of a reply passed as a file: the file's size, which is the
// reply's.
struct FileReply {
    uint64_t size;
};

// The seals of a file passed as a reply: its bytes and size are fixed for
// good, so that what is checked is what is read.
inline constexpr int kReplyFileSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// A reply on fd whose payload is in file (a descriptor of a sealed file of
// size bytes): the message carries its header, the size and the descriptor.
inline ssize_t send_file_message(int fd, WireHeader hdr, int file, uint64_t size,
                                 int flags) noexcept {
    hdr.flags |= kFlagInFile;
    FileReply body{size};
    iovec iov[2] = {{&hdr, sizeof hdr}, {&body, sizeof body}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &file, sizeof file);
    return sendmsg(fd, &mh, flags | MSG_NOSIGNAL);
}

// A received message: its header and its payload in a block of its own
// from malloc, of block_size(len) bytes, so that every payload has one. A
// receiver may hand the block on as it is: whoever takes it frees it with
// free(). Plain malloc, not an aligned allocation: the C library reuses a
// freed block of the same size whole (aligned ones it splits, and a heap
// that holds some replies while others come and go then grows).
struct WireMessage {
    WireHeader hdr{};
    void *payload = nullptr;  // release_payload() it
    size_t len = 0;
    size_t size = 0;  // of its block
};

// The size of the block that holds a payload of len bytes (never empty).
inline size_t block_size(size_t len) noexcept { return len ? len : 1; }

inline void release_payload(WireMessage &m) noexcept {
    std::free(m.payload);
    m.payload = nullptr;
}

// Reads a reply passed as a file into a block of its own from malloc (of
// block_size(size) bytes): the file must be a regular file sealed with
// kReplyFileSeals, of size bytes, no longer than the longest message's
// payload. The block, or null with errno (EBADMSG for a file that is none of
// these, ENOMEM).
inline void *read_sealed_file(int file, uint64_t size) noexcept {
    struct stat st;
    const int seals = fcntl(file, F_GET_SEALS);
    if (size > kMaxMessage - sizeof(WireHeader) || fstat(file, &st) != 0 || !S_ISREG(st.st_mode) ||
        uint64_t(st.st_size) != size || seals < 0 || (seals & kReplyFileSeals) != kReplyFileSeals) {
        errno = EBADMSG;
        return nullptr;
    }
    auto *block = static_cast<unsigned char *>(std::malloc(block_size(size_t(size))));
    if (!block) {
        errno = ENOMEM;
        return nullptr;
    }
    for (size_t at = 0; at < size;) {
        const ssize_t n = pread(file, block + at, size_t(size) - at, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::free(block);
            errno = EBADMSG;
            return nullptr;
        }
        at += size_t(n);
    }
    return block;
}

// The one descriptor that the control data of mh passes, or -1; every
// other descriptor it passes is closed, and *stray tells whether there was
// any other or anything else.
inline int take_passed_file(msghdr &mh, bool *stray) noexcept {
    int file = -1;
    *stray = false;
    for (cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) {
            *stray = true;
            continue;
        }
        const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
            if (file < 0 && !*stray) {
                file = fd;
            } else {
                close(fd);
                *stray = true;
            }
        }
    }
    if (*stray && file >= 0) {
        close(file);
        file = -1;
    }
    return file;
}

// Takes the next message of a connected socket into a block of its
// payload's size: its size is peeked first, so the payload is written once,
// where the caller of the transport may keep it. flags: MSG_DONTWAIT or 0
// (then SO_RCVTIMEO bounds the wait). With take_file, a reply passed as a
// file (kFlagInFile, one descriptor) is read from its file into that block,
// its flag cleared; every descriptor passed is closed. 0 and *out filled;
// -1 with errno: EAGAIN when none came, ECONNRESET at the end of the
// connection, EBADMSG for a message that is none of ours (too short, too
// long, another magic, control data but for a file reply taken, a file not
// sealed or of another size), which is consumed; ENOMEM, consumed too.
inline int receive_message(int fd, WireMessage *out, int flags, bool take_file = false) noexcept {
    const ssize_t n = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | flags);
    if (n < 0) return -1;
    const size_t total = static_cast<size_t>(n);
    if (total == 0) {
        // The end of the connection and an empty message both peek as 0;
        // only the end leaves the socket shut down for reading.
        pollfd pfd{fd, POLLRDHUP, 0};
        if (poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLRDHUP | POLLHUP))) {
            errno = ECONNRESET;
            return -1;
        }
        char none;
        recv(fd, &none, sizeof none, MSG_DONTWAIT);
        errno = EBADMSG;
        return -1;
    }
    const size_t body = total > sizeof(WireHeader) ? total - sizeof(WireHeader) : 0;
    WireMessage msg{{}, nullptr, body, block_size(body)};
    if (total <= kMaxMessage) msg.payload = std::malloc(msg.size);
    void *payload = msg.payload;
    WireHeader hdr{};
    iovec iov[2] = {{&hdr, sizeof hdr}, {payload, payload ? body : 0}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    // Without room for control data the kernel installs no descriptor a
    // peer passes: it reports MSG_CTRUNC and closes them. With room for one,
    // it installs that one (close-on-exec) and closes the others.
    if (take_file) {
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
    }
    const ssize_t got = recvmsg(fd, &mh, MSG_DONTWAIT | (take_file ? MSG_CMSG_CLOEXEC : 0));
    bool stray = false;
    const int file = got >= 0 && take_file ? take_passed_file(mh, &stray) : -1;
    const bool in_file = got >= 0 && (hdr.flags & kFlagInFile);
    int err = 0;
    if (got < 0)
        err = errno;
    else if (total > kMaxMessage || static_cast<size_t>(got) < sizeof hdr ||
             hdr.magic != kWireMagic || (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || stray ||
             in_file != (file >= 0) || (in_file && body != sizeof(FileReply)))
        err = payload || total > kMaxMessage ? EBADMSG : ENOMEM;
    if (!err && in_file) {
        FileReply reply;
        std::memcpy(&reply, payload, sizeof reply);
        release_payload(msg);
        msg.payload = read_sealed_file(file, reply.size);
        if (!msg.payload) err = errno;
        msg.len = size_t(reply.size);
        msg.size = block_size(msg.len);
        hdr.flags &= ~uint32_t{kFlagInFile};
    }
    if (file >= 0) close(file);
    if (err) {
        release_payload(msg);
        errno = err;
        return -1;
    }
    msg.hdr = hdr;
    *out = msg;
    return 0;
}

}  // namespace adrsvc::host

#endif
