// The shell paths against running the same lines bare: what the library adds
// to the shell, the commands and the capture file's own "rm".
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <unistd.h>

#include <adrsvc.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "bench_support.h"

namespace {

// The lines exactly as the library runs them, for the loopback interface.
const std::string kAddressListing = "ip addr | grep -F \" 127.0.0.1/\" | grep inet";
const std::string kRouteListing = "/sbin/ip route show table all | grep  default";
const std::string kIfconfigLine =
    "/sbin/ifconfig lo | grep 'inet addr:' | cut -d: -f2 | awk '{ print $1}'";

// The capture done bare: the line redirected into the capture file, its
// first line read, then the file removed by "rm" as the library does.
void bare_capture(const std::string &command) {
    const std::string path = "/tmp/ip2if.log." + std::to_string(getpid());
    if (std::system((command + " > " + path).c_str()) == -1) return;
    char line[128] = "";
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        benchmark::DoNotOptimize(std::fgets(line, sizeof line, f));
        std::fclose(f);
    }
    std::system(("rm -f " + path).c_str());
}

// The library's call and the bare lines in turn (bench::in_turn): the
// iteration's time is the library's; "vs_bare" the ratio of the two.
void paired(benchmark::State &state, std::function<void()> library, std::function<void()> bare) {
    const auto mean =
        bench::in_turn<2>(state, {[&] { return library(), true; }, [&] { return bare(), true; }});
    if (mean[1] <= 0) return;
    state.counters["bare_ms"] = mean[1] / 1e6;
    state.counters["vs_bare"] = mean[0] / mean[1];
}

void BM_Shell_ip2ifindex(benchmark::State &state) {
    const ip_addr loopback{ADRSVC_AF_IPV4, {127, 0, 0, 1}};
    paired(
        state,
        [&] {
            if_index index;
            benchmark::DoNotOptimize(adrsvc_ip2ifindex(&loopback, &index));
        },
        [] { bare_capture(kAddressListing); });
}
BENCHMARK(BM_Shell_ip2ifindex)->UseManualTime();

void BM_Shell_get_default_gw(benchmark::State &state) {
    paired(
        state,
        [] {
            in_addr gateway;
            benchmark::DoNotOptimize(adrsvc_get_default_gw(&gateway));
        },
        [] { bare_capture(kRouteListing); });
}
BENCHMARK(BM_Shell_get_default_gw)->UseManualTime();

// The bare pipeline is read through popen, as the library reads it.
void BM_Shell_get_dhcp_ip_info(benchmark::State &state) {
    paired(
        state,
        [] {
            char value[16];
            benchmark::DoNotOptimize(adrsvc_get_dhcp_ip_info("lo", "ip", value));
        },
        [] {
            if (FILE *out = popen(kIfconfigLine.c_str(), "r")) {
                while (std::fgetc(out) != EOF) {
                }
                pclose(out);
            }
        });
}
BENCHMARK(BM_Shell_get_dhcp_ip_info)->UseManualTime();

}  // namespace
