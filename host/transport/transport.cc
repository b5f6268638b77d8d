// The message transport on this machine. A service is a socket named after
// its node and service access point in the transport directory, which is
// checked for owner and mode and then used through its descriptor. An
// endpoint holds one datagram socket per service it has sent to, with a
// kernel-chosen abstract name, connected to that service when its first
// request goes there: later sends name no path (no lookup per message), and
// the kernel refuses every datagram to that socket from any other sender.
//
// A reply counts only when it carries an outstanding token of the socket it
// came in on, comes from a socket named after that service, and its
// sender's credentials (SCM_CREDENTIALS) name the owner of the directory.
// Tokens start at a random value per endpoint. One receiving thread at a
// time reads each socket, with one blocking recvmsg into a reused block,
// and keeps replies for other outstanding tokens, up to a byte limit, until
// their own receivers ask.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "adrsvc_host.h"
#include <adrsvc_platform.h>
#include "framing.h"

namespace {

using namespace adrsvc::host;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultWaitUnits = ADRSVC_HOST_DEFAULT_WAIT_UNITS;
// Past this many requests awaited on one link, a send also reads what is
// queued there: a connected socket's queue has no length limit, and replies
// nobody reads would stay in the kernel, charged to the service's send
// buffer, until the service could answer no one.
constexpr size_t kReadAlongPast = 4;
// Tokens whose requests were sent but never received (send-only callers that
// never asked): the oldest are forgotten past this many.
constexpr size_t kMaxOutstanding = 4096;
// Replies kept for receivers that have not asked yet, in bytes; the oldest
// go first.
constexpr size_t kMaxKeptBytes = ADRSVC_HOST_MAX_KEPT_BYTES;
// The longest a deadline reaches: far enough to be forever, near enough that
// the clock's arithmetic cannot overflow.
constexpr std::chrono::milliseconds kForever{100ll * 365 * 24 * 3600 * 1000};
// A blocked receive wakes at least this often; its timeout is set on the
// socket only when this changes, so a long wait costs no extra system call.
constexpr int64_t kReceiveSliceUs = 1000000;
// Of the spare receive block only this much stays resident: replies up to
// this size reuse it without a page fault, and a large reply, once copied
// by its caller, does not stay in memory twice.
constexpr size_t kResidentSpare = 512 << 10;
// A receive block starts at a huge-page boundary and a reply lands at
// kReceiveOffset in it: its first kResidentSpare bytes lie in small pages,
// the rest in huge pages where the system grants them (MADV_HUGEPAGE). A
// 2.8 MB reply into a spare whose tail was handed back then costs two page
// faults instead of some 560 (about 0.2 ms instead of 1.9 ms here).
constexpr size_t kHugePage = 2 << 20;
constexpr size_t kReceiveOffset = kHugePage - kResidentSpare;
constexpr size_t kReceiveSpan =
    kHugePage + (kMaxDatagram - kResidentSpare + kHugePage - 1) / kHugePage * kHugePage;

// Tags in the second word of a kbx_msg, above its token.
constexpr uint64_t kSentTag = 0x5345ull;
constexpr uint64_t kReceivedTag = 0x5245ull;

struct Message {
    Datagram data;
    void *block = nullptr;  // what holds the payload
    size_t capacity = 0;    // the block's size, as counted against the kept limit
    bool received = false;  // a receive block, to become the spare
};

void free_message(Message *m) noexcept {
    std::free(m->block);
    delete m;
}

void *new_receive_block() noexcept {
    void *block = std::aligned_alloc(kHugePage, kReceiveSpan);
    if (block)
        madvise(static_cast<char *>(block) + kHugePage, kReceiveSpan - kHugePage, MADV_HUGEPAGE);
    return block;
}

char *receive_area(void *block) noexcept { return static_cast<char *>(block) + kReceiveOffset; }

// An endpoint's socket connected to one service, as resolved in one opening
// of the transport directory.
struct Link {
    int fd = -1;
    uint64_t dir = 0;  // the directory's opening it was resolved in
    ServiceName name{};
    uid_t owner = 0;                          // the directory's owner, who alone may answer
    bool reading = false;                     // a receiver is in recvmsg; under the endpoint's lock
    int64_t receive_timeout_us = 0;           // as set on the socket; only the reader changes it
    std::atomic<int64_t> send_timeout_us{0};  // as set on the socket
    ~Link() {
        const int err = errno;  // may go last at a failed send's return
        if (fd >= 0) close(fd);
        errno = err;
    }
};

// A request sent and not yet answered: the link it went on, which alone
// brings its reply.
struct Outstanding {
    std::shared_ptr<Link> link;
    uint64_t order;  // sending order, for forgetting the oldest
};

struct Endpoint {
    std::mutex mu;
    std::condition_variable cv;
    uint32_t next_token = 1;
    uint64_t sent = 0;
    // By service_key; only services that exist get one.
    std::map<uint64_t, std::shared_ptr<Link>> links;
    std::map<uint32_t, Outstanding> outstanding;
    std::map<uint32_t, Message *> kept;
    std::deque<uint32_t> kept_order;  // arrival order; may name tokens taken since
    size_t kept_bytes = 0;
    // The longest any one wait on this endpoint lasts, in ms; 0: no cap.
    std::atomic<unsigned> wait_cap_ms{0};
    // The block of the last large reply released, reused for the next one:
    // a fresh multi-megabyte block costs a page fault per page.
    void *spare = nullptr;

    ~Endpoint() {
        std::free(spare);
        for (auto &[token, m] : kept) free_message(m);
    }
};

// The transport directory, checked and open; shared by the sends using it.
// Links are connected to a service by its plain path when nobody but root
// and the directory's owner can change where that path leads, else through
// the descriptor (a path under /proc/self/fd).
struct Directory {
    int fd = -1;
    uid_t owner = 0;
    std::string path;      // empty: go through the descriptor
    uint64_t opening = 0;  // tells this opening from earlier ones
    ~Directory() {
        if (fd >= 0) close(fd);
    }
};

struct Registry {
    std::mutex mu;
    std::map<uint32_t, std::shared_ptr<Endpoint>> endpoints;
    uint32_t next_id = 1;
    std::string dir;
    bool dir_set = false;
    std::shared_ptr<Directory> open_dir;  // null until a send needs it
    uint64_t openings = 0;                // of the directory, so far
};

// The directory used when none is set; *from_env tells whether
// ADRSVC_TRANSPORT_DIR named it. The one place that variable is read.
std::string default_transport_dir(bool *from_env = nullptr) {
    const char *env = std::getenv("ADRSVC_TRANSPORT_DIR");
    if (from_env) *from_env = env && *env;
    if (env && *env) return env;
    if (geteuid() == 0) return "/run/adrsvc";
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') return std::string(runtime) + "/adrsvc";
    return "/run/user/" + std::to_string(geteuid()) + "/adrsvc";
}

void lock_for_fork() noexcept;
void unlock_after_fork() noexcept;
void disown_after_fork() noexcept;

Registry &registry() {
    static Registry *r = [] {
        pthread_atfork(lock_for_fork, unlock_after_fork, disown_after_fork);
        return new Registry;  // never destroyed: threads may outlive static destructors
    }();
    return *r;
}

// Around fork the registry and every endpoint are locked, so the child
// copies them whole. The child then closes what it inherited: an endpoint
// shares its socket with the parent, and the two would take each other's
// replies. Its ids stay unknown (EBADF) in the child, which opens its own.
// The inherited objects are never destroyed: their condition variables may
// count waiters that exist only in the parent.
void lock_for_fork() noexcept {
    Registry &r = registry();
    r.mu.lock();
    for (auto &[id, ep] : r.endpoints) ep->mu.lock();
}

void unlock_after_fork() noexcept {
    Registry &r = registry();
    for (auto &[id, ep] : r.endpoints) ep->mu.unlock();
    r.mu.unlock();
}

void disown_after_fork() noexcept {
    Registry &r = registry();
    static auto *inherited = new std::vector<std::shared_ptr<Endpoint>>;
    for (auto &[id, ep] : r.endpoints) {
        for (auto &[service, link] : ep->links) {
            if (link->fd >= 0) close(link->fd);
            link->fd = -1;
        }
        ep->mu.unlock();
        inherited->push_back(std::move(ep));
    }
    r.endpoints.clear();
    r.mu.unlock();
}

std::atomic<unsigned> wait_unit_ms{0};  // 0: not read from the environment yet

unsigned wait_unit() noexcept {
    unsigned ms = wait_unit_ms.load();
    if (ms != 0) return ms;
    ms = 1000;
    if (const char *env = std::getenv("ADRSVC_WAIT_UNIT_MS")) {
        char *end = nullptr;
        unsigned long v = std::strtoul(env, &end, 10);
        if (end != env && *end == '\0' && v > 0 && v < 3600000) ms = static_cast<unsigned>(v);
    }
    wait_unit_ms.store(ms);
    return ms;
}

// Now plus wait_units (0: the default) wait units, saturated.
Clock::time_point deadline_after(uint32_t wait_units) noexcept {
    const uint64_t ms = uint64_t{wait_units ? wait_units : kDefaultWaitUnits} * wait_unit();
    return Clock::now() + std::chrono::milliseconds(std::min<uint64_t>(ms, kForever.count()));
}

// A wait's deadline shortened to the endpoint's cap, counted from now.
Clock::time_point capped(const Endpoint &ep, Clock::time_point deadline) noexcept {
    const unsigned cap = ep.wait_cap_ms.load(std::memory_order_relaxed);
    if (cap == 0) return deadline;
    return std::min(deadline, Clock::now() + std::chrono::milliseconds(cap));
}

// Called with the registry's lock.
const std::string &transport_dir(Registry &r) {
    if (!r.dir_set) {
        r.dir = default_transport_dir();
        r.dir_set = true;
    }
    return r.dir;
}

// Opens and checks the transport directory; called with the registry's
// lock. Trusted: owned by root or by this process's user, writable by its
// owner only. Null with errno.
std::shared_ptr<Directory> open_directory(Registry &r) {
    auto d = std::make_shared<Directory>();
    std::string why;
    const std::string &dir = transport_dir(r);
    d->fd = open_transport_dir(dir, 0, geteuid(), &d->owner, &why);
    if (d->fd < 0) return nullptr;
    if (path_is_steady(dir, d->owner)) d->path = dir;
    d->opening = ++r.openings;
    r.open_dir = d;
    return d;
}

// The transport directory, opened when it is set, at the first endpoint or
// the first send, and again when reopen is set (after a send found no
// service: the directory may have been made anew).
std::shared_ptr<Directory> directory(bool reopen) {
    Registry &r = registry();
    std::lock_guard lk(r.mu);
    if (r.open_dir && !reopen) return r.open_dir;
    return open_directory(r);
}

std::shared_ptr<Endpoint> find_endpoint(uint32_t id) {
    Registry &r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.endpoints.find(id);
    if (it == r.endpoints.end()) return nullptr;
    return it->second;
}

Message *message_of(const kbx_msg *msg) noexcept {
    if (!msg || (msg->opaque[1] >> 32) != kReceivedTag) return nullptr;
    return reinterpret_cast<Message *>(static_cast<uintptr_t>(msg->opaque[0]));
}

// Takes a receive block, of whose area used bytes were written, as the
// endpoint's spare unless it has one; called with its lock.
void keep_spare(Endpoint &ep, void *block, size_t used) noexcept {
    if (ep.spare) {
        std::free(block);
        return;
    }
    if (used > kResidentSpare)
        madvise(static_cast<char *>(block) + kHugePage,
                (used - kResidentSpare + kHugePage - 1) / kHugePage * kHugePage, MADV_DONTNEED);
    ep.spare = block;
}

// Forgets token's reply kept or awaited; called with the endpoint's lock.
void forget(Endpoint &ep, uint32_t token) noexcept {
    ep.outstanding.erase(token);
    if (auto it = ep.kept.find(token); it != ep.kept.end()) {
        ep.kept_bytes -= it->second->capacity;
        free_message(it->second);
        ep.kept.erase(it);
    }
}

// Keeps a reply for a receiver still to ask, copied into a block of its own
// size, dropping the oldest kept past the limit; called with the lock.
void keep_reply(Endpoint &ep, const WireHeader &hdr, const void *payload, size_t len) noexcept {
    const size_t size = block_size(len);
    if (size > kMaxKeptBytes) return;
    auto *m = new (std::nothrow) Message;
    void *block = m ? std::aligned_alloc(kPage, size) : nullptr;
    if (!block) {
        delete m;
        return;
    }
    std::memcpy(block, payload, len);
    m->data = Datagram{hdr, block, len};
    m->block = block;
    m->capacity = size;
    while (ep.kept_bytes + size > kMaxKeptBytes && !ep.kept_order.empty()) {
        const uint32_t oldest = ep.kept_order.front();
        ep.kept_order.pop_front();
        forget(ep, oldest);
    }
    ep.kept[hdr.token] = m;
    ep.kept_order.push_back(hdr.token);
    ep.kept_bytes += size;
}

// Registers a new token for a request on link; called with the lock.
uint32_t new_token(Endpoint &ep, const std::shared_ptr<Link> &link) noexcept {
    uint32_t t;
    do {
        t = ep.next_token++;
    } while (t == 0 || ep.outstanding.count(t));
    ep.outstanding[t] = Outstanding{link, ep.sent++};
    if (ep.outstanding.size() > kMaxOutstanding) {
        auto oldest = std::min_element(
            ep.outstanding.begin(), ep.outstanding.end(),
            [](const auto &a, const auto &b) { return a.second.order < b.second.order; });
        forget(ep, oldest->first);
    }
    return t;
}

void set_timeout(int fd, int option, int64_t us) noexcept {
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// One datagram on link, waiting for room in the service's queue until the
// deadline (SO_SNDTIMEO: a datagram socket's poll tells nothing of its
// peer's queue). Every send waits at most the send limit, set on the
// socket once. -1 with errno: EAGAIN when the queue stayed full,
// ECONNREFUSED when the service's socket is gone.
int send_within(Link &link, const WireHeader &hdr, const void *payload, size_t len,
                Clock::time_point deadline, unsigned cap_ms) noexcept {
    int64_t limit_us = int64_t{kDefaultWaitUnits} * wait_unit() * 1000;
    if (cap_ms != 0) limit_us = std::min(limit_us, int64_t{cap_ms} * 1000);
    if (link.send_timeout_us.exchange(limit_us) != limit_us)
        set_timeout(link.fd, SO_SNDTIMEO, limit_us);
    for (;;) {
        if (send_message(link.fd, nullptr, 0, hdr, payload, len, 0) >= 0) return 0;
        if (errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            errno = EAGAIN;
            return -1;
        }
    }
}

bool address_of(const Directory &dir, const ServiceName &name, sockaddr_un *out,
                socklen_t *len) noexcept {
    if (dir.path.empty()) return address_in(dir.fd, name.text, out, len);
    *out = sockaddr_un{};
    out->sun_family = AF_UNIX;
    int n =
        std::snprintf(out->sun_path, sizeof out->sun_path, "%s/%s", dir.path.c_str(), name.text);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out->sun_path) return false;
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

// A new socket of the endpoint, connected to the service name in dir.
// Null with errno: ENOENT when there is no such service, ECONNREFUSED when
// its socket is left by a service that ended.
std::shared_ptr<Link> connect_link(const Directory &dir, const ServiceName &name) {
    sockaddr_un to;
    socklen_t to_len;
    if (!address_of(dir, name, &to, &to_len)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    auto link = std::make_shared<Link>();
    link->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (link->fd < 0) return nullptr;
    raise_buffers(link->fd);
    const int on = 1;
    sockaddr_un autobind{};
    autobind.sun_family = AF_UNIX;
    if (setsockopt(link->fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(link->fd, reinterpret_cast<sockaddr *>(&autobind), sizeof(sa_family_t)) != 0 ||
        connect(link->fd, reinterpret_cast<sockaddr *>(&to), to_len) != 0) {
        const int err = errno;
        close(link->fd);
        link->fd = -1;
        errno = err;
        return nullptr;
    }
    link->dir = dir.opening;
    link->name = name;
    link->owner = dir.owner;
    return link;
}

// An endpoint's key of the service at dest.
uint64_t service_key(const kbx_addr &dest) noexcept { return uint64_t{dest.node} << 32 | dest.sap; }

// The endpoint's link to dest as resolved in dir, connected now when it has
// none yet or one resolved in an earlier opening; called with its lock.
std::shared_ptr<Link> link_to(Endpoint &ep, const Directory &dir, const kbx_addr &dest) {
    const uint64_t service = service_key(dest);
    if (auto it = ep.links.find(service); it != ep.links.end() && it->second->dir == dir.opening)
        return it->second;
    std::shared_ptr<Link> link = connect_link(dir, service_name(dest.node, dest.sap));
    const int err = errno;
    if (link)
        ep.links[service] = link;
    else
        ep.links.erase(service);
    errno = err;
    return link;
}

Message *receive_reply(uint32_t endpoint, uint32_t token, Clock::time_point deadline,
                       const std::shared_ptr<Link> &queued_on);

// Whether the address-configuration service takes a connection in dir,
// checked as a send would check the directory: 0, or an errno with the
// reason in *why.
int probe_services(const std::string &dir, std::string *why) {
    if (dir.empty()) {
        *why = "no transport directory given";
        return EINVAL;
    }
    Directory d;
    d.fd = open_transport_dir(dir, 0, geteuid(), &d.owner, why);
    if (d.fd < 0) return errno;
    const ServiceName name = service_name(kServiceNode, adrsvc::sap::address_config);
    if (connect_link(d, name)) return 0;
    const int err = errno;
    *why = dir + ": " +
           (err == ENOENT         ? std::string("no service socket ") + name.text
            : err == ECONNREFUSED ? std::string(name.text) + " is left by a service that ended"
                                  : std::string(name.text) + ": " + std::strerror(err));
    return err;
}

// Sends a request; its token in *token. -1 with errno.
int send_request(uint32_t endpoint, const kbx_addr *dest, uint32_t type, uint32_t flags,
                 const void *payload, uint32_t len, Clock::time_point deadline, uint32_t *token) {
    if (!dest || (!payload && len != 0)) {
        errno = EINVAL;
        return -1;
    }
    if (len > kMaxDatagram - sizeof(WireHeader)) {
        errno = EMSGSIZE;
        return -1;
    }
    auto ep = find_endpoint(endpoint);
    if (!ep) {
        errno = EBADF;
        return -1;
    }
    deadline = capped(*ep, deadline);
    // A service that is missing, or ended and left its socket, may have been
    // started anew since the directory was opened: once more in a new
    // opening. A link whose service ended refuses every send after.
    for (bool reopened : {false, true}) {
        auto dir = directory(reopened);
        if (!dir) return -1;
        std::shared_ptr<Link> link;
        uint32_t t = 0;
        int err = 0;
        bool crowded = false;
        {
            std::lock_guard lk(ep->mu);
            link = link_to(*ep, *dir, *dest);
            // Registered before sending: the reply may come before send returns.
            if (link)
                t = new_token(*ep, link);
            else
                err = errno;
            crowded = link && ep->outstanding.size() > kReadAlongPast &&
                      size_t(std::count_if(ep->outstanding.begin(), ep->outstanding.end(),
                                           [&](const auto &o) { return o.second.link == link; })) >
                          kReadAlongPast;
        }
        if (link) {
            if (send_within(*link, WireHeader{kWireMagic, type, t, flags}, payload, len, deadline,
                            ep->wait_cap_ms.load(std::memory_order_relaxed)) == 0) {
                if (crowded) receive_reply(endpoint, 0, deadline, link);
                *token = t;
                return 0;
            }
            err = errno;
            std::lock_guard lk(ep->mu);
            forget(*ep, t);
            if (auto it = ep->links.find(service_key(*dest));
                err == ECONNREFUSED && it != ep->links.end() && it->second == link)
                ep->links.erase(it);
        }
        errno = err;
        if (reopened || (err != ENOENT && err != ECONNREFUSED)) return -1;
    }
    return -1;
}

// Whether the datagram just read on link is a reply the endpoint awaits
// there, from the service its request went to; called with the lock.
bool awaited(const Endpoint &ep, const Link &link, const msghdr &mh, ssize_t got,
             const WireHeader &hdr, const sockaddr_un &from) noexcept {
    if (got < ssize_t(sizeof hdr) || (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        hdr.magic != kWireMagic || !(hdr.flags & kFlagReply))
        return false;
    auto it = ep.outstanding.find(hdr.token);
    if (it == ep.outstanding.end() || it->second.link.get() != &link || ep.kept.count(hdr.token))
        return false;
    const cmsghdr *c = CMSG_FIRSTHDR(&mh);
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
        c->cmsg_len != CMSG_LEN(sizeof(ucred)))
        return false;
    ucred cred;
    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
    if (cred.uid != link.owner) return false;
    // A socket file named after the service: an abstract name (any
    // process's) starts with a NUL byte and never matches.
    const ServiceName &name = link.name;
    const size_t path_len =
        mh.msg_namelen > offsetof(sockaddr_un, sun_path)
            ? strnlen(from.sun_path, mh.msg_namelen - offsetof(sockaddr_un, sun_path))
            : 0;
    const size_t name_len = std::strlen(name.text);
    return path_len > name_len && from.sun_path[path_len - name_len - 1] == '/' &&
           std::memcmp(from.sun_path + path_len - name_len, name.text, name_len) == 0;
}

// Descriptors passed along with a datagram are closed unread.
void close_passed_descriptors(msghdr &mh) noexcept {
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
            close(fd);
        }
    }
}

// Waits until the reply for token arrives or the deadline passes. With
// queued_on, reads only what is queued on that link now, keeping the
// replies awaited there, and returns null.
Message *receive_reply(uint32_t endpoint, uint32_t token, Clock::time_point deadline,
                       const std::shared_ptr<Link> &queued_on = nullptr) {
    auto ep = find_endpoint(endpoint);
    if (!ep) {
        errno = EBADF;
        return nullptr;
    }
    deadline = capped(*ep, deadline);
    std::unique_lock lk(ep->mu);
    for (;;) {
        if (auto it = ep->kept.find(token); it != ep->kept.end()) {
            Message *m = it->second;
            ep->kept_bytes -= m->capacity;
            ep->kept.erase(it);
            ep->outstanding.erase(token);
            return m;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            // Abandoned: a late reply for this token is thrown away on arrival.
            ep->outstanding.erase(token);
            errno = ETIMEDOUT;
            return nullptr;
        }
        std::shared_ptr<Link> link = queued_on;
        if (link && link->reading) return nullptr;  // its reader keeps them
        if (!link) {
            auto asked = ep->outstanding.find(token);
            if (asked == ep->outstanding.end() || asked->second.link->reading) {
                ep->cv.wait_until(lk, deadline);
                continue;
            }
            link = asked->second.link;
        }
        link->reading = true;
        void *block = std::exchange(ep->spare, nullptr);
        lk.unlock();

        const int64_t left = std::chrono::ceil<std::chrono::microseconds>(deadline - now).count();
        const int64_t timeout = std::min(left, kReceiveSliceUs);
        if (timeout != link->receive_timeout_us) {
            set_timeout(link->fd, SO_RCVTIMEO, timeout);
            link->receive_timeout_us = timeout;
        }
        if (!block) block = new_receive_block();
        WireHeader hdr{};
        sockaddr_un from{};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov[2] = {
            {&hdr, sizeof hdr},
            {block ? receive_area(block) : nullptr, block ? kMaxDatagram - sizeof hdr : 0}};
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = iov;
        mh.msg_iovlen = 2;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        const ssize_t got =
            block ? recvmsg(link->fd, &mh, MSG_CMSG_CLOEXEC | (queued_on ? MSG_DONTWAIT : 0)) : -1;
        const int err = block ? errno : ENOMEM;
        if (got >= 0) close_passed_descriptors(mh);

        lk.lock();
        link->reading = false;
        ep->cv.notify_all();
        if (got < 0) {
            if (block) keep_spare(*ep, block, 0);
            if (queued_on) return nullptr;
            if (err == EAGAIN || err == EINTR) continue;
            ep->outstanding.erase(token);
            errno = err;
            return nullptr;
        }
        const size_t len = static_cast<size_t>(got) - std::min(size_t(got), sizeof hdr);
        if (!awaited(*ep, *link, mh, got, hdr, from)) {
            keep_spare(*ep, block, len);
            continue;
        }
        if (hdr.token != token) {
            keep_reply(*ep, hdr, receive_area(block), len);
            keep_spare(*ep, block, len);
            continue;
        }
        auto *m = new (std::nothrow) Message;
        if (!m) {
            keep_spare(*ep, block, len);
            ep->outstanding.erase(token);
            errno = ENOMEM;
            return nullptr;
        }
        m->data = Datagram{hdr, receive_area(block), len};
        m->block = block;
        m->capacity = kMaxDatagram;
        m->received = true;
        ep->outstanding.erase(token);
        return m;
    }
}

// Frees a message; a receive block it holds becomes the endpoint's spare.
void release(uint32_t endpoint, Message *m) noexcept {
    if (auto ep = find_endpoint(endpoint); ep && m->received) {
        std::lock_guard lk(ep->mu);
        keep_spare(*ep, std::exchange(m->block, nullptr), m->data.len);
    }
    free_message(m);
}

uint32_t random_token() noexcept {
    uint32_t t = 0;
    if (getrandom(&t, sizeof t, GRND_NONBLOCK) != sizeof t)
        t = static_cast<uint32_t>(Clock::now().time_since_epoch().count()) ^ (getpid() << 16);
    return t;
}

}  // namespace

extern "C" {

int adrsvc_host_open(uint32_t *endpoint) noexcept {
    if (!endpoint) {
        errno = EINVAL;
        return -1;
    }
    auto ep = std::make_shared<Endpoint>();
    ep->next_token = random_token();
    Registry &r = registry();
    std::lock_guard lk(r.mu);
    if (!r.open_dir) open_directory(r);  // a first send then opens no descriptor
    uint32_t id = r.next_id++;
    if (r.next_id == 0) r.next_id = 1;
    r.endpoints[id] = std::move(ep);
    *endpoint = id;
    return 0;
}

int adrsvc_host_close(uint32_t endpoint) noexcept {
    Registry &r = registry();
    std::shared_ptr<Endpoint> ep;
    {
        std::lock_guard lk(r.mu);
        auto it = r.endpoints.find(endpoint);
        if (it == r.endpoints.end()) {
            errno = EBADF;
            return -1;
        }
        ep = std::move(it->second);
        r.endpoints.erase(it);
    }
    return 0;  // the socket and kept replies go with the last user
}

int adrsvc_host_set_transport_dir(const char *dir) noexcept {
    if (!dir || !*dir) {
        errno = EINVAL;
        return -1;
    }
    Registry &r = registry();
    std::lock_guard lk(r.mu);
    if (r.dir_set && r.dir == dir && r.open_dir) return 0;
    r.dir = dir;
    r.dir_set = true;
    r.open_dir.reset();
    open_directory(r);  // when it exists already; else at the first send
    return 0;
}

const char *adrsvc_host_transport_dir(void) noexcept {
    Registry &r = registry();
    std::lock_guard lk(r.mu);
    return transport_dir(r).c_str();
}

void adrsvc_host_set_wait_unit_ms(unsigned ms) noexcept { wait_unit_ms.store(ms ? ms : 1000); }

int adrsvc_host_set_wait_cap_ms(uint32_t endpoint, unsigned ms) noexcept {
    auto ep = find_endpoint(endpoint);
    if (!ep) {
        errno = EBADF;
        return -1;
    }
    ep->wait_cap_ms.store(ms);
    return 0;
}

int adrsvc_host_default_transport_dir(char *buf, size_t size) noexcept {
    bool from_env = false;
    std::string dir;
    try {
        dir = default_transport_dir(&from_env);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    if (!buf || dir.size() >= size) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(buf, dir.c_str(), dir.size() + 1);
    return from_env ? 1 : 0;
}

int adrsvc_host_probe_transport_dir(const char *dir, char *why, size_t why_size) noexcept {
    std::string reason;
    int err = 0;
    try {
        err = probe_services(dir ? dir : "", &reason);
    } catch (...) {
        err = ENOMEM;
        reason = "out of memory";
    }
    if (err == 0) return 0;
    if (why && why_size) {
        const size_t n = std::min(reason.size(), why_size - 1);
        std::memcpy(why, reason.data(), n);
        why[n] = '\0';
    }
    errno = err;
    return -1;
}

int kbx_send(uint32_t endpoint, const kbx_addr *dest, uint32_t msg_type, const void *payload,
             uint32_t payload_len, kbx_msg *msg, uint32_t, uint32_t) noexcept {
    if (!msg) {
        errno = EINVAL;
        return -1;
    }
    uint32_t token;
    if (send_request(endpoint, dest, msg_type, 0, payload, payload_len, deadline_after(0),
                     &token) != 0)
        return -1;
    msg->opaque[0] = 0;
    msg->opaque[1] = kSentTag << 32 | token;
    return 0;
}

uint32_t kbx_rr_token_get(const kbx_msg *msg) noexcept {
    return msg ? static_cast<uint32_t>(msg->opaque[1]) : 0;
}

int kbx_drop(uint32_t endpoint, kbx_msg *msg) noexcept {
    if (!msg) return -1;
    if (Message *m = message_of(msg)) release(endpoint, m);
    msg->opaque[0] = msg->opaque[1] = 0;
    return 0;
}

int kbx_recv(uint32_t endpoint, kbx_msg *msg, const kbx_recv_opts *opts) noexcept {
    if (!msg || !opts) {
        errno = EINVAL;
        return -1;
    }
    Message *m = receive_reply(endpoint, opts->word[ADRSVC_RECV_WORD_TOKEN],
                               deadline_after(opts->word[ADRSVC_RECV_WORD_WAIT]));
    if (!m) return -1;
    msg->opaque[0] = reinterpret_cast<uintptr_t>(m);
    msg->opaque[1] = kReceivedTag << 32 | m->data.hdr.token;
    return 0;
}

int kbx_is_reject(const kbx_msg *msg) noexcept {
    Message *m = message_of(msg);
    return m && (m->data.hdr.flags & kFlagReject) ? 1 : 0;
}

uint32_t kbx_payload_size(const kbx_msg *msg) noexcept {
    Message *m = message_of(msg);
    return m ? static_cast<uint32_t>(m->data.len) : 0;
}

const void *kbx_payload_get(const kbx_msg *msg) noexcept {
    Message *m = message_of(msg);
    return m ? m->data.payload : nullptr;
}

int dqr_req_resp(uint32_t msg_type, int, const void *req, void *answer, uint32_t *len, const char *,
                 const char *, uint32_t sap, uint32_t endpoint, int) noexcept {
    if (!req || !answer || !len) {
        errno = EINVAL;
        return -1;
    }
    const kbx_addr dest{kServiceNode, sap};
    auto deadline = deadline_after(0);  // the send's and the reply's, capped once for both
    if (auto ep = find_endpoint(endpoint)) deadline = capped(*ep, deadline);
    uint32_t token;
    if (send_request(endpoint, &dest, msg_type, kFlagOneShot, req, *len, deadline, &token) != 0)
        return -1;
    Message *m = receive_reply(endpoint, token, deadline);
    if (!m) return -1;
    int rc = 0;
    if (m->data.hdr.flags & kFlagReject || m->data.len != *len) {
        errno = EPROTO;
        rc = -1;
    } else {
        std::memcpy(answer, m->data.payload, m->data.len);
    }
    release(endpoint, m);
    return rc;
}
}
