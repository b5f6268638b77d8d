// What travels between endpoints and services on this machine: one message
// per request or reply on an AF_UNIX SOCK_SEQPACKET connection, a 16-byte
// header and the payload. Shared by the transport and the services
// emulator; trusted_dir.h holds how both open the transport directory.
#ifndef ADRSVC_HOST_FRAMING_H
#define ADRSVC_HOST_FRAMING_H

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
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

// The page-rounded size of the block that holds a payload of len bytes
// (never empty, so that every payload has a block of its own).
inline size_t block_size(size_t len) noexcept {
    return (len + kPage - 1) / kPage * kPage + (len == 0) * kPage;
}

// A page-aligned block that holds a payload: from the C library below
// kMappedBlock bytes, else mapped for it (new_block).
struct Block {
    void *start = nullptr;
    size_t size = 0;
};

// A received message: its header and its payload in a page-aligned block of
// at least block_size(len) bytes (copying a large payload out of a
// misaligned buffer is several times slower).
struct WireMessage {
    WireHeader hdr{};
    void *payload = nullptr;  // release_payload() it
    size_t len = 0;
    size_t size = 0;  // of its block
};

// Blocks from this size on are mapped, and unmapped when released unless
// kept as a spare (spare_of). Each starts at a huge-page boundary, and its
// whole huge pages are huge where the system grants them (MADV_HUGEPAGE):
// a 2.8 MB reply then costs one huge page fault and some 170 small ones as
// the kernel writes it into a new block, instead of some 680. Smaller
// blocks come from the C library, which keeps the last one freed for the
// next message of its size.
inline constexpr size_t kMappedBlock = 1 << 20;
inline constexpr size_t kHugePage = 2 << 20;

inline void *new_block(size_t size) noexcept {
    if (size < kMappedBlock) return std::aligned_alloc(kPage, size);
    void *p =
        mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const uintptr_t raw = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = (raw + kHugePage - 1) / kHugePage * kHugePage;
    if (start > raw) munmap(p, start - raw);
    munmap(reinterpret_cast<void *>(start + size), raw + kHugePage - start);
    void *block = reinterpret_cast<void *>(start);
    if (size >= kHugePage) madvise(block, size / kHugePage * kHugePage, MADV_HUGEPAGE);
    return block;
}

inline void release_block(Block b) noexcept {
    if (!b.start) return;
    if (b.size < kMappedBlock)
        std::free(b.start);
    else
        munmap(b.start, b.size);
}

inline void release_payload(WireMessage &m) noexcept {
    release_block({m.payload, m.size});
    m.payload = nullptr;
}

// Whether a spare block of spare bytes serves a message whose block needs
// need bytes: it holds it and the message fills at least three quarters of
// it, so a spare kept from a large reply does not hold a small one.
inline bool fits(size_t spare, size_t need) noexcept {
    return need <= spare && need >= spare - spare / 4;
}

// Takes the block out of a released message, to keep as a spare for the
// next large message: a mapped block, of which only the small pages of its
// tail stay resident, up to 3/10 of it, so that a caller holding a copy of
// the reply holds little more than the reply. The rest, its whole huge
// pages first, is given back (MADV_DONTNEED): the next message written
// there costs one page fault per huge page, instead of one per small page
// and an unmapping as a new block does, and none in the resident tail. A
// smaller block is released, and none returned.
inline Block spare_of(WireMessage &m) noexcept {
    Block b{std::exchange(m.payload, nullptr), m.size};
    if (b.size >= kMappedBlock) {
        const size_t resident = std::min(b.size % kHugePage, b.size * 3 / 10 / kPage * kPage);
        if (madvise(b.start, b.size - resident, MADV_DONTNEED) == 0) return b;
    }
    release_block(b);
    return {};
}

// Takes the next message of a connected socket into a block of its own
// size, or into the spare block *spare when that fits it (which is then
// taken): its size is peeked first, so a large payload is written once,
// into pages that hold little else. flags: MSG_DONTWAIT or 0 (then
// SO_RCVTIMEO bounds the wait). 0 and *out filled; -1 with errno: EAGAIN
// when none came, ECONNRESET at the end of the connection, EBADMSG for a
// message that is none of ours (too short, too long, another magic, or
// carrying control data), which is consumed; ENOMEM, consumed too.
inline int receive_message(int fd, WireMessage *out, int flags, Block *spare = nullptr) noexcept {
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
    if (total <= kMaxMessage && spare && spare->start && fits(spare->size, msg.size)) {
        msg.size = spare->size;
        msg.payload = std::exchange(*spare, {}).start;
    } else if (total <= kMaxMessage) {
        msg.payload = new_block(msg.size);
    }
    void *payload = msg.payload;
    WireHeader hdr{};
    iovec iov[2] = {{&hdr, sizeof hdr}, {payload, payload ? body : 0}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    // Without room for control data the kernel installs no descriptor a
    // peer passes: it reports MSG_CTRUNC and closes them.
    const ssize_t got = recvmsg(fd, &mh, MSG_DONTWAIT);
    int err = 0;
    if (got < 0)
        err = errno;
    else if (total > kMaxMessage || static_cast<size_t>(got) < sizeof hdr ||
             hdr.magic != kWireMagic || (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
        err = payload || total > kMaxMessage ? EBADMSG : ENOMEM;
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
