// monitor: each change of the kernel's links, addresses or routes as the
// library's kernel view is told it, one line (or one JSON object) each.
#include <CLI/CLI.hpp>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <adrsvc.h>

#include "cli.h"
#include "kernel_view.h"

namespace adrsvc_tool {

namespace {

// A reload, and a kind not listed here, reads "reload". The other words must stay the same as
// those monitor_args accepts, because print_change compares them as strings to filter.
const char *kind_word(uint32_t kind) {
    switch (kind) {
        case ADRSVC_KERNEL_CHANGE_LINK:
            return "link";
        case ADRSVC_KERNEL_CHANGE_ADDRESS:
            return "address";
        case ADRSVC_KERNEL_CHANGE_ROUTE:
            return "route";
        default:
            return "reload";
    }
}

// Handed to print_change as its untyped context. It refers to the invocation rather than copying
// it, so the invocation has to outlive it.
struct Monitor {
    const Invocation &invocation;
    std::string only;  // "" every kind
    bool write_failed = false;
};

json change_json(const adrsvc_kernel_change &c) {
    json j = {{"kind", kind_word(c.kind)},
              {"action", c.action == ADRSVC_KERNEL_CHANGE_NEW ? "new" : "del"}};
    // A reload stands for no single change, so the action set above is dropped and the object
    // holds its kind alone.
    if (c.kind == ADRSVC_KERNEL_CHANGE_RELOAD) return {{"kind", "reload"}};
    // An empty name or an index of 0 means the value is not known; the key stays, with null, so
    // readers find the same keys in each change of a kind.
    j["device"] = c.name[0] != '\0' ? json(std::string(c.name)) : json(nullptr);
    j["interface"] = c.index != 0 ? interface_json(c.index) : json(nullptr);
    if (c.kind == ADRSVC_KERNEL_CHANGE_ADDRESS)
        j["address"] = address_json(c.address, c.prefix_len);
    if (c.kind == ADRSVC_KERNEL_CHANGE_ROUTE) {
        j["destination"] = address_json(c.address, c.prefix_len);
        // Family 0 marks a route without a gateway.
        j["gateway"] =
            c.gateway.family != 0 ? address_json(c.gateway, std::nullopt) : json(nullptr);
        j["table"] = c.table;
        j["metric"] = c.metric;
    }
    return j;
}

// Builds the line from left to right. A new link named eth0 with index 0 gives "link new eth0";
// for an address or a route the name follows "dev" instead, and an empty name shows as "?".
std::string change_text(const adrsvc_kernel_change &c) {
    if (c.kind == ADRSVC_KERNEL_CHANGE_RELOAD)
        return "reload: changes were lost, every table was read again\n";
    std::string line = std::string(kind_word(c.kind)) + " " +
                       (c.action == ADRSVC_KERNEL_CHANGE_NEW ? "new" : "del");
    if (c.kind == ADRSVC_KERNEL_CHANGE_ADDRESS)
        line += " " + format_prefixed(format_address(c.address), c.prefix_len);
    if (c.kind == ADRSVC_KERNEL_CHANGE_ROUTE) {
        line += " " + format_prefixed(format_address(c.address), c.prefix_len);
        if (c.gateway.family != 0) line += " via " + format_address(c.gateway);
    }
    const std::string device = c.name[0] != '\0' ? c.name : "?";
    line += (c.kind == ADRSVC_KERNEL_CHANGE_LINK ? " " : " dev ") + device;
    if (c.index != 0) line += " (if_index " + hex_index(c.index) + ")";
    if (c.kind == ADRSVC_KERNEL_CHANGE_ROUTE)
        line += " table " + std::to_string(c.table) + " metric " + std::to_string(c.metric);
    return line + "\n";
}

void print_change(void *context, const adrsvc_kernel_change *change) {
    auto &m = *static_cast<Monitor *>(context);
    // A reload passes whatever filter was chosen, since the lost changes may have been of that
    // kind.
    if (!m.only.empty() && change->kind != ADRSVC_KERNEL_CHANGE_RELOAD &&
        m.only != kind_word(change->kind))
        return;
    m.invocation.emit(change_json(*change), change_text(*change));
}

}  // namespace

void monitor_args(CLI::App &app, Args &args) {
    app.add_option("WHAT", args.what, "address, route or link (default: all three)")
        ->check([](const std::string &what) {
            // CLI11 takes an empty string as acceptance and other text as the error message.
            return what == "address" || what == "route" || what == "link"
                       ? std::string()
                       : "not address, route or link: '" + what + "'";
        });
}

int monitor(Invocation &c) {
    KernelView view;
    Monitor m{c, c.args.what};
    adrsvc_kernel_view_set_callback(view.get(), print_change, &m);
    for (;;) {
        pollfd ready{adrsvc_kernel_view_fd(view.get()), POLLIN, 0};
        // A signal that interrupts the wait is no failure: the loop goes on to process and flush,
        // then waits again.
        if (poll(&ready, 1, -1) < 0 && errno != EINTR)
            throw QueryError(std::string("poll: ") + std::strerror(errno));
        // Runs before the flush below, so that lines print_change has put in the output buffer go
        // out with their batch.
        if (const uint32_t st = adrsvc_kernel_view_process(view.get()))
            fail("reading the kernel's changes", st);
        // Each batch is seen as it comes, also through a pipe; a reader gone
        // ends the run.
        if (std::fflush(stdout) != 0) return 0;
    }
}

}  // namespace adrsvc_tool
