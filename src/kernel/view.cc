// The live kernel view: a NETLINK_ROUTE socket subscribed to link, address,
// route, nexthop and device-setting (netconf) changes, opened before the
// tables are dumped on a second socket, so that every change after the
// dump's start waits on the first. Applying a change the dump already holds
// again sets what it already set: each notification carries its object
// whole, so the tables converge on the kernel's. The default routes, whose
// order, silent removals and dead marks no notification tells, are dumped
// again (the main table only) whenever a change may have touched them. A
// lost or unreadable notification is recovered by a reload, which first
// drops what is still queued (older than its dumps). A view of another
// namespace makes every socket there.
#include <adrsvc.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netconf.h>
#include <linux/nsfs.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/status.h"
#include "kernel/address_state.h"
#include "kernel/netlink.h"
#include "kernel/routes.h"
#include "kernel/view.h"
#include "validate/ranges.h"

using adrsvc::system_status;
using namespace adrsvc::kernel;

struct adrsvc_kernel_view {
    int fd = -1;     // the subscribed socket, non-blocking
    int netns = -1;  // a view by path: its namespace, where every socket is made
    Rtnl dumps;      // the socket the tables are dumped on
    Tables tables;
    RouteTable *routes = nullptr;  // with ADRSVC_KERNEL_VIEW_ROUTES only
    std::uint64_t reloads = 0;
    bool reload_due = false;
    adrsvc_kernel_view_callback callback = nullptr;
    void *context = nullptr;
    char *receive = nullptr;
};

const Tables &adrsvc::kernel::view_tables(const adrsvc_kernel_view &view) noexcept {
    return view.tables;
}

namespace {

constexpr std::size_t kReceiveSize = 65536;  // a notification datagram is far smaller
constexpr int kSocketBuffer = 4 << 20;       // bytes the kernel may queue for the view
constexpr int kReloadsPerProcess = 4;        // while the kernel keeps dropping changes

constexpr unsigned kGroups[] = {RTNLGRP_LINK,         RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                                RTNLGRP_IPV4_ROUTE,   RTNLGRP_IPV6_ROUTE,  RTNLGRP_NEXTHOP,
                                RTNLGRP_IPV4_NETCONF, RTNLGRP_IPV6_NETCONF};

std::uint32_t subscribe(int &fd, int netns) noexcept {
    fd = route_socket(netns, SOCK_NONBLOCK);
    if (fd < 0) return system_status(errno);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        return system_status(errno);
    for (unsigned group : kGroups)
        if (setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
            return system_status(errno);
    // Larger than the default so that bursts fit; the kernel caps it, and an
    // overrun is recovered by a reload all the same.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    return ADRSVC_OK;
}

// Receivers of the view's dumps, each filling one kind of table: messages
// of type are decoded into a Record and stored by put.
template <std::uint16_t type, class Record, auto decode, auto put>
struct TableLoad {
    Tables &tables;
    bool out_of_memory = false;
    void restart() noexcept {}
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != type) return true;
        Record record;
        if (!decode(message, record)) return false;
        Applied ignored;
        if (!put(tables, record, ignored)) out_of_memory = true;
        return true;
    }
};

bool put_link(Tables &tables, const Link &link, Applied &applied) noexcept {
    return tables.put_link(link, applied);
}
// A dump lists a device's addresses in the kernel's order.
bool put_address(Tables &tables, const Address &address, Applied &applied) noexcept {
    return tables.put_address(address, applied, true);
}
using LinkLoad = TableLoad<RTM_NEWLINK, Link, decode_link, put_link>;
using AddressLoad = TableLoad<RTM_NEWADDR, Address, decode_told_address, put_address>;

struct NexthopLoad {
    NexthopObjects &objects;
    bool out_of_memory = false;
    void restart() noexcept { objects.clear(); }
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWNEXTHOP) return true;
        return objects.put(message, out_of_memory) || out_of_memory;
    }
};

// The main table's defaults of a family; an IPv4 table is read only up to
// them.
struct DefaultLoad {
    Tables &tables;
    int family;
    bool out_of_memory = false;
    bool past_defaults = false;
    void restart() noexcept {
        tables.clear_defaults(family);
        past_defaults = false;
    }
    bool enough() const noexcept { return past_defaults; }
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWROUTE || past_defaults) return true;
        Route route;
        bool found;
        if (!read_default(message, family, RT_TABLE_MAIN, route, found, past_defaults))
            return false;
        if (found && !tables.add_default(route)) out_of_memory = true;
        return true;
    }
};

template <class Load>
std::uint32_t load(Rtnl &rtnl, Load &&loader) noexcept {
    if (const std::uint32_t status = rtnl.dump(loader)) return status;
    return loader.out_of_memory ? ADRSVC_ERR_NO_MEMORY : ADRSVC_OK;
}

// One family's default routes of the main table, dumped again: strictly
// checked, the kernel sends only the main table's routes.
std::uint32_t load_defaults(Rtnl &rtnl, Tables &tables, int family) noexcept {
    DefaultLoad loader{tables, family};
    if (const std::uint32_t status = dump_table(rtnl, family, RT_TABLE_MAIN, 0, loader))
        return status;
    return loader.out_of_memory ? ADRSVC_ERR_NO_MEMORY : ADRSVC_OK;
}

// The nexthop objects, into tables; a kernel without them refuses the dump,
// and has none.
std::uint32_t load_nexthops(Rtnl &rtnl, Tables &tables) noexcept {
    NexthopObjects objects;
    put_dump<nhmsg>(rtnl, RTM_GETNEXTHOP, AF_UNSPEC);
    const std::uint32_t status = load(rtnl, NexthopLoad{objects});
    if (status != ADRSVC_OK && status != system_status(EOPNOTSUPP) &&
        status != system_status(EINVAL))
        return status;
    tables.replace_nexthops(objects);
    return ADRSVC_OK;
}

// Keeps the addresses of one family (and one device, or all) that a dump
// lists, to replace the tables' own.
struct AddressList {
    std::uint32_t ifindex;
    Array<Address> addresses;
    bool out_of_memory = false;
    void restart() noexcept { addresses.clear(); }
    bool take(const nlmsghdr &message) noexcept {
        if (message.nlmsg_type != RTM_NEWADDR) return true;
        Address address;
        if (!decode_told_address(message, address)) return false;
        if (ifindex != 0 && address.ifindex != ifindex) return true;
        Address *kept = addresses.push();
        if (kept == nullptr)
            out_of_memory = true;
        else
            *kept = address;
        return true;
    }
};

// The IPv6 addresses of a device (0: of all), dumped again; strictly
// checked, the kernel sends only the device's.
std::uint32_t reload_ipv6(Rtnl &rtnl, Tables &tables, std::uint32_t ifindex) noexcept {
    put_dump<ifaddrmsg>(rtnl, RTM_GETADDR, AF_INET6);
    static_cast<ifaddrmsg *>(mnl_nlmsg_get_payload(static_cast<nlmsghdr *>(rtnl.request_buffer())))
        ->ifa_index = ifindex;
    AddressList list{ifindex, {}};
    const std::uint32_t status = load(rtnl, list);
    // A device gone meanwhile has no addresses left.
    if (status != ADRSVC_OK && status != system_status(ENODEV)) return status;
    tables.drop_addresses(ifindex, AF_INET6);
    Applied ignored;
    for (std::size_t i = 0; i < list.addresses.size(); ++i)
        if (!tables.put_address(list.addresses[i], ignored, true)) return ADRSVC_ERR_NO_MEMORY;
    return ADRSVC_OK;
}

// Every table, into fresh ones that replace the view's only when whole.
std::uint32_t load_all(adrsvc_kernel_view &view) noexcept {
    Tables fresh;
    Rtnl &rtnl = view.dumps;
    put_dump<ifinfomsg>(rtnl, RTM_GETLINK, AF_UNSPEC);
    if (const std::uint32_t status = load(rtnl, LinkLoad{fresh})) return status;
    for (int family : {AF_INET, AF_INET6}) {
        put_dump<ifaddrmsg>(rtnl, RTM_GETADDR, family);
        if (const std::uint32_t status = load(rtnl, AddressLoad{fresh})) return status;
    }
    if (const std::uint32_t status = load_nexthops(rtnl, fresh)) return status;
    for (int family : {AF_INET, AF_INET6}) {
        // A view with routes reads the IPv6 defaults from the dump of its
        // routes: the kernel lists them last, so a dump of their own would
        // read the whole table once more.
        if (family == AF_INET6 && view.routes != nullptr) continue;
        if (const std::uint32_t s = load_defaults(rtnl, fresh, family)) return s;
    }
    if (view.routes != nullptr) {
        DefaultLoad defaults{fresh, AF_INET6};
        const RouteDumpTap tap{
            AF_INET6, &defaults,
            [](void *context, const nlmsghdr &m) {
                return static_cast<DefaultLoad *>(context)->take(m);
            },
            [](void *context) { static_cast<DefaultLoad *>(context)->restart(); }};
        if (const std::uint32_t s = view.routes->load(rtnl, tap)) return s;
        if (defaults.out_of_memory) return ADRSVC_ERR_NO_MEMORY;
    }
    view.tables.swap(fresh);
    return ADRSVC_OK;
}

// The switch interface and name of a kernel device, for a change record.
void name_device(const Tables &tables, std::uint32_t ifindex, adrsvc_kernel_change &change) {
    change.kernel_index = ifindex;
    if (const LinkEntry *device = tables.link(ifindex)) {
        std::memcpy(change.name, device->name, sizeof change.name);
        change.index = device->mapped;
    }
}

void copy_address(std::uint8_t family, const std::uint8_t *bytes, ip_addr &out) noexcept {
    out = ip_addr{};
    const std::size_t size = address_size(family);
    if (size == 0) return;
    out.family = family == AF_INET ? ADRSVC_AF_IPV4 : ADRSVC_AF_IPV6;
    std::memcpy(out.addr, bytes, size);
}

// Applies one notification; false when it is malformed or memory ran out
// (the view is then loaded again). *change is filled when it is one to tell.
bool apply(adrsvc_kernel_view &view, const nlmsghdr &message, Applied &applied,
           adrsvc_kernel_change &change, bool &tell) noexcept {
    Tables &tables = view.tables;
    change = adrsvc_kernel_change{};
    tell = false;
    const bool is_new = message.nlmsg_type == RTM_NEWLINK || message.nlmsg_type == RTM_NEWADDR ||
                        message.nlmsg_type == RTM_NEWROUTE;
    change.action = is_new ? ADRSVC_KERNEL_CHANGE_NEW : ADRSVC_KERNEL_CHANGE_DEL;
    switch (message.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK: {
            Link link;
            if (!decode_link(message, link)) return false;
            // A message of a family (AF_BRIDGE: a bridge port joining,
            // changing or leaving; AF_INET6: the device's IPv6 settings)
            // tells of one side of the device: the device stays as it is.
            if (link.family != AF_UNSPEC) return true;
            describe_link(tables, link, change);
            change.kind = ADRSVC_KERNEL_CHANGE_LINK;
            if (is_new) {
                if (!tables.put_link(link, applied)) return false;
                applied.device_ipv6_stale(link.ifindex);
                name_device(tables, link.ifindex, change);
            } else {
                name_device(tables, link.ifindex, change);
                tables.drop_link(link.ifindex, applied);
            }
            if (link.name[0] != '\0') std::memcpy(change.name, link.name, sizeof change.name);
            tell = true;
            return true;
        }
        case RTM_NEWADDR:
        case RTM_DELADDR: {
            Address address;
            if (!decode_told_address(message, address)) return false;
            describe_address(tables, address, change);
            if (is_new) {
                if (!tables.put_address(address, applied)) return false;
            } else {
                tables.drop_address(address, applied);
            }
            if (!address.has_local) return true;
            change.kind = ADRSVC_KERNEL_CHANGE_ADDRESS;
            name_device(tables, address.ifindex, change);
            copy_address(address.family, address.local, change.address);
            change.prefix_len = address.prefix_len;
            tell = true;
            return true;
        }
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
            Route route;
            if (!decode_route(message, route)) return false;
            if (tables.concerns_defaults(route))
                applied.defaults_stale[route.family == AF_INET ? 0 : 1] = true;
            change.kind = ADRSVC_KERNEL_CHANGE_ROUTE;
            if (route.oif != 0) name_device(tables, route.oif, change);
            std::uint8_t destination[16] = {};
            const nlattr *tb[RTA_MAX + 1];
            if (collect(message, sizeof(rtmsg), tb) && tb[RTA_DST] &&
                mnl_attr_get_payload_len(tb[RTA_DST]) == address_size(route.family))
                std::memcpy(destination, mnl_attr_get_payload(tb[RTA_DST]),
                            address_size(route.family));
            copy_address(route.family, destination, change.address);
            change.prefix_len = route.dst_len;
            change.gateway = route.gateway;
            change.table = route.table;
            change.metric = route.metric;
            tell = change.address.family != 0;
            return true;
        }
        case RTM_NEWNEXTHOP:
            return tables.put_nexthop(message, applied);
        case RTM_DELNEXTHOP: {
            Nexthop nexthop;
            if (!decode_nexthop(message, nexthop)) return false;
            tables.drop_nexthop(nexthop.id, applied);
            return true;
        }
        case RTM_NEWNETCONF:
        case RTM_DELNETCONF: {
            // A device's settings (or all devices', an index below 1):
            // ignore_routes_with_linkdown makes the kernel mark routes dead
            // or alive untold. The others leave the tables as they are.
            const nlattr *tb[NETCONFA_MAX + 1];
            if (!collect(message, sizeof(netconfmsg), tb)) return false;
            if (tb[NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN] == nullptr) return true;
            std::uint32_t ifindex = 0;
            if (tb[NETCONFA_IFINDEX] && !read_u32(tb[NETCONFA_IFINDEX], ifindex)) return false;
            tables.settings_changed(static_cast<int>(ifindex) > 0 ? ifindex : 0, applied);
            return true;
        }
        default:
            return true;
    }
}

void tell_reload(adrsvc_kernel_view &view) noexcept {
    if (view.callback == nullptr) return;
    adrsvc_kernel_change change{};
    change.kind = ADRSVC_KERNEL_CHANGE_RELOAD;
    view.callback(view.context, &change);
}

// Reads and drops every datagram that waits on the subscribed socket: those
// queued before a reload's dumps begin are older than the tables they give.
// Emptying the queue also ends the kernel's congestion, after which it
// reports its next drop again. Bounded, so that a storm of changes cannot
// hold the caller: false when the queue did not empty.
bool drain(adrsvc_kernel_view &view) noexcept {
    for (std::size_t read = 0; read < 4 * std::size_t{kSocketBuffer};) {
        const ssize_t n = recv(view.fd, view.receive, kReceiveSize, MSG_TRUNC);
        if (n >= 0) {
            read += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR || errno == ENOBUFS) continue;
        return true;
    }
    return false;
}

std::uint32_t reload(adrsvc_kernel_view &view) noexcept {
    if (!drain(view)) {
        view.reload_due = true;
        return system_status(ENOBUFS);
    }
    const std::uint32_t status = load_all(view);
    view.reload_due = status != ADRSVC_OK;
    if (status == ADRSVC_OK) {
        ++view.reloads;
        tell_reload(view);
    }
    return status;
}

// Opens a view of the namespace of netns (-1: the calling thread's), which
// the view then owns.
std::uint32_t open_view(adrsvc_kernel_view **out, int netns, std::uint32_t flags = 0) noexcept {
    if ((flags & ~ADRSVC_KERNEL_VIEW_ROUTES) != 0) {
        if (netns >= 0) close(netns);
        return system_status(EINVAL);
    }
    auto *view = new (std::nothrow) adrsvc_kernel_view;
    if (view == nullptr) {
        if (netns >= 0) close(netns);
        return ADRSVC_ERR_NO_MEMORY;
    }
    view->netns = netns;
    view->dumps.make_sockets_in(netns);
    if ((flags & ADRSVC_KERNEL_VIEW_ROUTES) != 0) {
        view->routes = new (std::nothrow) RouteTable;
        if (view->routes == nullptr) {
            adrsvc_kernel_view_close(view);
            return ADRSVC_ERR_NO_MEMORY;
        }
    }
    view->receive = static_cast<char *>(std::malloc(kReceiveSize));
    std::uint32_t status =
        view->receive == nullptr ? ADRSVC_ERR_NO_MEMORY : subscribe(view->fd, netns);
    if (status == ADRSVC_OK) status = view->dumps.open();
    if (status == ADRSVC_OK) {
        view->dumps.check_strictly();
        status = load_all(*view);
    }
    if (status != ADRSVC_OK) {
        adrsvc_kernel_view_close(view);
        return status;
    }
    *out = view;
    return ADRSVC_OK;
}

// The network namespace at path, opened without waiting (a FIFO or a device
// there must not block the caller) and checked to be one; -1 with errno
// (EINVAL: something else).
int open_netns_file(const char *path) noexcept {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ioctl(fd, NS_GET_NSTYPE) != CLONE_NEWNET) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

extern "C" {

uint32_t adrsvc_kernel_view_open(adrsvc_kernel_view **view) noexcept { return open_view(view, -1); }

uint32_t adrsvc_kernel_view_open_netns(const char *path, adrsvc_kernel_view **view) noexcept {
    return adrsvc_kernel_view_open_netns_flags(path, 0, view);
}

uint32_t adrsvc_kernel_view_open_netns_flags(const char *path, uint32_t flags,
                                             adrsvc_kernel_view **view) noexcept {
    const int target = open_netns_file(path);
    if (target < 0) return system_status(errno);
    // Every socket of the view, the ones that replace others later too, is
    // made in the target namespace, the thread entering it for each.
    return open_view(view, target, flags);
}

void adrsvc_kernel_view_close(adrsvc_kernel_view *view) noexcept {
    if (view == nullptr) return;
    if (view->fd >= 0) close(view->fd);
    if (view->netns >= 0) close(view->netns);
    std::free(view->receive);
    delete view->routes;
    delete view;
}

int adrsvc_kernel_view_fd(const adrsvc_kernel_view *view) noexcept { return view->fd; }

void adrsvc_kernel_view_set_callback(adrsvc_kernel_view *view, adrsvc_kernel_view_callback callback,
                                     void *context) noexcept {
    view->callback = callback;
    view->context = context;
}

uint32_t adrsvc_kernel_view_process(adrsvc_kernel_view *view) noexcept {
    if (view->reload_due)
        if (const std::uint32_t status = reload(*view)) return status;
    Applied applied;
    // Notifications lost (ENOBUFS: the kernel dropped some; a cut datagram)
    // or unreadable: only a reload knows what they said. It drops what
    // waits, which is older than its dumps, and reading goes on with what
    // came after; while the kernel keeps dropping, the view reloads again,
    // up to a bound per call.
    int reloads_left = kReloadsPerProcess;
    const auto recover = [&]() noexcept -> std::uint32_t {
        if (reloads_left-- == 0) {
            view->reload_due = true;
            return system_status(ENOBUFS);
        }
        applied = Applied{};
        return reload(*view);
    };
    for (;;) {
        sockaddr_nl from{};
        iovec iov{view->receive, kReceiveSize};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        const ssize_t n = recvmsg(view->fd, &message, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno != ENOBUFS) return system_status(errno);
            if (const std::uint32_t status = recover()) return status;
            continue;
        }
        // Only the kernel tells changes.
        if (message.msg_namelen != sizeof from || from.nl_pid != 0) continue;
        bool whole = (message.msg_flags & MSG_TRUNC) == 0;
        const bool fits =
            whole &&
            walk_notifications(view->receive, static_cast<std::size_t>(n), [&](const nlmsghdr &m) {
                adrsvc_kernel_change change;
                bool tell = false;
                if (!apply(*view, m, applied, change, tell)) return whole = false;
                if (view->routes != nullptr && !view->routes->apply(m, view->tables))
                    return whole = false;
                if (tell && view->callback != nullptr) view->callback(view->context, &change);
                return true;
            });
        if (!fits || !whole)
            if (const std::uint32_t status = recover()) return status;
    }
    Tables &tables = view->tables;
    std::uint32_t status = ADRSVC_OK;
    if (applied.ipv6_stale_count > Applied::kDevices) status = reload_ipv6(view->dumps, tables, 0);
    for (std::size_t i = 0; i < applied.ipv6_stale_count && i < Applied::kDevices && !status; ++i)
        status = reload_ipv6(view->dumps, tables, applied.ipv6_stale[i]);
    if (status == ADRSVC_OK && applied.nexthops_stale) {
        status = load_nexthops(view->dumps, tables);
        if (status == ADRSVC_OK && view->routes != nullptr) view->routes->settle(tables);
    }
    if (status != ADRSVC_OK) {
        view->reload_due = true;
        return status;
    }
    for (int f = 0; f < 2; ++f) {
        if (!applied.defaults_stale[f]) continue;
        const int family = f == 0 ? AF_INET : AF_INET6;
        if (const std::uint32_t status = load_defaults(view->dumps, tables, family)) {
            view->reload_due = true;
            return status;
        }
    }
    return ADRSVC_OK;
}

uint32_t adrsvc_kernel_view_reload(adrsvc_kernel_view *view) noexcept { return reload(*view); }

uint64_t adrsvc_kernel_view_reloads(const adrsvc_kernel_view *view) noexcept {
    return view->reloads;
}

size_t adrsvc_kernel_view_memory(const adrsvc_kernel_view *view) noexcept {
    const std::size_t routes = view->routes ? sizeof *view->routes + view->routes->bytes() : 0;
    return sizeof *view + kReceiveSize + view->tables.bytes() + routes;
}

uint32_t adrsvc_kernel_view_ip2ifindex(const adrsvc_kernel_view *view, const ip_addr *addr,
                                       if_index *index) noexcept {
    if (addr->family != ADRSVC_AF_IPV4 && addr->family != ADRSVC_AF_IPV6)
        return ADRSVC_ERR_INVALID_FAMILY;
    if (adrsvc::validate::is_link_local(*addr) && *index == 0) return ADRSVC_ERR_INVALID_ADDR;
    return view->tables.ip2ifindex(*addr, *index);
}

uint32_t adrsvc_kernel_view_default_gw(const adrsvc_kernel_view *view, uint32_t family,
                                       ip_addr *gateway, if_index *index) noexcept {
    if (family != ADRSVC_AF_IPV4 && family != ADRSVC_AF_IPV6) return ADRSVC_ERR_INVALID_FAMILY;
    return view->tables.default_gw(family, *gateway, *index);
}

uint32_t adrsvc_kernel_view_ipv4_info(const adrsvc_kernel_view *view, const char *name,
                                      struct in_addr *address, struct in_addr *broadcast,
                                      struct in_addr *netmask) noexcept {
    std::uint8_t local[4], brd[4];
    unsigned prefix_len = 0;
    if (const std::uint32_t status = view->tables.ipv4_info(name, local, brd, prefix_len))
        return status;
    std::memcpy(&address->s_addr, local, 4);
    std::memcpy(&broadcast->s_addr, brd, 4);
    netmask->s_addr = htonl(adrsvc::validate::leading_bits(prefix_len > 32 ? 32 : prefix_len));
    return ADRSVC_OK;
}

uint32_t adrsvc_kernel_view_address_state(const adrsvc_kernel_view *view, const ip_addr *addr,
                                          uint32_t after_kernel_index,
                                          adrsvc_kernel_address_state *state) noexcept {
    return address_state(view->tables, *addr, after_kernel_index, *state);
}

uint32_t adrsvc_kernel_view_link_state(const adrsvc_kernel_view *view, uint32_t kernel_index,
                                       adrsvc_kernel_link_state *state) noexcept {
    return link_state(view->tables, kernel_index, *state);
}

uint32_t adrsvc_kernel_view_default_dev(const adrsvc_kernel_view *view, uint32_t family,
                                        uint32_t *kernel_index) noexcept {
    if (family != ADRSVC_AF_IPV4 && family != ADRSVC_AF_IPV6) return ADRSVC_ERR_INVALID_FAMILY;
    return view->tables.default_device(family, *kernel_index) ? ADRSVC_OK
                                                              : ADRSVC_ERR_NO_DEFAULT_ROUTE;
}

uint32_t adrsvc_kernel_view_open_flags(adrsvc_kernel_view **view, uint32_t flags) noexcept {
    return open_view(view, -1, flags);
}

uint32_t adrsvc_kernel_view_route_get(const adrsvc_kernel_view *view, const ip_addr *dst,
                                      adrsvc_kernel_route *route) noexcept {
    if (dst->family != ADRSVC_AF_IPV4 && dst->family != ADRSVC_AF_IPV6)
        return ADRSVC_ERR_INVALID_FAMILY;
    if (view->routes == nullptr) return system_status(EOPNOTSUPP);
    return view->routes->lookup(*dst, *route, view->tables);
}

}  // extern "C"
