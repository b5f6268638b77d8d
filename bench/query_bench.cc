// Converting a large address list: the parse call against the bare copy of
// the same payload. The list comes from the services emulator over the host
// transport, as a caller's own receive loop gets it.
#include <benchmark/benchmark.h>

#include <adrsvc.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "adrsvc_emu.h"
#include "adrsvc_platform.h"

namespace {

constexpr int kEntries = 100000;

// One received reply of message type 1193 with kEntries addresses, kept for
// the whole run.
class BigList {
public:
    BigList() {
        char dir[] = "/tmp/adrsvc-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        adrsvc_host_set_transport_dir(dir);
        const std::string config =
            R"({"generate": {"addresses": )" + std::to_string(kEntries) + "}}";
        char error[256];
        emu_ = adrsvc_emu_start_json(config.c_str(), error, sizeof error);
        if (emu_ == nullptr || adrsvc_host_open(&endpoint_) != 0) return;
        kbx_msg sent{};
        if (adrsvc_send_if_inet_addrs_req(endpoint_, ADRSVC_IF_INDEX_ALL, &sent) < 0) return;
        kbx_recv_opts opts{};
        opts.word[0] = 1;
        opts.word[3] = kbx_rr_token_get(&sent);
        kbx_drop(endpoint_, &sent);
        ok_ = kbx_recv(endpoint_, &reply_, &opts) == 0 &&
              kbx_payload_size(&reply_) == 8 + 28u * kEntries;
    }
    ~BigList() {
        if (ok_) kbx_drop(endpoint_, &reply_);
        adrsvc_host_close(endpoint_);
        adrsvc_emu_stop(emu_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    const kbx_msg *reply() const { return &reply_; }

private:
    std::string dir_;
    adrsvc_emu *emu_ = nullptr;
    uint32_t endpoint_ = 0;
    kbx_msg reply_{};
    bool ok_ = false;
};

const BigList &big_list() {
    static BigList list;
    return list;
}

// The bare operation underneath: a heap copy of the payload.
void BM_CopyPayload(benchmark::State &state) {
    if (!big_list().ok()) return state.SkipWithError("no list from the emulator");
    const kbx_msg *msg = big_list().reply();
    const size_t size = kbx_payload_size(msg);
    for (auto _ : state) {
        void *copy = std::malloc(size);
        std::memcpy(copy, kbx_payload_get(msg), size);
        benchmark::DoNotOptimize(copy);
        std::free(copy);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_CopyPayload);

// The bare copy and one in-place pass over the entries, converting each
// interface index with the platform's call: what the parse call amounts to.
void BM_CopyAndConvertInPlace(benchmark::State &state) {
    if (!big_list().ok()) return state.SkipWithError("no list from the emulator");
    const kbx_msg *msg = big_list().reply();
    const size_t size = kbx_payload_size(msg);
    for (auto _ : state) {
        auto *copy = static_cast<uint8_t *>(std::malloc(size));
        std::memcpy(copy, kbx_payload_get(msg), size);
        for (size_t off = 8; off < size; off += sizeof(adrsvc_if_addr)) {
            if_index idx;
            std::memcpy(&idx, copy + off, sizeof idx);
            idx = ntoh_if_index(idx);
            std::memcpy(copy + off, &idx, sizeof idx);
        }
        benchmark::DoNotOptimize(copy);
        std::free(copy);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_CopyAndConvertInPlace);

// The parse call: checks, copy and conversion of every entry's interface
// index.
void BM_ParseIfInetAddrs(benchmark::State &state) {
    if (!big_list().ok()) return state.SkipWithError("no list from the emulator");
    const kbx_msg *msg = big_list().reply();
    for (auto _ : state) {
        adrsvc_if_addr_list *list = adrsvc_parse_if_inet_addrs(msg);
        benchmark::DoNotOptimize(list);
        std::free(list);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kbx_payload_size(msg)));
}
BENCHMARK(BM_ParseIfInetAddrs);

}  // namespace
