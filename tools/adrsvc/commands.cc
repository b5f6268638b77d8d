// The one table of commands: their words, help lines and arguments.
#include <CLI/CLI.hpp>

#include "adrsvc_host.h"
#include "cli.h"

namespace adrsvc_tool {

namespace {

// Returns the option so that the caller decides whether it is required: show ip interface leaves
// the name optional, interface_name_arg does not. CLI11 keeps a reference to name and writes to it
// while parsing, so the string has to outlive the parse. The help text is joined from adjacent
// literals, so the macro must expand to a string literal.
CLI::Option *add_interface_name(CLI::App &app, std::string &name) {
    return app.add_option("NAME", name, "Interface name: " ADRSVC_HOST_IF_NAME_FORMS);
}

void interface_name_arg(CLI::App &app, Args &args) {
    add_interface_name(app, args.name)->required();
}

// Has the signature of Command::declare, so it can stand in the table directly or be called from a
// row that adds more options.
void address_arg(CLI::App &app, Args &args) {
    app.add_option("ADDRESS", args.address, "IPv4 or IPv6 address")->required();
}

// "via NEXTHOP" and "dev NAME" follow the destination in either order.
void route_args(CLI::App &app, Args &args) {
    // Takes both forms as plain text; check_route tells "default" from DEST/LEN when it runs.
    app.add_option("DEST/LEN", args.address,
                   "Destination with its prefix length, or default (0.0.0.0/0, or ::/0 with an "
                   "IPv6 next hop)")
        ->required();
    // Returns the new subcommand so that the other one can be nested beneath it.
    auto via = [&args](CLI::App &parent) {
        CLI::App *sub = parent.add_subcommand("via", "The route's next hop");
        sub->add_option("NEXTHOP", args.nexthop, "Next-hop address")->required();
        return sub;
    };
    auto dev = [&args](CLI::App &parent) {
        CLI::App *sub = parent.add_subcommand("dev", "The route's outgoing interface");
        add_interface_name(*sub, args.dev)->required();
        return sub;
    };
    // Builds both orders as a tree: via with dev beneath it, then dev with via beneath it. Both
    // branches write the same args.nexthop and args.dev, so check_route cannot tell which order
    // was typed. Nothing here makes either word required, so a route may also have just one of
    // them or none.
    dev(*via(app));
    via(*dev(app));
}

constexpr Command table[] = {
    {"show", "Ask the services", nullptr, nullptr},
    {"show ip", "IP addresses of the interfaces", nullptr, nullptr},
    {"show ip interface", "The addresses of one interface (or: show ip interface brief)",
     [](CLI::App &app, Args &args) {
         add_interface_name(app, args.name);
         app.add_option("--shape", args.shape,
                        "napalm: every interface's addresses (or NAME's) as fleet tools' "
                        "get_interfaces_ip gives them, in JSON")
             ->type_name("SHAPE");
     },
     show_ip_interface},
    {"show ip interface brief", "Every interface that holds an address, one line each", nullptr,
     show_ip_interface_brief},
    {"show vsan", "The addresses of one VSAN's interface, or of every VSAN",
     [](CLI::App &app, Args &args) {
         app.add_option("N", args.vsan, "VSAN number, decimal (default: every VSAN)");
     },
     show_vsan},
    {"show vrrp", "Whether this switch is VRRP master for an address", address_arg, show_vrrp},
    {"show vrrp-state", "The VRRP state of an interface, or of one virtual router on it (hex)",
     [](CLI::App &app, Args &args) {
         interface_name_arg(app, args);
         app.add_option("VRID", args.vrid, "Virtual router identifier, decimal 0-255");
     },
     show_vrrp_state},
    {"show context", "Resolve a context identifier (exit 1 when unresolved)",
     [](CLI::App &app, Args &args) {
         app.add_option("ID", args.context,
                        "Context identifier: text of up to 32 bytes, or 0x and up to 64 hex digits")
             ->required();
     },
     show_context},
    {"show mpls", "The MPLS routes for a value (sent and received as a caller's own loop does)",
     [](CLI::App &app, Args &args) {
         app.add_option("VALUE", args.value, "Request value, decimal (unsigned 32-bit)")
             ->required();
     },
     show_mpls},
    {"show intf-address", "The interface-address answer, one-shot and over the transport",
     interface_name_arg, show_intf_address},
    {"check", "Check addresses and routes (exit 1 when refused)", nullptr, nullptr},
    {"check ip", "Is ADDRESS[/LEN] a usable host address",
     [](CLI::App &app, Args &args) {
         app.add_option("ADDRESS[/LEN]", args.address,
                        "IPv4 or IPv6 address, with its prefix length")
             ->required();
     },
     check_ip},
    {"check mask", "Is the IPv4 ADDRESS usable with MASK",
     [](CLI::App &app, Args &args) {
         app.add_option("ADDRESS", args.address, "IPv4 address, dotted")->required();
         app.add_option("MASK", args.mask, "IPv4 mask, dotted")->required();
     },
     check_mask},
    {"check route", "Is DEST/LEN [via NEXTHOP] [dev NAME] a valid route", route_args, check_route},
    {"ifindex", "The interface index of a kernel interface name", interface_name_arg, ifindex},
    {"lookup", "The interface holding a local address, through the service or the kernel",
     [](CLI::App &app, Args &args) {
         address_arg(app, args);
         app.add_flag("--kernel", args.kernel, "Ask the kernel instead of the service");
         app.add_flag("--shell", args.shell, "With --kernel: through ip addr (IPv4 only)")
             ->needs("--kernel");
         app.add_option("--dev", args.dev, "Only on this interface (a link-local address needs it)")
             ->type_name("NAME");
     },
     lookup},
    {"gateway", "The default gateway of each family from the kernel's main routing table",
     [](CLI::App &app, Args &args) {
         app.add_flag("--shell", args.shell, "IPv4 only, through ip route");
     },
     gateway},
    {"mgmt", "Host name, management port state and its DHCP values",
     [](CLI::App &app, Args &args) {
         app.add_flag("--shell", args.shell, "DHCP values through ifconfig");
     },
     mgmt},
    {"monitor", "Print each change of the kernel's links, addresses or routes as it comes",
     monitor_args, monitor},
    {"route", "Routes of the kernel's main table", nullptr, nullptr},
    {"route get", "The route the kernel takes for DEST in its main table", route_get_args,
     route_get},
    {"wait", "Wait until the services or the kernel report a state (exit 1 on timeout)", nullptr,
     nullptr},
    {"wait address",
     "Until ADDRESS is usable (not tentative, not failed, device up; exit 3: DAD failed)",
     wait_address_args, wait_address},
    {"wait default-route", "Until the main table has a default route traffic can take (-4, -6)",
     wait_default_route_args, wait_default_route},
    {"wait route", "Until a usable route of the main table covers DEST", wait_route_args,
     wait_route},
    {"wait vrrp", "Wait until this switch is VRRP master or backup for ADDR (polls every 100 ms)",
     wait_vrrp_args, wait_vrrp},
    {"completion",
     "Print the completion script of bash, zsh or fish, or the commands and their options",
     completion_args, completion},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run, and its length comes
// from the array: a new row needs no count changed.
std::span<const Command> commands() { return table; }

}  // namespace adrsvc_tool
