// What the emulator spends answering the 2.8 MB list of 100,000 addresses:
// built anew for every request (the state moved on before each: the first
// asking in a state, sent as bytes), asked eight times in each state (the
// eighth asking puts the reply in a file for this user: the mean of the
// eight), and repeated against the same state (passed as that file). The counter
// emu_cpu_us is the CPU time of the emulator's threads per request (this
// process's CPU time less the asking thread's), and emu_user_us its part in
// user space.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "adrsvc_emu.h"
#include <adrsvc_platform.h>

namespace {

double user_us(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return double(ru.ru_utime.tv_sec) * 1e6 + double(ru.ru_utime.tv_usec);
}

double cpu_us(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// The state moves on before every period-th request (0: never).
void all_addresses(benchmark::State &state, int period) {
    char dir[] = "/tmp/adrsvc-bench-reply-XXXXXX";
    if (!mkdtemp(dir)) return state.SkipWithError("mkdtemp");
    adrsvc_host_set_transport_dir(dir);
    char error[256] = "";
    adrsvc_emu *emu =
        adrsvc_emu_start_json(R"({"generate": {"addresses": 100000}})", error, sizeof error);
    uint32_t ep = 0;
    if (!emu || adrsvc_host_open(&ep) != 0) return state.SkipWithError(error);
    const kbx_addr service{0xFE000000u, 35};
    const if_index all = hton_if_index(ADRSVC_IF_INDEX_ALL);
    double emu_us = 0, emu_user = 0;
    int asked = 0;
    for (auto _ : state) {
        // A fault setting of a type nobody sends: the state moves on, the
        // reply stays the same.
        if (period && asked++ % period == 0)
            adrsvc_emu_set_fault(emu, 0xFFFF, ADRSVC_EMU_FAULT_NONE, 0);
        const double process = cpu_us(CLOCK_PROCESS_CPUTIME_ID);
        const double self = cpu_us(CLOCK_THREAD_CPUTIME_ID);
        const double process_user = user_us(RUSAGE_SELF), self_user = user_us(RUSAGE_THREAD);
        void *reply = nullptr;
        uint32_t len = 0;
        const uint32_t status =
            adrsvclib_send_receive(ep, 1193, service, &all, sizeof all, &reply, &len, 0);
        if (status != 0 || len != 8 + 28 * 100000u)
            return state.SkipWithError(("no list: status " + std::to_string(status) + ", " +
                                        std::to_string(len) + " bytes")
                                           .c_str());
        emu_us +=
            (cpu_us(CLOCK_PROCESS_CPUTIME_ID) - process) - (cpu_us(CLOCK_THREAD_CPUTIME_ID) - self);
        emu_user += (user_us(RUSAGE_SELF) - process_user) - (user_us(RUSAGE_THREAD) - self_user);
        std::free(reply);
    }
    state.counters["emu_cpu_us"] = emu_us / double(state.iterations());
    state.counters["emu_user_us"] = emu_user / double(state.iterations());
    adrsvc_host_close(ep);
    adrsvc_emu_stop(emu);
    std::filesystem::remove_all(dir);
}

void BM_Emu_AllAddresses_BuiltAnew(benchmark::State &state) { all_addresses(state, 1); }
void BM_Emu_AllAddresses_AskedEightTimes(benchmark::State &state) { all_addresses(state, 8); }
void BM_Emu_AllAddresses_Repeated(benchmark::State &state) { all_addresses(state, 0); }
BENCHMARK(BM_Emu_AllAddresses_BuiltAnew)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Emu_AllAddresses_AskedEightTimes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Emu_AllAddresses_Repeated)->Unit(benchmark::kMicrosecond);

}  // namespace
