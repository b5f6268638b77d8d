// The exporter's HTTP server on libmicrohttpd, run from the caller's own
// loop (no thread of its own): /metrics answers a scrape, / a short page.
//
// Scrapes that arrive together share one render: each waits (its connection
// suspended) until the loop has read every request ready, then one render
// begun after all of them arrived answers them all, so each answer is as
// exact as one made for it alone.
#ifndef ADRSVC_EXPORTER_SERVER_H
#define ADRSVC_EXPORTER_SERVER_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;
struct MHD_Response;

namespace adrsvc_exporter {

class Exporter;
struct Request;

// Bytes of answers being sent at once, past which a scrape is refused with
// 503 rather than made: slow readers cannot make the exporter hold more.
inline constexpr std::size_t kMaxBytesInFlight = std::size_t{256} << 20;

// Scrapes waiting for one render, past which a scrape is refused with 503
// and Retry-After: a burst larger than this is told to come back rather
// than held on its connections.
inline constexpr std::size_t kMostWaiting = 4096;

// "ADDR:PORT" or "[ADDR]:PORT" (IPv4 or IPv6 address, port 0-65535); false
// when it is neither.
bool parse_listen(const std::string &text, sockaddr_storage &address, socklen_t &length);

class Server {
public:
    // Listens on address; on failure fd() is -1 and why says what failed.
    Server(Exporter &exporter, const sockaddr_storage &address, socklen_t length,
           unsigned connection_limit, std::string &why);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int fd() const { return fd_; }  // readable when the server has work
    unsigned port() const { return port_; }
    int timeout_ms() const;  // the longest the loop may wait before run(); -1: no limit
    void run();              // does what is due, never blocks

    std::size_t bytes_in_flight() const { return in_flight_; }

private:
    friend struct Handlers;
    struct Waiting {
        MHD_Connection *connection;
        Request *request;
    };
    void answer_waiting();
    // libmicrohttpd stops listening at its connection limit (or out of
    // descriptors) and listens again only when a run begins after a
    // connection closed: the run that must follow.
    void stopped_listening();
    bool listens_again() const;
    MHD_Response *make_response(std::string text, const char *type);

    Exporter &exporter_;
    MHD_Daemon *daemon_ = nullptr;
    int fd_ = -1;
    unsigned port_ = 0;
    std::size_t in_flight_ = 0;
    std::vector<Waiting> waiting_;
    bool at_limit_ = false, closed_at_limit_ = false;
    // Answers that never change, made once and shared by every connection.
    MHD_Response *index_ = nullptr, *not_found_ = nullptr, *not_allowed_ = nullptr,
                 *busy_ = nullptr, *too_many_ = nullptr, *head_[2] = {};
};

}  // namespace adrsvc_exporter

#endif
