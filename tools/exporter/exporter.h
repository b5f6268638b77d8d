// adrsvc-exporter's core: what one scrape asks (the kernel view, the
// address-configuration and VRRP services) and the metrics it writes, apart
// from the HTTP server so that the benchmark and tests can drive it.
#ifndef ADRSVC_EXPORTER_H
#define ADRSVC_EXPORTER_H

#include <adrsvc.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "text.h"

namespace adrsvc_exporter {

struct Options {
    bool kernel = true;
    bool services = true;
    std::string netns;                // the view's namespace; empty: the exporter's own
    std::string transport_dir;        // empty: the platform's default
    std::vector<ip_addr> vrrp;        // the virtual addresses watched
    unsigned timeout_ms = 2000;       // the most a scrape waits for the services in all
    std::size_t max_series = 500000;  // address series (kernel and services) per scrape
};

// Buckets of the latency histograms, in seconds.
inline constexpr std::array<double, 12> kLatencyBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.5, 2.5};

struct Histogram {
    std::array<std::uint64_t, kLatencyBounds.size()> buckets{};
    std::uint64_t count = 0;
    double sum = 0;
    void observe(double seconds);
};

// The service requests a scrape sends, and how each may fail.
enum class Message { if_inet_addrs, vrrp_master, count };
enum class Failure { timeout, rejected, bad_reply, transport, memory, count };

// What the HTTP server tells of its connections, for the health metrics.
// Refused: answered 503 (busy: too many bytes of answers still being sent;
// waiting: too many scrapes wait for one render), 405 (method), or closed
// by libmicrohttpd at its connection limit. Unanswered: closed before an
// answer was sent whole (timeout: idle past the limit; client: it closed
// first; error: reading, writing or making the answer failed; no_request:
// closed before a whole request reached the exporter).
enum class Refusal { busy, waiting, method, connection_limit, count };
enum class Unanswered { timeout, client, error, no_request, count };
struct HttpStats {
    std::uint64_t refused[static_cast<int>(Refusal::count)] = {};
    std::uint64_t unanswered[static_cast<int>(Unanswered::count)] = {};
    std::uint64_t connections_accepted = 0;
    std::uint64_t connections_open = 0;
    std::uint64_t connection_limit = 0;
    void refuse(Refusal why) { ++refused[static_cast<int>(why)]; }
    void drop(Unanswered why) { ++unanswered[static_cast<int>(why)]; }
};

class Exporter {
public:
    explicit Exporter(Options options);
    ~Exporter();
    Exporter(const Exporter &) = delete;
    Exporter &operator=(const Exporter &) = delete;

    // Opens the view and the transport endpoint; a failure is kept, counted
    // and tried again at the next scrape. The reason of the first failure
    // goes to why (empty when all opened).
    void start(std::string &why);

    // The view's descriptor (-1 when it is not open), to be watched by the
    // caller's loop, and what to call when it is readable.
    int view_fd() const;
    void view_readable();

    // One render: the view brought up to date, the services asked (within
    // --timeout, and within within_ms when that is shorter and not 0), the
    // metrics written, for answers scrapes that share it.
    std::string scrape(Format format, unsigned within_ms = 0, std::size_t answers = 1);

    // The HTTP server's counts, written into every scrape.
    HttpStats &http() { return http_; }

    // The virtual addresses watched from now on (a list read again), or a
    // list refused when read again, which leaves the last one watched.
    void set_vrrp(std::vector<ip_addr> addresses) { options_.vrrp = std::move(addresses); }
    void vrrp_reload_failed() { ++vrrp_reload_failures_; }

private:
    bool open_view(std::string *why);
    void close_view();
    bool same_namespace() const;
    bool view_current();
    bool open_endpoint();
    void write_kernel(Writer &out, std::size_t &series);
    void write_services(Writer &out, std::size_t &series,
                        std::chrono::steady_clock::time_point deadline);
    void write_health(Writer &out);
    void request_done(Message message, std::chrono::steady_clock::time_point began,
                      std::uint32_t status);
    static void on_change(void *context, const adrsvc_kernel_change *change);

    Options options_;
    adrsvc_kernel_view *view_ = nullptr;
    std::uint64_t netns_dev_ = 0, netns_ino_ = 0;  // the namespace the view watches
    std::chrono::steady_clock::time_point view_quiet_until_{};
    std::uint64_t reloads_before_ = 0;  // reloads of views closed since the start
    std::uint64_t view_open_failures_ = 0, view_process_failures_ = 0;
    std::uint64_t changes_[3][2] = {};  // link, address, route x new, del
    uint32_t endpoint_ = 0;
    bool endpoint_open_ = false;
    std::uint64_t endpoint_failures_ = 0;
    std::uint64_t answered_[static_cast<int>(Message::count)] = {};
    std::uint64_t failed_[static_cast<int>(Message::count)][static_cast<int>(Failure::count)] = {};
    Histogram latency_[static_cast<int>(Message::count)];
    Histogram scrape_duration_;
    std::uint64_t scrapes_ = 0, renders_ = 0;
    std::uint64_t series_dropped_ = 0;
    HttpStats http_;
    std::uint64_t vrrp_reload_failures_ = 0;
    std::size_t last_size_ = 0;
};

}  // namespace adrsvc_exporter

#endif
