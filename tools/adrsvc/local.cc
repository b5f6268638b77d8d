// Interface names, address lookup, the default gateway and the management
// port: the kernel's answers over rtnetlink, or with --shell through the
// library's shell commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/route.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "cli.h"
#include "kernel_view.h"
#include "session.h"

namespace adrsvc_tool {

namespace {

// The management port's alias interface, which DHCP configures.
constexpr const char *dhcp_interface = "eth1:0";

// An unnamed temporary file, closed in the commands the shell runs.
FILE *private_tmpfile() {
    int fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        char name[] = "/tmp/adrsvc-errors-XXXXXX";
        fd = mkostemp(name, O_CLOEXEC);
        if (fd >= 0) unlink(name);
    }
    FILE *f = fd >= 0 ? fdopen(fd, "w+") : nullptr;
    if (!f && fd >= 0) close(fd);
    return f;
}

// While it lives, what the library's shell commands write on standard error
// goes to a file of its own; at its end each different line is printed once
// on standard error ("adrsvc: COMMAND: line"), where the commands would have
// printed it once per run (ifconfig, once per value).
class ChildErrors {
public:
    explicit ChildErrors(std::string command) : command_(std::move(command)) {
        std::fflush(stderr);
        file_ = private_tmpfile();
        // Kept out of the commands the shell runs, as the file is.
        saved_ = file_ ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
        if (saved_ >= 0) dup2(fileno(file_), STDERR_FILENO);
    }
    ~ChildErrors() {
        if (saved_ < 0) {
            if (file_) std::fclose(file_);
            return;
        }
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::rewind(file_);
        std::set<std::string> printed;
        char line[512];
        while (std::fgets(line, sizeof line, file_) != nullptr) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            if (!text.empty() && printed.insert(text).second)
                std::fprintf(stderr, "adrsvc: %s: %s\n", command_.c_str(), text.c_str());
        }
        std::fclose(file_);
    }
    ChildErrors(const ChildErrors &) = delete;
    ChildErrors &operator=(const ChildErrors &) = delete;

private:
    std::string command_;
    FILE *file_ = nullptr;
    int saved_ = -1;
};

// One ifconfig value of the alias interface; null when there is none. The
// library writes exactly 16 bytes, NUL-padded, not always NUL-terminated.
json dhcp_value(const char *key) {
    char value[17] = {};
    adrsvc_get_dhcp_ip_info(dhcp_interface, key, value);
    return value[0] ? json(value) : json(nullptr);
}

std::string dotted(const in_addr &a) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The DHCP values of the alias interface from the kernel; null values when
// it holds no IPv4 address.
json dhcp_values() {
    in_addr address{}, broadcast{}, netmask{};
    const uint32_t st = adrsvc_kernel_ipv4_info(dhcp_interface, &address, &broadcast, &netmask);
    if (st == ADRSVC_ERR_ADDR_NOT_FOUND)
        return {{"ip", nullptr}, {"broadcast", nullptr}, {"netmask", nullptr}};
    if (st != ADRSVC_OK) fail(std::string("DHCP values of ") + dhcp_interface, st);
    return {{"ip", dotted(address)},
            {"broadcast", broadcast.s_addr != 0 ? json(dotted(broadcast)) : json(nullptr)},
            {"netmask", dotted(netmask)}};
}

std::string text_or_dash(const json &v) { return v.is_null() ? "-" : v.get<std::string>(); }

// ---- The device behind "a device of no switch name" -----------------------
// The kernel-direct calls answer with switch interfaces only; to name the
// device of their other answers the kernel's own lists are read again here.
// A device is named only when it has no switch name itself and every
// candidate agrees, else the message stays without a name.

bool has_switch_name(const std::string &device) {
    if_index idx = 0;
    return adrsvc_kifname2ifindex(device.c_str(), &idx) == 0 && idx != 0;
}

// "NAME", or "" when candidates is not one device of no switch name.
std::string only_device(const std::set<std::string> &candidates) {
    if (candidates.size() != 1 || has_switch_name(*candidates.begin())) return "";
    return *candidates.begin();
}

// The device holding addr first in the kernel's list (an alias label names
// its device: device names hold no colon).
std::string device_holding(const ip_addr &addr) {
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return "";
    std::set<std::string> first;
    for (const ifaddrs *a = all; a && first.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_name) continue;
        const bool v4 = addr.family == ADRSVC_AF_IPV4 && a->ifa_addr->sa_family == AF_INET &&
                        std::memcmp(&reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr,
                                    addr.addr, 4) == 0;
        const bool v6 = addr.family == ADRSVC_AF_IPV6 && a->ifa_addr->sa_family == AF_INET6 &&
                        std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr)->sin6_addr,
                                    addr.addr, 16) == 0;
        if (v4 || v6)
            first.insert(std::string(a->ifa_name).substr(0, std::strcspn(a->ifa_name, ":")));
    }
    freeifaddrs(all);
    return only_device(first);
}

// 16 bytes from 32 hex digits, as /proc/net/ipv6_route prints addresses.
bool hex_bytes_of(const std::string &hex, uint8_t (&out)[16]) {
    if (hex.size() != 32) return false;
    for (size_t i = 0; i < 16; ++i) {
        const auto [end, ec] =
            std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, out[i], 16);
        if (ec != std::errc{} || end != hex.data() + 2 * i + 2) return false;
    }
    return true;
}

// The devices of the kernel's default routes of family through gateway (or,
// null, through none), as /proc/net/route (IPv4, the main table) and
// /proc/net/ipv6_route list them; rejecting routes do not count.
std::set<std::string> default_route_devices(uint32_t family, const ip_addr *gateway) {
    std::set<std::string> devices;
    const bool v4 = family == ADRSVC_AF_IPV4;
    std::ifstream table(v4 ? "/proc/net/route" : "/proc/net/ipv6_route");
    std::string line;
    if (v4) std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string device, dest, via, word;
        unsigned long flags = 0;
        uint8_t via_bytes[16] = {};
        bool is_default = false;
        if (v4) {
            std::string flag_text, refcnt, use, metric, mask;
            if (!(f >> device >> dest >> via >> flag_text >> refcnt >> use >> metric >> mask))
                continue;
            flags = std::strtoul(flag_text.c_str(), nullptr, 16);
            is_default = dest == "00000000" && mask == "00000000";
            // The kernel prints the address's bytes as one number of this host.
            const uint32_t v = static_cast<uint32_t>(std::strtoul(via.c_str(), nullptr, 16));
            std::memcpy(via_bytes, &v, sizeof v);
        } else {
            std::string dest_len, src, src_len, metric, refcnt, use, flag_text;
            if (!(f >> dest >> dest_len >> src >> src_len >> via >> metric >> refcnt >> use >>
                  flag_text >> device) ||
                !hex_bytes_of(via, via_bytes))
                continue;
            flags = std::strtoul(flag_text.c_str(), nullptr, 16);
            is_default = dest == std::string(32, '0') && dest_len == "00";
        }
        if (!is_default || (flags & RTF_REJECT)) continue;
        const bool through_gateway = flags & RTF_GATEWAY;
        if (gateway ? through_gateway && std::memcmp(via_bytes, gateway->addr, v4 ? 4 : 16) == 0
                    : !through_gateway)
            devices.insert(device);
    }
    return devices;
}

// lookup --kernel --shell: "ip addr" through the library's shell capture.
if_index lookup_by_shell(const ip_addr &addr, const std::string &text) {
    if_index idx = 0;
    int rc;
    {
        ChildErrors errors("lookup");
        rc = adrsvc_ip2ifindex(&addr, &idx);
    }
    if (rc != 0)
        throw QueryError(text + ": the kernel names an interface whose numbers do not parse");
    if (idx == 0)
        throw QueryError(text + ": no kernel interface of a switch name holds the address");
    return idx;
}

// gateway --shell: the IPv4 default gateway from "ip route"; the library
// answers 0 only when a default route names one.
int gateway_by_shell(Invocation &c) {
    in_addr gw{};
    int rc;
    {
        ChildErrors errors("gateway");
        rc = adrsvc_get_default_gw(&gw);
    }
    if (rc != 0) throw QueryError("no default route names an IPv4 gateway");
    ip_addr gateway{ADRSVC_AF_IPV4, {}};
    std::memcpy(gateway.addr, &gw, sizeof gw);
    c.emit({{"ipv4",
             {{"default_route", true},
              {"gateway", address_json(gateway, std::nullopt)},
              {"interface", nullptr}}},
            {"ipv6", nullptr}},
           "IPv4 default gateway " + dotted(gw) + "\n");
    return 0;
}

// The default route of one family, as JSON and as a line ("IPv4 ...");
// false when there is none.
bool default_route(uint32_t family, json &j, std::string &line) {
    const std::string name = family == ADRSVC_AF_IPV4 ? "IPv4" : "IPv6";
    ip_addr gw{};
    if_index idx = 0;
    const uint32_t st = adrsvc_kernel_default_gw(family, &gw, &idx);
    if (st == ADRSVC_ERR_NO_DEFAULT_ROUTE) {
        j = {{"default_route", false}, {"gateway", nullptr}, {"interface", nullptr}};
        line = name + " no default route\n";
        return false;
    }
    if (st != ADRSVC_OK && st != ADRSVC_ERR_NO_GATEWAY) fail(name + " default route", st);
    std::string on = idx != 0 ? interface_text(idx) : "a device of no switch name";
    // An IPv4 route through an IPv6 next hop is not in /proc/net/route.
    if (idx == 0 && (st != ADRSVC_OK || gw.family == family)) {
        const std::string device =
            only_device(default_route_devices(family, st == ADRSVC_OK ? &gw : nullptr));
        if (!device.empty()) on = device + ", " + on;
    }
    j = {{"default_route", true},
         {"gateway", st == ADRSVC_OK ? address_json(gw, std::nullopt) : json(nullptr)},
         {"interface", idx != 0 ? interface_json(idx) : json(nullptr)}};
    line = st == ADRSVC_OK ? name + " default gateway " + format_address(gw) + " on " + on + "\n"
                           : name + " default route on " + on + " without a gateway\n";
    return true;
}

}  // namespace

int ifindex(Invocation &c) {
    const if_index idx = interface_index(c.args.name);
    c.emit({{"interface", interface_json(idx)}},
           c.args.name + ": if_index " + hex_index(idx) + "\n");
    return 0;
}

namespace {

// Whether the service's list of the interface idx holds addr.
bool service_list_holds(Invocation &c, if_index idx, const ip_addr &addr) {
    adrsvc_if_addr_list *raw = nullptr;
    const uint32_t st = adrsvc_get_if_inet_addrs(c.session.endpoint(), idx, &raw);
    Owned<adrsvc_if_addr_list> list(raw);
    if (st == ADRSVC_ERR_REJECTED) fail("no interface " + c.args.dev + " on this switch", st);
    if (st != ADRSVC_OK) fail("the addresses of " + c.args.dev, st);
    const std::string wanted = format_address(addr);
    for (uint32_t i = 0, n = ntohl(list->count); i < n; ++i)
        if (format_address(list->entries[i].addr) == wanted) return true;
    return false;
}

// The words of an address's state worth a note in a lookup's text.
std::string state_note(uint32_t flags) {
    std::string note;
    for (const auto &[flag, word] : {std::pair{ADRSVC_KERNEL_ADDR_TENTATIVE, "tentative"},
                                     std::pair{ADRSVC_KERNEL_ADDR_DADFAILED, "dadfailed"},
                                     std::pair{ADRSVC_KERNEL_ADDR_DEPRECATED, "deprecated"}})
        if (flags & flag) {
            note += note.empty() ? ", " : " ";
            note += word;
        }
    return note;
}

}  // namespace

int lookup(Invocation &c) {
    const ip_addr addr = parse_address(c.args.address);
    const std::string text = format_address(addr);
    // A link-local address is looked up on the interface given; any other
    // with --dev only there.
    const if_index dev = c.args.dev.empty() ? 0 : interface_index(c.args.dev);
    const bool link_local =
        addr.family == ADRSVC_AF_IPV6 && addr.addr[0] == 0xFE && (addr.addr[1] & 0xC0) == 0x80;
    if_index idx = dev;
    json state;
    std::string note;
    if (c.args.kernel && c.args.shell) {
        if (dev != 0) throw UsageError("--dev: not with --shell");
        idx = lookup_by_shell(addr, text);
    } else if (c.args.kernel) {
        KernelView view;  // for --dev and for the address's state
        if (dev != 0 && !link_local) {
            if (find_holder(view, addr, dev, true).kind == Holding::none)
                fail(text + ": not held by " + c.args.dev, ADRSVC_ERR_ADDR_NOT_FOUND);
        } else {
            const uint32_t st = adrsvc_kernel_ip2ifindex(&addr, &idx);
            if (st == ADRSVC_ERR_NO_SWITCH_NAME) {
                const std::string device = device_holding(addr);
                if (!device.empty())
                    fail(text + ": held by " + device + ", a device of no switch name", st);
            }
            if (st != ADRSVC_OK) fail(text, st);
        }
        const Held held = find_holder(view, addr, idx, true);
        if (held.kind != Holding::none) {
            const adrsvc_kernel_address_state &s = held.state;
            state = address_state_json(s.flags, s.valid_lifetime, s.preferred_lifetime);
            note = state_note(s.flags);
        }
    } else if (dev != 0 && !link_local) {
        if (!service_list_holds(c, dev, addr))
            fail(text + ": not held by " + c.args.dev, ADRSVC_ERR_ADDR_NOT_FOUND);
    } else {
        if (link_local && dev == 0)
            fail(text + ": a link-local address needs --dev", ADRSVC_ERR_INVALID_ADDR);
        const uint32_t st = adrsvc_inet2ifindex(c.session.endpoint(), &addr, &idx);
        if (st != ADRSVC_OK) fail(text, st);
    }
    json j = {{"address", address_json(addr, std::nullopt)},
              {"through", c.args.kernel ? "kernel" : "service"}};
    j["interface"] = interface_json(idx);
    if (c.args.kernel && !c.args.shell) j["state"] = state;
    c.emit(j, text + ": " + interface_text(idx) + note + "\n");
    return 0;
}

int gateway(Invocation &c) {
    if (c.args.shell) return gateway_by_shell(c);
    json v4, v6;
    std::string line4, line6;
    const bool any =
        default_route(ADRSVC_AF_IPV4, v4, line4) | default_route(ADRSVC_AF_IPV6, v6, line6);
    // -j answers in the same shape when there is none (and exits 1).
    if (!any && c.json_output()) c.emit({{"ipv4", v4}, {"ipv6", v6}}, "");
    if (!any) throw QueryError("the main routing table holds no default route");
    c.emit({{"ipv4", v4}, {"ipv6", v6}}, line4 + line6);
    return 0;
}

int mgmt(Invocation &c) {
    char host[256] = {};
    const uint32_t st = adrsvc_get_hostname(host, sizeof host - 1);
    if (st != ADRSVC_OK) fail("host name", st);
    const if_index port = interface_index("eth1");
    const char *state = interface_up(c, port) ? "up" : "down";
    json dhcp;
    if (c.args.shell) {
        ChildErrors errors("mgmt");
        dhcp = {{"ip", dhcp_value("ip")},
                {"broadcast", dhcp_value("broadcast")},
                {"netmask", dhcp_value("netmask")}};
    } else {
        dhcp = dhcp_values();
    }
    dhcp["interface"] = dhcp_interface;
    c.emit({{"hostname", host},
            {"management_port", {{"interface", interface_json(port)}, {"state", state}}},
            {"dhcp", dhcp}},
           std::string("host name:       ") + host + "\nmanagement port: " + interface_text(port) +
               ", " + state + "\nDHCP (" + dhcp_interface + "): ip " + text_or_dash(dhcp["ip"]) +
               ", broadcast " + text_or_dash(dhcp["broadcast"]) + ", netmask " +
               text_or_dash(dhcp["netmask"]) + "\n");
    return 0;
}

}  // namespace adrsvc_tool
