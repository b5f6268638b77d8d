#include "kernel/netlink.h"

#include <adrsvc.h>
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

std::uint32_t Rtnl::open_socket() noexcept {
    if (socket_ != nullptr) mnl_socket_close(socket_);
    socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (socket_ == nullptr) return system_status(errno);
    if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) != 0) return system_status(errno);
    portid_ = mnl_socket_get_portid(socket_);
    if (strict_) check_strictly();
    return ADRSVC_OK;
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
}

std::uint32_t Rtnl::exchange(Visitor visitor, bool *interrupted) noexcept {
    if (dump_left_unread_) {
        dump_left_unread_ = false;
        read_size_ = kReceiveSize;
        if (const std::uint32_t status = open_socket()) return status;
    }
    auto *request = reinterpret_cast<nlmsghdr *>(request_);
    request->nlmsg_seq = ++seq_;
    if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return system_status(errno);
    const Expected expected{seq_, portid_};
    const bool is_dump = (request->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    *interrupted = false;
    for (;;) {
        sockaddr_nl from{};
        iovec iov{receive_, read_size_};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        const ssize_t n = recvmsg(mnl_socket_get_fd(socket_), &message, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_status(errno);
        }
        // A cut datagram has lost messages.
        if (message.msg_flags & MSG_TRUNC) return system_status(EMSGSIZE);
        // Only the kernel answers; anything another process sent is dropped.
        if (message.msg_namelen != sizeof from || from.nl_pid != 0) continue;
        const Walk walk =
            walk_messages(receive_, static_cast<std::size_t>(n), expected,
                          [&](const nlmsghdr &m) { return visitor.visit(visitor.context, m); });
        *interrupted |= walk.interrupted;
        if (walk.outcome == Outcome::failed) return walk.status;
        // A request that is no dump is answered in one datagram, without
        // NLMSG_DONE.
        if (walk.outcome == Outcome::done || !is_dump) return ADRSVC_OK;
        if (visitor.enough != nullptr && visitor.enough(visitor.context)) {
            dump_left_unread_ = true;
            return ADRSVC_OK;
        }
    }
}

}  // namespace adrsvc::kernel
