// The exporter's HTTP server on libmicrohttpd, run from the caller's own
// loop (no thread of its own): /metrics answers a scrape, / a short page.
#ifndef ADRSVC_EXPORTER_SERVER_H
#define ADRSVC_EXPORTER_SERVER_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;

namespace adrsvc_exporter {

class Exporter;

// Bytes of answers being sent at once, past which a scrape is refused with
// 503 rather than made: slow readers cannot make the exporter hold more.
inline constexpr std::size_t kMaxBytesInFlight = std::size_t{256} << 20;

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
    int queue(MHD_Connection *connection, unsigned status, std::string body, const char *type);

    Exporter &exporter_;
    MHD_Daemon *daemon_ = nullptr;
    int fd_ = -1;
    unsigned port_ = 0;
    std::size_t in_flight_ = 0;
};

}  // namespace adrsvc_exporter

#endif
