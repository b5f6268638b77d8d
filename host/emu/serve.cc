// The emulator's services on their sockets (serve.h): binding with the
// asked mode from the start, accepting clients within their bounds, and
// reading and answering each client's connection on its own.
#include "serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace adrsvc::emu {
namespace {

using namespace adrsvc::host;

// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Requests a service answers at most when the manual clock wakes it, before
// it reports back.
constexpr int kSettleRequests = 1024;

// Watches fd for input in epoll_fd, under id (0: the listening socket).
bool watch(int epoll_fd, int fd, uint64_t id) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Whether a socket at addr is served now; false too for nothing there.
bool served(const sockaddr_un &addr, socklen_t len) {
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const int rc = connect(probe, reinterpret_cast<const sockaddr *>(&addr), len);
    const int err = errno;
    close(probe);
    return rc == 0 || err == EPROTOTYPE;  // a socket of another kind is served too
}

// A private directory in dir_fd, for the socket before it is put in place:
// nobody else may reach what is inside. Its name in name; -1 with errno.
int make_staging(int dir_fd, std::string *name) {
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r)
        r = uint64_t(getpid()) << 20 ^ uintptr_t(name);
    char text[40];
    std::snprintf(text, sizeof text, ".bind-%016llx", static_cast<unsigned long long>(r));
    if (mkdirat(dir_fd, text, 0700) != 0) return -1;
    *name = text;
    const int fd = openat(dir_fd, text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fchmod(fd, 0700) != 0) {
        const int err = errno;
        if (fd >= 0) close(fd);
        unlinkat(dir_fd, text, AT_REMOVEDIR);
        errno = err;
        return -1;
    }
    return fd;
}

// The longest payload a connection with fd's send buffer carries: a
// message may fill the buffer but for the kernel's 32 bytes.
size_t carried_payload(int fd) {
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
    const size_t carried = std::min(kMaxMessage, size_t(std::max(sndbuf - 32, 0)));
    return carried > sizeof(WireHeader) ? carried - sizeof(WireHeader) : 0;
}

}  // namespace

bool Service::bind(int dir_fd, const std::string &dir, unsigned mode, long group,
                   std::string *error) {
    name = service_name(kServiceNode, sap);
    const std::string shown = dir + "/" + name.text;
    sockaddr_un addr;
    socklen_t addr_len;
    if (!address_in(dir_fd, name.text, &addr, &addr_len)) {
        *error = "socket address too long: " + shown;
        return false;
    }
    struct stat st;
    if (fstatat(dir_fd, name.text, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = shown + ": exists and is no socket";
            return false;
        }
        if (served(addr, addr_len)) {
            *error = "already served: " + shown;
            return false;
        }
    }
    // Bound, given its mode and group and listening in a private directory,
    // then renamed into place (over a socket file nobody serves): it is
    // never reachable with other rights than asked.
    std::string staging;
    const int stage_fd = make_staging(dir_fd, &staging);
    fd = stage_fd < 0 ? -1 : socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un staged;
    socklen_t staged_len;
    const bool ok = fd >= 0 && address_in(stage_fd, name.text, &staged, &staged_len) &&
                    ::bind(fd, reinterpret_cast<const sockaddr *>(&staged), staged_len) == 0 &&
                    (group < 0 || fchownat(stage_fd, name.text, static_cast<uid_t>(-1),
                                           static_cast<gid_t>(group), AT_SYMLINK_NOFOLLOW) == 0) &&
                    fchmodat(stage_fd, name.text, mode, 0) == 0 && listen(fd, SOMAXCONN) == 0 &&
                    renameat(stage_fd, name.text, dir_fd, name.text) == 0;
    const int err = errno;
    if (stage_fd >= 0) {
        if (!ok) unlinkat(stage_fd, name.text, 0);
        close(stage_fd);
        unlinkat(dir_fd, staging.c_str(), AT_REMOVEDIR);
    }
    ready_fd = ok ? epoll_create1(EPOLL_CLOEXEC) : -1;
    if (!ok || ready_fd < 0 || !watch(ready_fd, fd, 0)) {
        *error = shown + ": " + std::strerror(ok ? errno : err);
        if (ok) unlinkat(dir_fd, name.text, 0);
        if (fd >= 0) close(fd);
        if (ready_fd >= 0) close(ready_fd);
        fd = ready_fd = -1;
        return false;
    }
    return true;
}

void Service::accept_one() {
    // Taken in: a request already sent on it is not seen waiting any more.
    schedule->receiving(waker);
    Connection c;
    c.peer_len = sizeof c.peer;
    c.fd = accept4(fd, reinterpret_cast<sockaddr *>(&c.peer), &c.peer_len,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c.fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            accepting_after = Clock::now() + kAcceptPause;
        return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool known = getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    const bool bounded = cred.uid != 0 && cred.uid != geteuid();
    const size_t of_user =
        size_t(std::count_if(connections.begin(), connections.end(),
                             [&](const auto &e) { return e.second.uid == cred.uid; }));
    if (!known || connections.size() >= kMaxConnections ||
        (bounded && of_user >= kMaxConnectionsPerUser)) {
        close(c.fd);
        return;
    }
    c.uid = cred.uid;
    raise_send_buffer(c.fd);
    c.max_payload = carried_payload(c.fd);
    if (!watch(ready_fd, c.fd, next_id)) {
        close(c.fd);
        return;
    }
    connections.emplace(next_id++, std::move(c));
}

void Service::drop(uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    if (it->second.waiting) held_bytes -= it->second.waiting->cost();
    std::erase_if(delayed, [&](const auto &d) {
        if (d.first != id) return false;
        held_bytes -= d.second.cost();
        return true;
    });
    close(it->second.fd);
    connections.erase(it);
}

// Sends out at once, or keeps it waiting for room while nothing else of
// that client is read; a client the service has no room left for is
// dropped.
void Service::deliver(uint64_t id, Connection &c, Outgoing out) {
    if (send_message(c.fd, out.hdr, out.payload.data(), out.payload.size(), MSG_DONTWAIT) >= 0) {
        if (out.payload.capacity() > spare.capacity()) spare = std::move(out.payload);
        return;
    }
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || held_bytes + out.cost() > kServiceHeldBytes)
        return drop(id);
    held_bytes += out.cost();
    c.waiting = std::move(out);
    c.waiting_since = Clock::now();
}

void Service::send_waiting(uint64_t id, Connection &c) {
    Outgoing out = std::move(*c.waiting);
    c.waiting.reset();
    held_bytes -= out.cost();
    deliver(id, c, std::move(out));
}

// Sends the delayed replies that are due, to clients with none waiting.
void Service::send_due() {
    const auto now = schedule->now();
    for (size_t i = 0; i < delayed.size();) {
        auto &[id, out] = delayed[i];
        auto it = connections.find(id);
        if (out.due > now || it == connections.end() || it->second.waiting) {
            ++i;
            continue;
        }
        Connection &c = it->second;
        Outgoing ready = std::move(out);
        const uint64_t to = id;
        delayed.erase(delayed.begin() + ptrdiff_t(i));
        held_bytes -= ready.cost();
        c.delayed -= 1;
        c.delayed_bytes -= ready.cost();
        deliver(to, c, std::move(ready));
    }
}

void Service::read_request(uint64_t id, Connection &c, const Answerer &answer) {
    schedule->receiving(waker);
    WireMessage req;
    if (receive_message(c.fd, &req, MSG_DONTWAIT) != 0) {
        if (errno == ECONNRESET) drop(id);
        return;
    }
    std::optional<Outgoing> out;
    if (!(req.hdr.flags & kFlagReply))
        out = answer(Request{sap, req, c.peer, c.peer_len, c.max_payload}, std::move(spare));
    release_payload(req);
    if (!out) return;
    if (out->due <= schedule->now()) return deliver(id, c, std::move(*out));
    // Held back: within the client's bounds and the service's, else lost.
    if (held_bytes + out->cost() > kServiceHeldBytes) return;
    held_bytes += out->cost();
    c.delayed += 1;
    c.delayed_bytes += out->cost();
    delayed.emplace_back(id, std::move(*out));
}

// Until the earliest delayed reply, waiting reply's patience or pause in
// accepting ends; -1 when nothing waits.
int Service::next_timeout_ms() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    for (const auto &[id, c] : connections)
        if (c.waiting) consider(c.waiting_since + kDeliveryPatience);
    if (accepting_after > Clock::now()) consider(accepting_after);
    int timeout = -1;
    if (next) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX));
    }
    // The delayed replies count in the emulator's time, which the manual
    // clock moves (it wakes the service then).
    const int delayed_ms = delayed.empty() ? -1 : schedule->wait_ms(earliest_delayed());
    return timeout < 0 ? delayed_ms : delayed_ms < 0 ? timeout : std::min(timeout, delayed_ms);
}

Clock::time_point Service::earliest_delayed() const {
    auto earliest = Clock::time_point::max();
    for (const auto &[id, out] : delayed) earliest = std::min(earliest, out.due);
    return earliest;
}

// Woken as the manual clock moves: the clients waiting to be accepted and
// the requests they sent already are answered at the time they were sent
// (a bounded number, so the clock is never held up by a flood).
void Service::settle(const Answerer &answer) {
    epoll_event ready[64];
    for (int answered = 0; answered < kSettleRequests;) {
        const int n = epoll_wait(ready_fd, ready, std::size(ready), 0);
        int progress = 0;
        for (int i = 0; i < n; ++i) {
            const uint64_t id = ready[i].data.u64;
            if (id == 0) {
                if (connections.size() < kMaxConnections && Clock::now() >= accepting_after) {
                    accept_one();
                    ++progress;
                }
                continue;
            }
            auto it = connections.find(id);
            if (it == connections.end() || it->second.waiting ||
                it->second.delayed >= kMaxDelayedPerClient ||
                it->second.delayed_bytes >= kMaxDelayedBytesPerClient)
                continue;
            read_request(id, it->second, answer);
            ++progress;
            ++answered;
        }
        if (progress == 0) return;
    }
}

void Service::serve(int stop_fd, const Answerer &answer) {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    const int wake_fd = schedule->wake_fd(waker);
    for (;;) {
        bool woken = false;
        const uint64_t ticket = schedule->ticket(waker, &woken);
        if (woken) settle(answer);
        send_due();
        schedule->sent_due(waker, ticket, earliest_delayed());
        const auto now = Clock::now();
        // A client whose reply found no room for so long is dropped.
        for (auto it = connections.begin(); it != connections.end();) {
            const uint64_t id = it->first;
            const bool stuck =
                it->second.waiting && now >= it->second.waiting_since + kDeliveryPatience;
            ++it;
            if (stuck) drop(id);
        }
        fds.assign(
            {{stop_fd, POLLIN, 0},
             {fd,
              short(connections.size() < kMaxConnections && now >= accepting_after ? POLLIN : 0),
              0},
             {wake_fd, POLLIN, 0}});
        ids.assign(3, 0);
        for (const auto &[id, c] : connections) {
            const bool within =
                c.delayed < kMaxDelayedPerClient && c.delayed_bytes < kMaxDelayedBytesPerClient;
            fds.push_back({c.fd, short(c.waiting ? POLLOUT : within ? POLLIN : 0), 0});
            ids.push_back(id);
        }
        if (poll(fds.data(), fds.size(), next_timeout_ms()) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        if (fds[1].revents & POLLIN) accept_one();
        for (size_t i = 3; i < fds.size(); ++i) {
            auto it = connections.find(ids[i]);
            if (!fds[i].revents || it == connections.end()) continue;
            Connection &c = it->second;
            if ((fds[i].revents & POLLOUT) && c.waiting)
                send_waiting(ids[i], c);
            else if (fds[i].revents & POLLIN)
                read_request(ids[i], c, answer);
            else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))
                drop(ids[i]);
        }
    }
}

void Service::close_all(int dir_fd) {
    while (!connections.empty()) drop(connections.begin()->first);
    if (ready_fd >= 0) close(ready_fd);
    ready_fd = -1;
    if (fd >= 0) {
        close(fd);
        unlinkat(dir_fd, name.text, 0);
        fd = -1;
    }
}

}  // namespace adrsvc::emu
