#include "kernel/netlink.h"

#include <adrsvc.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/status.h"
#include "kernel/dump.h"

namespace adrsvc::kernel {

Rtnl::~Rtnl() {
    if (socket_ != nullptr) mnl_socket_close(socket_);
    std::free(receive_);
}

std::uint32_t Rtnl::open() noexcept {
    receive_ = static_cast<char *>(std::malloc(kReceiveSize));
    if (receive_ == nullptr) return ADRSVC_ERR_NO_MEMORY;
    return open_socket();
}

int route_socket(int netns, int flags) noexcept {
    if (netns < 0) return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | flags, NETLINK_ROUTE);
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) return -1;
    int fd = -1, err = 0;
    if (setns(netns, CLONE_NEWNET) != 0) {
        err = errno;
    } else {
        fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | flags, NETLINK_ROUTE);
        err = errno;
        // Not back home: the socket is of no use, and the error says so.
        if (setns(home, CLONE_NEWNET) != 0) {
            err = errno;
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    close(home);
    errno = err;
    return fd;
}

std::uint32_t Rtnl::open_socket() noexcept {
    if (socket_ != nullptr) mnl_socket_close(socket_);
    socket_ = nullptr;
    const int fd = route_socket(netns_, 0);
    if (fd < 0) return system_status(errno);
    socket_ = mnl_socket_fdopen(fd);
    if (socket_ == nullptr) {
        const int err = errno;
        close(fd);
        return system_status(err);
    }
    if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) != 0) return system_status(errno);
    portid_ = mnl_socket_get_portid(socket_);
    if (strict_) check_strictly();
    socklen_t len = sizeof usual_receive_buffer_;
    getsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVBUF, &usual_receive_buffer_, &len);
    if (small_pieces_) set_receive_buffer();
    return ADRSVC_OK;
}

void Rtnl::set_receive_buffer() noexcept {
    // The kernel doubles what it is given and raises it to its least; it
    // reports the doubled size. Replies to a request still come whole: the
    // kernel refuses one only to a buffer that already holds more.
    const int size = small_pieces_ ? 1 : usual_receive_buffer_ / 2;
    setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void Rtnl::check_strictly() noexcept {
    const int on = 1;
    strict_ = true;
    setsockopt(mnl_socket_get_fd(socket_), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);
}

void Rtnl::read_small_pieces() noexcept {
    // The kernel's smallest piece is a page, at most 8 KiB, less its own
    // overhead; a read of that size still takes any single reply we ask for.
    const long page = sysconf(_SC_PAGESIZE);
    read_size_ = page > 0 && page < 8192 ? static_cast<std::size_t>(page) : 8192;
    small_pieces_ = true;
    set_receive_buffer();
}

void Rtnl::read_large_pieces() noexcept {
    read_size_ = kReceiveSize;
    if (!small_pieces_) return;
    small_pieces_ = false;
    // A socket with a dump left unread is replaced before its next request.
    if (!dump_left_unread_) set_receive_buffer();
}

ssize_t Rtnl::receive(sockaddr_nl &from, int flags, int &msg_flags) noexcept {
    iovec iov{receive_, read_size_};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    ssize_t n;
    do n = recvmsg(mnl_socket_get_fd(socket_), &message, flags);
    while (n < 0 && errno == EINTR);
    msg_flags = message.msg_flags;
    // Only the kernel answers: anything else is passed as from.nl_pid.
    if (n >= 0 && message.msg_namelen != sizeof from) from.nl_pid = ~0u;
    return n;
}

std::uint32_t Rtnl::exchange(Visitor visitor, bool *interrupted) noexcept {
    if (dump_left_unread_) {
        dump_left_unread_ = false;
        if (const std::uint32_t status = open_socket()) return status;
    }
    auto *request = reinterpret_cast<nlmsghdr *>(request_);
    request->nlmsg_seq = ++seq_;
    if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return system_status(errno);
    const Expected expected{seq_, portid_};
    const bool is_dump = (request->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    // Each piece looked at first, then taken unless it is enough.
    const bool look_first = is_dump && small_pieces_ && visitor.enough != nullptr;
    *interrupted = false;
    for (;;) {
        sockaddr_nl from{};
        int msg_flags = 0;
        const ssize_t n = receive(from, look_first ? MSG_PEEK : 0, msg_flags);
        if (n < 0) return system_status(errno);
        // A cut datagram has lost messages.
        if (msg_flags & MSG_TRUNC) return system_status(EMSGSIZE);
        bool enough = false;
        // Only the kernel answers; anything another process sent is dropped.
        if (from.nl_pid == 0) {
            const Walk walk =
                walk_messages(receive_, static_cast<std::size_t>(n), expected,
                              [&](const nlmsghdr &m) { return visitor.visit(visitor.context, m); });
            *interrupted |= walk.interrupted;
            if (walk.outcome == Outcome::failed) return walk.status;
            // A request that is no dump is answered in one datagram, without
            // NLMSG_DONE.
            if (walk.outcome == Outcome::done || !is_dump) {
                // The last piece, looked at, is taken too.
                if (look_first && receive(from, 0, msg_flags) < 0) return system_status(errno);
                return ADRSVC_OK;
            }
            enough = visitor.enough != nullptr && visitor.enough(visitor.context);
        }
        if (enough) {
            dump_left_unread_ = true;
            return ADRSVC_OK;
        }
        if (look_first && receive(from, 0, msg_flags) < 0) return system_status(errno);
    }
}

}  // namespace adrsvc::kernel
