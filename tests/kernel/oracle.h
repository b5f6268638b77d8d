// The oracle of the kernel tests: what the kernel-direct calls and the view
// must answer, worked out from iproute2's JSON alone ("ip -j addr", "ip -j
// route show table all", "ip -j nexthop show").
#ifndef ADRSVC_TEST_ORACLE_H
#define ADRSVC_TEST_ORACLE_H

#include <adrsvc.h>
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "netns.h"

namespace adrsvc::test {

inline constexpr uint32_t kUntouched = 0x5EEDF00Du;  // an output the call must leave alone

inline bool same_address(const std::string &a, const std::string &b) {
    const ip_addr x = address_of(a), y = address_of(b);
    return x.family != 0 && x.family == y.family && std::memcmp(x.addr, y.addr, 16) == 0;
}

inline bool is_link_local(const ip_addr &a) {
    return a.family == ADRSVC_AF_IPV6 && a.addr[0] == 0xFE && (a.addr[1] & 0xC0) == 0x80;
}

struct Expected {
    uint32_t status;
    uint32_t index;
};

// The first interface listing the address; for a link-local one, the
// interface given (*index as the library is asked with it).
inline Expected expected_lookup(const json &interfaces, const std::string &text, if_index given) {
    const ip_addr addr = address_of(text);
    if (is_link_local(addr) && given == 0) return {ADRSVC_ERR_INVALID_ADDR, 0};
    const char *family = addr.family == ADRSVC_AF_IPV4 ? "inet" : "inet6";
    for (const json &iface : interfaces) {
        for (const json &a : iface.value("addr_info", json::array())) {
            if (a.value("family", "") != family || !same_address(a.value("local", ""), text))
                continue;
            const if_index mapped = switch_index(iface["ifname"]);
            if (is_link_local(addr)) {
                if (mapped == given) return {ADRSVC_OK, given};
                continue;
            }
            if (mapped == 0) return {ADRSVC_ERR_NO_SWITCH_NAME, given};
            return {ADRSVC_OK, mapped};
        }
    }
    return {ADRSVC_ERR_ADDR_NOT_FOUND, given};
}

inline bool has_flag(const json &route, const char *flag) {
    for (const json &f : route.value("flags", json::array()))
        if (f == flag) return true;
    return false;
}

// Whether the kernel passes a route over: it is marked dead, or each of its
// next hops is.
inline bool is_dead(const json &route) {
    if (has_flag(route, "dead")) return true;
    if (!route.contains("nexthops")) return false;
    for (const json &hop : route["nexthops"])
        if (!has_flag(hop, "dead")) return false;
    return true;
}

// The nexthop object a route names by id, a group's first member for a
// group; of several next hops the first not dead (else the first); the
// route itself when it names none.
inline const json &next_hop_of(const json &route, const json &nexthops) {
    if (route.contains("nexthops") && !route["nexthops"].empty()) {
        for (const json &hop : route["nexthops"])
            if (!has_flag(hop, "dead")) return hop;
        return route["nexthops"][0];
    }
    if (!route.contains("nhid")) return route;
    auto object = [&](const json &id) -> const json & {
        for (const json &n : nexthops)
            if (n["id"] == id) return n;
        return route;
    };
    const json &named = object(route["nhid"]);
    return named.contains("group") ? object(named["group"][0]["id"]) : named;
}

inline bool is_reject(const json &route) {
    const std::string type = route.value("type", "unicast");
    return type == "blackhole" || type == "unreachable" || type == "prohibit";
}

// The default route the kernel takes from the main table: of the unicast
// and reject routes to "default" without TOS or source prefix, those not
// marked dead, the lowest metric (first of equals); or null.
inline const json *preferred_default(const json &routes) {
    const json *best = nullptr;
    for (const json &r : routes) {
        if (r.value("dst", "") != "default" || r.contains("table") || r.contains("tos") ||
            r.contains("from") || is_dead(r) ||
            (r.value("type", "unicast") != "unicast" && !is_reject(r)))
            continue;
        if (best == nullptr || r.value("metric", 0u) < best->value("metric", 0u)) best = &r;
    }
    return best;
}

// The members of the group a route names, as nexthop objects; empty when it
// names no group.
inline std::vector<json> group_members(const json *route, const json &nexthops) {
    std::vector<json> members;
    if (route == nullptr || !route->contains("nhid")) return members;
    for (const json &n : nexthops)
        if (n["id"] == (*route)["nhid"] && n.contains("group"))
            for (const json &member : n["group"])
                for (const json &m : nexthops)
                    if (m["id"] == member["id"]) members.push_back(m);
    return members;
}

// The preferred default through its nexthop object when it names one; a
// reject names no gateway and no interface.
inline json expected_route(const json &routes, const json &nexthops) {
    const json *best = preferred_default(routes);
    if (best == nullptr)
        return {
            {"status", ADRSVC_ERR_NO_DEFAULT_ROUTE}, {"gateway", nullptr}, {"index", kUntouched}};
    if (is_reject(*best))
        return {{"status", ADRSVC_ERR_NO_GATEWAY}, {"gateway", nullptr}, {"index", 0}};
    const json &hop = next_hop_of(*best, nexthops);
    const uint32_t idx = switch_index(hop.value("dev", ""));
    if (!hop.contains("gateway"))
        return {{"status", ADRSVC_ERR_NO_GATEWAY}, {"gateway", nullptr}, {"index", idx}};
    // Written as the library's answer is, from its bytes.
    const ip_addr gw = address_of(hop["gateway"]);
    return {{"status", ADRSVC_OK},
            {"gateway", text_of(gw.addr, gw.family == ADRSVC_AF_IPV4 ? AF_INET : AF_INET6)},
            {"index", idx}};
}

inline std::string dotted(uint32_t host_order) {
    const in_addr a{htonl(host_order)};
    return text_of(&a, AF_INET);
}

// As ifconfig shows a device or label: the device's first IPv4 address of
// exactly that label.
inline json expected_info(const json &interfaces, const std::string &name) {
    const std::string device = name.substr(0, name.find(':'));
    for (const json &iface : interfaces) {
        if (iface.value("ifname", "") != device) continue;
        for (const json &a : iface.value("addr_info", json::array())) {
            if (a.value("family", "") != "inet" || a.value("label", "") != name) continue;
            const unsigned len = a["prefixlen"];
            return {{"status", ADRSVC_OK},
                    {"address", a["local"]},
                    {"broadcast", a.value("broadcast", "0.0.0.0")},
                    {"netmask", dotted(len == 0 ? 0 : ~0u << (32 - len))}};
        }
    }
    const std::string untouched = dotted(kUntouched);
    return {{"status", ADRSVC_ERR_ADDR_NOT_FOUND},
            {"address", untouched},
            {"broadcast", untouched},
            {"netmask", untouched}};
}

}  // namespace adrsvc::test

#endif
