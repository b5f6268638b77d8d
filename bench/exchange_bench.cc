// The blocking exchange: a query's round trip through adrsvclib_send_receive
// and the host transport, against a bare AF_UNIX SOCK_SEQPACKET request/reply ping-pong of
// the same sizes between two processes. Argument 0 is the small
// interface-configuration reply (1194, 8 bytes); n > 0 is the address list
// of n entries (1193), 100,000 entries making 2.8 MB. The second argument
// pins: 1 runs this thread on one CPU and every peer process on another
// (the two highest-numbered CPUs this process may use, or those named in
// ADRSVC_BENCH_CPUS="CLIENT,PEER"); 0 leaves placement to the scheduler.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <adrsvc.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include <adrsvc_platform.h>
#include "bench_support.h"
#include "adrsvc_messages.h"
#include "framing.h"

namespace {

constexpr uint32_t kWaitLimit = 5;
constexpr size_t kHeader = sizeof(adrsvc::host::WireHeader);
constexpr size_t kPage = adrsvc::host::kPage;
constexpr int kSocketBuffer = adrsvc::host::kSocketBuffer;
// The peer the transport talks to sits beside the emulator's services in
// its directory, at a service access point of its own.
constexpr kbx_addr kPeerService = {adrsvc::host::kServiceNode, 99};

// The emulator serving the lists of argument n, and the query that gets them.
struct Query {
    const bench::EmuProcess &emu;
    adrsvc::Row row;
    if_index ifindex;
};

Query query_of(int64_t n) {
    if (n == 0) {
        if_index first;
        adrsvc_host_if_index_parse("ips9-1", &first);  // the first generated interface
        return {bench::emulator(1), adrsvc::Row::get_if_config, first};
    }
    return {bench::emulator(static_cast<int>(n)), adrsvc::Row::get_if_inet_addrs,
            ADRSVC_IF_INDEX_ALL};
}

// One round trip; the reply's length, or 0 on failure.
uint32_t round_trip(const Query &q) {
    const adrsvc::RowFacts &r = adrsvc::facts(q.row);
    const if_index wire = hton_if_index(q.ifindex);
    void *reply = nullptr;
    uint32_t len = 0;
    const uint32_t status = adrsvclib_send_receive(q.emu.endpoint(), r.msg_type, r.dest, &wire,
                                                   sizeof wire, &reply, &len, kWaitLimit);
    if (status != ADRSVC_OK) return 0;
    benchmark::DoNotOptimize(reply);
    std::free(reply);
    return len;
}

// The whole public call to the emulator, its checks and conversion
// included, and the caller's free.
bool public_call(const Query &q) {
    if (q.row == adrsvc::Row::get_if_config) {
        adrsvc_if_config *config = nullptr;
        if (adrsvc_get_if_config(q.emu.endpoint(), q.ifindex, &config) != ADRSVC_OK) return false;
        std::free(config);
        return true;
    }
    adrsvc_if_addr_list *list = nullptr;
    if (adrsvc_get_if_inet_addrs(q.emu.endpoint(), q.ifindex, &list) != ADRSVC_OK) return false;
    benchmark::DoNotOptimize(list);
    std::free(list);
    return true;
}

void raise_buffers(int fd) {
    for (int opt : {SO_SNDBUFFORCE, SO_RCVBUFFORCE})
        setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
}

// The largest reply a peer sends: the 100,000-entry list.
constexpr size_t kMaxReply = bench::list_bytes(100000);

// A child process answering each request with a reply of the length the
// request's 4-byte payload names, sent from a buffer made once: no work but
// the sockets'. The child ends with this process.
class Peer {
public:
    enum class Kind {
        seqpacket,  // bare, on a connected SOCK_SEQPACKET socketpair, as the transport's
        datagram,   // bare, on a SOCK_DGRAM socketpair, as the transport's before
        service,    // a service's listening socket in a transport directory, for the transport
    };

    // dir: the transport directory of a service peer.
    explicit Peer(Kind kind, const std::string &dir = {}) : kind_(kind) {
        int fds[2] = {-1, -1};
        if (kind == Kind::service) {
            const auto name = adrsvc::host::service_name(kPeerService.node, kPeerService.sap);
            path_ = dir + "/" + name.text;
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path_.c_str());
            fds[1] = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (fds[1] < 0 || bind(fds[1], reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
                listen(fds[1], 16) != 0)
                return;
        } else {
            const int type = kind == Kind::seqpacket ? SOCK_SEQPACKET : SOCK_DGRAM;
            if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) return;
            raise_buffers(fds[0]);
            raise_buffers(fds[1]);
        }
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (kind == Kind::service) serve_connections(fds[1]);
            serve(fds[1]);
        }
        close(fds[1]);
        fd_ = fds[0];
        ok_ = pid_ > 0 && (kind == Kind::service || fd_ >= 0);
    }
    ~Peer() {
        if (fd_ >= 0) close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (kind_ == Kind::service) unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }

    // One bare request of a header and a 4-byte payload; the reply lands in
    // a page-aligned buffer after its header.
    bool round_trip(uint32_t reply_len, void *payload) const {
        unsigned char request[kHeader + sizeof reply_len] = {};
        std::memcpy(request + kHeader, &reply_len, sizeof reply_len);
        if (send(fd_, request, sizeof request, 0) != ssize_t(sizeof request)) return false;
        unsigned char header[kHeader];
        iovec iov[2] = {{header, sizeof header}, {payload, reply_len}};
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = 2;
        return recvmsg(fd_, &mh, 0) == ssize_t(kHeader + reply_len);
    }

private:
    // Answers every request on fd until it ends.
    static void serve(int fd) {
        using namespace adrsvc::host;
        static std::vector<unsigned char> reply(kHeader + kMaxReply, 0x5A);
        unsigned char request[kHeader + 4];
        for (;;) {
            const ssize_t n = recv(fd, request, sizeof request, 0);
            if (n == 0) return;
            if (n != ssize_t(sizeof request)) continue;
            uint32_t len;
            std::memcpy(&len, request + kHeader, sizeof len);
            if (len > kMaxReply) continue;
            // The request's header, turned into its reply's.
            WireHeader hdr;
            std::memcpy(&hdr, request, sizeof hdr);
            hdr.flags = kFlagReply;
            std::memcpy(reply.data(), &hdr, sizeof hdr);
            send(fd, reply.data(), kHeader + len, MSG_NOSIGNAL);
        }
    }
    // Serves the connections to listener one after the other.
    [[noreturn]] static void serve_connections(int listener) {
        for (;;) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            adrsvc::host::raise_send_buffer(fd);
            serve(fd);
            close(fd);
        }
    }

    Kind kind_;
    std::string path_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool ok_ = false;
};

// The service peer beside the emulator of q: one per emulator for the run.
const Peer &service_peer(const Query &q) {
    static std::map<const bench::EmuProcess *, std::unique_ptr<Peer>> peers;
    auto &peer = peers[&q.emu];
    if (!peer) peer = std::make_unique<Peer>(Peer::Kind::service, q.emu.dir());
    return *peer;
}

// The address-list request's message type, sent to the private service peer.
const adrsvc::RowFacts &kRoute = adrsvc::facts(adrsvc::Row::get_if_inet_addrs);

// adrsvclib_send_receive of a reply of len bytes from the service peer.
bool library_round_trip(uint32_t endpoint, uint32_t len) {
    void *reply = nullptr;
    uint32_t got = 0;
    if (adrsvclib_send_receive(endpoint, kRoute.msg_type, kPeerService, &len, sizeof len, &reply,
                               &got, kWaitLimit) != ADRSVC_OK)
        return false;
    benchmark::DoNotOptimize(reply);
    std::free(reply);
    return got == len;
}

// The host transport's calls that the exchange makes, without the exchange.
bool transport_round_trip(uint32_t endpoint, uint32_t len) {
    kbx_addr dest = kPeerService;
    kbx_msg sent{};
    if (kbx_send(endpoint, &dest, kRoute.msg_type, &len, sizeof len, &sent, 0, 0) < 0) return false;
    kbx_msg received{};
    if (!bench::receive_reply(endpoint, &sent, &received)) return false;
    benchmark::DoNotOptimize(kbx_payload_get(&received));
    const uint32_t got = kbx_payload_size(&received);
    kbx_drop(endpoint, &received);
    return got == len;
}

// Places this thread and the peer processes: pinned on two CPUs, or back on
// every CPU this process may use.
class Placement {
public:
    Placement() {
        CPU_ZERO(&all_);
        sched_getaffinity(0, sizeof all_, &all_);
        if (const char *cpus = std::getenv("ADRSVC_BENCH_CPUS");
            cpus && std::sscanf(cpus, "%d,%d", &client_, &peer_) == 2)
            return;
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && peer_ < 0; --cpu) {
            if (!CPU_ISSET(cpu, &all_)) continue;
            if (client_ < 0)
                client_ = cpu;
            else
                peer_ = cpu;
        }
    }
    bool place(bool pinned, const std::vector<pid_t> &peers) const {
        if (pinned && peer_ < 0) return false;
        cpu_set_t client = all_, peer = all_;
        if (pinned) {
            CPU_ZERO(&client);
            CPU_ZERO(&peer);
            CPU_SET(client_, &client);
            CPU_SET(peer_, &peer);
        }
        bool ok = sched_setaffinity(0, sizeof client, &client) == 0;
        // Every thread of a peer: the emulator serves on threads of its own.
        for (pid_t pid : peers)
            for (const auto &task :
                 std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
                ok = ok && sched_setaffinity(std::stoi(task.path().filename().string()),
                                             sizeof peer, &peer) == 0;
        return ok;
    }
    int client() const { return client_; }
    int peer() const { return peer_; }

private:
    cpu_set_t all_;
    int client_ = -1, peer_ = -1;
};

const Placement &placement() {
    static const Placement p;
    return p;
}

// The five round trips of one reply size in turn: the library's exchange and
// the bare transport calls to a peer that does no work, the bare ping-pong
// on a SOCK_SEQPACKET socketpair and on a datagram one, and the whole public
// call to the emulator (checks, conversion and free included). The
// iteration's time is the library's.
void BM_Exchange(benchmark::State &state) {
    static Peer bare(Peer::Kind::seqpacket), datagram(Peer::Kind::datagram);
    const bool pinned = state.range(1) != 0;
    const Query q = query_of(state.range(0));
    const Peer &service = service_peer(q);
    if (!q.emu.ok() || !service.ok() || !bare.ok() || !datagram.ok())
        return state.SkipWithError("no peers");
    if (!placement().place(pinned, {q.emu.pid(), service.pid(), bare.pid(), datagram.pid()}))
        return state.SkipWithError("cannot place the processes");
    const uint32_t len = round_trip(q);  // the reply's size
    if (len == 0) return state.SkipWithError("no reply from the emulator");
    void *payload = std::aligned_alloc(kPage, (len + kPage) / kPage * kPage);
    const uint32_t endpoint = q.emu.endpoint();
    const auto mean = bench::in_turn<5>(
        state, {[&] { return library_round_trip(endpoint, len); },
                [&] { return transport_round_trip(endpoint, len); },
                [&] { return bare.round_trip(len, payload); }, [&] { return public_call(q); },
                [&] { return datagram.round_trip(len, payload); }});
    std::free(payload);
    placement().place(false, {q.emu.pid(), service.pid(), bare.pid(), datagram.pid()});
    state.counters["reply_bytes"] = len;
    state.counters["pinned"] = pinned;
    state.counters["bare_us"] = mean[2] / 1e3;
    state.counters["datagram_us"] = mean[4] / 1e3;
    state.counters["transport_us"] = mean[1] / 1e3;
    state.counters["emulator_us"] = mean[3] / 1e3;
    state.counters["transport_vs_bare"] = mean[1] / mean[2];
    state.counters["lib_vs_bare"] = mean[0] / mean[2];
    state.counters["lib_vs_transport"] = mean[0] / mean[1];
    state.counters["datagram_vs_bare"] = mean[4] / mean[2];
}
BENCHMARK(BM_Exchange)
    ->ArgsProduct({{0, 1000, 10000, 100000}, {1, 0}})
    ->ArgNames({"entries", "pinned"})
    ->UseManualTime();

// Replies of mixed sizes through the transport: a 2.8 MB reply after a
// 280 KB one against 2.8 MB replies only. Each reply has a block of its own
// size from the C library, which reuses the one freed last when it fits;
// the page faults of this thread per 2.8 MB reply are counted too.
void BM_Exchange_mixed(benchmark::State &state) {
    const Query q = query_of(100000);
    const Peer &service = service_peer(q);
    if (!q.emu.ok() || !service.ok()) return state.SkipWithError("no peers");
    const uint32_t endpoint = q.emu.endpoint();
    constexpr uint32_t kLarge = bench::list_bytes(100000), kMid = bench::list_bytes(10000);
    using Clock = std::chrono::steady_clock;
    Clock::duration took[2]{};  // a large reply after a mid-sized one, after a large one
    long faults[2]{};
    // One large round trip after one of size before, timed and its faults counted.
    auto large_after = [&](int i, uint32_t before) {
        if (!transport_round_trip(endpoint, before)) return false;
        rusage start_use, end_use;
        getrusage(RUSAGE_THREAD, &start_use);
        const auto start = Clock::now();
        const bool ok = transport_round_trip(endpoint, kLarge);
        const auto end = Clock::now();
        getrusage(RUSAGE_THREAD, &end_use);
        took[i] += end - start;
        faults[i] += end_use.ru_minflt - start_use.ru_minflt;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        return ok;
    };
    int first = 0;
    for (auto _ : state) {
        for (int i : {first, 1 - first})
            if (!large_after(i, i == 0 ? kMid : kLarge)) return state.SkipWithError("no reply");
        first = 1 - first;
    }
    const double n = double(state.iterations());
    state.counters["mixed_us"] = std::chrono::duration<double, std::micro>(took[0]).count() / n;
    state.counters["unmixed_us"] = std::chrono::duration<double, std::micro>(took[1]).count() / n;
    state.counters["mixed_vs_unmixed"] = double(took[0].count()) / double(took[1].count());
    state.counters["faults_mixed"] = double(faults[0]) / n;
    state.counters["faults_unmixed"] = double(faults[1]) / n;
}
BENCHMARK(BM_Exchange_mixed)->UseManualTime();

}  // namespace
