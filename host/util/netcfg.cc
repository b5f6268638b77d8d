// Interface state from the running kernel.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "adrsvc_host.h"
#include <adrsvc_platform.h>

extern "C" {

// Asks the kernel whether an interface is up, through a request that netcfg_print_ifname must
// first fill with the device name.
int netcfg_open_socket(int family) noexcept { return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int netcfg_print_ifname(struct ifreq *req, if_index idx) noexcept {
    std::memset(req, 0, sizeof *req);
    return adrsvc_host_if_index_name(idx, req->ifr_name, sizeof req->ifr_name) < 0 ? -1 : 0;
}

int netcfg_get_if_status(int fd, struct ifreq *req, uint32_t *status) noexcept {
    // Failure also gives status 0, so only the return value tells it from an interface that is
    // down.
    if (ioctl(fd, SIOCGIFFLAGS, req) != 0) {
        *status = 0;
        return -1;
    }
    *status = (req->ifr_flags & IFF_UP) ? 1 : 0;
    return 0;
}
}
