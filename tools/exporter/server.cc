#include "server.h"

#include <arpa/inet.h>
#include <microhttpd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "exporter.h"

namespace adrsvc_exporter {

namespace {

constexpr const char kIndexPage[] =
    "<!DOCTYPE html>\n<html><head><title>adrsvc-exporter</title></head>\n<body>\n"
    "<h1>adrsvc-exporter</h1>\n<p>The switch's addresses, gateways and VRRP state: "
    "<a href=\"/metrics\">/metrics</a>.</p>\n</body></html>\n";

// Connections idle this long are closed: a client that stops reading its
// answer gives up its place.
constexpr unsigned kIdleSeconds = 10;

void log_line(void *, const char *format, va_list arguments) {
    std::fputs("adrsvc-exporter: ", stderr);
    std::vfprintf(stderr, format, arguments);
    const std::size_t n = std::strlen(format);
    if (n == 0 || format[n - 1] != '\n') std::fputc('\n', stderr);
}

// An answer's text, kept until libmicrohttpd has sent it to its last reader.
struct Body {
    Server *server;
    std::size_t *in_flight;
    std::string text;
};

// The time a scrape may spend on the services by the scraper's own timeout
// (Prometheus sends it): nine tenths of it, the rest left for sending the
// answer; 0 when the header is missing or no number of seconds.
unsigned scraper_timeout_ms(const char *header) {
    if (header == nullptr) return 0;
    const std::string_view text(header);
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc{} || end != text.data() + text.size() || !(seconds > 0)) return 0;
    const double ms = seconds * 900;
    return ms < 1 ? 1 : ms > 86400000 ? 86400000 : static_cast<unsigned>(ms);
}

}  // namespace

struct Handlers {
    static MHD_Result answer(void *cls, MHD_Connection *connection, const char *url,
                             const char *method, const char *version, const char *upload,
                             std::size_t *upload_size, void **request);
    static void body_done(void *cls);
};

bool parse_listen(const std::string &text, sockaddr_storage &address, socklen_t &length) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    const std::string port_text = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() ||
        port > 65535)
        return false;
    address = sockaddr_storage{};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return false;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
        return true;
    }
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return false;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
    return true;
}

Server::Server(Exporter &exporter, const sockaddr_storage &address, socklen_t,
               unsigned connection_limit, std::string &why)
    : exporter_(exporter) {
    unsigned flags = MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
    if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Handlers::answer, this, MHD_OPTION_EXTERNAL_LOGGER, &log_line,
        nullptr, MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr *>(&address),
        MHD_OPTION_CONNECTION_LIMIT, connection_limit, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        why = std::string("cannot listen: ") + std::strerror(errno ? errno : EADDRNOTAVAIL);
        return;
    }
    if (const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD))
        fd_ = info->epoll_fd;
    if (const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT))
        port_ = info->port;
}

Server::~Server() {
    if (daemon_) MHD_stop_daemon(daemon_);
}

int Server::timeout_ms() const {
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(daemon_, &ms) != MHD_YES) return -1;
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

void Server::run() { MHD_run(daemon_); }

void Handlers::body_done(void *cls) {
    auto *body = static_cast<Body *>(cls);
    *body->in_flight -= body->text.size();
    delete body;
}

int Server::queue(MHD_Connection *connection, unsigned status, std::string text, const char *type) {
    auto *body = new (std::nothrow) Body{this, &in_flight_, std::move(text)};
    if (body == nullptr) return MHD_NO;
    MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
        body->text.size(), body->text.data(), &Handlers::body_done, body);
    if (response == nullptr) {
        delete body;
        return MHD_NO;
    }
    in_flight_ += body->text.size();
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (status == MHD_HTTP_SERVICE_UNAVAILABLE)
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result Handlers::answer(void *cls, MHD_Connection *connection, const char *url,
                            const char *method, const char *, const char *,
                            std::size_t *upload_size, void **request) {
    auto *self = static_cast<Server *>(cls);
    // The first call of a request has only its headers: answer once the
    // body, if any, has been read (and dropped).
    static int seen;
    if (*request == nullptr) {
        *request = &seen;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    try {
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
            std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
            self->exporter_.refused("method");
            return static_cast<MHD_Result>(self->queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                                                       "only GET and HEAD\n",
                                                       "text/plain; charset=utf-8"));
        }
        if (std::strcmp(url, "/") == 0)
            return static_cast<MHD_Result>(
                self->queue(connection, MHD_HTTP_OK, kIndexPage, "text/html; charset=utf-8"));
        if (std::strcmp(url, "/metrics") != 0)
            return static_cast<MHD_Result>(self->queue(connection, MHD_HTTP_NOT_FOUND,
                                                       "not found; see /metrics\n",
                                                       "text/plain; charset=utf-8"));
        if (self->in_flight_ >= kMaxBytesInFlight) {
            self->exporter_.refused("busy");
            return static_cast<MHD_Result>(self->queue(
                connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                "busy: too many answers are still being sent\n", "text/plain; charset=utf-8"));
        }
        const Format format = negotiate(
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT));
        const unsigned within = scraper_timeout_ms(MHD_lookup_connection_value(
            connection, MHD_HEADER_KIND, "X-Prometheus-Scrape-Timeout-Seconds"));
        return static_cast<MHD_Result>(
            self->queue(connection, MHD_HTTP_OK, self->exporter_.scrape(format, within),
                        format == Format::openmetrics ? kOpenMetricsType : kPrometheusType));
    } catch (const std::bad_alloc &) {
        return MHD_NO;  // libmicrohttpd closes the connection
    }
}

}  // namespace adrsvc_exporter
