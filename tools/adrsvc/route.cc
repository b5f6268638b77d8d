// route get: the route the kernel takes for a destination in its main table,
// and the one shape of a route that route get and wait route print.
#include <CLI/CLI.hpp>

#include <string>

#include <adrsvc.h>

#include "cli.h"
#include "scope.h"

namespace adrsvc_tool {

namespace {

std::string type_name(uint32_t type) {
    switch (type) {
        case ADRSVC_KERNEL_ROUTE_UNICAST:
            return "unicast";
        case ADRSVC_KERNEL_ROUTE_LOCAL:
            return "local";
        case ADRSVC_KERNEL_ROUTE_BLACKHOLE:
            return "blackhole";
        case ADRSVC_KERNEL_ROUTE_UNREACHABLE:
            return "unreachable";
        case ADRSVC_KERNEL_ROUTE_PROHIBIT:
            return "prohibit";
        case ADRSVC_KERNEL_ROUTE_THROW:
            return "throw";
        default:
            return "type " + std::to_string(type);
    }
}

// The protocol and scope words ip prints, else the number.
std::string protocol_name(uint32_t protocol) {
    switch (protocol) {
        case 1:
            return "redirect";
        case 2:
            return "kernel";
        case 3:
            return "boot";
        case 4:
            return "static";
        case 9:
            return "ra";
        case 16:
            return "dhcp";
        default:
            return std::to_string(protocol);
    }
}

std::string scope_name(uint32_t scope) {
    const std::string_view word = scope_word(scope);
    return word.empty() ? std::to_string(scope) : std::string(word);
}

std::string hop_text(const adrsvc_kernel_hop &hop) {
    std::string text;
    if (hop.gateway.family != 0) text += " via " + format_address(hop.gateway);
    if (hop.name[0] != '\0') text += std::string(" dev ") + hop.name;
    if (hop.index != 0) text += " (if_index " + hex_index(hop.index) + ")";
    return text;
}

json hop_json(const adrsvc_kernel_hop &hop) {
    return {
        {"gateway", hop.gateway.family ? address_json(hop.gateway, std::nullopt) : json(nullptr)},
        {"device", hop.name[0] ? json(hop.name) : json(nullptr)},
        {"interface", hop.index ? interface_json(hop.index) : json(nullptr)},
        {"weight", hop.weight}};
}

}  // namespace

json route_json(const adrsvc_kernel_route &route) {
    json hops = json::array();
    for (uint32_t i = 0; i < route.hop_count && i < ADRSVC_KERNEL_ROUTE_HOPS; ++i)
        hops.push_back(hop_json(route.hops[i]));
    return {{"destination", address_json(route.destination, route.prefix_len)},
            {"type", type_name(route.type)},
            {"table", route.table},
            {"protocol", protocol_name(route.protocol)},
            {"scope", scope_name(route.scope)},
            {"metric", route.metric},
            {"preferred_source",
             route.prefsrc.family ? address_json(route.prefsrc, std::nullopt) : json(nullptr)},
            {"nexthop_id", route.nexthop_id ? json(route.nexthop_id) : json(nullptr)},
            {"hop_count", route.hop_count},
            {"hops", hops}};
}

// As ip route get prints it: one line, and a line per hop of a multipath
// route.
std::string route_text(const adrsvc_kernel_route &route) {
    std::string text;
    if (route.type != ADRSVC_KERNEL_ROUTE_UNICAST) text += type_name(route.type) + " ";
    text += format_prefixed(format_address(route.destination), route.prefix_len);
    if (route.nexthop_id != 0) text += " nhid " + std::to_string(route.nexthop_id);
    if (route.hop_count == 1) text += hop_text(route.hops[0]);
    if (route.protocol != 3) text += " proto " + protocol_name(route.protocol);
    if (route.scope != 0) text += " scope " + scope_name(route.scope);
    if (route.metric != 0) text += " metric " + std::to_string(route.metric);
    if (route.prefsrc.family != 0) text += " src " + format_address(route.prefsrc);
    text += "\n";
    if (route.hop_count > 1) {
        for (uint32_t i = 0; i < route.hop_count && i < ADRSVC_KERNEL_ROUTE_HOPS; ++i)
            text += "    nexthop" + hop_text(route.hops[i]) + " weight " +
                    std::to_string(route.hops[i].weight) + "\n";
        if (route.hop_count > ADRSVC_KERNEL_ROUTE_HOPS)
            text +=
                "    and " + std::to_string(route.hop_count - ADRSVC_KERNEL_ROUTE_HOPS) + " more\n";
    }
    return text;
}

void route_get_args(CLI::App &app, Args &args) {
    app.add_option("DEST", args.address, "IPv4 or IPv6 destination address")->required();
}

int route_get(Invocation &c) {
    const ip_addr dst = parse_address(c.args.address);
    adrsvc_kernel_route route{};
    if (const uint32_t st = adrsvc_kernel_route_get(&dst, &route)) fail(c.args.address, st);
    c.emit(route_json(route), route_text(route));
    return 0;
}

}  // namespace adrsvc_tool
