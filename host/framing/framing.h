// What travels between endpoints and services on this machine: one datagram
// per message on AF_UNIX sockets, a 16-byte header and the payload. Shared by
// the transport and the services emulator.
#ifndef ADRSVC_HOST_FRAMING_H
#define ADRSVC_HOST_FRAMING_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
inline constexpr size_t kPage = 4096;

// The socket of service access point sap of node in dir; false when the
// path does not fit a socket address.
inline bool service_address(const std::string &dir, uint32_t node, uint32_t sap, sockaddr_un *out,
                            socklen_t *len) noexcept {
    *out = sockaddr_un{};
    out->sun_family = AF_UNIX;
    int n = std::snprintf(out->sun_path, sizeof out->sun_path, "%s/%08x-%u.sock", dir.c_str(), node,
                          sap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out->sun_path) return false;
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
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

// Takes the next datagram without waiting. 0 and *out filled; -1 with errno
// (EAGAIN when none is queued, EBADMSG for a datagram that is none of ours,
// which is consumed).
// *spare, when not null, is a page-aligned block of spare_size bytes that
// is used (and set to null) when the payload fits.
inline int receive_message(int fd, Datagram *out, sockaddr_un *from, socklen_t *from_len,
                           void **spare = nullptr, size_t spare_size = 0) noexcept {
    ssize_t n = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) return -1;
    size_t body = static_cast<size_t>(n) > sizeof(WireHeader) ? n - sizeof(WireHeader) : 0;
    void *payload = nullptr;
    if (spare && *spare && spare_size >= body) {
        payload = *spare;
        *spare = nullptr;
    } else {
        payload = std::aligned_alloc(kPage, block_size(body));
    }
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
