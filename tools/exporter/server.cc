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

constexpr const char kTextType[] = "text/plain; charset=utf-8";

// The answer of one render, shared by the scrapes it answers: held until
// the last of them has queued it (libmicrohttpd then holds it until sent).
struct Render {
    MHD_Response *response;
    std::size_t holders;
};

// An answer's text, kept until libmicrohttpd has sent it to its last reader.
struct Body {
    std::size_t *in_flight;
    std::string text;
};

// Whether a request has come on a connection, for the count of those
// closed before any did.
struct ConnectionState {
    bool presented = false;
};

void release(Render *render) {
    if (render && --render->holders == 0) {
        MHD_destroy_response(render->response);
        delete render;
    }
}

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

MHD_Response *fixed_response(const char *text, const char *type) {
    MHD_Response *response = MHD_create_response_from_buffer(
        std::strlen(text), const_cast<char *>(text), MHD_RESPMEM_PERSISTENT);
    if (response) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    return response;
}

// A HEAD of /metrics: the headers of a scrape, no render. Its length is not
// known without one, so it is given as unknown; the body is never asked.
ssize_t no_body(void *, std::uint64_t, char *, std::size_t) {
    return MHD_CONTENT_READER_END_OF_STREAM;
}

}  // namespace

// One HTTP request: whether its scrape waits for a render, and that
// render's answer once made.
struct Request {
    enum class State { fresh, waiting, answered, failed, done } state = State::fresh;
    Format format = Format::prometheus;
    unsigned within_ms = 0;
    Render *render = nullptr;
};

struct Handlers {
    static MHD_Result answer(void *cls, MHD_Connection *connection, const char *url,
                             const char *method, const char *version, const char *upload,
                             std::size_t *upload_size, void **request);
    static void completed(void *cls, MHD_Connection *connection, void **request,
                          MHD_RequestTerminationCode why);
    static void connection(void *cls, MHD_Connection *connection, void **socket_context,
                           MHD_ConnectionNotificationCode what);
    static void log_line(void *cls, const char *format, va_list arguments);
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
    waiting_.reserve(kMostWaiting);
    exporter_.http().connection_limit = connection_limit;
    index_ = fixed_response(kIndexPage, "text/html; charset=utf-8");
    not_found_ = fixed_response("not found; see /metrics\n", kTextType);
    not_allowed_ = fixed_response("only GET and HEAD\n", kTextType);
    busy_ = fixed_response("busy: too many answers are still being sent\n", kTextType);
    too_many_ = fixed_response("busy: too many scrapes are waiting\n", kTextType);
    for (const Format format : {Format::prometheus, Format::openmetrics}) {
        MHD_Response *head =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &no_body, nullptr, nullptr);
        if (head)
            MHD_add_response_header(
                head, MHD_HTTP_HEADER_CONTENT_TYPE,
                format == Format::openmetrics ? kOpenMetricsType : kPrometheusType);
        head_[static_cast<int>(format)] = head;
    }
    if (!index_ || !not_found_ || !not_allowed_ || !busy_ || !too_many_ || !head_[0] || !head_[1]) {
        why = "out of memory";
        return;
    }
    MHD_add_response_header(not_allowed_, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    for (MHD_Response *refusal : {busy_, too_many_})
        MHD_add_response_header(refusal, MHD_HTTP_HEADER_RETRY_AFTER, "1");

    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Handlers::answer, this, MHD_OPTION_EXTERNAL_LOGGER,
        &Handlers::log_line, this, MHD_OPTION_NOTIFY_COMPLETED, &Handlers::completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Handlers::connection, this, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr *>(&address), MHD_OPTION_CONNECTION_LIMIT, connection_limit,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u,
        MHD_OPTION_END);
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
    if (daemon_) {
        // libmicrohttpd stops only with no connection suspended.
        for (const Waiting &w : waiting_) {
            w.request->state = Request::State::failed;
            MHD_resume_connection(w.connection);
        }
        waiting_.clear();
        MHD_stop_daemon(daemon_);
    }
    for (MHD_Response *response :
         {index_, not_found_, not_allowed_, busy_, too_many_, head_[0], head_[1]})
        if (response) MHD_destroy_response(response);
}

int Server::timeout_ms() const {
    if (!waiting_.empty() || listens_again()) return 0;
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(daemon_, &ms) != MHD_YES) return -1;
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

bool Server::listens_again() const { return at_limit_ && closed_at_limit_; }

void Server::run() {
    MHD_run(daemon_);
    if (!waiting_.empty()) {
        answer_waiting();
        MHD_run(daemon_);  // the answers queued and sent as far as the sockets take them
    }
    // With no connection left to wake the loop, the run that listens again
    // would never come.
    if (listens_again()) {
        at_limit_ = closed_at_limit_ = false;
        MHD_run(daemon_);
    }
}

MHD_Response *Server::make_response(std::string text, const char *type) {
    auto *body = new Body{&in_flight_, std::move(text)};
    MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
        body->text.size(), body->text.data(), &Handlers::body_done, body);
    if (response == nullptr) {
        delete body;
        return nullptr;
    }
    in_flight_ += body->text.size();
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    return response;
}

// One render for each format the waiting scrapes asked, begun after every
// one of them arrived, within the shortest timeout any of them gave.
void Server::answer_waiting() {
    for (const Format format : {Format::prometheus, Format::openmetrics}) {
        std::size_t count = 0;
        unsigned within = 0;
        for (const Waiting &w : waiting_) {
            if (w.request->format != format) continue;
            ++count;
            if (w.request->within_ms && (within == 0 || w.request->within_ms < within))
                within = w.request->within_ms;
        }
        if (count == 0) continue;
        Render *render = nullptr;
        try {
            MHD_Response *response =
                make_response(exporter_.scrape(format, within, count),
                              format == Format::openmetrics ? kOpenMetricsType : kPrometheusType);
            if (response) {
                render = new (std::nothrow) Render{response, count};
                if (render == nullptr) MHD_destroy_response(response);
            }
        } catch (const std::bad_alloc &) {
            render = nullptr;
        }
        for (const Waiting &w : waiting_) {
            if (w.request->format != format) continue;
            w.request->render = render;
            w.request->state = render ? Request::State::answered : Request::State::failed;
            MHD_resume_connection(w.connection);
        }
    }
    waiting_.clear();
}

void Server::stopped_listening() {
    at_limit_ = true;
    closed_at_limit_ = false;
}

void Handlers::body_done(void *cls) {
    auto *body = static_cast<Body *>(cls);
    *body->in_flight -= body->text.size();
    delete body;
}

void Handlers::log_line(void *cls, const char *format, va_list arguments) {
    // What libmicrohttpd tells only here: a connection it refused at its
    // limit, and that it stopped accepting for want of descriptors.
    static constexpr char kAtLimit[] = "Server reached connection limit";
    static constexpr char kNoDescriptors[] = "Hit process or system resource limit";
    auto *self = static_cast<Server *>(cls);
    if (std::strncmp(format, kAtLimit, sizeof kAtLimit - 1) == 0)
        self->exporter_.http().refuse(Refusal::connection_limit);
    if (std::strncmp(format, kNoDescriptors, sizeof kNoDescriptors - 1) == 0)
        self->stopped_listening();
    std::fputs("adrsvc-exporter: ", stderr);
    std::vfprintf(stderr, format, arguments);
    const std::size_t n = std::strlen(format);
    if (n == 0 || format[n - 1] != '\n') std::fputc('\n', stderr);
}

void Handlers::connection(void *cls, MHD_Connection *, void **socket_context,
                          MHD_ConnectionNotificationCode what) {
    auto *self = static_cast<Server *>(cls);
    HttpStats &stats = self->exporter_.http();
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
        ++stats.connections_accepted;
        if (++stats.connections_open >= stats.connection_limit) self->stopped_listening();
        *socket_context = new (std::nothrow) ConnectionState;
        return;
    }
    --stats.connections_open;
    if (self->at_limit_) self->closed_at_limit_ = true;
    auto *state = static_cast<ConnectionState *>(*socket_context);
    if (state && !state->presented) stats.drop(Unanswered::no_request);
    delete state;
    *socket_context = nullptr;
}

void Handlers::completed(void *cls, MHD_Connection *, void **request,
                         MHD_RequestTerminationCode why) {
    HttpStats &stats = static_cast<Server *>(cls)->exporter_.http();
    switch (why) {
        case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED:
            stats.drop(Unanswered::timeout);
            break;
        case MHD_REQUEST_TERMINATED_CLIENT_ABORT:
        case MHD_REQUEST_TERMINATED_READ_ERROR:
            stats.drop(Unanswered::client);
            break;
        case MHD_REQUEST_TERMINATED_WITH_ERROR:
            stats.drop(Unanswered::error);
            break;
        default:  // answered whole, or the exporter stopping
            break;
    }
    auto *r = static_cast<Request *>(*request);
    if (r == nullptr) return;
    release(r->render);
    delete r;
    *request = nullptr;
}

MHD_Result Handlers::answer(void *cls, MHD_Connection *connection, const char *url,
                            const char *method, const char *, const char *,
                            std::size_t *upload_size, void **request) {
    auto *self = static_cast<Server *>(cls);
    auto *r = static_cast<Request *>(*request);
    // The first call of a request has only its headers: answer once the
    // body, if any, has been read (and dropped).
    if (r == nullptr) {
        r = new (std::nothrow) Request;
        if (r == nullptr) return MHD_NO;  // libmicrohttpd closes the connection
        *request = r;
        if (const MHD_ConnectionInfo *info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
            if (auto *state = static_cast<ConnectionState *>(info->socket_context))
                state->presented = true;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    const auto queue = [connection](unsigned status, MHD_Response *response) {
        return MHD_queue_response(connection, status, response);
    };
    switch (r->state) {
        case Request::State::fresh:
            break;
        case Request::State::waiting:  // resumed only once answered
        case Request::State::done:
            return MHD_YES;
        case Request::State::answered: {
            const MHD_Result result = queue(MHD_HTTP_OK, r->render->response);
            release(r->render);
            r->render = nullptr;
            r->state = Request::State::done;
            return result;
        }
        case Request::State::failed:
            return MHD_NO;
    }

    HttpStats &stats = self->exporter_.http();
    const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!head && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
        stats.refuse(Refusal::method);
        return queue(MHD_HTTP_METHOD_NOT_ALLOWED, self->not_allowed_);
    }
    if (std::strcmp(url, "/") == 0) return queue(MHD_HTTP_OK, self->index_);
    if (std::strcmp(url, "/metrics") != 0) return queue(MHD_HTTP_NOT_FOUND, self->not_found_);
    const Format format =
        negotiate(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT));
    if (head) return queue(MHD_HTTP_OK, self->head_[static_cast<int>(format)]);
    if (self->in_flight_ >= kMaxBytesInFlight) {
        stats.refuse(Refusal::busy);
        return queue(MHD_HTTP_SERVICE_UNAVAILABLE, self->busy_);
    }
    if (self->waiting_.size() >= kMostWaiting) {
        stats.refuse(Refusal::waiting);
        return queue(MHD_HTTP_SERVICE_UNAVAILABLE, self->too_many_);
    }
    r->format = format;
    r->within_ms = scraper_timeout_ms(MHD_lookup_connection_value(
        connection, MHD_HEADER_KIND, "X-Prometheus-Scrape-Timeout-Seconds"));
    r->state = Request::State::waiting;
    self->waiting_.push_back({connection, r});  // room reserved: does not allocate
    MHD_suspend_connection(connection);
    return MHD_YES;
}

}  // namespace adrsvc_exporter
