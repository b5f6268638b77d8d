// The show commands: questions to the services.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include <adrsvc_platform.h>
#include "adrsvc_host.h"
#include "cli.h"
#include "session.h"

namespace adrsvc_tool {

namespace {

// An address-list entry's address and its big-endian prefix length.
json entry_address_json(const ip_addr &addr, uint32_t prefix_len_be) {
    // The prefix length arrives in network byte order: bytes 00 00 00 18 become 24. It is passed
    // on as a signed number because callers with no prefix to show hand address_json a
    // std::nullopt in its place.
    return address_json(addr, static_cast<int32_t>(ntohl(prefix_len_be)));
}

// Reads the address and prefix back out of an object that entry_address_json built, so the text
// and the JSON show the same values. The object must already hold both keys.
std::string address_text(const json &a) {
    return format_prefixed(a["address"].get<std::string>(), a["prefix_len"].get<int64_t>());
}

// What a VSAN entry carries after its interface: the service's 24 bytes,
// decoded as the address record and prefix length (big-endian) of an address
// list entry when they hold one, else as hex.
struct VsanEntry {
    // The record and the text are built together from one entry, so both output forms agree. The
    // text is a whole indented line with its newline, ready to be appended.
    json record;
    std::string text;
};

// Decides by the address family alone: an IPv4 or IPv6 family makes the bytes an address, and
// whatever else stands there is shown raw, so an entry of another kind still appears in the
// output.
VsanEntry vsan_entry(const adrsvc_vsan_addr &entry) {
    ip_addr addr;
    uint32_t prefix_len;
    // The fields are copied out rather than read through a cast pointer, because a byte array
    // promises no alignment for them. The prefix length starts directly after the address record.
    std::memcpy(&addr, entry.data, sizeof addr);
    std::memcpy(&prefix_len, entry.data + sizeof addr, sizeof prefix_len);
    // Both forms start with the interface, which is known whatever the data holds; the branches
    // below only add the rest of the record and finish the line.
    VsanEntry e{{{"interface", interface_json(entry.ifindex)}},
                "  " + interface_text(entry.ifindex) + "  "};
    if (addr.family == ADRSVC_AF_IPV4 || addr.family == ADRSVC_AF_IPV6) {
        e.record["address"] = entry_address_json(addr, prefix_len);
        e.text += address_text(e.record["address"]) + "\n";
    } else {
        e.record["data"] = hex_json(entry.data);
        e.text += "data " + hex_bytes(entry.data) + "\n";
    }
    return e;
}

// The entries of one list as JSON, and their text lines appended to text.
json vsan_list(const adrsvc_vsan_addr_list &list, std::string &text) {
    // Starting from an explicit array makes an empty list print as [] and not as null. The count
    // is signed, so zero or a negative one skips the loop.
    json entries = json::array();
    for (int32_t i = 0; i < list.count; ++i) {
        VsanEntry e = vsan_entry(list.entries[i]);
        // Only the record is moved from; the text is a separate member and is still intact for the
        // next line.
        entries.push_back(std::move(e.record));
        text += e.text;
    }
    return entries;
}

// "1 address", "2 addresses".
std::string address_count(size_t n) {
    return std::to_string(n) + (n == 1 ? " address" : " addresses");
}

// A received reply, released when it goes out of scope.
class HeldReply {
public:
    // Takes over the message: from here on the destructor drops it, and the caller must not drop
    // its own copy of the struct as well.
    HeldReply(uint32_t endpoint, const kbx_msg &msg) : endpoint_(endpoint), msg_(msg) {}
    ~HeldReply() { kbx_drop(endpoint_, &msg_); }
    // A copy would drop the same message a second time when it was destroyed, so the object is
    // handed round by unique_ptr instead.
    HeldReply(const HeldReply &) = delete;
    HeldReply &operator=(const HeldReply &) = delete;
    // The pointer is good only while this object lives, so callers keep the reply in a local
    // variable for as long as they parse it.
    const kbx_msg *get() const { return &msg_; }

private:
    uint32_t endpoint_;
    kbx_msg msg_;
};

// The wait for a reply received in our own loop, in the transport's unit.
constexpr uint32_t own_receive_wait = 5;

// After a send-only call: takes the request's token, releases the sent message
// and waits for the reply carrying that token (at most wait units; 0: the
// transport's default), as a caller with its own receive loop does.
std::unique_ptr<HeldReply> receive_reply(uint32_t endpoint, kbx_msg &sent, const std::string &what,
                                         uint32_t wait = own_receive_wait) {
    // The token has to be read before the sent message is dropped, since it is taken from that
    // message.
    const kbx_recv_opts opts = adrsvc_reply_opts(kbx_rr_token_get(&sent), wait);
    // Dropped before the wait, so the failure exits below have no request left to release.
    kbx_drop(endpoint, &sent);
    kbx_msg reply{};
    if (kbx_recv(endpoint, &reply, &opts) < 0) fail(what, ADRSVC_ERR_SYSTEM_ERRNO(errno));
    // Wrapped before the reject test, so that a rejected reply is covered by the destructor too.
    // Callers therefore only get replies that were not rejected.
    auto received = std::make_unique<HeldReply>(endpoint, reply);
    if (kbx_is_reject(received->get()) == 1) fail(what, ADRSVC_ERR_REJECTED);
    return received;
}

// A context identifier: text, NUL-padded, or "0x" and up to 32 bytes of hex
// (the forms a switch description uses).
void parse_context_id(const std::string &id, uint8_t (&out)[32]) {
    // Neither form writes the bytes past the end of the input, so the caller must pass a zeroed
    // array; that is where the NUL padding comes from. Text of exactly 32 bytes fits and has no
    // terminator.
    if (!id.starts_with("0x")) {
        if (id.size() > sizeof out)
            throw UsageError("a context identifier has at most 32 bytes: '" + id + "'");
        std::memcpy(out, id.data(), id.size());
        return;
    }
    const std::string digits = id.substr(2);
    // Two digits make one byte, so 64 digits fill the array and an odd number such as "0x0a1" is
    // refused instead of being padded on a guessed side.
    if (digits.size() % 2 != 0 || digits.size() > 2 * sizeof out)
        throw UsageError("expected an even number of at most 64 hex digits after 0x: '" + id + "'");
    for (size_t i = 0; i < digits.size(); i += 2) {
        // Takes one pair at a time: for "0a1f", i = 0 puts 0x0a in out[0] and i = 2 puts 0x1f in
        // out[1].
        const auto [end, ec] =
            std::from_chars(digits.data() + i, digits.data() + i + 2, out[i / 2], 16);
        // Both tests are needed: from_chars reports success for "1g" after reading just the 1, and
        // only the end pointer, one short of the pair, shows the bad digit.
        if (ec != std::errc{} || end != digits.data() + i + 2)
            throw UsageError("not hex: '" + id + "'");
    }
}

}  // namespace

int show_ip_interface_brief(Invocation &c) {
    if (!c.args.name.empty()) throw UsageError("unexpected argument '" + c.args.name + "'");
    const uint32_t ep = c.session.endpoint();
    adrsvc_if_addr_list *raw = nullptr;
    const uint32_t st = adrsvc_get_if_inet_addrs(ep, ADRSVC_IF_INDEX_ALL, &raw);
    Owned<adrsvc_if_addr_list> list(raw);
    if (st != ADRSVC_OK) fail("listing every interface's addresses", st);

    // Each interface once, with its first address: the one the table shows.
    std::vector<const adrsvc_if_addr *> interfaces;
    for (uint32_t i = 0, n = ntohl(list->count); i < n; ++i) {
        const adrsvc_if_addr &e = list->entries[i];
        if (std::none_of(interfaces.begin(), interfaces.end(),
                         [&](const adrsvc_if_addr *seen) { return seen->ifindex == e.ifindex; }))
            interfaces.push_back(&e);
    }

    const LinkStates states;
    json rows = json::array();
    char line[256];
    std::snprintf(line, sizeof line, "%-16s %-10s  %-28s %s\n", "Interface", "IfIndex",
                  "IP Address", "State");
    std::string text = line;
    for (const adrsvc_if_addr *e : interfaces) {
        const std::string state = states.of(e->ifindex);
        if (c.json_output()) {
            rows.push_back({{"interface", interface_json(e->ifindex)},
                            {"address", entry_address_json(e->addr, e->prefix_len)},
                            {"state", state}});
            continue;
        }
        // The table's cell is the library's own (long addresses shortened).
        char cell[128];
        adrsvc_sprint_ip_brief_cell(cell, "%s", &e->addr, ntohl(e->prefix_len));
        std::snprintf(line, sizeof line, "%-16s %-10s  %-28s %s\n",
                      interface_name(e->ifindex).c_str(), hex_index(e->ifindex).c_str(), cell,
                      state.c_str());
        text += line;
    }
    c.emit({{"interfaces", rows}}, text);
    return 0;
}

int show_ip_interface(Invocation &c) {
    if (!c.args.shape.empty()) return show_ip_interface_shaped(c);
    if (c.args.name.empty()) throw UsageError("expected an interface name or 'brief'");
    const if_index idx = interface_index(c.args.name);
    const uint32_t ep = c.session.endpoint();
    adrsvc_if_addr_list *raw = nullptr;
    const uint32_t st = adrsvc_get_if_inet_addrs(ep, idx, &raw);
    Owned<adrsvc_if_addr_list> list(raw);
    // The service rejects a request for an interface it does not have.
    if (st == ADRSVC_ERR_REJECTED) fail("no interface " + c.args.name + " on this switch", st);
    if (st != ADRSVC_OK) fail("the addresses of " + c.args.name, st);
    if (!c.json_output()) {
        std::printf("%s\n", interface_text(idx).c_str());
        std::fflush(stdout);
        const uint32_t pst = adrsvc_print_ip_info_detail(ep, idx);
        if (pst != ADRSVC_OK) fail("the addresses of " + c.args.name, pst);
        return 0;
    }
    json addresses = json::array();
    for (uint32_t i = 0, n = ntohl(list->count); i < n; ++i)
        addresses.push_back(entry_address_json(list->entries[i].addr, list->entries[i].prefix_len));
    c.emit({{"interface", interface_json(idx)}, {"addresses", addresses}}, "");
    return 0;
}

int show_vsan(Invocation &c) {
    if (!c.args.vsan.empty()) {
        const auto vsan = static_cast<uint32_t>(parse_decimal(c.args.vsan, UINT32_MAX, "N"));
        const uint32_t ep = c.session.endpoint();
        const std::string what = "VSAN " + std::to_string(vsan);
        // Sent and received here, not by the blocking call, whose null tells
        // a transport failure from a VSAN the service does not have only
        // through errno.
        kbx_msg sent{};
        const int rc = adrsvc_send_vsan_ip_addresses_req(ep, vsan, &sent);
        if (rc != 0) fail(what, ADRSVC_ERR_SYSTEM_ERRNO(rc));
        const auto reply = receive_reply(ep, sent, what, 0);
        Owned<adrsvc_vsan_addr_list> list(adrsvc_parse_vsan_ip_addresses(reply->get()));
        if (!list)
            throw QueryError(what +
                             ": no such VSAN on this switch (the reply holds no address list)");
        std::string lines;
        const json entries = vsan_list(*list, lines);
        c.emit({{"vsan", vsan}, {"entries", entries}},
               what + ": " + address_count(entries.size()) + "\n" + lines);
        return 0;
    }
    const uint32_t ep = c.session.endpoint();
    errno = 0;
    Owned<adrsvc_vsan_addr_lists> all(adrsvc_get_all_vsan_ip_addresses(ep));
    if (!all) fail_from_errno("every VSAN", "the service gave no address lists");
    // The lists lie back to back, each 8 + 28 x count bytes; the library has
    // refused replies whose lists run past their end.
    json lists = json::array();
    std::string text;
    size_t offset = 0;
    for (int32_t k = 0; k < all->count; ++k) {
        const auto *list = reinterpret_cast<const adrsvc_vsan_addr_list *>(all->lists + offset);
        std::string lines;
        const json entries = vsan_list(*list, lines);
        lists.push_back({{"entries", entries}});
        // Labelled by the VSAN whose interface its first entry names.
        std::string label = "list " + std::to_string(k + 1);
        adrsvc_host_if_fields fields{};
        if (!entries.empty() &&
            adrsvc_host_if_index_decode(list->entries[0].ifindex, &fields) == 0 &&
            fields.type == ADRSVC_HOST_IF_VSAN)
            label = "VSAN " + std::to_string(fields.vsan);
        text += label + ": " + address_count(entries.size()) + "\n" + lines;
        offset += sizeof(adrsvc_vsan_addr_list) + sizeof(adrsvc_vsan_addr) * entries.size();
    }
    c.emit({{"lists", lists}}, text.empty() ? "no VSAN address lists\n" : text);
    return 0;
}

int show_vrrp(Invocation &c) {
    const ip_addr addr = parse_address(c.args.address);
    uint32_t is_master = 0;
    if_index idx = 0;
    const uint32_t st = adrsvc_local_vrrp_master(c.session.endpoint(ADRSVC_HOST_SERVICE_VRRP),
                                                 &addr, &is_master, &idx);
    if (st == ADRSVC_ERR_REJECTED)
        fail("no VRRP address " + c.args.address + " on this switch", st);
    if (st != ADRSVC_OK) fail("VRRP master for " + c.args.address, st);
    c.emit({{"address", address_json(addr, std::nullopt)},
            {"master", is_master == 1},
            {"interface", interface_json(idx)}},
           format_address(addr) + ": " + (is_master ? "master" : "not master") + ", interface " +
               interface_text(idx) + "\n");
    return 0;
}

int show_vrrp_state(Invocation &c) {
    const if_index idx = interface_index(c.args.name);
    const bool one_router = !c.args.vrid.empty();
    const int vrid = one_router ? static_cast<int>(parse_decimal(c.args.vrid, 255, "VRID")) : -1;
    // The calls that hand back the reply's length, so nothing past what the
    // service sent is read.
    void *raw = nullptr;
    uint32_t len = 0;
    const uint32_t ep = c.session.endpoint(ADRSVC_HOST_SERVICE_VRRP);
    const uint32_t st = one_router ? adrsvc_vrid_ifindex_vr_status_len(
                                         ep, idx, static_cast<uint8_t>(vrid), &raw, &len)
                                   : adrsvc_ifindex_vrrp_status_len(ep, idx, &raw, &len);
    Owned<void> reply(st == ADRSVC_OK ? raw : nullptr);
    const std::string what = "VRRP state of " + c.args.name +
                             (one_router ? " virtual router " + std::to_string(vrid) : "");
    if (st == ADRSVC_ERR_REJECTED)
        fail("no VRRP state for " + what.substr(std::strlen("VRRP state of ")) + " on this switch",
             st);
    if (st != ADRSVC_OK) fail(what, st);
    const std::span<const uint8_t> bytes{static_cast<const uint8_t *>(reply.get()), len};
    c.emit({{"interface", interface_json(idx)},
            {"vrid", one_router ? json(vrid) : json(nullptr)},
            {"state", hex_json(bytes)},
            {"length", len}},
           what + " (" + std::to_string(len) + " bytes): " + hex_bytes(bytes) + "\n");
    return 0;
}

int show_context(Invocation &c) {
    const std::string &id = c.args.context;
    adrsvc_context_info info{};
    parse_context_id(id, info.context);
    uint32_t first = 0, second = 0, found = 0;
    const uint32_t st = adrsvc_resolve_context(c.session.endpoint(ADRSVC_HOST_SERVICE_CONTEXT),
                                               info.context, &first, &second, &found);
    if (st != ADRSVC_OK) fail("context '" + id + "'", st);
    if (!found) {
        c.emit({{"context", id}, {"found", false}, {"first", nullptr}, {"second", nullptr}},
               "context '" + id + "': not resolved\n");
        return 1;
    }
    c.emit({{"context", id}, {"found", true}, {"first", first}, {"second", second}},
           "context '" + id + "': first " + std::to_string(first) + ", second " +
               std::to_string(second) + "\n");
    return 0;
}

// Follows the same path as a single VSAN: send, receive by token, parse, and treat a null parse
// result as nothing there. The wait is the shorter default of receive_reply.
int show_mpls(Invocation &c) {
    const auto value = static_cast<uint32_t>(parse_decimal(c.args.value, UINT32_MAX, "VALUE"));
    const uint32_t ep = c.session.endpoint();
    const std::string what = "MPLS routes for " + std::to_string(value);
    kbx_msg sent{};
    const int rc = adrsvc_send_mpls_route_req(ep, value, &sent);
    if (rc != 0) fail(what, ADRSVC_ERR_SYSTEM_ERRNO(rc));
    const auto reply = receive_reply(ep, sent, what);
    Owned<adrsvc_mpls_route_list> list(adrsvc_parse_mpls_route(reply->get()));
    if (!list) throw QueryError(what + ": none on this switch (the reply holds no route list)");
    json routes = json::array();
    // A negative count is shown as 0, which agrees with the loop below running no rounds.
    std::string text = what + ": " + std::to_string(list->count > 0 ? list->count : 0) + "\n";
    for (int32_t i = 0; i < list->count; ++i) {
        const adrsvc_mpls_route &r = list->entries[i];
        routes.push_back({{"interface", interface_json(r.ifindex)},
                          {"data", hex_json(r.data)},
                          {"value", r.value}});
        text += "  " + interface_text(r.ifindex) + "  data " + hex_bytes(r.data) + "  value " +
                std::to_string(r.value) + "\n";
    }
    c.emit({{"value", value}, {"routes", routes}}, text);
    return 0;
}

// Asks the same question in two ways, by the one-shot call and by a request with a separate reply,
// and prints both raw answers together. Both must succeed before anything is printed.
int show_intf_address(Invocation &c) {
    const if_index idx = interface_index(c.args.name);
    const uint32_t ep = c.session.endpoint();
    const std::string what = "interface address of " + c.args.name;

    uint32_t answer = 0;
    // Cleared so that the EPROTO test below cannot be met by a value left over from an earlier
    // call.
    errno = 0;
    const int oneshot = adrsvc_get_intf_ip_address(ep, idx, &answer);
    if (oneshot != 0 && errno == EPROTO)
        throw QueryError(what +
                         ": the service refused the one-shot request, or answered it with "
                         "another length");
    if (oneshot != 0)
        fail_from_errno(what + " (one-shot)",
                        "the one-shot request failed (result " + std::to_string(oneshot) + ")");
    // Views the answer as its bytes in memory order, with no byte-order conversion, so it can be
    // compared with the reply's bytes.
    const std::span<const uint8_t> oneshot_bytes{reinterpret_cast<const uint8_t *>(&answer),
                                                 sizeof answer};

    kbx_msg sent{};
    const int rc = adrsvc_send_intf_ip_address_req(ep, idx, &sent);
    // 1 is also EPERM from the transport: the library does not tell them apart.
    if (rc == 1)
        throw QueryError(what +
                         ": the request was not sent (no memory for it, or the transport "
                         "refused it: EPERM)");
    if (rc != 0) fail(what, ADRSVC_ERR_SYSTEM_ERRNO(rc));
    const auto reply = receive_reply(ep, sent, what);
    Owned<uint8_t> block(static_cast<uint8_t *>(adrsvc_parse_intf_ip_address(reply->get())));
    if (!block) throw QueryError(what + ": the reply carries no answer");
    // The parser returns a bare pointer without a length, so the 12 here must not exceed the block
    // it hands back.
    const std::span<const uint8_t> reply_bytes{block.get(), 12};

    c.emit({{"interface", interface_json(idx)},
            {"answer", hex_json(oneshot_bytes)},
            {"reply", hex_json(reply_bytes)}},
           interface_text(idx) + "\n  one-shot answer: " + hex_bytes(oneshot_bytes) +
               "\n  reply answer:    " + hex_bytes(reply_bytes) + "\n");
    return 0;
}

}  // namespace adrsvc_tool
