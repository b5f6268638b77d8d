// adrsvc-exporter's scrape through HTTP, alone and 100 at once, beside a
// bare libmicrohttpd handler returning the same bytes on the same kind of
// loop: the exporter's own time is the difference, and its ratio to the
// bare one says what the metrics cost. At 10 to 10,000 (100,000 with ADRSVC_BENCH_100K) kernel
// addresses in a namespace of the benchmark's own and as many addresses of the emulator's generated
// switch. Memory: the peak growth of one scrape beside the text it returns. Needs root (the
// namespace).
#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench_netns.h"
#include "bench_support.h"
#include "exporter.h"
#include "server.h"

namespace {

using namespace adrsvc_exporter;

// GET /metrics on port: the bytes of the answer, 0 on failure.
std::size_t get(unsigned port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::size_t got = 0;
    static const char request[] = "GET /metrics HTTP/1.0\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
        send(fd, request, sizeof request - 1, 0) == ssize_t(sizeof request - 1)) {
        static char buf[1 << 18];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got += std::size_t(n);
    }
    close(fd);
    return got;
}

// kBurst scrapes sent at once on port, each read to its end: the bytes of
// all the answers, 0 when any connection failed.
constexpr int kBurst = 100;
std::size_t get_burst(unsigned port) {
    static const char request[] = "GET /metrics HTTP/1.0\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pollfd fds[kBurst];
    bool ok = true;
    for (pollfd &p : fds) {
        p = {socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), POLLIN, 0};
        ok = ok && p.fd >= 0 && connect(p.fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
             send(p.fd, request, sizeof request - 1, 0) == ssize_t(sizeof request - 1);
    }
    std::size_t got = 0;
    static char buf[1 << 18];
    for (int open = kBurst; ok && open > 0;) {
        if (poll(fds, kBurst, 10000) <= 0) break;
        for (pollfd &p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = recv(p.fd, buf, sizeof buf, 0);
            if (n > 0) {
                got += std::size_t(n);
                continue;
            }
            ok = ok && n == 0;
            close(p.fd);
            p.fd = -1;
            --open;
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0) {
            close(p.fd);
            ok = false;
        }
    return ok ? got : 0;
}

// Runs an external-loop libmicrohttpd daemon (fd, run, the longest it may
// wait before run: wait_ms) on a thread of its own inside the namespace, as
// the exporter's main loop does.
class Loop {
public:
    template <class Run, class Wait>
    Loop(const bench::Namespace &ns, int fd, Run run, Wait wait_ms)
        : thread_([this, &ns, fd, run, wait_ms] {
              ns.enter();
              while (!stop_) {
                  pollfd p{fd, POLLIN, 0};
                  const int ms = wait_ms();
                  poll(&p, 1, ms < 0 || ms > 20 ? 20 : ms);
                  run();
              }
          }) {}
    ~Loop() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int bare_wait_ms(MHD_Daemon *bare) {
    MHD_UNSIGNED_LONG_LONG ms = 0;
    return MHD_get_timeout(bare, &ms) == MHD_YES
               ? static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, 20))
               : -1;
}

// The bare handler: the same bytes, made once.
MHD_Result bare_answer(void *cls, MHD_Connection *connection, const char *, const char *,
                       const char *, const char *, std::size_t *, void **) {
    return MHD_queue_response(connection, MHD_HTTP_OK, static_cast<MHD_Response *>(cls));
}

// A bare libmicrohttpd daemon on a free port answering every request with
// text, which must outlive it.
struct BareHandler {
    explicit BareHandler(const std::string &text)
        : same(MHD_create_response_from_buffer(text.size(), const_cast<char *>(text.data()),
                                               MHD_RESPMEM_PERSISTENT)),
          daemon(MHD_start_daemon(MHD_USE_EPOLL, 0, nullptr, nullptr, &bare_answer, same,
                                  MHD_OPTION_END)),
          port(MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port) {}
    ~BareHandler() {
        MHD_stop_daemon(daemon);
        MHD_destroy_response(same);
    }
    BareHandler(const BareHandler &) = delete;
    BareHandler &operator=(const BareHandler &) = delete;

    MHD_Response *same;
    MHD_Daemon *daemon;
    unsigned port;
};

struct Setup {
    const bench::Namespace &ns;
    Exporter exporter;
    std::string why;
    std::unique_ptr<Server> server;
    bool ok = false;
    static Options options_for(const bench::EmuProcess &emu) {
        Options options;
        options.transport_dir = emu.dir();
        options.timeout_ms = 10000;
        options.max_series = 10000000;
        return options;
    }
    bool view_up() {
        return exporter.scrape(Format::prometheus).find("adrsvc_exporter_kernel_view_up 1\n") !=
               std::string::npos;
    }
    Setup(const bench::Namespace &ns, const bench::EmuProcess &emu)
        : ns(ns), exporter(options_for(emu)) {
        exporter.start(why);
        sockaddr_storage address{};
        socklen_t length = 0;
        parse_listen("127.0.0.1:0", address, length);
        // A namespace just made may keep the kernel busy a while (its dumps
        // interrupted by changes): the view is opened again at each scrape.
        for (int tries = 0; tries < 50 && !view_up(); ++tries) usleep(100000);
        why.clear();
        if (!view_up()) why = "the kernel view did not open";
        server = std::make_unique<Server>(exporter, address, length, 1000, why);
        ok = why.empty() && server->fd() >= 0;
    }
};

// Runs body(setup, ns, emu) for the benchmark's size inside its namespace,
// or says why it cannot.
template <class Body>
void with_exporter(benchmark::State &state, Body body) {
    const int n = static_cast<int>(state.range(0));
    const bench::Namespace &ns = bench::namespace_of(n);
    const bench::EmuProcess &emu = bench::emulator(n);
    if (!ns.enter() || !emu.ok()) {
        ns.leave();
        state.SkipWithError("needs root (a network namespace) and the emulator");
        return;
    }
    {
        Setup setup(ns, emu);
        if (setup.ok)
            body(setup, ns, emu);
        else
            state.SkipWithError(("the exporter did not start: " + setup.why).c_str());
    }
    ns.leave();
}

void BM_Exporter_scrape(benchmark::State &state) {
    with_exporter(state, [&](Setup &setup, const bench::Namespace &ns,
                             const bench::EmuProcess &emu) {
        const std::string text = setup.exporter.scrape(Format::prometheus);
        const BareHandler handler(text);
        MHD_Daemon *bare = handler.daemon;
        const unsigned bare_port = handler.port;
        {
            Server &server = *setup.server;
            // The exporter is the loop's: a scrape called directly waits its turn.
            std::mutex turn;
            Loop exporter_loop(
                ns, server.fd(),
                [&] {
                    std::lock_guard<std::mutex> lock(turn);
                    server.run();
                },
                [&server] { return server.timeout_ms(); });
            Loop bare_loop(
                ns, MHD_get_daemon_info(bare, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd,
                [bare] { MHD_run(bare); }, [bare] { return bare_wait_ms(bare); });
            std::size_t bytes = 0;
            const std::uint32_t endpoint = emu.endpoint();
            // The exporter through HTTP; the bare handler; the exporter's
            // scrape called directly; the services' answer to its one list
            // request alone, which the scrape waits for.
            const auto mean = bench::in_turn<4>(
                state, {[&] { return (bytes = get(server.port())) > text.size(); },
                        [&] { return get(bare_port) > text.size(); },
                        [&] {
                            std::lock_guard<std::mutex> lock(turn);
                            return setup.exporter.scrape(Format::prometheus).size() > 0;
                        },
                        [&] {
                            adrsvc_if_addr_list *list = nullptr;
                            const bool ok = adrsvc_get_if_inet_addrs(endpoint, ADRSVC_IF_INDEX_ALL,
                                                                     &list) == ADRSVC_OK;
                            std::free(list);
                            return ok;
                        }});
            state.counters["bytes"] = double(bytes);
            state.counters["bare_ms"] = mean[1] / 1e6;
            state.counters["ratio"] = mean[1] > 0 ? mean[0] / mean[1] : 0;
            state.counters["scrape_ms"] = mean[2] / 1e6;
            state.counters["service_ms"] = mean[3] / 1e6;
            state.counters["own_ms"] = (mean[2] - mean[3]) / 1e6;
        }
    });
}
BENCHMARK(BM_Exporter_scrape)->Apply(bench::sizes)->UseManualTime()->Unit(benchmark::kMillisecond);

// kBurst scrapes at once through HTTP, beside the bare handler answering
// the same burst with the same bytes: the scrapes share renders, so the
// ratio nears 1 as the sending outweighs one render.
void BM_Exporter_burst(benchmark::State &state) {
    with_exporter(state, [&](Setup &setup, const bench::Namespace &ns, const bench::EmuProcess &) {
        const std::string text = setup.exporter.scrape(Format::prometheus);
        const BareHandler handler(text);
        MHD_Daemon *bare = handler.daemon;
        const unsigned bare_port = handler.port;
        {
            Server &server = *setup.server;
            Loop exporter_loop(
                ns, server.fd(), [&server] { server.run(); },
                [&server] { return server.timeout_ms(); });
            Loop bare_loop(
                ns, MHD_get_daemon_info(bare, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd,
                [bare] { MHD_run(bare); }, [bare] { return bare_wait_ms(bare); });
            const std::size_t least = kBurst * text.size();
            const auto mean =
                bench::in_turn<2>(state, {[&] { return get_burst(server.port()) > least; },
                                          [&] { return get_burst(bare_port) > least; }});
            state.counters["bare_ms"] = mean[1] / 1e6;
            state.counters["ratio"] = mean[1] > 0 ? mean[0] / mean[1] : 0;
        }
    });
}
BENCHMARK(BM_Exporter_burst)->Apply(bench::sizes)->UseManualTime()->Unit(benchmark::kMillisecond);

long status_kb(const char *key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// One scrape's peak memory growth (the process's high-water mark, reset
// just before) beside the bytes of text it makes.
void BM_Exporter_memory(benchmark::State &state) {
    with_exporter(state, [&](Setup &setup, const bench::Namespace &, const bench::EmuProcess &) {
        setup.exporter.scrape(Format::prometheus);  // the endpoint's connections made
        for (auto _ : state) {
            malloc_trim(0);
            std::ofstream("/proc/self/clear_refs") << "5";
            const long before = status_kb("VmRSS:");
            const std::size_t text = setup.exporter.scrape(Format::prometheus).size();
            const long peak = status_kb("VmHWM:");
            state.counters["text_bytes"] = double(text);
            state.counters["growth_bytes"] = double(peak - before) * 1024;
            state.counters["growth_per_text"] = double(peak - before) * 1024 / double(text);
        }
    });
}
BENCHMARK(BM_Exporter_memory)->Apply(bench::sizes)->Iterations(1);

}  // namespace
