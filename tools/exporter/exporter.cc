#include "exporter.h"

#include <adrsvc_platform.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "../adrsvc/scope.h"
#include "adrsvc_host.h"

#ifndef ADRSVC_TOOL_VERSION
#define ADRSVC_TOOL_VERSION "unknown"
#endif

namespace adrsvc_exporter {

namespace {

using Clock = std::chrono::steady_clock;

// VRRP requests awaited at once: enough to hide the service's latency, few
// enough that a burst fits the connection's buffers.
constexpr std::size_t kVrrpWindow = 32;

constexpr const char *kMessageNames[] = {"if_inet_addrs", "vrrp_master"};
constexpr const char *kFailureNames[] = {"timeout", "rejected", "bad_reply", "transport", "memory"};
constexpr const char *kRefusalNames[] = {"busy", "waiting", "method", "connection_limit"};
constexpr const char *kUnansweredNames[] = {"timeout", "client", "error", "no_request"};
constexpr const char *kKindNames[] = {"link", "address", "route"};
constexpr const char *kActionNames[] = {"new", "del"};

Failure failure_of(std::uint32_t status) {
    if (status == ADRSVC_ERR_REJECTED) return Failure::rejected;
    if (status == ADRSVC_ERR_BAD_REPLY) return Failure::bad_reply;
    if (status == ADRSVC_ERR_NO_MEMORY) return Failure::memory;
    if (ADRSVC_IS_SYSTEM_ERR(status) &&
        (ADRSVC_SYSTEM_ERRNO(status) == ETIMEDOUT || ADRSVC_SYSTEM_ERRNO(status) == EAGAIN))
        return Failure::timeout;
    return Failure::transport;
}

double seconds_since(Clock::time_point began) {
    return std::chrono::duration<double>(Clock::now() - began).count();
}

unsigned ms_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<unsigned>(left);
}

// A counter family labelled by reason, a sample for each.
template <std::size_t N>
void by_reason(Writer &out, std::string_view name, std::string_view help,
               const char *const (&reasons)[N], const std::uint64_t (&counts)[N]) {
    out.family(name, "counter", help);
    for (std::size_t i = 0; i < N; ++i) out.sample(name, {{"reason", reasons[i]}}, counts[i]);
}

// An address's text as inet_ntop gives it; "" for another family.
// IPv4 written here (inet_ntop formats it through sprintf, a good part of a
// scrape's time), IPv6 by inet_ntop.
struct AddressText {
    char text[INET6_ADDRSTRLEN] = "";
    std::size_t size = 0;
    explicit AddressText(const ip_addr &addr) {
        if (addr.family == ADRSVC_AF_IPV4) {
            char *at = text;
            for (int i = 0; i < 4; ++i) {
                if (i) *at++ = '.';
                at = std::to_chars(at, text + sizeof text, addr.addr[i]).ptr;
            }
            size = static_cast<std::size_t>(at - text);
        } else if (addr.family == ADRSVC_AF_IPV6 &&
                   inet_ntop(AF_INET6, addr.addr, text, sizeof text)) {
            size = std::strlen(text);
        }
    }
    std::string_view view() const { return {text, size}; }
};

std::string_view family_name(std::uint32_t family) {
    return family == ADRSVC_AF_IPV4 ? "ipv4" : "ipv6";
}

// The kernel's scope names, as "ip addr" shows them; else the number.
std::string_view scope_name(std::uint32_t scope, char (&buf)[12]) {
    const std::string_view word = adrsvc_tool::scope_word(scope);
    if (!word.empty()) return word;
    const auto result = std::to_chars(buf, buf + sizeof buf, scope);
    return std::string_view(buf, static_cast<std::size_t>(result.ptr - buf));
}

// The state of an address by its kernel flags: what duplicate address
// detection made of it, then whether its preferred lifetime is over.
std::string_view state_name(std::uint32_t flags) {
    if (flags & ADRSVC_KERNEL_ADDR_DADFAILED) return "dadfailed";
    if (flags & ADRSVC_KERNEL_ADDR_OPTIMISTIC) return "optimistic";
    if (flags & ADRSVC_KERNEL_ADDR_TENTATIVE) return "tentative";
    if (flags & ADRSVC_KERNEL_ADDR_DEPRECATED) return "deprecated";
    return "preferred";
}

struct Number {
    char text[24];
    std::string_view shown;
    explicit Number(std::uint64_t value) {
        const auto result = std::to_chars(text, text + sizeof text, value);
        shown = std::string_view(text, static_cast<std::size_t>(result.ptr - text));
    }
};

// The platform's name of a switch interface; "" when it has none.
struct InterfaceName {
    char text[32] = "";
    if_index index;
    explicit InterfaceName(if_index index) : index(index) {
        if (index == 0 || adrsvc_host_if_index_name(index, text, sizeof text) < 0) text[0] = '\0';
    }
    std::string_view view() const { return text; }
};

}  // namespace

void Histogram::observe(double seconds) {
    for (std::size_t i = 0; i < kLatencyBounds.size(); ++i)
        if (seconds <= kLatencyBounds[i]) ++buckets[i];
    ++count;
    sum += seconds;
}

Exporter::Exporter(Options options) : options_(std::move(options)) {}

Exporter::~Exporter() {
    adrsvc_kernel_view_close(view_);
    if (endpoint_open_) adrsvc_host_close(endpoint_);
}

void Exporter::start(std::string &why) {
    why.clear();
    if (options_.kernel) open_view(&why);
    if (options_.services) {
        if (!options_.transport_dir.empty() &&
            adrsvc_host_set_transport_dir(options_.transport_dir.c_str()) != 0 && why.empty())
            why = "cannot use the transport directory " + options_.transport_dir + ": " +
                  std::strerror(errno);
        if (!open_endpoint() && why.empty())
            why = std::string("cannot open the transport: ") + std::strerror(errno);
    }
}

bool Exporter::open_endpoint() {
    if (endpoint_open_) return true;
    if (adrsvc_host_open(&endpoint_) != 0) {
        ++endpoint_failures_;
        return false;
    }
    endpoint_open_ = true;
    return true;
}

bool Exporter::open_view(std::string *why) {
    adrsvc_kernel_view *view = nullptr;
    std::uint32_t status;
    if (options_.netns.empty()) {
        status = adrsvc_kernel_view_open(&view);
    } else {
        struct stat before {};
        if (stat(options_.netns.c_str(), &before) != 0) {
            status = ADRSVC_ERR_SYSTEM_ERRNO(errno);
        } else {
            status = adrsvc_kernel_view_open_netns(options_.netns.c_str(), &view);
            netns_dev_ = before.st_dev;
            netns_ino_ = before.st_ino;
        }
    }
    if (status != ADRSVC_OK) {
        ++view_open_failures_;
        if (why && why->empty()) {
            *why = "cannot open the kernel view";
            if (!options_.netns.empty()) *why += " of " + options_.netns;
            *why += ADRSVC_IS_SYSTEM_ERR(status)
                        ? std::string(": ") + std::strerror(ADRSVC_SYSTEM_ERRNO(status))
                        : std::string(" (status ") + std::to_string(status) + ")";
        }
        return false;
    }
    view_ = view;
    adrsvc_kernel_view_set_callback(view_, on_change, this);
    return true;
}

void Exporter::close_view() {
    reloads_before_ += adrsvc_kernel_view_reloads(view_);
    adrsvc_kernel_view_close(view_);
    view_ = nullptr;
}

// Whether the namespace at --netns is still the one the view watches: one
// deleted and made anew at the same path is another namespace.
bool Exporter::same_namespace() const {
    if (options_.netns.empty()) return true;
    struct stat now {};
    return stat(options_.netns.c_str(), &now) == 0 && now.st_dev == netns_dev_ &&
           now.st_ino == netns_ino_;
}

bool Exporter::view_current() {
    if (view_ && !same_namespace()) close_view();
    if (!view_ && !open_view(nullptr)) return false;
    if (adrsvc_kernel_view_process(view_) != ADRSVC_OK) {
        ++view_process_failures_;
        return false;
    }
    return true;
}

int Exporter::view_fd() const {
    if (view_ == nullptr || Clock::now() < view_quiet_until_) return -1;
    return adrsvc_kernel_view_fd(view_);
}

void Exporter::view_readable() {
    if (view_ && adrsvc_kernel_view_process(view_) != ADRSVC_OK) {
        ++view_process_failures_;
        // What waits stays unread: not watched for a second rather than
        // failing in a busy loop; a scrape still tries at once.
        view_quiet_until_ = Clock::now() + std::chrono::seconds(1);
    }
}

void Exporter::on_change(void *context, const adrsvc_kernel_change *change) {
    auto *self = static_cast<Exporter *>(context);
    if (change->kind < ADRSVC_KERNEL_CHANGE_LINK || change->kind > ADRSVC_KERNEL_CHANGE_ROUTE ||
        change->action < ADRSVC_KERNEL_CHANGE_NEW || change->action > ADRSVC_KERNEL_CHANGE_DEL)
        return;
    ++self->changes_[change->kind - 1][change->action - 1];
}

void Exporter::request_done(Message message, Clock::time_point began, std::uint32_t status) {
    const int m = static_cast<int>(message);
    latency_[m].observe(seconds_since(began));
    if (status == ADRSVC_OK)
        ++answered_[m];
    else
        ++failed_[m][static_cast<int>(failure_of(status))];
}

std::string Exporter::scrape(Format format, unsigned within_ms, std::size_t answers) {
    const auto began = Clock::now();
    const unsigned timeout_ms =
        within_ms != 0 && within_ms < options_.timeout_ms ? within_ms : options_.timeout_ms;
    Writer out(format);
    out.text().reserve(last_size_ + last_size_ / 8 + 4096);
    std::size_t series = 0;
    if (options_.kernel) write_kernel(out, series);
    if (options_.services)
        write_services(out, series, began + std::chrono::milliseconds(timeout_ms));
    scrapes_ += answers;
    ++renders_;
    write_health(out);
    std::string text = out.finish();
    last_size_ = text.size();
    scrape_duration_.observe(seconds_since(began));
    return text;
}

void Exporter::write_kernel(Writer &out, std::size_t &series) {
    const bool up = view_current();
    out.family("adrsvc_exporter_kernel_view_up", "gauge",
               "Whether the kernel view answered this scrape (1) or could not be opened or "
               "brought up to date (0).");
    out.sample("adrsvc_exporter_kernel_view_up", {}, std::uint64_t{up});
    if (!up) return;

    adrsvc_kernel_view_address *addresses = nullptr;
    std::size_t count = 0;
    if (adrsvc_kernel_view_addresses(view_, &addresses, &count) != ADRSVC_OK) count = 0;
    std::unique_ptr<adrsvc_kernel_view_address, decltype(&std::free)> owned(addresses, std::free);
    out.family("adrsvc_kernel_address_info", "info",
               "An address the kernel holds on a device of a switch interface name.");
    for (std::size_t i = 0; i < count; ++i) {
        const adrsvc_kernel_address_state &a = addresses[i].state;
        if (a.index == 0) continue;
        if (series >= options_.max_series) {
            ++series_dropped_;
            continue;
        }
        ++series;
        const AddressText text(addresses[i].address);
        char scope_buf[12];
        const Number index(a.index), prefix(a.prefix_len);
        out.sample("adrsvc_kernel_address_info",
                   {{"interface", std::string_view(a.name, strnlen(a.name, sizeof a.name))},
                    {"if_index", index.shown},
                    {"address", text.view()},
                    {"prefix_len", prefix.shown},
                    {"family", family_name(addresses[i].address.family)},
                    {"scope", scope_name(a.scope, scope_buf)},
                    {"state", state_name(a.flags)}},
                   std::uint64_t{1});
    }

    out.family("adrsvc_default_route", "gauge",
               "Whether the main routing table holds a default route of the family.");
    bool present[2] = {};
    ip_addr gateways[2] = {};
    if_index interfaces[2] = {};
    bool has_gateway[2] = {};
    for (int f = 0; f < 2; ++f) {
        const std::uint32_t status = adrsvc_kernel_view_default_gw(
            view_, f == 0 ? ADRSVC_AF_IPV4 : ADRSVC_AF_IPV6, &gateways[f], &interfaces[f]);
        present[f] = status == ADRSVC_OK || status == ADRSVC_ERR_NO_GATEWAY;
        has_gateway[f] = status == ADRSVC_OK;
        out.sample("adrsvc_default_route", {{"family", f == 0 ? "ipv4" : "ipv6"}},
                   std::uint64_t{present[f]});
    }
    out.family("adrsvc_default_gateway_info", "info",
               "The preferred default route of the family: its gateway (empty for a route "
               "through no gateway) and interface (empty for no switch interface).");
    for (int f = 0; f < 2; ++f) {
        if (!present[f]) continue;
        const AddressText gateway(gateways[f]);
        const InterfaceName name(interfaces[f]);
        out.sample("adrsvc_default_gateway_info",
                   {{"family", f == 0 ? "ipv4" : "ipv6"},
                    {"gateway", has_gateway[f] ? gateway.view() : ""},
                    {"interface", name.view()}},
                   std::uint64_t{1});
    }
}

void Exporter::write_services(Writer &out, std::size_t &series, Clock::time_point deadline) {
    const bool open = open_endpoint();
    // The address list: one request for every interface.
    bool addresses_up = false;
    adrsvc_if_addr_list *list = nullptr;
    if (open) {
        const auto began = Clock::now();
        std::uint32_t status = ADRSVC_ERR_SYSTEM_ERRNO(ETIMEDOUT);
        if (const unsigned left = ms_left(deadline)) {
            adrsvc_host_set_wait_cap_ms(endpoint_, left);
            status = adrsvc_get_if_inet_addrs(endpoint_, ADRSVC_IF_INDEX_ALL, &list);
        }
        request_done(Message::if_inet_addrs, began, status);
        addresses_up = status == ADRSVC_OK;
    }
    std::unique_ptr<adrsvc_if_addr_list, decltype(&std::free)> owned(list, std::free);

    // VRRP: each watched address asked, a window of them at once.
    const std::size_t watched = options_.vrrp.size();
    std::vector<std::int8_t> master(watched, -1);
    std::vector<if_index> master_interface(watched, 0);
    if (open) {
        struct Pending {
            std::uint32_t token;
            std::size_t index;
            Clock::time_point began;
        };
        std::deque<Pending> awaited;
        std::size_t next = 0;
        while (next < watched || !awaited.empty()) {
            while (next < watched && awaited.size() < kVrrpWindow) {
                const auto began = Clock::now();
                const unsigned left = ms_left(deadline);
                if (left == 0) {
                    request_done(Message::vrrp_master, began, ADRSVC_ERR_SYSTEM_ERRNO(ETIMEDOUT));
                    ++next;
                    continue;
                }
                adrsvc_host_set_wait_cap_ms(endpoint_, left);
                kbx_msg sent{};
                if (const int err =
                        adrsvc_send_local_vrrp_master(endpoint_, &options_.vrrp[next], &sent)) {
                    request_done(Message::vrrp_master, began, ADRSVC_ERR_SYSTEM_ERRNO(err));
                    ++next;
                    continue;
                }
                awaited.push_back({kbx_rr_token_get(&sent), next, began});
                kbx_drop(endpoint_, &sent);
                ++next;
            }
            if (awaited.empty()) break;
            const Pending pending = awaited.front();
            awaited.pop_front();
            const unsigned left = ms_left(deadline);
            if (left == 0) {
                request_done(Message::vrrp_master, pending.began,
                             ADRSVC_ERR_SYSTEM_ERRNO(ETIMEDOUT));
                continue;
            }
            adrsvc_host_set_wait_cap_ms(endpoint_, left);
            const kbx_recv_opts opts = adrsvc_reply_opts(pending.token, 0);
            kbx_msg reply{};
            if (kbx_recv(endpoint_, &reply, &opts) < 0) {
                request_done(Message::vrrp_master, pending.began, ADRSVC_ERR_SYSTEM_ERRNO(errno));
                continue;
            }
            std::uint32_t status = ADRSVC_OK;
            if (kbx_is_reject(&reply)) {
                status = ADRSVC_ERR_REJECTED;
            } else if (kbx_payload_size(&reply) < sizeof(adrsvc_vrrp_master_reply)) {
                status = ADRSVC_ERR_BAD_REPLY;
            } else {
                adrsvc_vrrp_master_reply answer;
                std::memcpy(&answer, kbx_payload_get(&reply), sizeof answer);
                master[pending.index] = answer.master != 0;
                master_interface[pending.index] = ntoh_if_index(answer.ifindex);
            }
            kbx_drop(endpoint_, &reply);
            request_done(Message::vrrp_master, pending.began, status);
        }
    }

    out.family("adrsvc_service_up", "gauge",
               "Whether every request of this scrape to the service was answered.");
    out.sample("adrsvc_service_up", {{"service", "address_config"}}, std::uint64_t{addresses_up});
    if (watched) {
        const bool all =
            std::none_of(master.begin(), master.end(), [](std::int8_t m) { return m < 0; });
        out.sample("adrsvc_service_up", {{"service", "vrrp"}}, std::uint64_t{all});
    }

    if (addresses_up) {
        out.family("adrsvc_service_address_info", "info",
                   "An address the address-configuration service reports on an interface.");
        const std::uint32_t count = ntohl(list->count);
        // A list holds each interface's addresses together: its name made once.
        std::unique_ptr<InterfaceName> name;
        for (std::uint32_t i = 0; i < count; ++i) {
            const adrsvc_if_addr &entry = list->entries[i];
            if (entry.addr.family != ADRSVC_AF_IPV4 && entry.addr.family != ADRSVC_AF_IPV6)
                continue;
            if (series >= options_.max_series) {
                ++series_dropped_;
                continue;
            }
            ++series;
            const AddressText text(entry.addr);
            if (!name || name->index != entry.ifindex)
                name = std::make_unique<InterfaceName>(entry.ifindex);
            const Number index(entry.ifindex), prefix(ntohl(entry.prefix_len));
            out.sample("adrsvc_service_address_info",
                       {{"interface", name->view()},
                        {"if_index", index.shown},
                        {"address", text.view()},
                        {"prefix_len", prefix.shown},
                        {"family", family_name(entry.addr.family)}},
                       std::uint64_t{1});
        }
    }

    if (watched) {
        out.family("adrsvc_vrrp_master", "gauge",
                   "Whether this switch is the VRRP master of the virtual address (1) or not (0), "
                   "with the interface the service names; absent when the service did not "
                   "answer.");
        for (std::size_t i = 0; i < watched; ++i) {
            if (master[i] < 0) continue;
            const AddressText text(options_.vrrp[i]);
            const InterfaceName name(master_interface[i]);
            out.sample("adrsvc_vrrp_master", {{"address", text.view()}, {"interface", name.view()}},
                       std::uint64_t(master[i]));
        }
    }
}

void Exporter::write_health(Writer &out) {
    out.family("adrsvc_exporter_build_info", "info", "The exporter's version.");
    out.sample("adrsvc_exporter_build_info", {{"version", ADRSVC_TOOL_VERSION}}, std::uint64_t{1});

    if (options_.kernel) {
        out.family("adrsvc_exporter_kernel_changes_total", "counter",
                   "Changes the kernel told the view, by kind and action.");
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 2; ++a)
                out.sample("adrsvc_exporter_kernel_changes_total",
                           {{"kind", kKindNames[k]}, {"action", kActionNames[a]}}, changes_[k][a]);
        out.family("adrsvc_exporter_kernel_reloads_total", "counter",
                   "Times the view loaded every table again (the kernel dropped notifications).");
        out.sample("adrsvc_exporter_kernel_reloads_total", {},
                   reloads_before_ + (view_ ? adrsvc_kernel_view_reloads(view_) : 0));
        out.family("adrsvc_exporter_kernel_view_failures_total", "counter",
                   "Failures to open the kernel view or to bring it up to date.");
        out.sample("adrsvc_exporter_kernel_view_failures_total", {{"operation", "open"}},
                   view_open_failures_);
        out.sample("adrsvc_exporter_kernel_view_failures_total", {{"operation", "process"}},
                   view_process_failures_);
        out.family("adrsvc_exporter_kernel_view_memory_bytes", "gauge",
                   "Bytes the kernel view holds.");
        out.sample("adrsvc_exporter_kernel_view_memory_bytes", {},
                   std::uint64_t{view_ ? adrsvc_kernel_view_memory(view_) : 0});
    }

    if (options_.services) {
        out.family("adrsvc_exporter_service_requests_total", "counter",
                   "Requests to the services that were answered, by message.");
        for (int m = 0; m < static_cast<int>(Message::count); ++m)
            out.sample("adrsvc_exporter_service_requests_total", {{"message", kMessageNames[m]}},
                       answered_[m]);
        out.family("adrsvc_exporter_service_failures_total", "counter",
                   "Requests to the services that failed, by message and reason.");
        for (int m = 0; m < static_cast<int>(Message::count); ++m)
            for (int f = 0; f < static_cast<int>(Failure::count); ++f)
                out.sample("adrsvc_exporter_service_failures_total",
                           {{"message", kMessageNames[m]}, {"reason", kFailureNames[f]}},
                           failed_[m][f]);
        out.family("adrsvc_exporter_service_request_duration_seconds", "histogram",
                   "Time from a request to the services to its answer or failure.");
        for (int m = 0; m < static_cast<int>(Message::count); ++m)
            out.histogram("adrsvc_exporter_service_request_duration_seconds",
                          {{"message", kMessageNames[m]}}, kLatencyBounds.data(),
                          latency_[m].buckets.data(), kLatencyBounds.size(), latency_[m].count,
                          latency_[m].sum);
    }

    out.family("adrsvc_exporter_scrapes_total", "counter",
               "Scrapes answered, this one and those sharing its render included.");
    out.sample("adrsvc_exporter_scrapes_total", {}, scrapes_);
    out.family("adrsvc_exporter_scrape_renders_total", "counter",
               "Times the metrics were made, this one included; scrapes that arrive together "
               "share one.");
    out.sample("adrsvc_exporter_scrape_renders_total", {}, renders_);
    out.family("adrsvc_exporter_scrape_duration_seconds", "histogram",
               "Time the exporter took to make the metrics, each render before this one.");
    out.histogram("adrsvc_exporter_scrape_duration_seconds", {}, kLatencyBounds.data(),
                  scrape_duration_.buckets.data(), kLatencyBounds.size(), scrape_duration_.count,
                  scrape_duration_.sum);
    by_reason(out, "adrsvc_exporter_http_refused_total",
              "HTTP requests and connections refused, by reason: busy (503: too many bytes of "
              "answers still being sent), waiting (503: too many scrapes waiting for one "
              "render), method (405: neither GET nor HEAD), connection_limit (closed at the "
              "connection limit).",
              kRefusalNames, http_.refused);
    by_reason(out, "adrsvc_exporter_http_unanswered_total",
              "HTTP requests and connections closed before an answer was sent whole, by reason: "
              "timeout (idle past the limit), client (the client closed first), error (reading, "
              "writing or making the answer failed), no_request (closed before a whole request "
              "came).",
              kUnansweredNames, http_.unanswered);
    out.family("adrsvc_exporter_http_connections_accepted_total", "counter",
               "HTTP connections accepted.");
    out.sample("adrsvc_exporter_http_connections_accepted_total", {}, http_.connections_accepted);
    out.family("adrsvc_exporter_http_connections_open", "gauge", "HTTP connections open now.");
    out.sample("adrsvc_exporter_http_connections_open", {}, http_.connections_open);
    out.family("adrsvc_exporter_http_connection_limit", "gauge",
               "The most HTTP connections open at once; more wait to be accepted.");
    out.sample("adrsvc_exporter_http_connection_limit", {}, http_.connection_limit);
    out.family("adrsvc_exporter_vrrp_list_reload_failures_total", "counter",
               "Times the list of watched virtual addresses was read again and refused.");
    out.sample("adrsvc_exporter_vrrp_list_reload_failures_total", {}, vrrp_reload_failures_);
    out.family("adrsvc_exporter_series_limit", "gauge",
               "The most address series (kernel and services) one scrape gives (--max-series).");
    out.sample("adrsvc_exporter_series_limit", {}, std::uint64_t{options_.max_series});
    out.family("adrsvc_exporter_series_dropped_total", "counter",
               "Address series left out of scrapes for --max-series.");
    out.sample("adrsvc_exporter_series_dropped_total", {}, series_dropped_);
}

}  // namespace adrsvc_exporter
