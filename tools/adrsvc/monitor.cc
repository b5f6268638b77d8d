// monitor: each change of the kernel's links, addresses or routes as the
// library's kernel view is told it, one line (or one JSON object) each, with
// the state it brings and, where the view held the object, what changed.
#include <CLI/CLI.hpp>
#include <net/if.h>
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <adrsvc.h>

#include "cli.h"
#include "kernel_view.h"

namespace adrsvc_tool {

namespace {

constexpr const char *kKinds[] = {"address", "route", "link"};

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

struct Monitor {
    const Invocation &invocation;
    const KernelView &view;
    std::vector<std::string> only;  // empty: every kind
    uint64_t seq = 0;
};

// The time of a change as UTC in RFC 3339 with microseconds.
std::string timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%06ldZ", now.tv_nsec / 1000);
    return text;
}

// A device's state as a change record tells it, before or after.
struct LinkFields {
    uint32_t flags, operstate, carrier, mtu, master;
};

LinkFields after_of(const adrsvc_kernel_change &c) {
    return {c.link_flags, c.operstate, c.carrier, c.mtu, c.master};
}
LinkFields before_of(const adrsvc_kernel_change &c) {
    return {c.link_flags_before, c.operstate_before, c.carrier_before, c.mtu_before,
            c.master_before};
}

std::string master_name(const KernelView &view, uint32_t master) {
    adrsvc_kernel_link_state link{};
    if (adrsvc_kernel_view_link_state(view.get(), master, &link) == ADRSVC_OK && link.name[0])
        return link.name;
    return "#" + std::to_string(master);
}

// The fields in the order they are printed: JSON name, text of the value.
struct Field {
    const char *name;
    json value;
    std::string text;
};

std::vector<Field> link_fields(const KernelView &view, const LinkFields &f) {
    const bool up = f.flags & IFF_UP;
    const std::string master = f.master != 0 ? master_name(view, f.master) : "";
    return {{"admin_up", up, up ? "admin up" : "admin down"},
            {"operstate", operstate_name(f.operstate),
             std::string("operstate ") + operstate_name(f.operstate)},
            {"carrier", f.carrier != 0, f.carrier ? "carrier on" : "carrier off"},
            {"mtu", f.mtu, "mtu " + std::to_string(f.mtu)},
            {"master", master.empty() ? json(nullptr) : json(master),
             "master " + (master.empty() ? std::string("none") : master)}};
}

json fields_json(const std::vector<Field> &fields) {
    json j = json::object();
    for (const Field &f : fields) j[f.name] = f.value;
    return j;
}

// "what changed" of a link or an address change: the names of the fields
// whose value differs from before, and the text of their values before.
struct Changes {
    json names = json::array();
    std::string was;
};

Changes link_changes(const std::vector<Field> &after, const std::vector<Field> &before) {
    Changes c;
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i].value == before[i].value) continue;
        c.names.push_back(after[i].name);
        if (!c.was.empty()) c.was += ", ";
        c.was += before[i].text;
    }
    return c;
}

json change_json(const Monitor &m, const adrsvc_kernel_change &c) {
    json j = {{"kind", kind_word(c.kind)}, {"time", timestamp()}, {"seq", m.seq}};
    if (c.kind == ADRSVC_KERNEL_CHANGE_RELOAD) return j;
    j["action"] = c.action == ADRSVC_KERNEL_CHANGE_NEW ? "new" : "del";
    j["device"] = c.name[0] != '\0' ? json(std::string(c.name)) : json(nullptr);
    j["interface"] = c.index != 0 ? interface_json(c.index) : json(nullptr);
    if (c.kind == ADRSVC_KERNEL_CHANGE_LINK) {
        const auto after = link_fields(m.view, after_of(c));
        j["link"] = fields_json(after);
        if (c.before_known) {
            const auto before = link_fields(m.view, before_of(c));
            j["before"] = fields_json(before);
            j["changed"] = link_changes(after, before).names;
        } else {
            j["before"] = nullptr;
            j["changed"] = nullptr;
        }
    }
    if (c.kind == ADRSVC_KERNEL_CHANGE_ADDRESS) {
        j["address"] = address_json(c.address, c.prefix_len);
        j["state"] = address_state_json(c.address_flags, c.valid_lifetime, c.preferred_lifetime);
        j["before"] = c.before_known ? json{{"flags", address_flags_json(c.address_flags_before)}}
                                     : json(nullptr);
        j["changed"] = c.before_known
                           ? (c.address_flags == c.address_flags_before ? json::array()
                                                                        : json::array({"flags"}))
                           : json(nullptr);
    }
    if (c.kind == ADRSVC_KERNEL_CHANGE_ROUTE) {
        j["destination"] = address_json(c.address, c.prefix_len);
        j["gateway"] =
            c.gateway.family != 0 ? address_json(c.gateway, std::nullopt) : json(nullptr);
        j["table"] = c.table;
        j["metric"] = c.metric;
    }
    return j;
}

std::string change_text(const Monitor &m, const adrsvc_kernel_change &c) {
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
    if (c.kind == ADRSVC_KERNEL_CHANGE_LINK) {
        const auto after = link_fields(m.view, after_of(c));
        std::string state;
        for (const Field &f : after) {
            if (!state.empty()) state += ", ";
            state += f.text;
        }
        line += ": " + state;
        if (c.before_known) {
            const Changes changed = link_changes(after, link_fields(m.view, before_of(c)));
            if (!changed.was.empty()) line += " (was " + changed.was + ")";
        }
    }
    if (c.kind == ADRSVC_KERNEL_CHANGE_ADDRESS) {
        const std::string flags = address_flags_text(c.address_flags);
        if (!flags.empty()) line += ": " + flags;
        if (c.before_known && c.address_flags_before != c.address_flags) {
            const std::string before = address_flags_text(c.address_flags_before);
            line += " (was " + (before.empty() ? std::string("no flags") : before) + ")";
        }
    }
    return line + "\n";
}

void print_change(void *context, const adrsvc_kernel_change *change) {
    auto &m = *static_cast<Monitor *>(context);
    if (change->kind != ADRSVC_KERNEL_CHANGE_RELOAD && !m.only.empty()) {
        bool wanted = false;
        for (const std::string &kind : m.only) wanted |= kind == kind_word(change->kind);
        if (!wanted) return;
    }
    ++m.seq;
    m.invocation.emit(change_json(m, *change), change_text(m, *change));
}

// A kind of change, or a unique prefix of one ("addr", "l").
std::string kind_named(const std::string &word) {
    std::string found;
    for (const char *kind : kKinds)
        if (!word.empty() && std::string(kind).starts_with(word)) found = kind;
    if (found.empty())
        throw UsageError("not address, route or link (or a prefix of one): '" + word + "'");
    return found;
}

}  // namespace

void monitor_args(CLI::App &app, Args &args) {
    app.add_option("WHAT", args.what,
                   "address, route, link, or several (prefixes too; default: all three)");
}

int monitor(Invocation &c) {
    std::vector<std::string> only;
    for (const std::string &word : c.args.what) only.push_back(kind_named(word));
    KernelView view;
    Monitor m{c, view, only};
    adrsvc_kernel_view_set_callback(view.get(), print_change, &m);
    for (;;) {
        pollfd ready{adrsvc_kernel_view_fd(view.get()), POLLIN, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR)
            throw QueryError(std::string("poll: ") + std::strerror(errno));
        if (const uint32_t st = adrsvc_kernel_view_process(view.get()))
            fail("reading the kernel's changes", st);
        // Each batch is seen as it comes, also through a pipe; a reader gone
        // ends the run.
        if (std::fflush(stdout) != 0) return 0;
    }
}

}  // namespace adrsvc_tool
