// The check commands: the library's address and route checks, no service.
#include <adrsvc_platform.h>
#include "cli.h"

namespace adrsvc_tool {

namespace {

// The checks answer "not usable" without a status for an address in one of
// the ranges no host may hold.
constexpr const char *range_reason =
    "not a unicast host address (unspecified, loopback, multicast or reserved range)";

// The verdict line and record; exit 0 when usable, 1 when refused.
int verdict(Invocation &c, json j, const std::string &subject, bool usable, uint32_t status) {
    const std::string reason = usable                ? ""
                               : status == ADRSVC_OK ? range_reason
                                                     : status_text(status);
    // All three keys are set on every path, with null where there is nothing to tell, so the
    // object keeps one shape.
    j["usable"] = usable;
    j["status"] = status == ADRSVC_OK ? json(nullptr) : status_json(status);
    j["reason"] = usable ? json(nullptr) : json(reason);
    c.emit(j, subject + ": " + (usable ? "usable" : "not usable: " + reason) + "\n");
    return usable ? 0 : 1;
}

}  // namespace

int check_ip(Invocation &c) {
    // The length is optional here. prefix_len goes to the library either way; has_len only decides
    // whether the output shows a length.
    const Prefixed p = parse_prefixed(c.args.address, false);
    int valid = 0;
    const uint32_t st = adrsvc_validate_ip(&p.addr, p.prefix_len, &valid);
    std::string subject = format_address(p.addr);
    if (p.has_len) subject = format_prefixed(subject, p.prefix_len);
    return verdict(
        c,
        {{"address",
          address_json(p.addr, p.has_len ? std::optional<int64_t>(p.prefix_len) : std::nullopt)}},
        subject, st == ADRSVC_OK && valid == 1, st);
}

// The address text is parsed twice: as a number for the check and the text line, and as a record
// because address_json takes no number.
int check_mask(Invocation &c) {
    const uint32_t address = parse_ipv4(c.args.address, "address");
    const uint32_t mask = parse_ipv4(c.args.mask, "mask");
    int valid = 0;
    const uint32_t st = adrsvc_check_ip_is_valid(address, mask, &valid);
    return verdict(c,
                   {{"address", address_json(parse_address(c.args.address), std::nullopt)},
                    {"mask", format_ipv4(mask)}},
                   format_ipv4(address) + " mask " + format_ipv4(mask),
                   st == ADRSVC_OK && valid == 1, st);
}

int check_route(Invocation &c) {
    const ip_addr nexthop = c.args.nexthop.empty() ? inet_addr_null : parse_address(c.args.nexthop);
    // "default" is the all-zero destination of length 0, in the next hop's
    // family (IPv4 without one).
    const Prefixed dest = c.args.address != "default"        ? parse_prefixed(c.args.address, true)
                          : nexthop.family == ADRSVC_AF_IPV6 ? Prefixed{inet_addr_null6, 0, true}
                                                             : Prefixed{inet_addr_null4, 0, true};
    const if_index iface = c.args.dev.empty() ? 0 : interface_index(c.args.dev);
    const uint32_t st = adrsvc_validate_route(&dest.addr, dest.prefix_len, &nexthop, iface);

    std::string subject = format_prefixed(format_address(dest.addr), dest.prefix_len);
    json j = {{"destination", address_json(dest.addr, dest.prefix_len)}};
    j["nexthop"] = c.args.nexthop.empty() ? json(nullptr) : address_json(nexthop, std::nullopt);
    j["interface"] = iface ? interface_json(iface) : json(nullptr);
    if (!c.args.nexthop.empty()) subject += " via " + format_address(nexthop);
    if (iface) subject += " dev " + interface_name(iface);
    // Usable is exactly an ADRSVC_OK status here, so a refused route always gets its reason from
    // the status.
    return verdict(c, j, subject, st == ADRSVC_OK, st);
}

}  // namespace adrsvc_tool
