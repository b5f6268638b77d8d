// Memory of a query of 100,000 entries (2.8 MB), on a new endpoint each
// time (argument 0), or on one endpoint that has had such a reply before
// (argument 1):
// - the most heap bytes live at once during one adrsvc_get_if_inet_addrs,
//   counted by this program's own malloc family, which every library in the
//   process calls and which hands each call on to the C library's: the
//   reply's block, received once and handed to the caller;
// - the resident set (Rss in /proc/self/smaps_rollup, exact) before the
//   call, at its peak during the call (VmHWM, reset before it), while the
//   caller holds the list, after it freed it, and after malloc_trim as well
//   (the C library keeps the freed list in its heap for the next
//   allocation, in Rss), and the part of Rss the kernel may take back at
//   once (LazyFree).
// Socket buffers are the kernel's.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <adrsvc.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_support.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *p);
}

namespace {

// Counting is switched on around the measured call only; the benchmarks
// run on one thread.
bool counting = false;
long live_bytes = 0;
long peak_bytes = 0;

void *counted(void *p) {
    if (counting && p != nullptr) {
        live_bytes += long(malloc_usable_size(p));
        peak_bytes = std::max(peak_bytes, live_bytes);
    }
    return p;
}

void uncount(void *p) {
    if (counting && p != nullptr) live_bytes -= long(malloc_usable_size(p));
}

}  // namespace

extern "C" {
void *malloc(size_t size) { return counted(__libc_malloc(size)); }
void *calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }
void *realloc(void *p, size_t size) {
    uncount(p);
    return counted(__libc_realloc(p, size));
}
void *aligned_alloc(size_t alignment, size_t size) {
    return counted(__libc_memalign(alignment, size));
}
void *memalign(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }
int posix_memalign(void **out, size_t alignment, size_t size) {
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = counted(p);
    return 0;
}
void free(void *p) {
    uncount(p);
    __libc_free(p);
}
}

namespace {

constexpr int kEntries = 100000;

struct Resident {
    long rss = 0, lazy_free = 0;  // bytes
};

Resident resident() {
    std::ifstream in("/proc/self/smaps_rollup");
    Resident r;
    for (std::string line; std::getline(in, line);) {
        const long kb = std::atol(line.c_str() + line.find(':') + 1);
        if (line.rfind("Rss:", 0) == 0) r.rss = kb * 1024;
        if (line.rfind("LazyFree:", 0) == 0) r.lazy_free = kb * 1024;
    }
    return r;
}

// The resident set's high-water mark (VmHWM), in bytes; reset_peak() sets
// it to the resident set of now.
long peak_rss() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
    return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Memory_query_peak(benchmark::State &state) {
    const bench::EmuProcess &emu = bench::emulator(kEntries);
    if (!emu.ok()) return state.SkipWithError("no emulator");
    const bool kept = state.range(0) != 0;
    uint32_t kept_endpoint = 0;
    adrsvc_if_addr_list *first = nullptr;
    if (kept && (adrsvc_host_open(&kept_endpoint) != 0 ||
                 adrsvc_get_if_inet_addrs(kept_endpoint, ADRSVC_IF_INDEX_ALL, &first) != ADRSVC_OK))
        return state.SkipWithError("no endpoint");
    std::free(first);
    long held = 0, freed = 0, trimmed = 0, lazy = 0, peak = 0;
    for (auto _ : state) {
        uint32_t endpoint = kept_endpoint;
        if (!kept && adrsvc_host_open(&endpoint) != 0) return state.SkipWithError("no endpoint");
        reset_peak();
        const Resident before = resident();
        live_bytes = peak_bytes = 0;
        counting = true;
        adrsvc_if_addr_list *list = nullptr;
        const uint32_t status = adrsvc_get_if_inet_addrs(endpoint, ADRSVC_IF_INDEX_ALL, &list);
        counting = false;
        const long top = peak_rss();
        const Resident holding = resident();
        std::free(list);
        const Resident after = resident();
        malloc_trim(0);
        const Resident after_trim = resident();
        if (!kept) adrsvc_host_close(endpoint);
        if (status != ADRSVC_OK) return state.SkipWithError("query failed");
        held = std::max(held, holding.rss - before.rss);
        peak = std::max(peak, top - before.rss);
        freed = std::max(freed, after.rss - before.rss);
        trimmed = std::max(trimmed, after_trim.rss - before.rss);
        lazy = std::max(lazy, holding.lazy_free - before.lazy_free);
    }
    if (kept) adrsvc_host_close(kept_endpoint);
    const double reply = double(bench::list_bytes(kEntries));
    state.counters["peak_heap_bytes"] = double(peak_bytes);
    state.counters["reply_bytes"] = reply;
    state.counters["rss_peak_vs_reply"] = double(peak) / reply;
    state.counters["rss_held_vs_reply"] = double(held) / reply;
    state.counters["rss_freed_vs_reply"] = double(freed) / reply;
    state.counters["rss_freed_trimmed_vs_reply"] = double(trimmed) / reply;
    state.counters["lazyfree_vs_reply"] = double(lazy) / reply;
    state.counters["rss_held_less_lazyfree_vs_reply"] = double(held - lazy) / reply;
}
BENCHMARK(BM_Memory_query_peak)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("kept_endpoint")
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
