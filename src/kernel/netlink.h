// One rtnetlink conversation with the kernel: a NETLINK_ROUTE socket of its
// own (close-on-exec), requests numbered on it, and replies taken only from
// the kernel, for this socket's port and the request's sequence number.
#ifndef ADRSVC_KERNEL_NETLINK_H
#define ADRSVC_KERNEL_NETLINK_H

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "common/status.h"

namespace adrsvc::kernel {

// Called for each data message of a reply; false when it is malformed.
// enough, when set, tells after each datagram whether the receiver has what
// it needs, so that the rest of a dump is not read.
struct Visitor {
    bool (*visit)(void *context, const nlmsghdr &message);
    bool (*enough)(const void *context);
    void *context;
};

template <class T>
Visitor visitor_of(T &receiver) noexcept {
    Visitor visitor{[](void *context, const nlmsghdr &message) {
                        return static_cast<T *>(context)->take(message);
                    },
                    nullptr, &receiver};
    if constexpr (requires(const T &r) { r.enough(); })
        visitor.enough = [](const void *context) {
            return static_cast<const T *>(context)->enough();
        };
    return visitor;
}

// A NETLINK_ROUTE socket (close-on-exec, with the extra type flags) made in
// the network namespace of the descriptor netns (-1: the calling thread's
// own): the thread enters it and is back before this returns, for sockets
// stay in the namespace they were made in. The socket, or -1 with errno.
int route_socket(int netns, int flags) noexcept;

class Rtnl {
public:
    Rtnl() = default;
    ~Rtnl();
    Rtnl(const Rtnl &) = delete;
    Rtnl &operator=(const Rtnl &) = delete;

    // Opens and binds the socket: 0 or a status.
    std::uint32_t open() noexcept;

    // Makes this socket and every one that replaces it in the namespace of
    // netns (a descriptor the caller keeps open), before open().
    void make_sockets_in(int netns) noexcept { netns_ = netns; }

    // Asks the kernel to check requests strictly, and so to honour the
    // filters of a dump request (an address dump's ifa_index, a route dump's
    // table). Kernels without it ignore the filters.
    void check_strictly() noexcept;

    // The kernel sizes each piece of a dump by the largest read the socket
    // has made, and builds the next piece as soon as one is read. In small
    // pieces, a dump that may be left unread early (its receiver has an
    // enough()) is read by looking at each piece before taking it, on a
    // socket of the smallest receive buffer, so that the kernel builds the
    // next piece only when it is wanted: a dump left after its first piece
    // costs the kernel that piece alone. Large pieces take a whole dump in
    // fewer reads. Reads are large unless asked small; small ones hold from
    // a socket's first read on, and for the sockets that replace it.
    void read_small_pieces() noexcept;
    void read_large_pieces() noexcept;

    // The socket's descriptor, for an ioctl on it.
    int fd() const noexcept { return mnl_socket_get_fd(socket_); }

    // The request buffer: build a request with mnl_nlmsg_put_header on it.
    void *request_buffer() noexcept { return request_; }

    // Sends the request in request_buffer() and feeds each data message of
    // the reply to visitor until the reply ends (a dump's NLMSG_DONE, an
    // error, or the one datagram that answers any other request) or the
    // visitor has enough. 0 or a status; *interrupted tells whether a dump
    // was interrupted by a change of the tables (the reply is then read to
    // its end, so the socket can be used again). A dump left unread leaves
    // its rest queued for the socket, so the next exchange asks on a new one.
    std::uint32_t exchange(Visitor visitor, bool *interrupted) noexcept;

    // A dump whose receiver starts over (restart()) when the kernel reports
    // the tables changed under it, a bounded number of times.
    template <class Receiver>
    std::uint32_t dump(Receiver &receiver) noexcept;

private:
    static constexpr std::size_t kReceiveSize = 32768;  // the kernel's largest dump piece
    static constexpr int kDumpAttempts = 4;

    std::uint32_t open_socket() noexcept;
    void set_receive_buffer() noexcept;
    // Reads one datagram into receive_: its length, or -1 with errno.
    ssize_t receive(sockaddr_nl &from, int flags, int &msg_flags) noexcept;

    mnl_socket *socket_ = nullptr;
    int netns_ = -1;
    bool strict_ = false;
    bool dump_left_unread_ = false;
    std::size_t read_size_ = kReceiveSize;
    bool small_pieces_ = false;
    int usual_receive_buffer_ = 0;  // SO_RCVBUF as the socket came
    std::uint32_t portid_ = 0;
    std::uint32_t seq_ = 0;
    char *receive_ = nullptr;
    alignas(nlmsghdr) char request_[256] = {};
};

template <class Receiver>
std::uint32_t Rtnl::dump(Receiver &receiver) noexcept {
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        receiver.restart();
        bool interrupted = false;
        if (const std::uint32_t status = exchange(visitor_of(receiver), &interrupted))
            return status;
        if (!interrupted) return 0;
    }
    return system_status(EAGAIN);  // the tables kept changing
}

// The request in rtnl's buffer: its type and flags, and its fixed header,
// zeroed, returned; attributes go after it (request_of).
template <class Header>
Header *put_request(Rtnl &rtnl, std::uint16_t type, std::uint16_t flags = NLM_F_REQUEST) noexcept {
    nlmsghdr *request = mnl_nlmsg_put_header(rtnl.request_buffer());
    request->nlmsg_type = type;
    request->nlmsg_flags = flags;
    return static_cast<Header *>(mnl_nlmsg_put_extra_header(request, sizeof(Header)));
}

inline nlmsghdr *request_of(Rtnl &rtnl) noexcept {
    return static_cast<nlmsghdr *>(rtnl.request_buffer());
}

// A dump request of one family: every fixed header begins with the family
// byte.
template <class Header>
Header *put_dump(Rtnl &rtnl, std::uint16_t type, int family) noexcept {
    auto *header = put_request<Header>(rtnl, type, NLM_F_REQUEST | NLM_F_DUMP);
    *reinterpret_cast<unsigned char *>(header) = static_cast<unsigned char>(family);
    return header;
}

// A dump of one table's routes of a family, of one type (0: every type),
// filtered by kernels that check strictly. A table that holds no route at
// all does not exist to a filtered dump: that is an empty table.
template <class Receiver>
std::uint32_t dump_table(Rtnl &rtnl, int family, std::uint8_t table, std::uint8_t type,
                         Receiver &receiver) noexcept {
    auto *rtm = put_dump<rtmsg>(rtnl, RTM_GETROUTE, family);
    rtm->rtm_table = table;
    rtm->rtm_type = type;
    const std::uint32_t status = rtnl.dump(receiver);
    if (status != system_status(ENOENT)) return status;
    receiver.restart();
    return 0;
}

}  // namespace adrsvc::kernel

#endif
