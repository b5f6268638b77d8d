// adrsvc-exporter: the switch's addresses, default gateways and VRRP state as
// Prometheus metrics, made at each scrape from the live kernel view and the
// platform's services.
//
// Exit codes: 0 stopped by SIGTERM or SIGINT; 1 cannot listen; 2 bad
// command line or a bad list of virtual addresses.
#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../adrsvc/cli.h"
#include "exporter.h"
#include "server.h"

namespace {

using namespace adrsvc_exporter;
using adrsvc_tool::UsageError;

constexpr const char *kDefaultListen = "127.0.0.1:9947";
constexpr std::size_t kMostWatched = 4096;

// Outside text in a message: printable ASCII as it is, every other byte as
// \xNN, so that a list cannot act on the terminal of whoever reads the log.
std::string shown(const std::string &text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char cell[5];
            std::snprintf(cell, sizeof cell, "\\x%02x", c);
            out += cell;
        }
    }
    return out;
}

std::string address_key(const ip_addr &addr) {
    return std::string(reinterpret_cast<const char *>(&addr), sizeof addr);
}

// One watched address more; where says where it stood, for the error.
void add_watched(std::vector<ip_addr> &list, std::set<std::string> &seen, const std::string &text,
                 const std::string &where) {
    ip_addr addr;
    try {
        addr = adrsvc_tool::parse_address(text);
    } catch (const UsageError &) {
        throw UsageError(where + ": not an IPv4 or IPv6 address: \"" + shown(text) + "\"");
    }
    if (!seen.insert(address_key(addr)).second)
        throw UsageError(where + ": \"" + shown(text) + "\" is given twice");
    if (list.size() == kMostWatched)
        throw UsageError(where + ": more than " + std::to_string(kMostWatched) +
                         " virtual addresses");
    list.push_back(addr);
}

// The list of --vrrp and of the file: an address per line, blank lines and
// lines starting with # aside.
std::vector<ip_addr> watched_addresses(const std::vector<std::string> &given,
                                       const std::string &file) {
    std::vector<ip_addr> list;
    std::set<std::string> seen;
    for (const std::string &texts : given) {
        for (std::size_t start = 0;;) {
            const std::size_t comma = texts.find(',', start);
            add_watched(list, seen, texts.substr(start, comma - start), "--vrrp");
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    if (file.empty()) return list;
    std::ifstream in(file);
    if (!in) throw UsageError(shown(file) + ": " + std::strerror(errno));
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        const auto last = line.find_last_not_of(" \t\r");
        add_watched(list, seen, line.substr(first, last - first + 1),
                    shown(file) + ":" + std::to_string(number));
    }
    if (in.bad()) throw UsageError(shown(file) + ": " + std::strerror(errno));
    return list;
}

// As many connections as the descriptors allow, the soft limit raised to
// the hard one: each scrape holds one.
unsigned connection_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1000;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 20);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<unsigned>(std::clamp<rlim_t>(limit.rlim_cur, 128, 1 << 20) - 64);
}

std::string listen_text(const sockaddr_storage &address, unsigned port) {
    char host[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_addr, host,
                  sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&address)->sin_addr, host,
              sizeof host);
    return std::string(host) + ":" + std::to_string(port);
}

int serve(Exporter &exporter, Server &server, const std::vector<std::string> &given,
          const std::string &file) {
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, sig);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd < 0) {
        std::fprintf(stderr, "adrsvc-exporter: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    for (;;) {
        pollfd fds[3] = {
            {server.fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}, {exporter.view_fd(), POLLIN, 0}};
        // A view left unwatched after a failure is watched again within a second.
        const int wait = fds[2].fd >= 0
                             ? server.timeout_ms()
                             : std::min(server.timeout_ms() < 0 ? 1000 : server.timeout_ms(), 1000);
        const int n = poll(fds, fds[2].fd >= 0 ? 3 : 2, wait);
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "adrsvc-exporter: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            while (read(signal_fd, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo != SIGHUP) {
                    close(signal_fd);
                    return 0;
                }
                if (file.empty()) continue;
                try {
                    std::vector<ip_addr> list = watched_addresses(given, file);
                    std::fprintf(stderr, "adrsvc-exporter: %s: watching %zu virtual addresses\n",
                                 shown(file).c_str(), list.size());
                    exporter.set_vrrp(std::move(list));
                } catch (const UsageError &error) {
                    std::fprintf(stderr, "adrsvc-exporter: %s; the last list stays\n",
                                 error.what());
                    exporter.vrrp_reload_failed();
                }
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & POLLIN)) exporter.view_readable();
        server.run();
    }
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{
        "adrsvc-exporter: the switch's addresses, default gateways and VRRP state as "
        "Prometheus metrics (docs/exporter.md)",
        "adrsvc-exporter"};
    std::string listen = kDefaultListen, timeout = "2", max_series = "500000", vrrp_file;
    Options options;
    std::vector<std::string> vrrp;
    bool no_kernel = false, no_services = false;
    app.add_option("--listen", listen,
                   "Serve on ADDR:PORT or [ADDR]:PORT (default " + std::string(kDefaultListen) +
                       "; port 0: any free)")
        ->type_name("ADDR:PORT");
    app.add_option("--transport", options.transport_dir,
                   "The services of this transport directory (default: the host platform's)")
        ->type_name("DIR");
    app.add_option("--netns", options.netns,
                   "The kernel view of the network namespace at PATH (default: the exporter's)")
        ->type_name("PATH");
    app.add_option("--vrrp", vrrp, "Watch the VRRP mastership of these virtual addresses")
        ->type_name("ADDRESS,...");
    app.add_option("--vrrp-file", vrrp_file,
                   "Watch the virtual addresses listed in FILE, one per line (# comments); "
                   "SIGHUP reads it again")
        ->type_name("FILE");
    app.add_flag("--no-kernel", no_kernel, "No kernel metrics (addresses, default gateways)");
    app.add_flag("--no-services", no_services, "No metrics of the services (addresses, VRRP)");
    app.add_option("--timeout", timeout,
                   "The most a scrape waits for the services in all (decimal, default 2)")
        ->type_name("SECONDS");
    app.add_option("--max-series", max_series,
                   "The most address series one scrape gives (default 500000)")
        ->type_name("N");
    app.set_version_flag("--version", "adrsvc-exporter " ADRSVC_TOOL_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        return app.exit(error) == 0 ? 0 : 2;
    }

    sockaddr_storage address{};
    socklen_t length = 0;
    try {
        if (!parse_listen(listen, address, length))
            throw UsageError("--listen: not ADDR:PORT or [ADDR]:PORT: \"" + shown(listen) + "\"");
        options.timeout_ms =
            static_cast<unsigned>(adrsvc_tool::parse_seconds_ms(timeout, "--timeout"));
        options.max_series = adrsvc_tool::parse_decimal(max_series, 100000000, "--max-series");
        options.vrrp = watched_addresses(vrrp, vrrp_file);
        if (no_kernel && no_services)
            throw UsageError("--no-kernel and --no-services: nothing to export");
    } catch (const UsageError &error) {
        std::fprintf(stderr, "adrsvc-exporter: %s\n", error.what());
        return 2;
    }
    options.kernel = !no_kernel;
    options.services = !no_services;
    signal(SIGPIPE, SIG_IGN);

    Exporter exporter(options);
    std::string why;
    exporter.start(why);
    if (!why.empty())
        std::fprintf(stderr, "adrsvc-exporter: %s; trying again at each scrape\n", why.c_str());
    Server server(exporter, address, length, connection_limit(), why);
    if (server.fd() < 0) {
        std::fprintf(stderr, "adrsvc-exporter: %s: %s\n", listen_text(address, 0).c_str(),
                     why.c_str());
        return 1;
    }
    std::fprintf(stderr, "adrsvc-exporter: listening on %s\n",
                 listen_text(address, server.port()).c_str());
    return serve(exporter, server, vrrp, vrrp_file);
}
