// The emulator's services on their sockets: each service listens on a
// SOCK_SEQPACKET socket in the transport directory and serves every client
// on a connection of its own, so what one client leaves unread fills only
// what is that client's.
//
// What each client may hold: the replies it has not read, in its
// connection's send buffer (4 MiB and the one reply past it that the kernel
// lets in); one reply more waiting here for room, during which its next
// requests stay unread (in its own send buffer, where its sends then wait);
// and replies held back by a delay fault, up to kMaxDelayedPerClient and
// kMaxDelayedBytesPerClient, past which its requests stay unread too. A
// client whose waiting reply finds no room for kDeliveryPatience, or for
// whose reply the service has no room left, is disconnected. Connections:
// kMaxConnectionsPerUser for each user but root and the service's own,
// kMaxConnections in all; past that a connection is closed at once.
#ifndef ADRSVC_EMU_SERVE_H
#define ADRSVC_EMU_SERVE_H

#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framing.h"
#include "model.h"
#include "schedule.h"

namespace adrsvc::emu {

inline constexpr size_t kMaxConnections = 256;
inline constexpr size_t kMaxConnectionsPerUser = 32;
inline constexpr size_t kMaxDelayedPerClient = 64;
inline constexpr size_t kMaxDelayedBytesPerClient = 8u << 20;
inline constexpr auto kDeliveryPatience = std::chrono::seconds(2);
// Replies held here for all clients of one service, delayed and waiting for
// room apart; each also counts its bookkeeping.
inline constexpr size_t kServiceHeldBytes = 32u << 20;
inline constexpr size_t kReplyOverhead = 256;

// A reply to send, and when (in the emulator's time: Schedule::now).
struct Outgoing {
    Clock::time_point due;
    host::WireHeader hdr;
    Bytes payload;
    size_t cost() const { return payload.size() + kReplyOverhead; }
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
    uid_t uid = 0;
    sockaddr_un peer{};
    socklen_t peer_len = 0;
    size_t max_payload = 0;
    std::optional<Outgoing> waiting;  // a reply waiting for room
    Clock::time_point waiting_since;
    size_t delayed = 0, delayed_bytes = 0;
};

struct Service {
    uint32_t sap = 0;
    int fd = -1;  // listening
    host::ServiceName name{};
    std::thread thread;
    std::map<uint64_t, Connection> connections;  // by id
    uint64_t next_id = 1;
    std::vector<std::pair<uint64_t, Outgoing>> delayed;  // by connection id
    size_t held_bytes = 0;
    Clock::time_point accepting_after{};  // out of descriptors until then
    Bytes spare;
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
    void accept_one();
    void read_request(uint64_t id, Connection &c, const Answerer &answer);
    void deliver(uint64_t id, Connection &c, Outgoing out);
    void send_waiting(uint64_t id, Connection &c);
    void send_due();
    void settle(const Answerer &answer);
    void drop(uint64_t id);
    int next_timeout_ms() const;
    Clock::time_point earliest_delayed() const;  // time_point::max() for none
};

}  // namespace adrsvc::emu

#endif
