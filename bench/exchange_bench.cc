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

#include <adrsvc_platform.h>
#include "bench_support.h"
#include "adrsvc_messages.h"
#include "framing.h"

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
        socketpair,  // bare, on a connected socketpair
        named,       // bare, on a socket named by a path, as services are
        service,     // the address-configuration service's socket, for the transport
    };

    explicit Peer(Kind kind) : kind_(kind) {
        int fds[2] = {-1, -1};
        if (kind == Kind::socketpair) {
            if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0) {
                raise_buffers(fds[0]);
                raise_buffers(fds[1]);
            }
        } else {
            char dir[] = "/tmp/adrsvc-bench-XXXXXX";
            if (mkdtemp(dir) == nullptr) return;
            dir_ = dir;
            if (!adrsvc::host::service_address(dir_, adrsvc::host::kServiceNode,
                                               adrsvc::sap::address_config, &to_, &to_len_))
                return;
            fds[1] = adrsvc::host::open_socket(&to_, to_len_);
            if (kind == Kind::named) fds[0] = adrsvc::host::open_socket(nullptr, 0);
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
        ok_ = pid_ > 0 && (kind == Kind::service ? adrsvc_host_open(&endpoint_) == 0 : fd_ >= 0);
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
        const bool named = kind_ == Kind::named;
        if (sendto(fd_, request, sizeof request, 0,
                   named ? reinterpret_cast<const sockaddr *>(&to_) : nullptr,
                   named ? to_len_ : 0) != ssize_t(sizeof request))
            return false;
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
            sendto(fd, reply.data(), kHeader + len, 0, reinterpret_cast<sockaddr *>(&from),
                   from_len);
        }
    }

    Kind kind_;
    std::string dir_;
    sockaddr_un to_{};
    socklen_t to_len_ = 0;
    pid_t pid_ = -1;
    int fd_ = -1;
    uint32_t endpoint_ = 0;
    bool ok_ = false;
};

const adrsvc::RowFacts &kRoute = adrsvc::facts(adrsvc::Row::get_if_inet_addrs);

// adrsvclib_send_receive of a reply of len bytes from the service peer.
bool library_round_trip(uint32_t endpoint, uint32_t len) {
    void *reply = nullptr;
    uint32_t got = 0;
    if (adrsvclib_send_receive(endpoint, kRoute.msg_type, kRoute.dest, &len, sizeof len, &reply,
                               &got, kWaitLimit) != ADRSVC_OK)
        return false;
    benchmark::DoNotOptimize(reply);
    std::free(reply);
    return got == len;
}

// The host transport's calls that the exchange makes, without the exchange.
bool transport_round_trip(uint32_t endpoint, uint32_t len) {
    kbx_addr dest = kRoute.dest;
    kbx_msg sent{};
    if (kbx_send(endpoint, &dest, kRoute.msg_type, &len, sizeof len, &sent, 0, 0) < 0) return false;
    kbx_msg received{};
    if (!bench::receive_reply(endpoint, &sent, &received)) return false;
    benchmark::DoNotOptimize(kbx_payload_get(&received));
    const uint32_t got = kbx_payload_size(&received);
    kbx_drop(endpoint, &received);
    return got == len;
}

// The five round trips of one reply size in turn: the library's exchange and
// the bare transport calls to a peer that does no work, the bare ping-pong
// on a socketpair and on a socket named by a path, and the query to the
// emulator. The iteration's time is the library's.
void BM_Exchange(benchmark::State &state) {
    static Peer service(Peer::Kind::service), bare(Peer::Kind::socketpair),
        named(Peer::Kind::named);
    const Query q = query_of(state.range(0));
    const uint32_t len = q.emu.ok() ? round_trip(q) : 0;  // the reply's size
    if (len == 0 || !service.ok() || !bare.ok() || !named.ok())
        return state.SkipWithError("no peers");
    void *payload = std::aligned_alloc(kPage, (len + kPage) / kPage * kPage);
    const uint32_t endpoint = service.endpoint();
    const auto mean = bench::in_turn<5>(
        state, {[&] { return service.use(), library_round_trip(endpoint, len); },
                [&] { return service.use(), transport_round_trip(endpoint, len); },
                [&] { return bare.round_trip(len, payload); },
                [&] { return q.emu.use(), round_trip(q) == len; },
                [&] { return named.round_trip(len, payload); }});
    std::free(payload);
    state.counters["reply_bytes"] = len;
    state.counters["bare_us"] = mean[2] / 1e3;
    state.counters["transport_us"] = mean[1] / 1e3;
    state.counters["emulator_us"] = mean[3] / 1e3;
    state.counters["named_us"] = mean[4] / 1e3;
    state.counters["lib_vs_bare"] = mean[0] / mean[2];
    state.counters["lib_vs_transport"] = mean[0] / mean[1];
    state.counters["transport_vs_bare"] = mean[1] / mean[2];
    state.counters["transport_vs_named"] = mean[1] / mean[4];
}
BENCHMARK(BM_Exchange)->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime();

}  // namespace
