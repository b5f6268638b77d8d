// Round trip of the exchange through the host transport to the emulator in
// another process, against a bare AF_UNIX request/reply ping-pong of the same
// sizes between two processes: the transport's own cost is the ratio.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "adrsvc_emu.h"
#include "adrsvc_platform.h"

namespace {

constexpr uint32_t kBulkAddresses = 100000;  // a 2.8 MB list of all addresses
constexpr size_t kPage = 4096;

// One child serving the sample switch plus the bulk addresses, for all
// benchmarks of this file.
struct EmulatorChild {
    std::string dir;
    pid_t pid = -1;
    uint32_t endpoint = 0;

    EmulatorChild() {
        char tmpl[] = "/tmp/adrsvc-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        adrsvc_host_set_transport_dir(dir.c_str());
        int ready[2];
        if (pipe(ready) != 0) std::abort();
        pid = fork();
        if (pid == 0) {
            char error[256];
            std::string json = R"({"interfaces": [{"name": "eth1", "addresses": ["192.168.10.21/24",
                "2001:db8:10::21/64", "fe80::1/64"]}], "generate": {"addresses": )" +
                std::to_string(kBulkAddresses) + "}}";
            adrsvc_emu *emu = adrsvc_emu_start_json(json.c_str(), error, sizeof error);
            if (write(ready[1], emu ? "y" : "n", 1) != 1 || !emu) _exit(1);
            pause();
            _exit(0);
        }
        char status = 0;
        if (read(ready[0], &status, 1) != 1 || status != 'y') std::abort();
        close(ready[0]);
        close(ready[1]);
        adrsvc_host_open(&endpoint);
    }
    ~EmulatorChild() {
        adrsvc_host_close(endpoint);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(dir);
    }
};

EmulatorChild &emulator() {
    static EmulatorChild child;
    return child;
}

void BM_ExchangeAddressList(benchmark::State &state) {
    EmulatorChild &emu = emulator();
    if_index idx = 0x10000000u;  // eth1
    if (state.range(0) != 0) idx = 0xFFFFFFFFu;
    const if_index wire = hton_if_index(idx);
    size_t bytes = 0;
    for (auto _ : state) {
        void *reply = nullptr;
        uint32_t len = 0;
        if (adrsvclib_send_receive(emu.endpoint, 1193, {0xFE000000u, 35}, &wire, 4, &reply, &len, 30) != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        bytes = len;
        std::free(reply);
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// 0: one interface (92 bytes); 1: all interfaces (2.8 MB).
BENCHMARK(BM_ExchangeAddressList)->Arg(0)->Arg(1)->UseRealTime();

// The same request and reply sizes over a bare datagram socket pair: the
// child answers every 4-byte request with reply_len bytes.
void BM_BareUnixPingPong(benchmark::State &state) {
    const size_t reply_len = state.range(0) ? 8 + 28 * size_t{kBulkAddresses} : 8 + 28 * 3;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) std::abort();
    const int size = 4 << 20;
    for (int fd : sv) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        char *reply = static_cast<char *>(std::calloc(1, reply_len));
        char req[4];
        while (recv(sv[1], req, sizeof req, 0) == 4) send(sv[1], reply, reply_len, 0);
        _exit(0);
    }
    close(sv[1]);
    void *buf = std::aligned_alloc(kPage, (reply_len + kPage) / kPage * kPage);
    for (auto _ : state) {
        send(sv[0], "abcd", 4, 0);
        if (recv(sv[0], buf, reply_len, 0) != static_cast<ssize_t>(reply_len)) {
            state.SkipWithError("short reply");
            break;
        }
    }
    state.counters["reply_bytes"] = static_cast<double>(reply_len);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply_len));
    send(sv[0], "q", 1, 0);  // a datagram peer sees no end of file
    close(sv[0]);
    waitpid(pid, nullptr, 0);
    std::free(buf);
}
BENCHMARK(BM_BareUnixPingPong)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
