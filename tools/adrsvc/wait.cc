// wait: returns as soon as a condition of the kernel's tables holds (at once
// when it already does), told by the library's kernel view; exit 1 when
// --timeout passes first.
#include <CLI/CLI.hpp>
#include <net/if.h>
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

// The monotonic clock keeps a deadline right when the system time is changed during a wait. The
// value is only meaningful as a difference between two calls.
int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Waits for holds(view) until the deadline (-1: none); whether it held.
template <class Holds>
bool wait_for(const KernelView &view, int64_t timeout_ms, Holds &&holds) {
    // The timeout becomes a fixed point in time, so wake-ups that do not satisfy the condition do
    // not extend the wait.
    const int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        // Tested before the time is checked, so a timeout of 0 still succeeds when the condition
        // already holds, and a change read just before the deadline still counts.
        if (holds()) return true;
        const int64_t left = deadline < 0 ? -1 : deadline - now_ms();
        if (deadline >= 0 && left <= 0) return false;
        pollfd ready{adrsvc_kernel_view_fd(view.get()), POLLIN, 0};
        // poll takes an int of milliseconds, so a long wait is cut to 1 << 30, about 12 days; the
        // loop then works out what is left and polls again. A signal is no failure either and
        // leads to another round.
        if (poll(&ready, 1, static_cast<int>(left < 0 ? -1 : std::min<int64_t>(left, 1 << 30))) <
                0 &&
            errno != EINTR)
            throw QueryError(std::string("poll: ") + std::strerror(errno));
        // Brings the view up to date before the condition is tested again; without it the test
        // would keep seeing the old tables.
        if (const uint32_t st = adrsvc_kernel_view_process(view.get()))
            fail("reading the kernel's changes", st);
    }
}

// Without the option the result is -1, which wait_for reads as no deadline.
int64_t timeout_of(const Args &args) {
    return args.wait_timeout.empty()
               ? -1
               : static_cast<int64_t>(parse_seconds_ms(args.wait_timeout, "--timeout"));
}

// Ends the failure message. It is empty without --timeout, but then wait_for has no deadline to
// miss.
std::string after(const Args &args) {
    return args.wait_timeout.empty() ? "" : " after " + args.wait_timeout + " s";
}

}  // namespace

void wait_address_args(CLI::App &app, Args &args) {
    app.add_option("ADDRESS", args.address, "IPv4 or IPv6 address")->required();
    app.add_option("--dev", args.dev, "Only on this interface (a link-local address needs it)")
        ->type_name("NAME");
    app.add_flag("--present", args.present,
                 "Held is enough: also tentative, failed, or on a device that is down");
    app.add_option("--timeout", args.wait_timeout, "Give up after SECONDS (default: never)")
        ->type_name("SECONDS");
}

void wait_default_route_args(CLI::App &app, Args &args) {
    auto *v4 = app.add_flag("-4", args.ipv4, "An IPv4 default route");
    app.add_flag("-6", args.ipv6, "An IPv6 default route")->excludes(v4);
    app.add_flag("--present", args.present,
                 "In the table is enough: also through a device that is down or without carrier");
    app.add_option("--timeout", args.wait_timeout, "Give up after SECONDS (default: never)")
        ->type_name("SECONDS");
}

// An address is usable once duplicate address detection has passed (not
// tentative, unless optimistic; not failed) on a device that is up and
// running: bind() to it then succeeds. A failed detection never ends well,
// so the wait ends.
int wait_address(Invocation &c) {
    const ip_addr addr = parse_address(c.args.address);
    const if_index dev = c.args.dev.empty() ? 0 : interface_index(c.args.dev);
    if (dev == 0 && addr.family == ADRSVC_AF_IPV6 && addr.addr[0] == 0xFE &&
        (addr.addr[1] & 0xC0) == 0x80)
        throw UsageError(c.args.address + ": a link-local address needs --dev");
    const int64_t timeout = timeout_of(c.args);
    KernelView view;
    Held held;
    const bool ended = wait_for(view, timeout, [&] {
        held = find_holder(view, addr, dev, c.args.present);
        return held.kind == Holding::usable || held.kind == Holding::dad_failed;
    });
    const std::string on = dev != 0 ? " on " + c.args.dev : "";
    const adrsvc_kernel_address_state &s = held.state;
    if (held.kind == Holding::dad_failed)
        throw QueryError(c.args.address + ": duplicate address detected on " + s.name, ADRSVC_OK,
                         3);
    if (!ended) {
        std::string why = ": no device holds it";
        if (held.kind != Holding::none) {
            adrsvc_kernel_link_state link{};
            adrsvc_kernel_view_link_state(view.get(), s.kernel_index, &link);
            why = std::string(": not usable: ") +
                  (s.flags & ADRSVC_KERNEL_ADDR_TENTATIVE
                       ? "tentative on " + std::string(s.name)
                       : std::string(s.name) + " is " +
                             (link.flags & IFF_UP ? operstate_name(link.operstate) : "down"));
        }
        throw QueryError(c.args.address + on + why + after(c.args));
    }
    const bool named = s.index != 0;
    c.emit({{"address", address_json(addr, s.prefix_len)},
            {"device", s.name},
            {"interface", named ? interface_json(s.index) : json(nullptr)},
            {"state", address_state_json(s.flags, s.valid_lifetime, s.preferred_lifetime)},
            {"usable",
             !c.args.present || find_holder(view, addr, dev, false).kind == Holding::usable}},
           c.args.address + (c.args.present ? " held by " : " usable on ") +
               (named ? interface_text(s.index) : std::string(s.name)) + "\n");
    return 0;
}

// A default route traffic can take: its device up and running (carrier).
int wait_default_route(Invocation &c) {
    const int64_t timeout = timeout_of(c.args);
    std::vector<uint32_t> families;
    if (!c.args.ipv6) families.push_back(ADRSVC_AF_IPV4);
    if (!c.args.ipv4) families.push_back(ADRSVC_AF_IPV6);
    KernelView view;
    uint32_t found = 0;
    std::string unusable;  // a default route there is, through a device down
    const bool held = wait_for(view, timeout, [&] {
        unusable.clear();
        for (uint32_t family : families) {
            uint32_t device = 0;
            if (adrsvc_kernel_view_default_dev(view.get(), family, &device) != ADRSVC_OK) continue;
            if (c.args.present || device_usable(view, device)) {
                found = family;
                return true;
            }
            adrsvc_kernel_link_state link{};
            adrsvc_kernel_view_link_state(view.get(), device, &link);
            unusable = std::string(" (one through ") + (link.name[0] ? link.name : "no device") +
                       ", " + operstate_name(link.operstate) + ")";
        }
        return false;
    });
    if (!held) throw QueryError("no usable default route" + unusable + after(c.args));
    const char *name = found == ADRSVC_AF_IPV4 ? "ipv4" : "ipv6";
    c.emit({{"family", name}}, std::string(found == ADRSVC_AF_IPV4 ? "IPv4" : "IPv6") +
                                   " default route " + (c.args.present ? "present" : "usable") +
                                   "\n");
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
