// The blocking exchange: a query's round trip through adrsvclib_send_receive
// and the host transport to the emulator in another process, against a bare
// AF_UNIX request/reply ping-pong of the same sizes between two processes.
// Argument 0 is the small interface-configuration reply (1194); n > 0 is the
// address list of n entries (1193), 100,000 entries making 2.8 MB.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <adrsvc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "adrsvc_platform.h"
#include "bench_support.h"
#include "service/destinations.h"
#include "transport/wire.h"

namespace {

constexpr uint32_t kWaitLimit = 5;
constexpr size_t kHeader = sizeof(adrsvc::host::WireHeader);
constexpr size_t kPage = adrsvc::host::kPage;
constexpr int kSocketBuffer = adrsvc::host::kSocketBuffer;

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
    return {bench::emulator(static_cast<int>(n)), adrsvc::Row::get_if_inet_addrs, ADRSVC_IF_INDEX_ALL};
}

// One round trip; the reply's length, or 0 on failure.
uint32_t round_trip(const Query &q) {
    const adrsvc::Route &r = adrsvc::route(q.row);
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

void BM_Exchange_emulator(benchmark::State &state) {
    const Query q = query_of(state.range(0));
    const uint32_t len = q.emu.ok() ? round_trip(q) : 0;
    if (len == 0) return state.SkipWithError("no reply from the emulator");
    for (auto _ : state)
        if (round_trip(q) != len) return state.SkipWithError("round trip failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * len);
    state.counters["reply_bytes"] = len;
}
BENCHMARK(BM_Exchange_emulator)->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();

void raise_buffers(int fd) {
    for (int opt : {SO_SNDBUFFORCE, SO_RCVBUFFORCE})
        setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
}

// The largest reply a peer sends: the 100,000-entry list.
constexpr size_t kMaxReply = bench::list_bytes(100000);

// A child process answering each request with a reply of the length the
// request's 4-byte payload names, sent from a buffer made once: no work but
// the transport's. bound is the socket it serves on; the child ends with
// this process.
class Peer {
public:
    // Serves on a socketpair (bare) or on the address-configuration service's
    // socket in a transport directory of its own, in the transport's format.
    explicit Peer(bool as_service) {
        int fds[2] = {-1, -1};
        if (as_service) {
            char dir[] = "/tmp/adrsvc-bench-XXXXXX";
            if (mkdtemp(dir) == nullptr) return;
            dir_ = dir;
            sockaddr_un addr;
            socklen_t len;
            if (!adrsvc::host::service_address(dir_, adrsvc::host::kServiceNode,
                                               adrsvc::kSapAddressConfig, &addr, &len))
                return;
            fds[1] = adrsvc::host::open_socket(&addr, len);
        } else if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0) {
            raise_buffers(fds[0]);
            raise_buffers(fds[1]);
        }
        if (fds[1] < 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            serve(fds[1]);
        }
        close(fds[1]);
        fd_ = fds[0];
        if (pid_ < 0) {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
        }
        ok_ = pid_ > 0 && (as_service ? adrsvc_host_open(&endpoint_) == 0 : fd_ >= 0);
    }
    // The endpoint is left to the end of the process, as in EmuProcess.
    ~Peer() {
        if (fd_ >= 0) close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);  // a datagram socket gives its peer no end of file
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    void use() const { adrsvc_host_set_transport_dir(dir_.c_str()); }
    uint32_t endpoint() const { return endpoint_; }

    // One bare request of a header and a 4-byte payload; the reply lands in
    // a page-aligned buffer after its header, as the transport receives.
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
    [[noreturn]] static void serve(int fd) {
        using namespace adrsvc::host;
        std::vector<unsigned char> reply(kHeader + kMaxReply, 0x5A);
        unsigned char request[kHeader + 4];
        sockaddr_un from;
        for (;;) {
            socklen_t from_len = sizeof from;
            const ssize_t n = recvfrom(fd, request, sizeof request, 0,
                                       reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n != ssize_t(sizeof request)) continue;
            uint32_t len;
            std::memcpy(&len, request + kHeader, sizeof len);
            if (len > kMaxReply) continue;
            // The request's header, turned into its reply's.
            WireHeader hdr;
            std::memcpy(&hdr, request, sizeof hdr);
            hdr.flags = kFlagReply;
            std::memcpy(reply.data(), &hdr, sizeof hdr);
            sendto(fd, reply.data(), kHeader + len, 0, reinterpret_cast<sockaddr *>(&from), from_len);
        }
    }

    std::string dir_;
    pid_t pid_ = -1;
    int fd_ = -1;
    uint32_t endpoint_ = 0;
    bool ok_ = false;
};

// The exchange alone: adrsvclib_send_receive and the host transport against
// a peer that does no work.
void BM_Exchange_library(benchmark::State &state) {
    static Peer peer(true);
    const Query q = query_of(state.range(0));
    const uint32_t len = q.emu.ok() ? round_trip(q) : 0;  // the same size as the query's
    if (len == 0 || !peer.ok()) return state.SkipWithError("no peer");
    peer.use();
    const adrsvc::Route &r = adrsvc::route(adrsvc::Row::get_if_inet_addrs);
    for (auto _ : state) {
        void *reply = nullptr;
        uint32_t got = 0;
        if (adrsvclib_send_receive(peer.endpoint(), r.msg_type, r.dest, &len, sizeof len, &reply,
                                   &got, kWaitLimit) != ADRSVC_OK || got != len)
            return state.SkipWithError("round trip failed");
        benchmark::DoNotOptimize(reply);
        std::free(reply);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * len);
    state.counters["reply_bytes"] = len;
}
BENCHMARK(BM_Exchange_library)->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();

void BM_Exchange_bare(benchmark::State &state) {
    static Peer peer(false);
    const Query q = query_of(state.range(0));
    const uint32_t len = q.emu.ok() ? round_trip(q) : 0;  // the same size as the library's
    if (len == 0 || !peer.ok()) return state.SkipWithError("no peer");
    void *payload = std::aligned_alloc(kPage, (len + kPage) / kPage * kPage);
    for (auto _ : state) {
        if (!peer.round_trip(len, payload)) {
            std::free(payload);
            return state.SkipWithError("bare round trip failed");
        }
        benchmark::DoNotOptimize(payload);
    }
    std::free(payload);
    state.SetBytesProcessed(int64_t(state.iterations()) * len);
    state.counters["reply_bytes"] = len;
}
BENCHMARK(BM_Exchange_bare)->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();

}  // namespace
