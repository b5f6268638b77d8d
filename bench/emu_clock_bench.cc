// The emulator's manual clock: 60 virtual seconds of a daemon's test (a
// VRRP master flipping every 50 ms, one master request every 100 ms) beside
// the same 600 requests with the clock standing still, the bare exchanges
// underneath. Emulator and caller share this process, as in such a test.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "adrsvc_emu.h"
#include <adrsvc.h>
#include <adrsvc_platform.h>

namespace {

constexpr const char *kSwitch = R"({
  "interfaces": [{"name": "ips1-1", "addresses": ["10.20.1.1/24"]}],
  "vrrp": {"masters": [{"address": "10.20.1.254", "master": 0, "interface": "ips1-1"}]},
  "timeline": [
    {"at_ms": 50, "vrrp": {"masters": [{"address": "10.20.1.254", "master": 1, "interface": "ips1-1"}]}},
    {"at_ms": 99, "vrrp": {"masters": [{"address": "10.20.1.254", "master": 0, "interface": "ips1-1"}]}}
  ],
  "repeat_ms": 100
})";
constexpr int kRounds = 600;  // of 100 virtual ms: 60 s

// 60 virtual seconds, or (advance false) the same requests alone.
void virtual_minute(benchmark::State &state, bool advance) {
    char dir[] = "/tmp/adrsvc-bench-clock-XXXXXX";
    if (!mkdtemp(dir)) return state.SkipWithError("mkdtemp");
    adrsvc_host_set_transport_dir(dir);
    char error[256] = "";
    adrsvc_emu *emu = adrsvc_emu_start_json(kSwitch, error, sizeof error);
    uint32_t ep = 0;
    if (!emu || adrsvc_emu_use_manual_clock(emu) != 0 || adrsvc_host_open(&ep) != 0)
        return state.SkipWithError(error);
    ip_addr addr{ADRSVC_AF_IPV4, {10, 20, 1, 254}};
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            uint32_t is_master = 0;
            if_index idx = 0;
            if (adrsvc_local_vrrp_master(ep, &addr, &is_master, &idx) != ADRSVC_OK)
                return state.SkipWithError("no answer");
            if (advance && adrsvc_emu_advance(emu, 100) != 0) return state.SkipWithError("advance");
        }
    }
    state.counters["virtual_s"] = advance ? 60 : 0;
    adrsvc_host_close(ep);
    adrsvc_emu_stop(emu);
    std::filesystem::remove_all(dir);
}

void BM_ManualClock_60_virtual_seconds(benchmark::State &state) { virtual_minute(state, true); }
void BM_ManualClock_same_requests_only(benchmark::State &state) { virtual_minute(state, false); }

}  // namespace

BENCHMARK(BM_ManualClock_60_virtual_seconds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManualClock_same_requests_only)->Unit(benchmark::kMillisecond)->UseRealTime();
