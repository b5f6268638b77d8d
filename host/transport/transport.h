// The host transport's parts, as its files share them. A service listens on
// a SOCK_SEQPACKET socket named after its node and service access point in
// the transport directory (directory.cc). An endpoint (endpoints.cc) holds
// one connection per service it has sent to (link.cc), made at the first
// request there and checked once: the service's credentials (SO_PEERCRED)
// must name the directory's owner. A connection carries only that
// service's messages, so a reply counts when it carries a token awaited on
// that very connection (awaited.cc). One receiving thread at a time reads
// each connection (receive.cc), each reply into a block of its own size
// that a caller may take over (kbx.cc), a reply the service passed as a
// sealed file read from it into such a block (framing.h), and keeps replies for other awaited
// tokens, up to a byte limit, until their own receivers ask. wait.cc holds
// the wait unit and deadlines, kbx.cc the C interface.
#ifndef ADRSVC_HOST_TRANSPORT_H
#define ADRSVC_HOST_TRANSPORT_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "adrsvc_host.h"
#include <adrsvc_platform.h>
#include "framing.h"

namespace adrsvc::host::transport {

using Clock = std::chrono::steady_clock;

// ---- wait.cc: the wait unit and deadlines
inline constexpr uint32_t kDefaultWaitUnits = ADRSVC_HOST_DEFAULT_WAIT_UNITS;
unsigned wait_unit() noexcept;
void set_wait_unit(unsigned ms) noexcept;
// Now plus wait_units (0: the default) wait units, saturated.
Clock::time_point deadline_after(uint32_t wait_units) noexcept;
// The longest a send waits for room, in microseconds, within a wait cap of
// cap_ms (0: none).
int64_t send_limit_us(unsigned cap_ms = 0) noexcept;
// A wait's deadline shortened to a cap of cap_ms from now (0: none).
Clock::time_point capped(unsigned cap_ms, Clock::time_point deadline) noexcept;

// ---- directory.cc: where the services are
// The transport directory, checked and open; shared by the links made in
// it. Services are reached by the plain path when nobody but root and the
// directory's owner can change where that path leads, else through the
// descriptor (a path under /proc/self/fd).
struct Directory {
    int fd = -1;
    uid_t owner = 0;
    std::string path;      // empty: go through the descriptor
    uint64_t opening = 0;  // tells this opening from earlier ones
    ~Directory();
};
// The directory as opened last, or opened now when it never was or reopen
// is set. Null with errno.
std::shared_ptr<Directory> directory(bool reopen);
// Sets the directory for the whole process; opened at once when it exists.
void set_directory(const char *dir);
const char *directory_path() noexcept;
// The directory used when none is set; *from_env tells whether
// ADRSVC_TRANSPORT_DIR named it. The one place that variable is read.
std::string default_transport_dir(bool *from_env = nullptr);
// Whether the service at sap takes a connection in dir, checked as a send
// checks the directory: 0, or an errno with the reason in *why.
int probe_service(const std::string &dir, std::uint32_t sap, std::string *why);
// Around fork (endpoints.cc): the directory's lock is held across it.
void lock_directory() noexcept;
void unlock_directory() noexcept;

// ---- link.cc: one connection of an endpoint to one service
struct Link {
    int fd = -1;
    uint64_t service = 0;                     // service_key of its service
    uint64_t dir = 0;                         // the directory's opening it was made in
    bool reading = false;                     // a receiver is in recv; under the endpoint's lock
    bool ended = false;                       // the service closed it; under the endpoint's lock
    int64_t receive_timeout_us = 0;           // as set on the socket; only the reader changes it
    std::atomic<int64_t> send_timeout_us{0};  // as set on the socket
    ~Link();
};
// A new connection to the service dest in dir. Null with errno: ENOENT when
// there is no such service, ECONNREFUSED when its socket is left by a
// service that ended, EPERM when someone other than the directory's owner
// serves it, EAGAIN when it accepts no connection within the send limit.
// Both wait at most the send limit within the endpoint's cap_ms.
std::shared_ptr<Link> connect_link(const Directory &dir, const kbx_addr &dest, unsigned cap_ms = 0);
// One message on link, waiting for room until the send limit; -1 with
// errno (EAGAIN when the room never came, EPIPE when the service is gone).
int send_on(Link &link, const WireHeader &hdr, const void *payload, size_t len,
            Clock::time_point deadline, unsigned cap_ms = 0) noexcept;

// ---- endpoints.cc: the endpoints and fork
// A received reply handed to a caller or kept for one.
struct Message {
    WireMessage data;
    size_t capacity = 0;  // its block's size, as counted against the kept limit
};
void free_message(Message *m) noexcept;
// Frees m but for its payload's block, which is returned.
void *take_payload(Message *m) noexcept;

// A request sent and not yet answered: the link it went on, which alone
// brings its reply.
struct Outstanding {
    std::shared_ptr<Link> link;  // null once ended
    uint64_t order;              // sending order, for forgetting the oldest
    bool ended = false;          // its service closed the connection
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
    ~Endpoint();
};
// The endpoint of id, or null.
std::shared_ptr<Endpoint> find_endpoint(uint32_t id);
int open_endpoint(uint32_t *id) noexcept;
int close_endpoint(uint32_t id) noexcept;

// ---- awaited.cc: tokens awaited and replies kept; called with the endpoint's lock
// Registers a new token for a request on link.
uint32_t new_token(Endpoint &ep, const std::shared_ptr<Link> &link) noexcept;
// Forgets token's reply, kept or awaited.
void forget(Endpoint &ep, uint32_t token) noexcept;
// Whether a reply read on link is one the endpoint awaits there.
bool awaited_on(const Endpoint &ep, const Link &link, const WireHeader &hdr) noexcept;
// Keeps a reply for its receiver still to ask, dropping the oldest kept
// past the byte limit; takes m, which it may free.
void keep_reply(Endpoint &ep, Message *m) noexcept;
// The reply kept for token, taken out, or null.
Message *take_kept(Endpoint &ep, uint32_t token) noexcept;
// How many requests are awaited on link.
size_t awaited_count(const Endpoint &ep, const Link &link) noexcept;
// The service of link closed it: its receivers
// learn so, and the next send connects anew.
void end_link(Endpoint &ep, const std::shared_ptr<Link> &link) noexcept;

// ---- send.cc and receive.cc
uint64_t service_key(const kbx_addr &dest) noexcept;
// Sends a request; its token in *token. -1 with errno.
int send_request(uint32_t endpoint, const kbx_addr *dest, uint32_t type, uint32_t flags,
                 const void *payload, uint32_t len, Clock::time_point deadline, uint32_t *token);
// Waits until the reply for token arrives or the deadline passes. Null with
// errno (ETIMEDOUT, ECONNRESET when its service ended, EBADF).
Message *await_reply(uint32_t endpoint, uint32_t token, Clock::time_point deadline);
// Reads what is queued on link now, keeping the replies awaited there.
void drain_queued(Endpoint &ep, const std::shared_ptr<Link> &link);

}  // namespace adrsvc::host::transport

#endif
