// show ip interface --shape napalm: the addresses as fleet automation reads
// them from its drivers' get_interfaces_ip, so that such tools read a switch
// with no driver of their own:
//   {"eth1": {"ipv4": {"192.168.10.21": {"prefix_length": 24}}, "ipv6": {}}}
// A bare mapping of interface names: no schema member, which would read as
// an interface.
#include <arpa/inet.h>

#include "cli.h"
#include "session.h"

namespace adrsvc_tool {

int show_ip_interface_shaped(Invocation &c) {
    if (c.args.shape != "napalm")
        throw UsageError("--shape: expected napalm: '" + c.args.shape + "'");
    const bool one = !c.args.name.empty();
    const if_index idx = one ? interface_index(c.args.name) : ADRSVC_IF_INDEX_ALL;
    adrsvc_if_addr_list *raw = nullptr;
    const uint32_t st = adrsvc_get_if_inet_addrs(c.session.endpoint(), idx, &raw);
    Owned<adrsvc_if_addr_list> list(raw);
    if (st == ADRSVC_ERR_REJECTED && one)
        fail("no interface " + c.args.name + " on this switch", st);
    if (st != ADRSVC_OK)
        fail(one ? "the addresses of " + c.args.name : "listing every interface's addresses", st);
    json interfaces = json::object();
    if (one) interfaces[c.args.name] = {{"ipv4", json::object()}, {"ipv6", json::object()}};
    for (uint32_t i = 0, n = ntohl(list->count); i < n; ++i) {
        const adrsvc_if_addr &e = list->entries[i];
        if (e.addr.family != ADRSVC_AF_IPV4 && e.addr.family != ADRSVC_AF_IPV6) continue;
        json &entry = interfaces[interface_name(e.ifindex)];
        if (entry.is_null()) entry = {{"ipv4", json::object()}, {"ipv6", json::object()}};
        entry[e.addr.family == ADRSVC_AF_IPV4 ? "ipv4" : "ipv6"][format_address(e.addr)] = {
            {"prefix_length", ntohl(e.prefix_len)}};
    }
    print_json(interfaces, c.output);
    return 0;
}

}  // namespace adrsvc_tool
