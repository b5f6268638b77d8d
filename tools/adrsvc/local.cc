// Interface names, address lookup, the default gateway and the management port.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "cli.h"
#include "session.h"

namespace adrsvc_tool {

namespace {

// The management port's alias interface, which DHCP configures.
constexpr const char *dhcp_interface = "eth1:0";

// One ifconfig value of the alias interface; null when there is none. The
// library writes exactly 16 bytes, NUL-padded, not always NUL-terminated.
json dhcp_value(const char *key) {
    char value[17] = {};
    adrsvc_get_dhcp_ip_info(dhcp_interface, key, value);
    return value[0] ? json(value) : json(nullptr);
}

std::string text_or_dash(const json &v) { return v.is_null() ? "-" : v.get<std::string>(); }

}  // namespace

int ifindex(Context &c) {
    const if_index idx = interface_index(c.args.name);
    c.emit({{"interface", interface_json(idx)}},
           c.args.name + ": if_index " + hex_index(idx) + "\n");
    return 0;
}

int lookup(Context &c) {
    const ip_addr addr = parse_address(c.args.address);
    const std::string text = format_address(addr);
    if_index idx = 0;
    if (c.args.kernel) {
        const int rc = adrsvc_ip2ifindex(&addr, &idx);
        if (rc != 0)
            throw QueryError(text + ": the kernel names an interface whose numbers do not parse");
        if (idx == 0)
            throw QueryError(text + ": no kernel interface of a switch name holds the address");
    } else {
        const uint32_t st = adrsvc_inet2ifindex(c.session.endpoint(), &addr, &idx);
        if (st != ADRSVC_OK) fail(text, st);
    }
    json j = {{"address", address_json(addr, std::nullopt)},
              {"through", c.args.kernel ? "kernel" : "service"}};
    j["interface"] = interface_json(idx);
    c.emit(j, text + ": " + interface_text(idx) + "\n");
    return 0;
}

int gateway(Context &c) {
    in_addr gw{};
    if (adrsvc_get_default_gw(&gw) != 0)
        throw QueryError("the routing tables hold no default route");
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &gw, text, sizeof text);
    // The library leaves the address untouched for a default route that
    // names no gateway.
    const bool has_gateway = gw.s_addr != 0;
    ip_addr gateway_addr{ADRSVC_AF_IPV4, {}};
    std::memcpy(gateway_addr.addr, &gw, sizeof gw);
    c.emit({{"default_route", true},
            {"gateway", has_gateway ? address_json(gateway_addr, std::nullopt) : json(nullptr)}},
           has_gateway ? std::string("default gateway ") + text + "\n"
                       : std::string("default route without a gateway\n"));
    return 0;
}

int mgmt(Context &c) {
    char host[256] = {};
    const uint32_t st = adrsvc_get_hostname(host, sizeof host - 1);
    if (st != ADRSVC_OK) fail("host name", st);
    const if_index port = interface_index("eth1");
    const char *state = interface_up(c, port) ? "up" : "down";
    const json dhcp = {{"interface", dhcp_interface},
                       {"ip", dhcp_value("ip")},
                       {"broadcast", dhcp_value("broadcast")},
                       {"netmask", dhcp_value("netmask")}};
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
