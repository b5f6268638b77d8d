// The view, the uncached calls and the oracle of "ip -j" asked the same
// questions in the calling thread's namespace, and where they disagree.
#ifndef ADRSVC_TEST_COMPARE_H
#define ADRSVC_TEST_COMPARE_H

#include <adrsvc.h>
#include <arpa/inet.h>
#include <poll.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "ip_batch.h"
#include "netns.h"
#include "oracle.h"

namespace adrsvc::test {

// The questions asked of all three: every address "ip -j addr" lists (a
// link-local one on each interface too) and a few no device holds (absent:
// more addresses and names that may be gone), each family's default
// gateway, every device and label. Of thousands of addresses every
// stride-th is asked, each uncached answer being a dump. A row holds the
// question, the uncached answer, the view's and the oracle's.
inline json answers(const adrsvc_kernel_view *view, size_t stride = 1,
                    const std::vector<std::string> &absent = {}, IpReader &ip = fresh_ip()) {
    json out;
    const json interfaces = ip.read("-j", "addr");
    std::vector<std::pair<std::string, if_index>> lookups = {
        {"10.99.0.1", kUntouched}, {"2001:db8:99::1", kUntouched}, {"10.30.9.2", kUntouched}};
    std::vector<std::string> names = {"eth1:9", "nosuch0", ""};
    for (const std::string &text : absent) {
        if (address_of(text).family != 0)
            lookups.push_back({text, kUntouched});
        else
            names.push_back(text);
    }
    for (const json &iface : interfaces) {
        names.push_back(iface["ifname"]);
        size_t n = 0;
        for (const json &a : iface.value("addr_info", json::array())) {
            if (n++ % stride != 0) continue;
            lookups.push_back({a["local"], kUntouched});
            lookups.push_back({a["local"], switch_index(iface["ifname"])});
            if (a.contains("label")) names.push_back(a["label"]);
        }
    }
    for (const auto &[text, given] : lookups) {
        const ip_addr addr = address_of(text);
        if_index a = given, b = given;
        const uint32_t sa = adrsvc_kernel_ip2ifindex(&addr, &a);
        const uint32_t sb = adrsvc_kernel_view_ip2ifindex(view, &addr, &b);
        const Expected want = expected_lookup(interfaces, text, given);
        out["lookups"].push_back({text, given, sa, a, sb, b, want.status, want.index});
    }
    const json nexthops = ip.read("-j", "nexthop show");
    for (uint32_t family : {ADRSVC_AF_IPV4, ADRSVC_AF_IPV6}) {
        ip_addr ga{}, gb{};
        if_index a = kUntouched, b = kUntouched;
        const uint32_t sa = adrsvc_kernel_default_gw(family, &ga, &a);
        const uint32_t sb = adrsvc_kernel_view_default_gw(view, family, &gb, &b);
        const int af = family == ADRSVC_AF_IPV4 ? AF_INET : AF_INET6;
        const json routes =
            ip.read(family == ADRSVC_AF_IPV4 ? "-j -4" : "-j -6", "route show table all");
        out["gateways"].push_back({family, sa, a, text_of(ga.addr, af), sb, b, text_of(gb.addr, af),
                                   expected_route(routes, nexthops)});
    }
    for (const std::string &name : names) {
        const in_addr untouched{htonl(kUntouched)};
        in_addr a[3] = {untouched, untouched, untouched}, b[3] = {a[0], a[1], a[2]};
        const uint32_t sa = adrsvc_kernel_ipv4_info(name.c_str(), &a[0], &a[1], &a[2]);
        const uint32_t sb = adrsvc_kernel_view_ipv4_info(view, name.c_str(), &b[0], &b[1], &b[2]);
        out["infos"].push_back({name, sa, a[0].s_addr, a[1].s_addr, a[2].s_addr, sb, b[0].s_addr,
                                b[1].s_addr, b[2].s_addr, expected_info(interfaces, name)});
    }
    return out;
}

// The rows where the view and the uncached call differ, or the uncached
// call and the oracle.
inline json differences(const json &asked) {
    json out = json::array();
    for (const json &row : asked.value("lookups", json::array()))
        if (row[2] != row[4] || row[3] != row[5] || row[2] != row[6] || row[3] != row[7])
            out.push_back(row);
    for (const json &row : asked.value("gateways", json::array())) {
        const json &want = row[7];
        const bool oracle_agrees = row[1] == want["status"] && row[2] == want["index"] &&
                                   (row[1] != ADRSVC_OK || row[3] == want["gateway"]);
        if (row[1] != row[4] || row[2] != row[5] || row[3] != row[6] || !oracle_agrees)
            out.push_back(row);
    }
    for (const json &row : asked.value("infos", json::array())) {
        bool differ = false;
        for (int i = 1; i <= 4; ++i) differ |= row[i] != row[i + 4];
        const json &want = row[9];
        const auto dotted_at = [&](int i) {
            const in_addr a{row[i].get<uint32_t>()};
            return text_of(&a, AF_INET);
        };
        differ |= row[1] != want["status"] || dotted_at(2) != want["address"] ||
                  dotted_at(3) != want["broadcast"] || dotted_at(4) != want["netmask"];
        if (differ) out.push_back(row);
    }
    return out;
}

// The view processed and compared after a step. The kernel may go on after
// the command returns (a veth's carrier comes up from its link watch, and
// the link-local address with it): what it says then is in the view once
// processed, so a difference counts only when it stays after the view has
// read everything the kernel sent within a second.
inline json settle(adrsvc_kernel_view *view, size_t stride = 1,
                   const std::vector<std::string> &absent = {}, IpReader &ip = fresh_ip()) {
    uint32_t st = adrsvc_kernel_view_process(view);
    json asked = answers(view, stride, absent, ip);
    json differ = differences(asked);
    for (int round = 0; round < 10 && !differ.empty(); ++round) {
        pollfd readable{adrsvc_kernel_view_fd(view), POLLIN, 0};
        poll(&readable, 1, 100);
        st = adrsvc_kernel_view_process(view);
        asked = answers(view, stride, absent, ip);
        differ = differences(asked);
    }
    return {{"status", st}, {"differences", differ}, {"asked", asked}};
}

}  // namespace adrsvc::test

#endif
