// Large lists: the blocking queries and the parse calls over 1k, 10k and
// 100k entries (100k making 2.8 MB), against the bare copy of the same bytes.
// The parse calls work on a received message, so they isolate the library's
// copy and conversion from the transport; the lookup searches every entry.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <adrsvc.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <adrsvc_platform.h>
#include "bench_support.h"

namespace {

// A reply of the emulator for n entries, received once and kept for the run,
// as a caller's own receive loop gets it. Lives until the process ends (the
// transport may be gone before static destructors run).
class ReceivedList {
public:
    // 1193 for every interface, or 863 for VSAN 1.
    ReceivedList(int n, bool vsan) : emu_(bench::emulator(n)) {
        if (!emu_.ok()) return;
        const uint32_t ep = emu_.endpoint();
        kbx_msg sent{};
        const int rc = vsan ? adrsvc_send_vsan_ip_addresses_req(ep, 1, &sent)
                            : adrsvc_send_if_inet_addrs_req(ep, ADRSVC_IF_INDEX_ALL, &sent);
        if (rc != 0) return;
        ok_ = bench::receive_reply(ep, &sent, &reply_) &&
              kbx_payload_size(&reply_) == bench::list_bytes(n);
    }
    bool ok() const { return ok_; }
    const kbx_msg *reply() const { return &reply_; }
    size_t size() const { return kbx_payload_size(&reply_); }

private:
    const bench::EmuProcess &emu_;
    kbx_msg reply_{};
    bool ok_ = false;
};

const ReceivedList &address_list(int n) {
    static std::map<int, std::unique_ptr<ReceivedList>> lists;
    auto &list = lists[n];
    if (!list) list = std::make_unique<ReceivedList>(n, false);
    return *list;
}

void per_entry(benchmark::State &state, size_t bytes) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["entries"] = double(state.range(0));
}

// Round trips block: their figure is the wall-clock time.
#define LIST_SIZES ->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()

// The bare operation underneath: memcpy of the payload into a block made
// once, page-aligned like the payload, so that no allocation and no slow
// relative placement of the two (see copy_payload in src/common/payload.h)
// weigh on the floor.
class Floor {
public:
    explicit Floor(size_t size)
        : size_(size), block_(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096)) {}
    ~Floor() { std::free(block_); }
    uint8_t *copy_of(const kbx_msg *msg) const {
        std::memcpy(block_, kbx_payload_get(msg), size_);
        return static_cast<uint8_t *>(block_);
    }

private:
    size_t size_;
    void *block_;
};

void BM_List_memcpy(benchmark::State &state) {
    const ReceivedList &list = address_list(int(state.range(0)));
    if (!list.ok()) return state.SkipWithError("no list from the emulator");
    const Floor floor(list.size());
    for (auto _ : state) benchmark::DoNotOptimize(floor.copy_of(list.reply()));
    per_entry(state, list.size());
}
BENCHMARK(BM_List_memcpy) LIST_SIZES;

// The same copy and one in-place pass over the entries, converting each
// interface index with the platform's call: what the parse call amounts to.
void BM_List_memcpy_and_convert(benchmark::State &state) {
    const ReceivedList &list = address_list(int(state.range(0)));
    if (!list.ok()) return state.SkipWithError("no list from the emulator");
    const size_t size = list.size();
    const Floor floor(size);
    for (auto _ : state) {
        uint8_t *copy = floor.copy_of(list.reply());
        for (size_t off = 8; off < size; off += sizeof(adrsvc_if_addr)) {
            if_index idx;
            std::memcpy(&idx, copy + off, sizeof idx);
            idx = ntoh_if_index(idx);
            std::memcpy(copy + off, &idx, sizeof idx);
        }
        benchmark::DoNotOptimize(copy);
    }
    per_entry(state, list.size());
}
BENCHMARK(BM_List_memcpy_and_convert) LIST_SIZES;

// The parse call: checks, copy and conversion of every entry's interface
// index.
void BM_List_parse_if_inet_addrs(benchmark::State &state) {
    const ReceivedList &list = address_list(int(state.range(0)));
    if (!list.ok()) return state.SkipWithError("no list from the emulator");
    for (auto _ : state) {
        adrsvc_if_addr_list *copy = adrsvc_parse_if_inet_addrs(list.reply());
        if (copy == nullptr) return state.SkipWithError("parse refused the list");
        std::free(copy);
    }
    per_entry(state, list.size());
}
BENCHMARK(BM_List_parse_if_inet_addrs) LIST_SIZES;

// The same for one VSAN's list (863), which also converts the count.
void BM_List_parse_vsan_ip_addresses(benchmark::State &state) {
    static std::map<int, std::unique_ptr<ReceivedList>> lists;
    auto &list = lists[int(state.range(0))];
    if (!list) list = std::make_unique<ReceivedList>(int(state.range(0)), true);
    if (!list->ok()) return state.SkipWithError("no list from the emulator");
    for (auto _ : state) {
        adrsvc_vsan_addr_list *copy = adrsvc_parse_vsan_ip_addresses(list->reply());
        if (copy == nullptr) return state.SkipWithError("parse refused the list");
        std::free(copy);
    }
    per_entry(state, list->size());
}
BENCHMARK(BM_List_parse_vsan_ip_addresses) LIST_SIZES;

// The blocking queries: round trip, copy and conversion.
void BM_List_get_if_inet_addrs(benchmark::State &state) {
    const bench::EmuProcess &emu = bench::emulator(int(state.range(0)));
    if (!emu.ok()) return state.SkipWithError("no emulator");
    for (auto _ : state) {
        adrsvc_if_addr_list *list = nullptr;
        if (adrsvc_get_if_inet_addrs(emu.endpoint(), ADRSVC_IF_INDEX_ALL, &list) != ADRSVC_OK)
            return state.SkipWithError("query failed");
        std::free(list);
    }
    per_entry(state, bench::list_bytes(size_t(state.range(0))));
}
BENCHMARK(BM_List_get_if_inet_addrs) LIST_SIZES;

void BM_List_get_all_vsan_ip_addresses(benchmark::State &state) {
    const bench::EmuProcess &emu = bench::emulator(int(state.range(0)));
    if (!emu.ok()) return state.SkipWithError("no emulator");
    for (auto _ : state) {
        adrsvc_vsan_addr_lists *lists = adrsvc_get_all_vsan_ip_addresses(emu.endpoint());
        if (lists == nullptr) return state.SkipWithError("query failed");
        std::free(lists);
    }
    per_entry(state, 4 + bench::list_bytes(size_t(state.range(0))));
}
BENCHMARK(BM_List_get_all_vsan_ip_addresses) LIST_SIZES;

// The lookup through the service for an address no interface holds (the
// fetch and a search of every entry), timed in turn with the fetch alone,
// so that what the lookup adds to its fetch is measured in one run.
void BM_Lookup_inet2ifindex(benchmark::State &state) {
    const bench::EmuProcess &emu = bench::emulator(int(state.range(0)));
    if (!emu.ok()) return state.SkipWithError("no emulator");
    ip_addr missing{ADRSVC_AF_IPV4, {}};
    const uint32_t be = htonl(bench::kMissingAddress);
    std::memcpy(missing.addr, &be, sizeof be);
    const auto mean = bench::in_turn<2>(
        state, {[&] {
                    if_index index = 0;
                    return adrsvc_inet2ifindex(emu.endpoint(), &missing, &index) ==
                           ADRSVC_ERR_ADDR_NOT_FOUND;
                },
                [&] {
                    adrsvc_if_addr_list *list = nullptr;
                    const bool ok = adrsvc_get_if_inet_addrs(emu.endpoint(), ADRSVC_IF_INDEX_ALL,
                                                             &list) == ADRSVC_OK;
                    std::free(list);
                    return ok;
                }});
    const double entries = double(state.range(0));
    state.counters["entries"] = entries;
    state.counters["lookup_us"] = mean[0] / 1e3;
    state.counters["fetch_us"] = mean[1] / 1e3;
    state.counters["lookup_ns_per_entry"] = mean[0] / entries;
    state.counters["added_ns_per_entry"] = (mean[0] - mean[1]) / entries;
}
BENCHMARK(BM_Lookup_inet2ifindex)->Arg(10000)->Arg(100000)->UseManualTime();

// The search alone, written out: the platform's ip_addr_compare over every
// entry of a list fetched once.
void BM_Lookup_search_floor(benchmark::State &state) {
    const ReceivedList &received = address_list(int(state.range(0)));
    adrsvc_if_addr_list *list =
        received.ok() ? adrsvc_parse_if_inet_addrs(received.reply()) : nullptr;
    if (list == nullptr) return state.SkipWithError("no list from the emulator");
    ip_addr missing{ADRSVC_AF_IPV4, {}};
    const uint32_t be = htonl(bench::kMissingAddress);
    std::memcpy(missing.addr, &be, sizeof be);
    const uint32_t count = ntohl(list->count);
    for (auto _ : state) {
        uint32_t found = count;
        for (uint32_t i = 0; i < count && found == count; ++i)
            if (ip_addr_compare(&list->entries[i].addr, &missing) == 0) found = i;
        benchmark::DoNotOptimize(found);
    }
    std::free(list);
    state.counters["entries"] = double(count);
}
BENCHMARK(BM_Lookup_search_floor)->Arg(10000)->Arg(100000)->UseRealTime();

}  // namespace
