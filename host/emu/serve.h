// The emulator's services on their sockets: each service listens on a
// SOCK_SEQPACKET socket in the transport directory, which every local user
// may reach, and on one of the same name in its subdirectory "owner" (mode
// 0700), which only root and the service's own user reach: the owner's way
// in, which no other user's connections can crowd. Each client is served on
// a connection of its own, so what one client leaves unread fills only what
// is that client's.
//
// Shares are per user of the public socket, not per connection; a uid in a
// user's subordinate range (/etc/subuid) counts as that user. A user's
// bytes are what the service holds for it and what its connections hold
// unread in their socket buffers (SIOCOUTQ), the connections the service
// disconnected included: a disconnected connection is shut down and kept,
// counted, until its client has read or closed it. No request of a user
// holding kUserBytes or more is read (so one reply more is the most past
// it), nor, while all users together hold kUsersBytes, of one holding
// kLightUserBytes or more. A turn of a service accepts what waits first,
// then reads at most one request of each user (of each owner's connection).
// Root and the service's own user count as no user on the public socket.
//
// What each client may hold besides: one reply waiting here for room in its
// connection's send buffer (4 MiB and the one reply past it that the kernel
// lets in), during which its next requests stay unread; and replies held
// back by a delay fault, up to kMaxDelayedPerClient and
// kMaxDelayedBytesPerClient, past which its requests stay unread too; and
// the files its clients were passed long replies in, within the bounds of
// reply_files.h. A
// client whose waiting reply finds no room for kDeliveryPatience, or for
// whose reply the service has no room left, is disconnected. Connections:
// kMaxConnectionsPerUser per user, kMaxConnections on the public socket and
// kMaxOwnerConnections on the owner's; when the public socket is full a new
// connection takes the place of an idle one (nothing unread either way) of
// the user holding the most, when that user holds more than the newcomer's
// user, and is closed at once otherwise.
#ifndef ADRSVC_EMU_SERVE_H
#define ADRSVC_EMU_SERVE_H

#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framing.h"
#include "model.h"
#include "reply_files.h"
#include "schedule.h"
#include "subids.h"

namespace adrsvc::emu {

inline constexpr size_t kMaxConnections = 1024;
inline constexpr size_t kMaxOwnerConnections = 256;
inline constexpr size_t kMaxConnectionsPerUser = 16;
inline constexpr size_t kUserBytes = 16u << 20;
inline constexpr size_t kUsersBytes = 256u << 20;
inline constexpr size_t kLightUserBytes = 1u << 20;
inline constexpr size_t kMaxDelayedPerClient = 64;
inline constexpr size_t kMaxDelayedBytesPerClient = 8u << 20;
inline constexpr auto kDeliveryPatience = std::chrono::seconds(2);
// Replies held here for all clients of one service, delayed and waiting for
// room apart; each also counts its bookkeeping.
inline constexpr size_t kServiceHeldBytes = 32u << 20;
// Replies passed as files and not yet read, at most, of a user and of a
// service: each holds a descriptor in flight, which the kernel counts
// against the daemon's descriptor limit (the unit's LimitNOFILE); past
// these, replies go as bytes.
inline constexpr size_t kUserFilesUnread = 32;
inline constexpr size_t kServiceFilesUnread = 8192;
inline constexpr size_t kReplyOverhead = 256;

// A reply to send, and when (in the emulator's time: Schedule::now): its
// own bytes, or bytes built before that it shares (a reply cache's).
struct Outgoing {
    Clock::time_point due;
    host::WireHeader hdr;
    Bytes payload;
    std::shared_ptr<const Bytes> shared = {};
    bool takes_file = false;  // its client takes shared bytes passed as a file
    const Bytes &bytes() const { return shared ? *shared : payload; }
    size_t cost() const { return bytes().size() + kReplyOverhead; }
};

// A request as the service read it, with who sent it.
struct Request {
    uint32_t sap;
    const host::WireMessage &msg;
    const sockaddr_un &peer;  // the client socket's name
    socklen_t peer_len;
    size_t max_payload;  // the longest reply its connection carries
};

// Answers a request: the reply, or none for a request left unanswered.
// spare: the buffer of a reply sent earlier, to build this one in.
using Answerer = std::function<std::optional<Outgoing>(const Request &, Bytes spare)>;

struct Connection {
    int fd = -1;
    uid_t uid = 0;  // whose shares it counts in: its client's user, or the owner of that subuid
    bool owner = false;     // came in through the owner's socket
    bool exempt = false;    // root or the service's own user: no user's share
    bool draining = false;  // disconnected: shut down, kept while its client holds bytes
    size_t queued = 0;      // sent and not read by its client, as the kernel counts it
    Clock::time_point last_active;
    sockaddr_un peer{};
    socklen_t peer_len = 0;
    size_t max_payload = 0;
    size_t files_unread = 0;          // files passed since it last had nothing unread
    std::optional<Outgoing> waiting;  // a reply waiting for room
    Clock::time_point waiting_since;
    size_t delayed = 0, delayed_bytes = 0;
};

// A user of the public socket: its connections and the bytes it holds.
struct User {
    size_t connections = 0;
    size_t bytes = 0;
    size_t files_unread = 0;
    bool over = false;  // over its share at the last look
};

// What a service refused or dropped, for an operator to see.
struct Counts {
    std::atomic<uint64_t> refused{0};   // connections closed at once
    std::atomic<uint64_t> evicted{0};   // idle connections closed for a newcomer
    std::atomic<uint64_t> dropped{0};   // clients disconnected, their replies unread
    std::atomic<uint64_t> deferred{0};  // turns a user's requests waited over its share
    std::atomic<uint64_t> connections{0}, users{0}, user_bytes{0};
};

struct Service {
    uint32_t sap = 0;
    int fd = -1;        // listening, public
    int owner_fd = -1;  // listening in the owner's directory
    int owner_dir = -1;
    host::ServiceName name{};
    std::thread thread;
    std::map<uint64_t, Connection> connections;  // by id
    uint64_t next_id = 2;                        // 0 and 1: the listening sockets
    std::map<uid_t, User> users;
    size_t public_connections = 0, owner_connections = 0;
    size_t users_bytes = 0;
    size_t files_unread = 0;
    Counts counts;
    std::vector<std::pair<uint64_t, Outgoing>> delayed;  // by connection id
    size_t held_bytes = 0;
    Clock::time_point accepting_after{};  // out of descriptors until then
    Bytes spare;
    ReplyFiles files;
    SubordinateIds subids;
    Schedule *schedule = nullptr;  // the emulator's time, for the delayed replies
    int waker = -1;                // this service's place in the schedule
    int ready_fd = -1;  // epoll of the socket and the connections: readable while input waits

    // Binds and listens on the service's socket in the directory open as
    // dir_fd (shown as dir), with the permission bits mode and, when group
    // is 0 or more, that group, from the bind on; a socket file nobody
    // serves any more is replaced. false with a one-line message.
    bool bind(int dir_fd, const std::string &dir, unsigned mode, long group, std::string *error);
    // Serves until stop_fd becomes readable.
    void serve(int stop_fd, const Answerer &answer);
    // Closes every connection and the socket, and removes its file.
    void close_all(int dir_fd);

private:
    bool accept_one(bool owner);
    void accept_waiting(int listen_fd, bool owner);
    bool evict_for(uid_t uid);
    void add_bytes(Connection &c, ptrdiff_t n);
    bool send_out(Connection &c, const Outgoing &out);
    void refresh();
    bool may_read(const Connection &c) const;
    bool within_share(size_t bytes) const;
    bool bind_owner(int dir_fd);
    void read_request(uint64_t id, Connection &c, const Answerer &answer);
    void deliver(uint64_t id, Connection &c, Outgoing out);
    void send_waiting(uint64_t id, Connection &c);
    void send_due();
    void settle(const Answerer &answer);
    void drop(uint64_t id);
    void forget(uint64_t id);
    int next_timeout_ms() const;
    Clock::time_point earliest_delayed() const;  // time_point::max() for none
};

}  // namespace adrsvc::emu

#endif
