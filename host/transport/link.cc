// One connection of an endpoint to one service: made by the service's path
// in the checked directory, its peer's credentials checked once, and sends
// on it bounded by the send limit.
#include <sys/time.h>

#include <cstring>
#include <string>

#include "transport.h"

namespace adrsvc::host::transport {
namespace {

void set_timeout(int fd, int option, int64_t us) noexcept {
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// The owner's way in: the services listen in this subdirectory too, which
// only root and the directory's owner reach, so other users' connections
// cannot crowd theirs.
constexpr const char *kOwnerDir = "owner/";

bool address_of(const Directory &dir, const ServiceName &name, sockaddr_un *out, socklen_t *len,
                bool owners = false) noexcept {
    const std::string file = std::string(owners ? kOwnerDir : "") + name.text;
    if (dir.path.empty()) return address_in(dir.fd, file.c_str(), out, len);
    *out = sockaddr_un{};
    out->sun_family = AF_UNIX;
    int n =
        std::snprintf(out->sun_path, sizeof out->sun_path, "%s/%s", dir.path.c_str(), file.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof out->sun_path) return false;
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

// Whether the process that listens at the other end of fd is the
// directory's owner's (SO_PEERCRED: its credentials when it listened).
bool served_by(int fd, uid_t owner) noexcept {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
           cred.uid == owner;
}

}  // namespace

Link::~Link() {
    const int err = errno;  // may go last at a failed send's return
    if (fd >= 0) close(fd);
    errno = err;
}

namespace {

std::shared_ptr<Link> connect_to(const Directory &dir, const kbx_addr &dest, unsigned cap_ms,
                                 bool owners) {
    sockaddr_un to;
    socklen_t to_len;
    if (!address_of(dir, service_name(dest.node, dest.sap), &to, &to_len, owners)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    auto link = std::make_shared<Link>();
    link->fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (link->fd < 0) return nullptr;
    raise_send_buffer(link->fd);
    // A kernel-chosen abstract name, which the service's trace shows.
    sockaddr_un autobind{};
    autobind.sun_family = AF_UNIX;
    // A service whose backlog is full makes connect wait as long as a send.
    const int64_t limit = send_limit_us(cap_ms);
    set_timeout(link->fd, SO_SNDTIMEO, limit);
    link->send_timeout_us = limit;
    if (bind(link->fd, reinterpret_cast<sockaddr *>(&autobind), sizeof(sa_family_t)) != 0 ||
        connect(link->fd, reinterpret_cast<sockaddr *>(&to), to_len) != 0)
        return nullptr;  // errno survives the link's end
    if (!served_by(link->fd, dir.owner)) {
        errno = EPERM;
        return nullptr;
    }
    link->dir = dir.opening;
    link->service = service_key(dest);
    return link;
}

}  // namespace

std::shared_ptr<Link> connect_link(const Directory &dir, const kbx_addr &dest, unsigned cap_ms) {
    // Root and the owner come in by the owner's socket where the services
    // have one, else by the public one.
    if (geteuid() == 0 || geteuid() == dir.owner) {
        if (auto link = connect_to(dir, dest, cap_ms, true)) return link;
        if (errno != ENOENT && errno != ECONNREFUSED) return nullptr;
    }
    return connect_to(dir, dest, cap_ms, false);
}

int send_on(Link &link, const WireHeader &hdr, const void *payload, size_t len,
            Clock::time_point deadline, unsigned cap_ms) noexcept {
    const int64_t limit_us = send_limit_us(cap_ms);
    if (link.send_timeout_us.exchange(limit_us) != limit_us)
        set_timeout(link.fd, SO_SNDTIMEO, limit_us);
    for (;;) {
        if (send_message(link.fd, hdr, payload, len, 0) >= 0) return 0;
        if (errno == EWOULDBLOCK) errno = EAGAIN;
        if (errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            errno = EAGAIN;
            return -1;
        }
    }
}

}  // namespace adrsvc::host::transport
