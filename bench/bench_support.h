// What the benchmarks share: the services emulator in a process of its own,
// serving a generated switch on a transport directory of its own, and the
// sizes of the lists it sends.
#ifndef ADRSVC_BENCH_SUPPORT_H
#define ADRSVC_BENCH_SUPPORT_H

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "adrsvc_emu.h"
#include <adrsvc_platform.h>

namespace bench {

// After a send: takes the request's token, releases the sent message and
// waits for the reply carrying that token, as a caller with its own receive
// loop does. false when the receive fails.
inline bool receive_reply(std::uint32_t endpoint, kbx_msg *sent, kbx_msg *reply) {
    const kbx_recv_opts opts = adrsvc_reply_opts(kbx_rr_token_get(sent), 0);
    kbx_drop(endpoint, sent);
    return kbx_recv(endpoint, reply, &opts) == 0;
}

// A list of n entries of 28 bytes after its 8-byte header: an address list
// (1193) or one VSAN's list (863).
constexpr std::size_t list_bytes(std::size_t n) { return 8 + 28 * n; }

// The address every generated list lacks, so a lookup searches every entry.
constexpr std::uint32_t kMissingAddress = 0xC0000201u;  // 192.0.2.1

// A switch with n generated addresses, and VSAN 1 holding n addresses, so
// that the all-VSAN reply is one list of n entries.
inline std::string switch_config(int n) {
    std::string json = R"({"generate": {"addresses": )" + std::to_string(n) +
                       R"(}, "vsans": [{"vsan": 1, "entries": [)";
    for (int i = 0; i < n; ++i) {
        if (i) json += ',';
        json += R"({"interface": "vsan1", "address": "10.)" + std::to_string(64 + (i >> 16)) + '.' +
                std::to_string((i >> 8) & 255) + '.' + std::to_string(i & 255) + R"(/24"})";
    }
    return json + "]}]}";
}

// The emulator serving switch_config(n) from a child process: replies are
// made and sent by another process, as on the switch. The child ends when
// this process does (its end of a pipe closes).
class EmuProcess {
public:
    explicit EmuProcess(int n) {
        char dir[] = "/tmp/adrsvc-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        const std::string config = switch_config(n);
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            close(hold[1]);
            // The other emulators' hold ends: kept here, they would keep
            // those children alive after their parent let go.
            for (int other : hold_ends()) close(other);
            adrsvc_host_set_transport_dir(dir);
            char error[256] = "";
            adrsvc_emu *emu = adrsvc_emu_start_json(config.c_str(), error, sizeof error);
            const char ok = emu != nullptr ? 1 : 0;
            (void)!write(ready[1], &ok, 1);
            char byte;
            (void)!read(hold[0], &byte, 1);  // returns when the parent is gone
            adrsvc_emu_stop(emu);
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        hold_ends().push_back(hold_);
        char ok = 0;
        ok_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
        use();
        ok_ = ok_ && adrsvc_host_open(&endpoint_) == 0;
    }
    // Runs at exit, when the transport may be gone already: the endpoint is
    // left to the end of the process.
    ~EmuProcess() {
        if (hold_ >= 0) {
            std::erase(hold_ends(), hold_);
            close(hold_);
        }
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    EmuProcess(const EmuProcess &) = delete;
    EmuProcess &operator=(const EmuProcess &) = delete;

    bool ok() const { return ok_; }
    // The parent's ends of the hold pipes of every emulator alive.
    static std::vector<int> &hold_ends() {
        static std::vector<int> ends;
        return ends;
    }
    // Points this process's transport at this emulator.
    void use() const { adrsvc_host_set_transport_dir(dir_.c_str()); }
    std::uint32_t endpoint() const { return endpoint_; }
    const std::string &dir() const { return dir_; }
    pid_t pid() const { return pid_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int hold_ = -1;
    std::uint32_t endpoint_ = 0;
    bool ok_ = false;
};

// One emulator per list size for the whole run, pointed at by the transport.
inline const EmuProcess &emulator(int n) {
    static std::map<int, std::unique_ptr<EmuProcess>> running;
    auto &emu = running[n];
    if (!emu) emu = std::make_unique<EmuProcess>(n);
    emu->use();
    return *emu;
}

// Runs each of calls once per iteration, the order rotating every
// iteration so that none always pays for going first, and times each: the
// machine's drift weighs on all alike, so their ratios hold where single
// timings move. The iteration's time (manual time) is calls[0]'s; the mean
// of each in nanoseconds is returned. A call returns false on failure,
// which ends the run with an error.
template <std::size_t N>
std::array<double, N> in_turn(benchmark::State &state,
                              const std::array<std::function<bool()>, N> &calls) {
    using Clock = std::chrono::steady_clock;
    std::array<Clock::duration, N> total{};
    std::size_t first = 0;
    for (auto _ : state) {
        Clock::duration first_took{};
        for (std::size_t k = 0; k < N; ++k) {
            const std::size_t i = (first + k) % N;
            const auto start = Clock::now();
            const bool ok = calls[i]();
            const auto took = Clock::now() - start;
            if (!ok) {
                state.SkipWithError("a call failed");
                return {};
            }
            total[i] += took;
            if (i == 0) first_took = took;
        }
        first = (first + 1) % N;
        state.SetIterationTime(std::chrono::duration<double>(first_took).count());
    }
    std::array<double, N> mean{};
    for (std::size_t i = 0; i < N; ++i)
        mean[i] =
            std::chrono::duration<double, std::nano>(total[i]).count() / double(state.iterations());
    return mean;
}

}  // namespace bench

#endif
