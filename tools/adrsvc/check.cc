// The check commands: the library's address and route checks, no service.
#include "adrsvc_platform.h"
#include "cli.h"

namespace adrsvc_tool {

namespace {

// The verdict line and record; exit 0 when usable, 1 when refused.
int verdict(Context &c, json j, const std::string &subject, bool usable, uint32_t status) {
    j["usable"] = usable;
    j["status"] = status == ADRSVC_OK ? json(nullptr) : status_json(status);
    std::string text = subject + ": " + (usable ? "usable" : "not usable");
    if (status != ADRSVC_OK) text += ": " + status_text(status);
    c.emit(j, text + "\n");
    return usable ? 0 : 1;
}

}  // namespace

int check_ip(Context &c) {
    const Prefixed p = parse_prefixed(c.args.address, false);
    int valid = 0;
    const uint32_t st = adrsvc_validate_ip(&p.addr, p.prefix_len, &valid);
    json j = {{"address", format_address(p.addr)}};
    std::string subject = format_address(p.addr);
    if (p.has_len) {
        j["prefix_len"] = p.prefix_len;
        subject = format_prefixed(subject, p.prefix_len);
    }
    return verdict(c, j, subject, st == ADRSVC_OK && valid == 1, st);
}

int check_mask(Context &c) {
    const uint32_t address = parse_ipv4(c.args.address, "address");
    const uint32_t mask = parse_ipv4(c.args.mask, "mask");
    int valid = 0;
    const uint32_t st = adrsvc_check_ip_is_valid(address, mask, &valid);
    return verdict(c, {{"address", format_ipv4(address)}, {"mask", format_ipv4(mask)}},
                   format_ipv4(address) + " mask " + format_ipv4(mask),
                   st == ADRSVC_OK && valid == 1, st);
}

int check_route(Context &c) {
    const Prefixed dest = parse_prefixed(c.args.address, true);
    const ip_addr nexthop = c.args.nexthop.empty() ? inet_addr_null : parse_address(c.args.nexthop);
    const if_index iface = c.args.dev.empty() ? 0 : interface_index(c.args.dev);
    const uint32_t st = adrsvc_validate_route(&dest.addr, dest.prefix_len, &nexthop, iface);

    std::string subject = format_prefixed(format_address(dest.addr), dest.prefix_len);
    json j = {{"destination", format_address(dest.addr)}, {"prefix_len", dest.prefix_len}};
    j["nexthop"] = c.args.nexthop.empty() ? json(nullptr) : json(format_address(nexthop));
    j["interface"] = iface ? interface_json(iface) : json(nullptr);
    if (!c.args.nexthop.empty()) subject += " via " + format_address(nexthop);
    if (iface) subject += " dev " + interface_name(iface);
    return verdict(c, j, subject, st == ADRSVC_OK, st);
}

}  // namespace adrsvc_tool
