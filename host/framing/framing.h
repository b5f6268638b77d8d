// What travels between endpoints and services on this machine: one datagram
// per message on AF_UNIX sockets, a 16-byte header and the payload; and how
// both sides open the transport directory that holds the services' sockets.
// Shared by the transport and the services emulator.
#ifndef ADRSVC_HOST_FRAMING_H
#define ADRSVC_HOST_FRAMING_H

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
};

struct WireHeader {
    uint32_t magic;
    uint32_t type;
    uint32_t token;
    uint32_t flags;
};

// Big enough for a 3 MB reply with room to spare.
inline constexpr int kSocketBuffer = 4 << 20;
// The largest datagram either side sends or takes, header included: a
// service answers a longer reply with a reject.
inline constexpr size_t kMaxDatagram = kSocketBuffer;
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

// Opens dir for use as a transport directory: the directory itself, never
// a symbolic link, owned by one of the two uids given (pass the same twice
// for one), writable by its owner only. The descriptor, or -1 with errno
// (ELOOP for a link, ENOTDIR, EPERM for a wrong owner or mode) and a
// one-line reason in *why; *owner gets the directory's owner.
inline int open_transport_dir(const std::string &dir, uid_t allowed, uid_t also_allowed,
                              uid_t *owner, std::string *why) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        struct stat st;
        // O_DIRECTORY wins over O_NOFOLLOW for a link to a directory.
        if (err == ENOTDIR && lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
        *why = dir + ": " +
               (err == ELOOP ? std::string("is a symbolic link, refused") : std::strerror(err));
        errno = err;
        return -1;
    }
    struct stat st;
    std::string problem;
    if (fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
    } else if (st.st_uid != allowed && st.st_uid != also_allowed) {
        problem = "owned by uid " + std::to_string(st.st_uid) + ", refused";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        problem = "writable by group or others, refused";
    }
    if (!problem.empty()) {
        close(fd);
        *why = dir + ": " + problem;
        errno = EPERM;
        return -1;
    }
    *owner = st.st_uid;
    return fd;
}

// Whether nobody but root and owner can change what the absolute path dir
// names: every directory above it is a real directory (no link), owned by
// root or owner, and writable by no one else, or sticky (as /tmp is: there
// only an entry's owner may rename it). Then the path itself leads where a
// descriptor opened on it does, and is cheaper to resolve.
inline bool path_is_steady(const std::string &dir, uid_t owner) noexcept {
    if (dir.empty() || dir[0] != '/' || dir.find("/.") != std::string::npos) return false;
    for (size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        struct stat st;
        if (lstat(dir.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            (st.st_uid != 0 && st.st_uid != owner) ||
            ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)))
            return false;
    }
    struct stat root;
    return lstat("/", &root) == 0 && root.st_uid == 0 && !(root.st_mode & (S_IWGRP | S_IWOTH));
}

// Raises both buffers so a multi-megabyte message fits; as root past
// net.core.[rw]mem_max when those are lower.
inline void raise_buffers(int fd) noexcept {
    const int size = kSocketBuffer;
    for (auto [opt, force] :
         {std::pair{SO_SNDBUF, SO_SNDBUFFORCE}, std::pair{SO_RCVBUF, SO_RCVBUFFORCE}}) {
        setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
        int got = 0;
        socklen_t len = sizeof got;
        // The kernel reports twice what it grants.
        if (getsockopt(fd, SOL_SOCKET, opt, &got, &len) == 0 && got / 2 < size)
            setsockopt(fd, SOL_SOCKET, force, &size, sizeof size);
    }
}

// A datagram socket; bound to addr, or to a kernel-chosen abstract name when
// addr is null. -1 with errno on failure.
inline int open_socket(const sockaddr_un *addr, socklen_t len) noexcept {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    raise_buffers(fd);
    sockaddr_un autobind{};
    autobind.sun_family = AF_UNIX;
    const sockaddr_un *bind_to = addr ? addr : &autobind;
    socklen_t bind_len = addr ? len : static_cast<socklen_t>(sizeof(sa_family_t));
    if (bind(fd, reinterpret_cast<const sockaddr *>(bind_to), bind_len) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// One message: the header and a copy of the payload.
inline ssize_t send_message(int fd, const sockaddr_un *to, socklen_t to_len, const WireHeader &hdr,
                            const void *payload, size_t len, int flags) noexcept {
    iovec iov[2] = {{const_cast<WireHeader *>(&hdr), sizeof hdr},
                    {const_cast<void *>(payload), len}};
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr_un *>(to);
    mh.msg_namelen = to_len;
    mh.msg_iov = iov;
    mh.msg_iovlen = len ? 2 : 1;
    return sendmsg(fd, &mh, flags | MSG_NOSIGNAL);
}

// The page-rounded size of the block that holds a payload of len bytes.
inline size_t block_size(size_t len) noexcept { return (len + kPage) / kPage * kPage; }

// A received datagram: its header and its payload, page-aligned because
// copying a large datagram into a misaligned buffer is several times slower.
struct Datagram {
    WireHeader hdr{};
    void *payload = nullptr;  // free() it
    size_t len = 0;
};

// Takes the next datagram without waiting (the services' side). 0 and *out
// filled; -1 with errno (EAGAIN when none is queued, EBADMSG for a datagram
// that is none of ours or too long, which is consumed).
inline int receive_message(int fd, Datagram *out, sockaddr_un *from, socklen_t *from_len) noexcept {
    ssize_t n = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) > kMaxDatagram) {
        recv(fd, nullptr, 0, MSG_DONTWAIT);
        errno = EBADMSG;
        return -1;
    }
    size_t body = static_cast<size_t>(n) > sizeof(WireHeader) ? n - sizeof(WireHeader) : 0;
    void *payload = std::aligned_alloc(kPage, block_size(body));
    if (!payload) {
        recv(fd, nullptr, 0, MSG_DONTWAIT);
        errno = ENOMEM;
        return -1;
    }
    WireHeader hdr{};
    iovec iov[2] = {{&hdr, sizeof hdr}, {payload, body}};
    msghdr mh{};
    mh.msg_name = from;
    mh.msg_namelen = from_len ? *from_len : 0;
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    ssize_t got = recvmsg(fd, &mh, MSG_DONTWAIT);
    if (got < 0 || static_cast<size_t>(got) < sizeof hdr || hdr.magic != kWireMagic) {
        int err = got < 0 ? errno : EBADMSG;
        std::free(payload);
        errno = err;
        return -1;
    }
    if (from_len) *from_len = mh.msg_namelen;
    out->hdr = hdr;
    out->payload = payload;
    out->len = static_cast<size_t>(got) - sizeof hdr;
    return 0;
}

}  // namespace adrsvc::host

#endif
