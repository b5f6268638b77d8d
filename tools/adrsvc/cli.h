// The adrsvc command: what its commands share.
#ifndef ADRSVC_TOOL_CLI_H
#define ADRSVC_TOOL_CLI_H

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <adrsvc.h>

namespace CLI {
class App;
}

namespace adrsvc_tool {

using nlohmann::json;

// Bad input on the command line: one line on standard error, exit 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A query or lookup that did not answer: one line on standard error, exit 1.
// status is the library's status when there is one (ADRSVC_OK otherwise).
// exit_code: another exit status for an answer of its own kind (a wait that
// can never end well).
struct QueryError : std::runtime_error {
    explicit QueryError(const std::string &what, uint32_t status = ADRSVC_OK, int exit_code = 1)
        : std::runtime_error(what), status(status), exit_code(exit_code) {}
    uint32_t status;
    int exit_code;
};

class Session;

// Everything a command may take from its command line; each command binds the
// fields it uses.
struct Args {
    std::string name;     // interface name
    std::string address;  // ADDRESS, ADDRESS[/LEN] or DEST/LEN
    std::string mask;
    std::string nexthop;  // check route ... via NEXTHOP
    std::string dev;      // check route ... dev NAME
    std::string context;
    // Numbers stay text until the command reads them as decimals.
    std::string vsan;  // empty: every VSAN
    std::string vrid;  // empty: the whole interface
    std::string value;
    std::string vrrp_state;    // wait vrrp: master or backup
    std::string wait_timeout;  // wait: seconds, empty for the default
    bool kernel = false;
    bool shell = false;             // the library's shell calls instead of its kernel-direct ones
    std::vector<std::string> what;  // monitor: address, route, link (prefixes); empty: all
    bool ipv4 = false, ipv6 = false;
    bool present = false;  // wait: present is enough, usable or not
    std::string shape;     // show ip interface --shape: another JSON shape; empty: ours
};

// The options every command takes.
struct Output {
    bool json = false;
    bool pretty = false;  // with json: indented, as it is anyway on a terminal
};

// One run of a command: where its queries go, its arguments and its output
// options.
struct Invocation {
    Session &session;
    const Args &args;
    const Output &output;

    bool json_output() const { return output.json; }
    // Prints the JSON form (with its schema version) or the text form of a
    // command's answer.
    void emit(json data, const std::string &text) const;
};

// Prints data as the JSON form prints it: compact, or indented with
// --pretty or on a terminal.
void print_json(const json &data, const Output &output);

// show ip interface --shape: the addresses in another tool's JSON shape.
int show_ip_interface_shaped(Invocation &);

using Handler = int (*)(Invocation &);

// One command: its words, its help line, how it declares its arguments and
// the handler that runs it (returning the exit code).
struct Command {
    const char *path;
    const char *help;
    void (*declare)(CLI::App &, Args &);
    Handler run;
};

std::span<const Command> commands();

// ---- Shared helpers: what is printed (format.cc), read (parse.cc) and where
// the answer goes (output.cc) -------------------------------------------------

// A status code's name and its meaning (a system status with its errno text).
std::string status_name(uint32_t status);
std::string status_meaning(uint32_t status);
// "NAME (meaning)".
std::string status_text(uint32_t status);
json status_json(uint32_t status);
// Throws QueryError "what: NAME (meaning)".
[[noreturn]] void fail(const std::string &what, uint32_t status);
// For a call that hands back only a null pointer on failure: throws
// QueryError for the transport failure the call left in errno (set to 0
// before the call), else "what: otherwise".
[[noreturn]] void fail_from_errno(const std::string &what, const std::string &otherwise);

// An unsigned decimal (leading zeros allowed, no sign, no other base) up to
// max; UsageError naming what otherwise.
uint64_t parse_decimal(const std::string &text, uint64_t max, const char *what);
// Decimal seconds with at most 3 decimals ("2", "0.5"), more than 0 and at
// most a day, in ms; UsageError naming what otherwise.
uint64_t parse_seconds_ms(const std::string &seconds, const char *what);

// Address text forms: IPv4 dotted or IPv6 as "ip addr" prints them.
ip_addr parse_address(const std::string &text);
struct Prefixed {
    ip_addr addr;
    uint32_t prefix_len;
    bool has_len;
};
Prefixed parse_prefixed(const std::string &text, bool len_required);
// IPv4 only: the address as a number, first octet most significant.
uint32_t parse_ipv4(const std::string &text, const char *what);
std::string format_address(const ip_addr &addr);
// The one JSON shape of an address: {"address", "prefix_len" (null when the
// value has none), "family"}.
json address_json(const ip_addr &addr, std::optional<int64_t> prefix_len);
// "ADDRESS/LEN".
std::string format_prefixed(const std::string &address, int64_t prefix_len);
std::string format_ipv4(uint32_t address);

// Interface names and indexes: the host platform's names of the indexes.
if_index interface_index(const std::string &name);
std::string interface_name(if_index idx);
std::string hex_index(if_index idx);
// The one JSON shape of an interface: {"name", "if_index"}.
json interface_json(if_index idx);
// "name (if_index 0x...)".
std::string interface_text(if_index idx);

// Bytes as hex: spaced pairs for text ("0a 14"), one run of digits for JSON.
std::string hex_bytes(std::span<const uint8_t> bytes);
std::string hex_json(std::span<const uint8_t> bytes);

// is_interface_up, whose failure messages the library prints on standard
// output; with JSON output they go to standard error instead.
bool interface_up(const Invocation &invocation, if_index idx);

// The name of a kernel IF_OPER_* value (RFC 2863) as ip prints it, in lower
// case (link_state.cc).
const char *operstate_name(unsigned state);

// The kernel's operational state of every device, read once (link_state.cc):
// of(idx) is that of idx's kernel device ("up", "down", "lowerlayerdown",
// "dormant", "testing", "notpresent", "unknown"), "absent" when there is no
// such device, "unknown" when the kernel could not be asked.
class LinkStates {
public:
    LinkStates();
    std::string of(if_index idx) const;

private:
    std::map<std::string, std::string> states_;
    bool read_ = false;
};

// Blocks handed out by the library are the caller's to free.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// ---- The commands (show.cc, check.cc, local.cc) ---------------------------

int show_ip_interface_brief(Invocation &);
int show_ip_interface(Invocation &);
int show_vsan(Invocation &);
int show_vrrp(Invocation &);
int show_vrrp_state(Invocation &);
int show_context(Invocation &);
int show_mpls(Invocation &);
int show_intf_address(Invocation &);
int check_ip(Invocation &);
int check_mask(Invocation &);
int check_route(Invocation &);
int ifindex(Invocation &);
int lookup(Invocation &);
int gateway(Invocation &);
int mgmt(Invocation &);
// wait_vrrp.cc
void wait_vrrp_args(CLI::App &, Args &);
int wait_vrrp(Invocation &);
// monitor.cc, wait.cc: on the library's kernel view.
void monitor_args(CLI::App &, Args &);
int monitor(Invocation &);
void wait_address_args(CLI::App &, Args &);
int wait_address(Invocation &);
void wait_default_route_args(CLI::App &, Args &);
int wait_default_route(Invocation &);
// route.cc: the main table's route for a destination; wait.cc waits for one.
json route_json(const adrsvc_kernel_route &route);
std::string route_text(const adrsvc_kernel_route &route);
void route_get_args(CLI::App &, Args &);
int route_get(Invocation &);
void wait_route_args(CLI::App &, Args &);
int wait_route(Invocation &);
// completion.cc: the shell completion script, from the command tree.
void completion_args(CLI::App &, Args &);
int completion(Invocation &);

}  // namespace adrsvc_tool

#endif
