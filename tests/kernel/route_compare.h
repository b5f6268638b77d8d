// Route answers of the view and of adrsvc_kernel_route_get as JSON, and the
// oracle of "ip -j route get fibmatch" in the same terms, where the kernel's
// answer is the main table's: what the route tests and the view's
// differential run compare.
#ifndef ADRSVC_TEST_ROUTE_COMPARE_H
#define ADRSVC_TEST_ROUTE_COMPARE_H

#include <adrsvc.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ip_batch.h"
#include "netns.h"

namespace adrsvc::test {

inline json route_hop_json(const adrsvc_kernel_hop &hop) {
    const int af = hop.gateway.family == ADRSVC_AF_IPV6 ? AF_INET6 : AF_INET;
    return {{"gateway", hop.gateway.family ? text_of(hop.gateway.addr, af) : ""},
            {"dev", hop.name},
            {"kernel_index", hop.kernel_index},
            {"index", hop.index},
            {"weight", hop.weight}};
}

inline json route_json(uint32_t status, const adrsvc_kernel_route &r) {
    if (status != ADRSVC_OK) return {{"status", status}};
    const int af = r.destination.family == ADRSVC_AF_IPV6 ? AF_INET6 : AF_INET;
    json hops = json::array();
    for (uint32_t i = 0; i < r.hop_count && i < ADRSVC_KERNEL_ROUTE_HOPS; ++i)
        hops.push_back(route_hop_json(r.hops[i]));
    return {{"status", status},
            {"dst", text_of(r.destination.addr, af) + "/" + std::to_string(r.prefix_len)},
            {"type", r.type},
            {"table", r.table},
            {"protocol", r.protocol},
            {"scope", r.scope},
            {"metric", r.metric},
            {"prefsrc", r.prefsrc.family ? text_of(r.prefsrc.addr, af) : ""},
            {"nhid", r.nexthop_id},
            {"hop_count", r.hop_count},
            {"hops", hops}};
}

inline unsigned route_number_of(const json &value, const std::map<std::string, unsigned> &names,
                                unsigned absent) {
    if (value.is_null()) return absent;
    if (value.is_number()) return value.get<unsigned>();
    const std::string text = value.get<std::string>();
    if (auto it = names.find(text); it != names.end()) return it->second;
    return static_cast<unsigned>(std::stoul(text));
}

// iproute2's answer in our terms, or null where it names no main-table route
// (the local table's own routes). A reject route is told by its errno only.
inline json route_oracle(const std::string &dest, IpReader &ip = fresh_ip()) {
    const std::string out = ip.text("-j", "route get fibmatch " + dest);
    static const std::pair<const char *, unsigned> kErrors[] = {
        {"No route to host", 7}, {"Invalid argument", 6}, {"Permission denied", 8}};
    for (const auto &[text, type] : kErrors)
        if (out.find(text) != std::string::npos) return {{"type", type}};
    if (out.find("Network is unreachable") != std::string::npos) return {{"none", true}};
    const json parsed_out = json::parse(out, nullptr, false);
    if (parsed_out.is_discarded() || !parsed_out.is_array() || parsed_out.empty())
        return {{"unparsed", out}};
    const json &r = parsed_out[0];
    static const std::map<std::string, unsigned> kTypes = {
        {"unicast", 1},     {"local", 2},    {"broadcast", 3}, {"blackhole", 6},
        {"unreachable", 7}, {"prohibit", 8}, {"throw", 9}};
    const unsigned type = route_number_of(r.value("type", json()), kTypes, 1);
    if (r.value("table", "main") != "main" || type == 2 || type == 3) return nullptr;
    std::string dst = r.value("dst", "");
    const bool v6 = dest.find(':') != std::string::npos;
    if (dst == "default") dst = v6 ? "::/0" : "0.0.0.0/0";
    if (dst.find('/') == std::string::npos) dst += v6 ? "/128" : "/32";
    json hops = json::array();
    auto add = [&](const json &h) {
        for (const json &flag : h.value("flags", json::array()))
            if (flag == "dead") return;
        hops.push_back({h.value("gateway", ""), h.value("dev", "")});
    };
    if (r.contains("nexthops"))
        for (const json &h : r["nexthops"]) add(h);
    else if (r.contains("dev") && !r.contains("nhid"))
        add(r);
    static const std::map<std::string, unsigned> kProtocols = {
        {"redirect", 1}, {"kernel", 2}, {"boot", 3}, {"static", 4}, {"ra", 9}, {"dhcp", 16}};
    static const std::map<std::string, unsigned> kScopes = {
        {"global", 0}, {"universe", 0}, {"site", 200}, {"link", 253}, {"host", 254}};
    return {{"dst", dst},
            {"type", type},
            {"protocol", route_number_of(r.value("protocol", json()), kProtocols, 3)},
            {"scope", route_number_of(r.value("scope", json()), kScopes, 0)},
            {"metric", r.value("metric", 0u)},
            {"prefsrc", r.value("prefsrc", "")},
            {"nhid", r.value("nhid", 0u)},
            {"hops", hops}};
}

// Our answer in the oracle's terms.
inline json route_as_oracle(const json &ours) {
    if (ours["status"] != ADRSVC_OK) return {{"none", true}};
    const unsigned type = ours["type"];
    if (type == 6 || type == 7 || type == 8) return {{"type", type}};
    if (type == 9) return {{"none", true}};  // throw: no route in this table
    json hops = json::array();
    if (ours["nhid"] == 0)
        for (const json &h : ours["hops"]) hops.push_back({h["gateway"], h["dev"]});
    return {{"dst", ours["dst"]},           {"type", type},
            {"protocol", ours["protocol"]}, {"scope", ours["scope"]},
            {"metric", ours["metric"]},     {"prefsrc", ours["prefsrc"]},
            {"nhid", ours["nhid"]},         {"hops", hops}};
}

// Sorted the way the library sorts hops: by kernel index, then gateway
// (its family, then its bytes: 2001:db8::fe before 2001:db8:1::fe). The
// indexes come from "ip -j link" of the calling thread's namespace (the
// sysfs mounted is another namespace's).
inline json route_sorted_hops(json oracle_answer, IpReader &ip = fresh_ip()) {
    if (!oracle_answer.contains("hops") || oracle_answer["hops"].size() < 2) return oracle_answer;
    std::map<std::string, unsigned> index_of;
    for (const json &link : ip.read("-j", "link"))
        index_of[link.value("ifname", "")] = link.value("ifindex", 0u);
    struct Keyed {
        unsigned index;
        ip_addr gateway;
        json hop;
    };
    std::vector<Keyed> keyed;
    for (const json &h : oracle_answer["hops"]) {
        const auto found = index_of.find(h[1].get<std::string>());
        keyed.push_back(
            {found == index_of.end() ? 0u : found->second, address_of(h[0].get<std::string>()), h});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        if (a.index != b.index) return a.index < b.index;
        if (a.gateway.family != b.gateway.family) return a.gateway.family < b.gateway.family;
        return std::memcmp(a.gateway.addr, b.gateway.addr, sizeof a.gateway.addr) < 0;
    });
    json hops = json::array();
    for (const Keyed &k : keyed) hops.push_back(k.hop);
    oracle_answer["hops"] = hops;
    return oracle_answer;
}

// Every probe asked of the view, the uncached call and iproute2: the rows
// where they part.
inline json route_differences(const adrsvc_kernel_view *view,
                              const std::vector<std::string> &probes, IpReader &ip = fresh_ip()) {
    json out = json::array();
    for (const std::string &dest : probes) {
        const ip_addr dst = address_of(dest);
        adrsvc_kernel_route a{}, b{};
        const json cached = route_json(adrsvc_kernel_view_route_get(view, &dst, &a), a);
        const json uncached = route_json(adrsvc_kernel_route_get(&dst, &b), b);
        const json told = route_oracle(dest, ip);
        const bool oracle_differs =
            !told.is_null() && route_sorted_hops(told, ip) != route_as_oracle(uncached);
        if (cached != uncached || oracle_differs)
            out.push_back({{"dest", dest}, {"view", cached}, {"uncached", uncached}, {"ip", told}});
    }
    return out;
}

// ... settled: a difference counts only when it stays after the view has
// read everything the kernel sent within a second.
inline json settled_route_differences(adrsvc_kernel_view *view,
                                      const std::vector<std::string> &probes,
                                      IpReader &ip = fresh_ip()) {
    json differ = route_differences(view, probes, ip);
    for (int round = 0; round < 10 && !differ.empty(); ++round) {
        pollfd readable{adrsvc_kernel_view_fd(view), POLLIN, 0};
        poll(&readable, 1, 100);
        adrsvc_kernel_view_process(view);
        differ = route_differences(view, probes, ip);
    }
    return differ;
}

}  // namespace adrsvc::test

#endif
