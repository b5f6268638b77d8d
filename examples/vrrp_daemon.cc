// A small daemon that follows this switch's VRRP mastership of one address
// and says when it flips; a real one would take over or hand off its
// service there.
//
//   vrrp_daemon ADDRESS     ask the services on the host transport every 100 ms
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>

#include <adrsvc.h>
#include <adrsvc_host.h>

#include "vrrp_watch.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vrrp_daemon ADDRESS\n");
        return 2;
    }
    ip_addr addr{};
    if (inet_pton(AF_INET, argv[1], addr.addr) == 1) {
        addr.family = ADRSVC_AF_IPV4;
    } else if (inet_pton(AF_INET6, argv[1], addr.addr) == 1) {
        addr.family = ADRSVC_AF_IPV6;
    } else {
        std::fprintf(stderr, "vrrp_daemon: not an address: %s\n", argv[1]);
        return 2;
    }
    uint32_t endpoint = 0;
    if (adrsvc_host_open(&endpoint) != 0) {
        std::perror("vrrp_daemon: transport");
        return 1;
    }
    VrrpWatch watch(endpoint, addr, [&](VrrpWatch::State s) {
        std::printf("%s: now %s\n", argv[1], s == VrrpWatch::State::master ? "master" : "backup");
        std::fflush(stdout);
    });
    for (;;) {
        watch.poll();
        usleep(100 * 1000);
    }
}
