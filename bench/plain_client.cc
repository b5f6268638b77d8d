// The exchange as a plain client sees it: a program of its own, with the C
// library's default malloc settings and nothing else in its heap, times
// the whole public call (adrsvc_get_if_config for 0 entries, else
// adrsvc_get_if_inet_addrs of n entries: send, receive, checks, conversion
// and the caller's free) against its floor, a bare AF_UNIX SOCK_SEQPACKET
// request/reply ping-pong of the same reply plus one bare conversion pass
// over the received entries (the platform's ntoh_if_index on each, as
// plainly as it can be written). Both peers are child processes that answer
// from a reply made once: a service in a transport directory of this
// program's own for the call, a socketpair for the ping-pong.
//
//   adrsvc_plain_client [--iterations N] [--cpus CLIENT,PEER] [ENTRIES...]
//
// Pinned: this process on CLIENT and each peer on PEER (by default the two
// highest-numbered CPUs it may use). Each iteration runs the call and the
// floor once, in turn, the order alternating; the figures are medians over
// the iterations. Also: page faults per call, and the resident set that one
// call adds at its peak over the reply's size, after malloc_trim (so the C
// library holds no freed block for it), on a new endpoint and on that
// endpoint again.
#include <arpa/inet.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <adrsvc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <adrsvc_platform.h>
#include "adrsvc_host.h"
#include "framing.h"

namespace {

using namespace adrsvc::host;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kConfigType = 1194, kListType = 1193;
constexpr size_t kHeader = sizeof(WireHeader);
constexpr size_t kEntry = sizeof(adrsvc_if_addr);
constexpr size_t kListHeader = sizeof(adrsvc_if_addr_list);

int client_cpu = -1, peer_cpu = -1;

void pin(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid, sizeof set, &set);
}

// The reply payload of n entries (n = 0: an interface configuration).
std::vector<unsigned char> reply_of(uint32_t n) {
    if (n == 0) {
        std::vector<unsigned char> config(8, 0);
        const uint32_t wire = hton_if_index(7);
        std::memcpy(config.data() + 4, &wire, 4);
        return config;
    }
    std::vector<unsigned char> list(kListHeader + kEntry * n, 0);
    const uint32_t count = htonl(n);
    std::memcpy(list.data() + 4, &count, 4);
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char *e = list.data() + kListHeader + kEntry * i;
        const uint32_t ifindex = hton_if_index(i % 48 + 1), family = 2, prefix = htonl(24);
        const uint32_t addr = htonl(0x0A000000u + i);
        std::memcpy(e, &ifindex, 4);
        std::memcpy(e + 4, &family, 4);
        std::memcpy(e + 8, &addr, 4);
        std::memcpy(e + 24, &prefix, 4);
    }
    return list;
}

// Answers every request on fd with reply, its header the request's turned
// into a reply's, until the connection ends.
void answer(int fd, const std::vector<unsigned char> &reply) {
    std::vector<unsigned char> out(kHeader + reply.size());
    std::memcpy(out.data() + kHeader, reply.data(), reply.size());
    unsigned char request[256];
    for (;;) {
        const ssize_t n = recv(fd, request, sizeof request, 0);
        if (n <= 0) return;
        if (size_t(n) < kHeader) continue;
        WireHeader hdr;
        std::memcpy(&hdr, request, sizeof hdr);
        hdr.flags = kFlagReply;
        std::memcpy(out.data(), &hdr, sizeof hdr);
        send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
}

pid_t fork_peer(int keep, int close_fd, const std::vector<unsigned char> &reply, bool listener) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (close_fd >= 0) close(close_fd);
    if (!listener) {
        answer(keep, reply);
        _exit(0);
    }
    for (;;) {
        const int fd = accept4(keep, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        raise_send_buffer(fd);
        answer(fd, reply);
        close(fd);
    }
}

// The resident set in kB: now, or its peak since the last reset.
long status_kb(const char *key) {
    std::ifstream status("/proc/self/status");
    const size_t len = std::strlen(key);
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, len, key) == 0 && line[len] == ':')
            return std::atol(line.c_str() + len + 1);
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Size {
    uint32_t entries;
    std::vector<unsigned char> reply;
    std::string dir;
    pid_t service = -1, bare = -1;
    int bare_fd = -1;
};

bool start_peers(Size &s) {
    char dir[] = "/tmp/adrsvc-plain-XXXXXX";
    if (!mkdtemp(dir)) return false;
    s.dir = dir;
    const auto name = service_name(kServiceNode, 35);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s/%s", dir, name.text);
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
        listen(listener, 4) != 0)
        return false;
    s.service = fork_peer(listener, -1, s.reply, true);
    close(listener);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
    for (int fd : fds) raise_send_buffer(fd);
    s.bare = fork_peer(fds[1], fds[0], s.reply, false);
    close(fds[1]);
    s.bare_fd = fds[0];
    if (peer_cpu >= 0) {
        pin(s.service, peer_cpu);
        pin(s.bare, peer_cpu);
    }
    return s.service > 0 && s.bare > 0;
}

void stop_peers(Size &s) {
    if (s.bare_fd >= 0) close(s.bare_fd);
    for (pid_t pid : {s.service, s.bare}) {
        if (pid <= 0) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(s.dir);
}

// The public call, its result freed; false on failure.
bool call(uint32_t endpoint, const Size &s) {
    if (s.entries == 0) {
        adrsvc_if_config *config = nullptr;
        if (adrsvc_get_if_config(endpoint, 7, &config) != ADRSVC_OK) return false;
        std::free(config);
        return true;
    }
    adrsvc_if_addr_list *list = nullptr;
    if (adrsvc_get_if_inet_addrs(endpoint, ADRSVC_IF_INDEX_ALL, &list) != ADRSVC_OK) return false;
    const bool ok = ntohl(list->count) == s.entries;
    std::free(list);
    return ok;
}

// The bare round trip into buf, a header's room before the payload.
bool bare_round_trip(const Size &s, unsigned char *buf) {
    unsigned char request[kHeader + 4] = {};
    if (send(s.bare_fd, request, sizeof request, 0) != ssize_t(sizeof request)) return false;
    return recv(s.bare_fd, buf, kHeader + s.reply.size(), 0) == ssize_t(kHeader + s.reply.size());
}

// The bare conversion pass: each interface index through the platform.
void convert(const Size &s, unsigned char *payload) {
    if (s.entries == 0) {
        uint32_t v;
        std::memcpy(&v, payload + 4, 4);
        v = ntoh_if_index(v);
        std::memcpy(payload + 4, &v, 4);
        return;
    }
    unsigned char *e = payload + kListHeader;
    for (uint32_t i = 0; i < s.entries; ++i, e += kEntry) {
        uint32_t v;
        std::memcpy(&v, e, 4);
        v = ntoh_if_index(v);
        std::memcpy(e, &v, 4);
    }
}

// The resident set one call adds at its peak, over the reply's size.
double peak_over_reply(uint32_t endpoint, const Size &s) {
    malloc_trim(0);
    const long before = status_kb("VmRSS");
    reset_peak();
    if (!call(endpoint, s)) return -1;
    return double(status_kb("VmHWM") - before) * 1024 / double(s.reply.size());
}

int run(Size &s, int iterations) {
    if (!start_peers(s)) return std::fprintf(stderr, "no peers\n"), 1;
    adrsvc_host_set_transport_dir(s.dir.c_str());
    uint32_t endpoint = 0;
    if (adrsvc_host_open(&endpoint) != 0) return std::fprintf(stderr, "no endpoint\n"), 1;
    std::vector<unsigned char> buf(kHeader + s.reply.size());
    std::vector<double> lib, bare, pass;
    long faults = 0;
    // The first calls map and then grow the heap for the reply's block.
    for (int i = 0; i < 3; ++i)
        if (!call(endpoint, s) || !bare_round_trip(s, buf.data())) return 1;
    for (int i = 0; i < iterations; ++i) {
        for (int k = 0; k < 2; ++k) {
            if ((k + i) % 2 == 0) {
                rusage a, b;
                getrusage(RUSAGE_SELF, &a);
                const auto start = Clock::now();
                if (!call(endpoint, s)) return std::fprintf(stderr, "call failed\n"), 1;
                const auto end = Clock::now();
                getrusage(RUSAGE_SELF, &b);
                faults += b.ru_minflt - a.ru_minflt;
                lib.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            } else {
                const auto start = Clock::now();
                if (!bare_round_trip(s, buf.data()))
                    return std::fprintf(stderr, "bare failed\n"), 1;
                const auto mid = Clock::now();
                convert(s, buf.data() + kHeader);
                const auto end = Clock::now();
                bare.push_back(std::chrono::duration<double, std::micro>(mid - start).count());
                pass.push_back(std::chrono::duration<double, std::micro>(end - mid).count());
            }
        }
    }
    // After the timed calls, whose faults the trims would add to.
    adrsvc_host_close(endpoint);
    if (adrsvc_host_open(&endpoint) != 0) return std::fprintf(stderr, "no endpoint\n"), 1;
    const double peak_new = peak_over_reply(endpoint, s);
    const double peak_trimmed = peak_over_reply(endpoint, s);
    adrsvc_host_close(endpoint);
    stop_peers(s);
    const double floor = median(bare) + median(pass);
    std::printf("%8u %10zu %10.1f %10.1f %10.2f %10.2f %10.2f", s.entries, s.reply.size(),
                median(lib), median(bare), median(pass), median(lib) / floor,
                double(faults) / iterations);
    // A reply of a few bytes is lost among the pages a call touches anyway.
    if (s.reply.size() >= 4096)
        std::printf(" %8.2f %8.2f\n", peak_new, peak_trimmed);
    else
        std::printf(" %8s %8s\n", "-", "-");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int iterations = 2000;
    std::vector<uint32_t> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--iterations" && i + 1 < argc)
            iterations = std::atoi(argv[++i]);
        else if (arg == "--cpus" && i + 1 < argc)
            std::sscanf(argv[++i], "%d,%d", &client_cpu, &peer_cpu);
        else
            sizes.push_back(uint32_t(std::strtoul(arg.c_str(), nullptr, 10)));
    }
    if (sizes.empty()) sizes = {0, 1000, 10000, 100000};
    if (client_cpu < 0) {
        cpu_set_t all;
        sched_getaffinity(0, sizeof all, &all);
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && peer_cpu < 0; --cpu)
            if (CPU_ISSET(cpu, &all)) (client_cpu < 0 ? client_cpu : peer_cpu) = cpu;
    }
    if (peer_cpu >= 0) pin(0, client_cpu);
    std::printf("# client CPU %d, peers CPU %d, %d iterations; times in us (medians)\n", client_cpu,
                peer_cpu, iterations);
    std::printf("# %6s %10s %10s %10s %10s %10s %10s %8s %8s\n", "entries", "bytes", "call", "bare",
                "pass", "call/floor", "faults", "peak_new", "peak_trim");
    for (uint32_t n : sizes) {
        Size s{n, reply_of(n), {}, -1, -1, -1};
        // The largest replies run fewer times, so that every size takes a
        // similar while.
        const int its = n >= 100000 ? std::max(iterations / 10, 20) : iterations;
        if (run(s, its) != 0) return 1;
    }
    return 0;
}
