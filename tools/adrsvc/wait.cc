// wait: returns as soon as a condition of the kernel's tables holds (at once
// when it already does), told by the library's kernel view; exit 1 when
// --timeout passes first.
#include <CLI/CLI.hpp>
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include <adrsvc.h>

#include "cli.h"
#include "kernel_view.h"

namespace adrsvc_tool {

namespace {

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Waits for holds(view) until the deadline (-1: none); whether it held.
template <class Holds>
bool wait_for(const KernelView &view, int64_t timeout_ms, Holds &&holds) {
    const int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        if (holds()) return true;
        const int64_t left = deadline < 0 ? -1 : deadline - now_ms();
        if (deadline >= 0 && left <= 0) return false;
        pollfd ready{adrsvc_kernel_view_fd(view.get()), POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left < 0 ? -1 : std::min<int64_t>(left, 1 << 30))) <
                0 &&
            errno != EINTR)
            throw QueryError(std::string("poll: ") + std::strerror(errno));
        if (const uint32_t st = adrsvc_kernel_view_process(view.get()))
            fail("reading the kernel's changes", st);
    }
}

int64_t timeout_of(const Args &args) {
    return args.wait_timeout.empty()
               ? -1
               : static_cast<int64_t>(parse_seconds_ms(args.wait_timeout, "--timeout"));
}

std::string after(const Args &args) {
    return args.wait_timeout.empty() ? "" : " after " + args.wait_timeout + " s";
}

}  // namespace

void wait_address_args(CLI::App &app, Args &args) {
    app.add_option("ADDRESS", args.address, "IPv4 or IPv6 address")->required();
    app.add_option("--dev", args.dev, "The interface of a link-local address");
    app.add_option("--timeout", args.wait_timeout, "Give up after SECONDS (default: never)")
        ->type_name("SECONDS");
}

void wait_default_route_args(CLI::App &app, Args &args) {
    auto *v4 = app.add_flag("-4", args.ipv4, "An IPv4 default route");
    app.add_flag("-6", args.ipv6, "An IPv6 default route")->excludes(v4);
    app.add_option("--timeout", args.wait_timeout, "Give up after SECONDS (default: never)")
        ->type_name("SECONDS");
}

int wait_address(Invocation &c) {
    const ip_addr addr = parse_address(c.args.address);
    const if_index dev = c.args.dev.empty() ? 0 : interface_index(c.args.dev);
    if (dev == 0 && addr.family == ADRSVC_AF_IPV6 && addr.addr[0] == 0xFE &&
        (addr.addr[1] & 0xC0) == 0x80)
        throw UsageError(c.args.address + ": a link-local address needs --dev");
    const int64_t timeout = timeout_of(c.args);
    KernelView view;
    if_index idx = dev;
    uint32_t st = ADRSVC_ERR_ADDR_NOT_FOUND;
    const bool held = wait_for(view, timeout, [&] {
        idx = dev;
        st = adrsvc_kernel_view_ip2ifindex(view.get(), &addr, &idx);
        // Held also by a device of no switch name (lo, eth0).
        return st == ADRSVC_OK || st == ADRSVC_ERR_NO_SWITCH_NAME;
    });
    if (!held) throw QueryError(c.args.address + ": no device holds it" + after(c.args));
    const bool named = st == ADRSVC_OK;
    c.emit({{"address", address_json(addr, std::nullopt)},
            {"interface", named ? interface_json(idx) : json(nullptr)}},
           c.args.address + " held" + (named ? " by " + interface_text(idx) : "") + "\n");
    return 0;
}

int wait_default_route(Invocation &c) {
    const int64_t timeout = timeout_of(c.args);
    std::vector<uint32_t> families;
    if (!c.args.ipv6) families.push_back(ADRSVC_AF_IPV4);
    if (!c.args.ipv4) families.push_back(ADRSVC_AF_IPV6);
    KernelView view;
    uint32_t found = 0;
    const bool held = wait_for(view, timeout, [&] {
        for (uint32_t family : families) {
            ip_addr gw{};
            if_index idx = 0;
            if (adrsvc_kernel_view_default_gw(view.get(), family, &gw, &idx) !=
                ADRSVC_ERR_NO_DEFAULT_ROUTE) {
                found = family;
                return true;
            }
        }
        return false;
    });
    if (!held) throw QueryError("no default route" + after(c.args));
    const char *name = found == ADRSVC_AF_IPV4 ? "ipv4" : "ipv6";
    c.emit({{"family", name}},
           std::string(found == ADRSVC_AF_IPV4 ? "IPv4" : "IPv6") + " default route present\n");
    return 0;
}

void wait_route_args(CLI::App &app, Args &args) {
    app.add_option("DEST", args.address, "IPv4 or IPv6 destination address")->required();
    app.add_option("--timeout", args.wait_timeout, "Give up after SECONDS (default: never)")
        ->type_name("SECONDS");
}

// A usable route is one that carries traffic: unicast or local, not a
// reject type.
int wait_route(Invocation &c) {
    const ip_addr dst = parse_address(c.args.address);
    const int64_t timeout = timeout_of(c.args);
    KernelView view(ADRSVC_KERNEL_VIEW_ROUTES);
    adrsvc_kernel_route route{};
    const bool held = wait_for(view, timeout, [&] {
        return adrsvc_kernel_view_route_get(view.get(), &dst, &route) == ADRSVC_OK &&
               (route.type == ADRSVC_KERNEL_ROUTE_UNICAST ||
                route.type == ADRSVC_KERNEL_ROUTE_LOCAL);
    });
    if (!held) throw QueryError(c.args.address + ": no usable route covers it" + after(c.args));
    c.emit({{"destination", address_json(dst, std::nullopt)}, {"route", route_json(route)}},
           c.args.address + " routed: " + route_text(route));
    return 0;
}

}  // namespace adrsvc_tool
