// The address display against the bare address fetch underneath it, both
// over the host transport to the services emulator: what forming the brief
// cell and printing the detailed listing add to one fetch.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <adrsvc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "adrsvc_emu.h"

namespace {

// An emulator serving one interface with three addresses, for the whole run.
class Switch {
public:
    // Each step that fails leaves ok_ false, and the benchmarks check ok() before they use the
    // endpoint or the index.
    Switch() {
        char dir[] = "/tmp/adrsvc-bench-mgmt-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        // Set before the emulator starts and the endpoint opens, so that both work in this private
        // directory.
        adrsvc_host_set_transport_dir(dir);
        char error[256];
        emu_ = adrsvc_emu_start_json(
            R"({"interfaces": [{"name": "vsan10", "addresses":
                 ["10.1.10.1/24", "2001:db8:a::1/64", "2001:db8:1111:2222:3333:4444:5555:6666/128"]}]})",
            error, sizeof error);
        // The && chain stops at the first failure: no endpoint is opened without an emulator, and
        // no name is parsed without an endpoint.
        ok_ = emu_ != nullptr && adrsvc_host_open(&endpoint_) == 0 &&
              adrsvc_host_if_index_parse("vsan10", &index_) == 0;
    }
    // Undoes the setup in reverse: endpoint, emulator, then the directory they used. dir_ is empty
    // if mkdtemp failed, and nothing is removed then.
    ~Switch() {
        adrsvc_host_close(endpoint_);
        adrsvc_emu_stop(emu_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    uint32_t endpoint() const { return endpoint_; }
    if_index index() const { return index_; }

private:
    std::string dir_;
    adrsvc_emu *emu_ = nullptr;
    uint32_t endpoint_ = 0;
    if_index index_ = 0;
    bool ok_ = false;
};

// Built on the first call and shared by the three benchmarks, so the setup runs once, before their
// timed loops.
const Switch &sw() {
    static const Switch s;
    return s;
}

// Standard output goes to /dev/null while it lives.
class Silenced {
public:
    Silenced() : saved_(dup(STDOUT_FILENO)) {
        // Text still buffered from before must reach the real output, so it is flushed before
        // descriptor 1 changes.
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~Silenced() {
        // Flushed while descriptor 1 is still /dev/null; otherwise the rest of the listing would
        // appear on the restored output.
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

void BM_AddressFetch(benchmark::State &state) {
    if (!sw().ok()) return state.SkipWithError("emulator did not start");
    for (auto _ : state) {
        adrsvc_if_addr_list *list = nullptr;
        if (adrsvc_get_if_inet_addrs(sw().endpoint(), sw().index(), &list) != 0)
            return state.SkipWithError("fetch failed");
        benchmark::DoNotOptimize(list);
        // The caller owns the list, so each iteration's time includes freeing it.
        std::free(list);
    }
}
BENCHMARK(BM_AddressFetch);

void BM_BriefCell(benchmark::State &state) {
    if (!sw().ok()) return state.SkipWithError("emulator did not start");
    char cell[64];
    for (auto _ : state) {
        if (adrsvc_sprint_ip_info_brief(sw().endpoint(), cell, "%s", sw().index()) != 0)
            return state.SkipWithError("fetch failed");
        benchmark::DoNotOptimize(cell);
    }
}
BENCHMARK(BM_BriefCell);

void BM_DetailListing(benchmark::State &state) {
    if (!sw().ok()) return state.SkipWithError("emulator did not start");
    // Made outside the loop so the redirection is not timed; its destructor restores the output on
    // the error return too.
    const Silenced quiet;
    for (auto _ : state)
        if (adrsvc_print_ip_info_detail(sw().endpoint(), sw().index()) != 0)
            return state.SkipWithError("fetch failed");
}
BENCHMARK(BM_DetailListing);

}  // namespace
