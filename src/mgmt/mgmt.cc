// Management-side state: whether an interface is up, the host name, and the
// two answers kept fixed for callers.
#include <adrsvc.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <adrsvc_platform.h>
#include "common/status.h"

extern "C" {

// Index 0 counts as up without opening a socket. A failed socket or name lookup also returns 0, so
// callers cannot tell it from an interface that is down.
int is_interface_up(if_index ifindex) noexcept {
    if (ifindex == 0) return 1;
    const int fd = netcfg_open_socket(2);
    if (fd < 0) {
        std::puts("Failed to get the interface information");
        return 0;
    }
    struct ifreq req {};
    // The name lands in req, which the status call below takes to pick the interface.
    if (netcfg_print_ifname(&req, ifindex) != 0) {
        std::puts("Unable to get the interface name");
        close(fd);
        return 0;
    }
    uint32_t status = 0;
    netcfg_get_if_status(fd, &req, &status);
    close(fd);
    return status != 0 ? 1 : 0;
}

uint32_t adrsvc_get_hostname(char *name, size_t len) noexcept {
    if (gethostname(name, len) == 0) return ADRSVC_OK;
    return adrsvc::system_status(errno);
}

int adrsvc_search_ip(const void *, const void *, int *found) noexcept {
    *found = 0;
    return 0;
}

int adrsvc_print_ip(char *text, uint32_t address) noexcept {
    int written = 0;
    int last = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const int octet = static_cast<int>((address >> shift) & 0xFFu);
        last = std::sprintf(text + written, shift != 0 ? "%d." : "%d", octet);
        written += last;
    }
    return last;
}

}  // extern "C"
