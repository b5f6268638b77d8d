// The emulator's services on their sockets (serve.h): binding with the
// asked mode from the start, accepting clients within their bounds, and
// reading and answering each client's connection on its own.
#include "serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <linux/sockios.h>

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
// Connections accepted (or refused) at most per listening socket and turn.
constexpr int kAcceptPerTurn = 256;
// Connections waiting to be accepted on the public socket: a flood keeps
// its queue full, and a newcomer waits its whole length.
constexpr int kPublicBacklog = 64;
// How often a service looks again at users over their share and at the
// clients it disconnected.
constexpr int kRecheckMs = 10;
// The owner's directory in the transport directory.
constexpr const char *kOwnerDir = "owner";
constexpr uint64_t kPublicId = 0, kOwnerId = 1;

// Bytes sent on fd that its peer has not read, as the kernel counts them.
size_t unread_by_peer(int fd) {
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0 ? size_t(n) : 0;
}

// Whether a request waits unread on fd.
bool input_waits(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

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

// Whether the directory open as dir_fd is this user's and of mode 0700 or
// less: nobody else reaches inside (root aside, who reaches anything).
bool only_owner_reaches(int dir_fd) {
    struct stat st;
    return fstat(dir_fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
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
    // never reachable with other rights than asked. A transport directory
    // that only this user reaches is such a directory itself (an in-process
    // emulator's): the socket is bound in place, over the file nobody serves.
    const bool in_place = only_owner_reaches(dir_fd);
    if (in_place) unlinkat(dir_fd, name.text, 0);
    std::string staging;
    const int stage_fd = in_place ? -1 : make_staging(dir_fd, &staging);
    const int bind_fd = in_place ? dir_fd : stage_fd;
    fd = bind_fd < 0 ? -1 : socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un staged;
    socklen_t staged_len;
    const bool ok = fd >= 0 && address_in(bind_fd, name.text, &staged, &staged_len) &&
                    ::bind(fd, reinterpret_cast<const sockaddr *>(&staged), staged_len) == 0 &&
                    (group < 0 || fchownat(bind_fd, name.text, static_cast<uid_t>(-1),
                                           static_cast<gid_t>(group), AT_SYMLINK_NOFOLLOW) == 0) &&
                    fchmodat(bind_fd, name.text, mode, 0) == 0 && listen(fd, kPublicBacklog) == 0 &&
                    (in_place || renameat(stage_fd, name.text, dir_fd, name.text) == 0);
    const int err = errno;
    if (in_place && !ok && fd >= 0) unlinkat(dir_fd, name.text, 0);
    if (stage_fd >= 0) {
        if (!ok) unlinkat(stage_fd, name.text, 0);
        close(stage_fd);
        unlinkat(dir_fd, staging.c_str(), AT_REMOVEDIR);
    }
    ready_fd = ok ? epoll_create1(EPOLL_CLOEXEC) : -1;
    if (!ok || ready_fd < 0 || !watch(ready_fd, fd, kPublicId)) {
        *error = shown + ": " + std::strerror(ok ? errno : err);
        if (ok) unlinkat(dir_fd, name.text, 0);
        if (fd >= 0) close(fd);
        if (ready_fd >= 0) close(ready_fd);
        fd = ready_fd = -1;
        return false;
    }
    if (!bind_owner(dir_fd)) {
        *error = dir + "/" + kOwnerDir + "/" + name.text + ": " + std::strerror(errno);
        close_all(dir_fd);
        return false;
    }
    return true;
}

// The owner's socket, in a directory of mode 0700 beside the public one:
// bound there directly, as nobody else reaches inside.
bool Service::bind_owner(int dir_fd) {
    if (mkdirat(dir_fd, kOwnerDir, 0700) != 0 && errno != EEXIST) return false;
    owner_dir = openat(dir_fd, kOwnerDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (owner_dir < 0 || fstat(owner_dir, &st) != 0) return false;
    if (st.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    if (fchmod(owner_dir, 0700) != 0) return false;
    sockaddr_un addr;
    socklen_t len;
    if (!address_in(owner_dir, name.text, &addr, &len)) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (fstatat(owner_dir, name.text, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode) || served(addr, len)) {
            errno = EADDRINUSE;
            return false;
        }
        unlinkat(owner_dir, name.text, 0);
    }
    owner_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return owner_fd >= 0 && ::bind(owner_fd, reinterpret_cast<const sockaddr *>(&addr), len) == 0 &&
           listen(owner_fd, SOMAXCONN) == 0 && watch(ready_fd, owner_fd, kOwnerId);
}

// Takes in one connection waiting on the public or the owner's socket, or
// refuses it at once; false when none waits.
bool Service::accept_one(bool owner) {
    // Taken in: a request already sent on it is not seen waiting any more.
    schedule->receiving(waker);
    Connection c;
    c.peer_len = sizeof c.peer;
    c.fd = accept4(owner ? owner_fd : fd, reinterpret_cast<sockaddr *>(&c.peer), &c.peer_len,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c.fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            accepting_after = Clock::now() + kAcceptPause;
        return false;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    bool admitted = getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    c.uid = subids.owner_of(cred.uid);
    c.owner = owner;
    c.exempt = owner || cred.uid == 0 || cred.uid == geteuid();
    if (admitted && owner) {
        admitted = owner_connections < kMaxOwnerConnections;
    } else if (admitted) {
        auto u = users.find(c.uid);
        if (!c.exempt && u != users.end() && u->second.connections >= kMaxConnectionsPerUser)
            admitted = false;
        else if (public_connections >= kMaxConnections)
            admitted = evict_for(c.exempt ? uid_t(-1) : c.uid);
    }
    if (admitted) {
        raise_send_buffer(c.fd);
        c.max_payload = carried_payload(c.fd);
        admitted = watch(ready_fd, c.fd, next_id);
    }
    if (!admitted) {
        close(c.fd);
        counts.refused += 1;
        return true;
    }
    c.last_active = Clock::now();
    if (owner)
        ++owner_connections;
    else
        ++public_connections;
    if (!c.exempt) ++users[c.uid].connections;
    connections.emplace(next_id++, std::move(c));
    return true;
}

void Service::accept_waiting(int listen_fd, bool owner) {
    if (listen_fd < 0) return;
    for (int i = 0; i < kAcceptPerTurn && accept_one(owner); ++i) {
    }
}

// Makes room on the full public socket for a connection of uid: closes the
// connection idle longest (nothing unread on either side, nothing held) of
// the user with the most connections, when that user has more than uid.
bool Service::evict_for(uid_t uid) {
    auto mine = users.find(uid);
    const size_t have = mine == users.end() ? 0 : mine->second.connections;
    auto top = std::max_element(users.begin(), users.end(), [](const auto &a, const auto &b) {
        return a.second.connections < b.second.connections;
    });
    if (top == users.end() || top->second.connections <= have) return false;
    std::optional<uint64_t> victim;
    Clock::time_point oldest = Clock::time_point::max();
    for (const auto &[id, c] : connections) {
        if (c.uid != top->first || c.exempt || c.draining || c.waiting || c.delayed ||
            c.last_active >= oldest || unread_by_peer(c.fd) || input_waits(c.fd))
            continue;
        victim = id;
        oldest = c.last_active;
    }
    if (!victim) return false;
    forget(*victim);
    counts.evicted += 1;
    return true;
}

// n more (or, negative, fewer) bytes sent to c's client and not read.
void Service::add_bytes(Connection &c, ptrdiff_t n) {
    c.queued = size_t(ptrdiff_t(c.queued) + n);
    if (c.exempt) return;
    users[c.uid].bytes += size_t(n);
    users_bytes += size_t(n);
}

// What each user holds now: the bytes its clients have not read (of the
// connections sent to since they last read everything) and those the
// service holds for them. Disconnected clients that read or closed
// everything are let go.
void Service::refresh() {
    files.collect();
    users_bytes = 0;
    files_unread = 0;
    for (auto &[uid, u] : users) u.bytes = u.files_unread = 0;
    for (auto it = connections.begin(); it != connections.end();) {
        Connection &c = it->second;
        const uint64_t id = it->first;
        ++it;
        if (c.queued) c.queued = unread_by_peer(c.fd);
        if (c.queued == 0) c.files_unread = 0;
        if (c.draining && c.queued == 0) {
            forget(id);
            continue;
        }
        files_unread += c.files_unread;
        if (c.exempt) continue;
        users[c.uid].files_unread += c.files_unread;
        const size_t held = c.queued + (c.waiting ? c.waiting->cost() : 0) + c.delayed_bytes;
        users[c.uid].bytes += held;
        users_bytes += held;
    }
    for (auto &[uid, u] : users) {
        const bool over = !within_share(u.bytes);
        if (over && !u.over) counts.deferred += 1;
        u.over = over;
    }
    counts.connections = connections.size();
    counts.users = users.size();
    counts.user_bytes = users_bytes;
}

bool Service::within_share(size_t bytes) const {
    return bytes < kUserBytes && (users_bytes < kUsersBytes || bytes < kLightUserBytes);
}

// Whether a request of c is read now: not while a reply of its waits for
// room, past its delayed replies' bounds, or with its user over its share.
bool Service::may_read(const Connection &c) const {
    if (c.draining || c.waiting || c.delayed >= kMaxDelayedPerClient ||
        c.delayed_bytes >= kMaxDelayedBytesPerClient)
        return false;
    if (c.exempt) return true;
    auto u = users.find(c.uid);
    return within_share(u == users.end() ? 0 : u->second.bytes);
}

// Lets a connection go: what the service held for it and the connection.
void Service::forget(uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    Connection &c = it->second;
    if (c.waiting) held_bytes -= c.waiting->cost();
    std::erase_if(delayed, [&](const auto &d) {
        if (d.first != id) return false;
        held_bytes -= d.second.cost();
        return true;
    });
    if (c.owner)
        --owner_connections;
    else
        --public_connections;
    if (!c.exempt) {
        auto u = users.find(c.uid);
        if (u != users.end() && --u->second.connections == 0) users.erase(u);
    }
    close(c.fd);
    connections.erase(it);
}

// Disconnects a client: what the service held for it goes; a connection of
// a user whose client has not read all that was sent stays, shut down and
// counted against that user, until it has read or closed it (the kernel
// keeps those bytes as long as the client's socket is open).
void Service::drop(uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    Connection &c = it->second;
    counts.dropped += 1;
    if (c.exempt || c.draining || unread_by_peer(c.fd) == 0) return forget(id);
    if (c.waiting) held_bytes -= c.waiting->cost();
    c.waiting.reset();
    std::erase_if(delayed, [&](const auto &d) {
        if (d.first != id) return false;
        held_bytes -= d.second.cost();
        return true;
    });
    c.delayed = c.delayed_bytes = 0;
    epoll_ctl(ready_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    shutdown(c.fd, SHUT_RDWR);
    c.draining = true;
    c.queued = std::max<size_t>(c.queued, 1);
}

// Sends out at once, or keeps it waiting for room while nothing else of
// that client is read; a client the service has no room left for is
// dropped.
void Service::deliver(uint64_t id, Connection &c, Outgoing out) {
    if (send_out(c, out)) {
        if (out.payload.capacity() > spare.capacity()) spare = std::move(out.payload);
        return;
    }
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || held_bytes + out.cost() > kServiceHeldBytes)
        return drop(id);
    held_bytes += out.cost();
    c.waiting = std::move(out);
    c.waiting_since = Clock::now();
}

// Sends out on c: passed as its user's file of the shared bytes when its
// client takes one (reply_files.h), else, or when the descriptor cannot be
// passed, as bytes. false with errno when it is not sent.
bool Service::send_out(Connection &c, const Outgoing &out) {
    int id = -1;
    const bool may_pass = out.takes_file && files_unread < kServiceFilesUnread &&
                          (c.exempt || users[c.uid].files_unread < kUserFilesUnread);
    const int file = may_pass ? files.open_for(c.uid, out.shared, &id) : -1;
    if (file >= 0) {
        const ssize_t sent =
            send_file_message(c.fd, out.hdr, file, out.shared->size(), MSG_DONTWAIT);
        const int err = errno;
        if (sent >= 0) {
            files.passed(id);
            add_bytes(c, ptrdiff_t(sizeof out.hdr + sizeof(FileReply)));
            c.files_unread += 1;
            files_unread += 1;
            if (!c.exempt) users[c.uid].files_unread += 1;
            return true;
        }
        errno = err;
        if (err == EAGAIN || err == EWOULDBLOCK) return false;
    }
    const Bytes &bytes = out.bytes();
    if (send_message(c.fd, out.hdr, bytes.data(), bytes.size(), MSG_DONTWAIT) < 0) return false;
    add_bytes(c, ptrdiff_t(sizeof out.hdr + bytes.size()));
    return true;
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
    c.last_active = Clock::now();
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
            if (id == kPublicId || id == kOwnerId) {
                if (Clock::now() >= accepting_after && accept_one(id == kOwnerId)) ++progress;
                continue;
            }
            auto it = connections.find(id);
            if (it == connections.end() || !may_read(it->second)) continue;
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
    std::vector<uid_t> served_users;
    const int wake_fd = schedule->wake_fd(waker);
    for (size_t turn = 0;; ++turn) {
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
        refresh();
        const short accepting = now >= accepting_after ? POLLIN : 0;
        constexpr size_t kFixed = 5;
        // The closes of files passed wake the turn that lets them go.
        fds.assign({{stop_fd, POLLIN, 0},
                    {fd, accepting, 0},
                    {owner_fd, accepting, 0},
                    {wake_fd, POLLIN, 0},
                    {files.events_fd(), POLLIN, 0}});
        ids.assign(kFixed, 0);
        bool recheck = false;
        for (const auto &[id, c] : connections) {
            const short events = c.draining ? 0 : c.waiting ? POLLOUT : may_read(c) ? POLLIN : 0;
            recheck = recheck || events == 0;
            // A disconnected connection is not polled: shut down here, it
            // reports POLLHUP at once, whatever its client still holds;
            // refresh lets it go once SIOCOUTQ shows all read or closed.
            fds.push_back({c.draining ? -1 : c.fd, events, 0});
            ids.push_back(id);
        }
        int timeout = next_timeout_ms();
        if (recheck && (timeout < 0 || timeout > kRecheckMs)) timeout = kRecheckMs;
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        // The owner's socket first, then the public one: on each,
        // connections are taken in or refused before any reply is built;
        // then at most one request of each user, from its connections in
        // turn.
        served_users.clear();
        const size_t n = fds.size() - kFixed;
        for (bool owners : {true, false}) {
            if (fds[owners ? 2 : 1].revents & POLLIN)
                accept_waiting(owners ? owner_fd : fd, owners);
            for (size_t k = 0; k < n; ++k) {
                const size_t i = kFixed + (k + turn) % n;
                auto it = connections.find(ids[i]);
                if (!fds[i].revents || it == connections.end() || it->second.owner != owners)
                    continue;
                Connection &c = it->second;
                const short revents = fds[i].revents;
                if ((revents & POLLOUT) && c.waiting) {
                    send_waiting(ids[i], c);
                } else if (revents & POLLIN) {
                    if (!c.exempt) {
                        if (std::find(served_users.begin(), served_users.end(), c.uid) !=
                            served_users.end())
                            continue;
                        served_users.push_back(c.uid);
                    }
                    if (may_read(c)) read_request(ids[i], c, answer);
                } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
                    drop(ids[i]);
                }
            }
        }
    }
}

void Service::close_all(int dir_fd) {
    while (!connections.empty()) forget(connections.begin()->first);
    if (ready_fd >= 0) close(ready_fd);
    ready_fd = -1;
    if (owner_fd >= 0) {
        close(owner_fd);
        unlinkat(owner_dir, name.text, 0);
        owner_fd = -1;
    }
    if (owner_dir >= 0) {
        close(owner_dir);
        owner_dir = -1;
        // The last service to go takes the directory with it.
        const int err = errno;
        unlinkat(dir_fd, kOwnerDir, AT_REMOVEDIR);
        errno = err;
    }
    if (fd >= 0) {
        close(fd);
        unlinkat(dir_fd, name.text, 0);
        fd = -1;
    }
}

}  // namespace adrsvc::emu
