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
// first line read, then the file removed by "rm" as the library does. The
// command the shell could not run or that failed ("rm"), or "".
std::string bare_capture(const std::string &command) {
    const std::string path = "/tmp/ip2if.log." + std::to_string(getpid());
    const std::string capture = command + " > " + path;
    if (std::system(capture.c_str()) == -1) return capture;
    char line[128] = "";
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        benchmark::DoNotOptimize(std::fgets(line, sizeof line, f));
        std::fclose(f);
    }
    const std::string remove = "rm -f " + path;
    return std::system(remove.c_str()) == 0 ? "" : remove;
}

// The library's call and the bare lines in turn (bench::in_turn): the
// iteration's time is the library's; "vs_bare" the ratio of the two. The
// bare lines give the command that failed, or "".
void paired(benchmark::State &state, std::function<void()> library,
            std::function<std::string()> bare) {
    const auto mean =
        bench::in_turn<2>(state, {[&] { return library(), true; },
                                  [&] {
                                      const std::string failed = bare();
                                      if (!failed.empty())
                                          state.SkipWithError(("failed: " + failed).c_str());
                                      return failed.empty();
                                  }});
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
        [] { return bare_capture(kAddressListing); });
}
BENCHMARK(BM_Shell_ip2ifindex)->UseManualTime();

void BM_Shell_get_default_gw(benchmark::State &state) {
    paired(
        state,
        [] {
            in_addr gateway;
            benchmark::DoNotOptimize(adrsvc_get_default_gw(&gateway));
        },
        [] { return bare_capture(kRouteListing); });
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
            FILE *out = popen(kIfconfigLine.c_str(), "r");
            if (!out) return kIfconfigLine;
            while (std::fgetc(out) != EOF) {
            }
            return pclose(out) == -1 ? kIfconfigLine : std::string();
        });
}
BENCHMARK(BM_Shell_get_dhcp_ip_info)->UseManualTime();

}  // namespace
