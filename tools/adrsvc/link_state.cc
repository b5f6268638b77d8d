// The kernel's operational state of every device, from one rtnetlink dump
// of the links: what `ip link` shows as the device's state.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <adrsvc_platform.h>
#include "cli.h"

namespace adrsvc_tool {

const char *operstate_name(unsigned state) {
    static const char *const names[] = {"unknown", "notpresent", "down", "lowerlayerdown",
                                        "testing", "dormant",    "up"};
    return state < std::size(names) ? names[state] : "unknown";
}

namespace {

// Reads one link message into states: its name and operational state.
void take_link(const nlmsghdr *h, std::map<std::string, std::string> &states) {
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
    int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *info));
    std::string name;
    unsigned operstate = 0;  // unknown
    for (const rtattr *a = IFLA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        const auto *data = static_cast<const char *>(RTA_DATA(a));
        const size_t len = RTA_PAYLOAD(a);
        if (a->rta_type == IFLA_IFNAME && len > 0) name.assign(data, strnlen(data, len));
        if (a->rta_type == IFLA_OPERSTATE && len >= 1) operstate = static_cast<uint8_t>(data[0]);
    }
    // An administratively down device reports its state as down.
    if (!name.empty()) states[name] = operstate_name(operstate);
}

}  // namespace

LinkStates::LinkStates() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    // The state is all that is read: the kernel need not add up the counters.
    struct {
        nlmsghdr h;
        ifinfomsg info;
        rtattr mask_header;
        uint32_t mask;
    } request{};
    request.mask_header.rta_len = RTA_LENGTH(sizeof request.mask);
    request.mask_header.rta_type = IFLA_EXT_MASK;
    request.mask = RTEXT_FILTER_SKIP_STATS;
    request.h.nlmsg_len = sizeof request;
    request.h.nlmsg_type = RTM_GETLINK;
    request.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.h.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        close(fd);
        return;
    }
    std::vector<char> buf(32768);
    for (bool done = false; !done;) {
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n <= 0 || from.nl_pid != 0) break;  // only the kernel answers
        int left = static_cast<int>(n);
        for (auto *h = reinterpret_cast<const nlmsghdr *>(buf.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != request.h.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            take_link(h, states_);
        }
    }
    close(fd);
    read_ = true;
}

std::string LinkStates::of(if_index idx) const {
    ifreq req{};
    if (!read_) return "unknown";
    if (netcfg_print_ifname(&req, idx) != 0) return "absent";
    const auto it = states_.find(std::string(req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ)));
    return it == states_.end() ? "absent" : it->second;
}

}  // namespace adrsvc_tool
