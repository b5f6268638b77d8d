// The emulator's configuration: JSON text to a Model. Every problem is
// reported as one line naming where it is.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>

#include "adrsvc_emu.h"
#include "adrsvc_host.h"
#include <adrsvc_platform.h>
#include "adrsvc_messages.h"
#include "config_text.h"
#include "model.h"
#include "printable.h"

namespace adrsvc::emu {
namespace {

using nlohmann::json;

// where is the path of the offending value within the description. parse_checked catches the error
// and uses that path to find the place in the text.
[[noreturn]] void fail(const std::string &where, const std::string &what) {
    throw ConfigError{where, what};
}

// Refuses keys the schema does not know, so a misspelt one is not ignored.
void only_keys(const json &obj, const std::string &path,
               std::initializer_list<const char *> known) {
    if (!obj.is_object()) fail(path, "expected an object");
    for (const auto &item : obj.items()) {
        if (std::none_of(known.begin(), known.end(),
                         [&](const char *k) { return item.key() == k; }))
            fail(at(path, item.key().c_str()), "unknown key \"" + item.key() + "\"");
    }
}

// For required keys. The result refers into obj, so the document must outlive it.
const json &member(const json &obj, const std::string &path, const char *key) {
    if (!obj.is_object()) fail(path, "expected an object");
    auto it = obj.find(key);
    if (it == obj.end()) fail(path, std::string("missing \"") + key + "\"");
    return *it;
}

const json &array_of(const json &obj, const std::string &path, const char *key) {
    // Static because it is returned by reference. An absent key thus reads as an empty list and
    // the callers' loops need no special case; a key that is present with another type is still an
    // error.
    static const json empty = json::array();
    if (!obj.is_object()) fail(path, "expected an object");
    auto it = obj.find(key);
    if (it == obj.end()) return empty;
    if (!it->is_array()) fail(at(path, key), "expected an array");
    return *it;
}

std::string text(const json &v, const std::string &path) {
    if (!v.is_string()) fail(path, "expected a string");
    return v.get<std::string>();
}

uint32_t number(const json &v, const std::string &path, uint64_t max = 0xFFFFFFFFu) {
    // true and false stand for 1 and 0, so a flag such as "master" can be written either way.
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // Negative numbers and those written with a fraction are not unsigned integers to the library
    // and are refused here. The default max keeps the cast below from losing bits.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max)
        fail(path, "expected a number from 0 to " + std::to_string(max));
    return static_cast<uint32_t>(v.get<uint64_t>());
}

if_index interface(const json &v, const std::string &path) {
    std::string name = text(v, path);
    if_index idx;
    if (adrsvc_host_if_index_parse(name.c_str(), &idx) != 0)
        fail(path, "unknown interface name \"" + name + "\"");
    return idx;
}

// Hex digits, optionally with "0x" and spaces or colons between bytes.
Bytes hex(const json &v, const std::string &path, size_t exact = SIZE_MAX) {
    std::string s = text(v, path);
    // Only a leading "0x" is dropped; a later x fails the digit test below.
    if (s.rfind("0x", 0) == 0) s.erase(0, 2);
    std::string digits;
    for (char c : s) {
        if (c == ' ' || c == ':') continue;
        // isxdigit is undefined for negative values, which a plain char can hold for non-ASCII
        // text, hence the cast.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            fail(path, "not hex: \"" + text(v, path) + "\"");
        digits += c;
    }
    // Tested once the separators are gone: "0x0A:80 00" leaves 0A8000, six digits and so three
    // bytes, while "0A8" fails.
    if (digits.size() % 2) fail(path, "odd number of hex digits");
    Bytes out;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    // SIZE_MAX, the default, accepts whatever length was given, including none.
    if (exact != SIZE_MAX && out.size() != exact)
        fail(path,
             "expected " + std::to_string(exact) + " bytes, got " + std::to_string(out.size()));
    return out;
}

template <size_t N>
std::array<uint8_t, N> hex_array(const json &v, const std::string &path) {
    // hex refuses a length other than N, so the copy below fills the array exactly and cannot
    // overrun it.
    Bytes b = hex(v, path, N);
    std::array<uint8_t, N> out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// "10.0.0.5/24", "2001:db8::5/64"; without a prefix length the full one.
Address address(const json &v, const std::string &path, bool prefix_allowed = true) {
    const std::string s = text(v, path);
    std::string host = s;
    // -1 marks that no prefix length was given, which is distinct from an explicit "/0".
    long prefix = -1;
    if (auto slash = s.find('/'); slash != std::string::npos) {
        if (!prefix_allowed) fail(path, "no prefix length allowed: \"" + s + "\"");
        host = s.substr(0, slash);
        const std::string p = s.substr(slash + 1);
        // Decimal digits only: no sign, at most three of them.
        if (p.empty() || p.size() > 3 ||
            !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
            fail(path, "bad prefix length: \"" + s + "\"");
        // Cannot throw: the text is one to three decimal digits, at most 999. The range for the
        // family is checked further down, when the family is known.
        prefix = std::stol(p);
    }
    // Zeroed first, so the address bytes an IPv4 address does not use stay zero in the records
    // sent.
    Address a{};
    if (inet_pton(AF_INET, host.c_str(), a.addr.addr) == 1) {
        a.addr.family = ADRSVC_AF_IPV4;
        a.prefix_len = prefix < 0 ? 32 : static_cast<uint32_t>(prefix);
        if (prefix > 32) fail(path, "bad prefix length: \"" + s + "\"");
    } else if (inet_pton(AF_INET6, host.c_str(), a.addr.addr) == 1) {
        a.addr.family = ADRSVC_AF_IPV6;
        a.prefix_len = prefix < 0 ? 128 : static_cast<uint32_t>(prefix);
        if (prefix > 128) fail(path, "bad prefix length: \"" + s + "\"");
    } else {
        fail(path, "not an IPv4 or IPv6 address: \"" + s + "\"");
    }
    return a;
}

// An identifier is text (NUL-padded) or "0x" and up to 32 bytes of hex.
std::array<uint8_t, 32> context_id(const json &v, const std::string &path) {
    const std::string s = text(v, path);
    // Text that starts with "0x" is read as hex, so such an identifier cannot be given as plain
    // text.
    Bytes b = s.rfind("0x", 0) == 0 ? hex(v, path) : Bytes(s.begin(), s.end());
    // Must come before the copy into the fixed array. Shorter identifiers keep zeros in the
    // remaining bytes, which resolve_context compares as well.
    if (b.size() > 32) fail(path, "a context identifier has at most 32 bytes");
    std::array<uint8_t, 32> id{};
    std::copy(b.begin(), b.end(), id.begin());
    return id;
}

// Finds the interface or adds an empty one, so an index appears once in the model. The reference
// is good only until the next interface is added, since push_back may move the vector's elements.
Interface &interface_entry(Model &m, if_index idx) {
    for (Interface &i : m.interfaces)
        if (i.index == idx) return i;
    m.interfaces.push_back(Interface{idx, {}, {}, {}});
    return m.interfaces.back();
}

void read_interfaces(const json &root, Model &m) {
    const json &list = array_of(root, "", "interfaces");
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string p = at("interfaces", i);
        only_keys(list[i], p, {"name", "addresses", "config"});
        // Two items naming the same interface are merged: their addresses add up in the order
        // given, and a later "config" replaces an earlier one.
        Interface &intf = interface_entry(m, interface(member(list[i], p, "name"), at(p, "name")));
        const json &addrs = array_of(list[i], p, "addresses");
        for (size_t k = 0; k < addrs.size(); ++k)
            intf.addresses.push_back(address(addrs[k], at(at(p, "addresses"), k)));
        if (list[i].contains("config")) intf.config = hex(list[i]["config"], at(p, "config"));
    }
}

void read_vsans(const json &root, Model &m) {
    const json &list = array_of(root, "", "vsans");
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string p = at("vsans", i);
        only_keys(list[i], p, {"vsan", "entries"});
        Vsan v{number(member(list[i], p, "vsan"), at(p, "vsan")), {}};
        const json &entries = array_of(list[i], p, "entries");
        for (size_t k = 0; k < entries.size(); ++k) {
            const std::string e = at(at(p, "entries"), k);
            only_keys(entries[k], e, {"interface", "address", "data"});
            VsanEntry entry{interface(member(entries[k], e, "interface"), at(e, "interface")), {}};
            // "data" gives all 24 bytes after the index and takes precedence: an "address" beside
            // it is not read. Without "data" the address is required.
            if (entries[k].contains("data")) {
                entry.data = hex_array<24>(entries[k]["data"], at(e, "data"));
            } else {
                // The address record and its prefix length, as in an address list.
                Address a = address(member(entries[k], e, "address"), at(e, "address"));
                // The record fills the first 20 bytes and the prefix length follows big-endian at
                // 20. For a "/24" the last four bytes are 00 00 00 18.
                std::memcpy(entry.data.data(), &a.addr, sizeof a.addr);
                uint32_t be = htonl(a.prefix_len);
                std::memcpy(entry.data.data() + 20, &be, 4);
            }
            v.entries.push_back(entry);
        }
        m.vsans.push_back(std::move(v));
    }
}

void read_vrrp(const json &root, Model &m) {
    // The test has to come first: operator[] on a const json object is undefined for a key that is
    // not there.
    if (!root.contains("vrrp")) return;
    const json &vrrp = root["vrrp"];
    only_keys(vrrp, "vrrp", {"masters", "interface_state", "router_state"});
    const json &masters = array_of(vrrp, "vrrp", "masters");
    for (size_t i = 0; i < masters.size(); ++i) {
        const std::string p = at("vrrp.masters", i);
        only_keys(masters[i], p, {"address", "master", "interface"});
        // A master is looked up by address alone, so a prefix length is refused and only the
        // address record is kept.
        m.masters.push_back(
            {address(member(masters[i], p, "address"), at(p, "address"), false).addr,
             number(member(masters[i], p, "master"), at(p, "master")),
             interface(member(masters[i], p, "interface"), at(p, "interface"))});
    }
    const json &states = array_of(vrrp, "vrrp", "interface_state");
    for (size_t i = 0; i < states.size(); ++i) {
        const std::string p = at("vrrp.interface_state", i);
        only_keys(states[i], p, {"interface", "state"});
        // The state may have any length; vrrp_interface_state sends these bytes as they stand.
        m.interface_states.push_back(
            {interface(member(states[i], p, "interface"), at(p, "interface")),
             hex(member(states[i], p, "state"), at(p, "state"))});
    }
    const json &routers = array_of(vrrp, "vrrp", "router_state");
    for (size_t i = 0; i < routers.size(); ++i) {
        const std::string p = at("vrrp.router_state", i);
        only_keys(routers[i], p, {"interface", "vrid", "state"});
        // The limit of 255 on vrid makes the cast to one byte exact, so 256 is reported instead of
        // wrapping to 0.
        m.router_states.push_back(
            {interface(member(routers[i], p, "interface"), at(p, "interface")),
             static_cast<uint8_t>(number(member(routers[i], p, "vrid"), at(p, "vrid"), 255)),
             hex(member(routers[i], p, "state"), at(p, "state"))});
    }
}

void read_contexts(const json &root, Model &m) {
    const json &list = array_of(root, "", "contexts");
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string p = at("contexts", i);
        only_keys(list[i], p, {"id", "first", "second"});
        m.contexts.push_back({context_id(member(list[i], p, "id"), at(p, "id")),
                              number(member(list[i], p, "first"), at(p, "first")),
                              number(member(list[i], p, "second"), at(p, "second"))});
    }
}

void read_mpls(const json &root, Model &m) {
    const json &list = array_of(root, "", "mpls");
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string p = at("mpls", i);
        only_keys(list[i], p, {"value", "routes"});
        Mpls r{number(member(list[i], p, "value"), at(p, "value")), {}};
        const json &routes = array_of(list[i], p, "routes");
        for (size_t k = 0; k < routes.size(); ++k) {
            const std::string e = at(at(p, "routes"), k);
            only_keys(routes[k], e, {"interface", "data", "value"});
            // The three parts of a route are all required. mpls_routes writes them in this order,
            // converting the index and the value and sending the eight data bytes unchanged.
            r.routes.push_back({interface(member(routes[k], e, "interface"), at(e, "interface")),
                                hex_array<8>(member(routes[k], e, "data"), at(e, "data")),
                                number(member(routes[k], e, "value"), at(e, "value"))});
        }
        m.mpls.push_back(std::move(r));
    }
}

void read_intf_addresses(const json &root, Model &m) {
    const json &list = array_of(root, "", "intf_addresses");
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string p = at("intf_addresses", i);
        only_keys(list[i], p, {"interface", "answer", "oneshot"});
        // Both answers start as zeros and stay so when their key is absent. The interface still
        // counts as known, so the exchange form replies with result 0.
        IntfAddress a{interface(member(list[i], p, "interface"), at(p, "interface")), {}, {}};
        if (list[i].contains("answer"))
            a.answer = hex_array<12>(list[i]["answer"], at(p, "answer"));
        if (list[i].contains("oneshot"))
            a.oneshot = hex_array<4>(list[i]["oneshot"], at(p, "oneshot"));
        m.intf_addresses.push_back(a);
    }
}

void read_faults(const json &root, Model &m) {
    // By adrsvc_emu_fault value.
    static const char *const kinds[] = {"none", "delay_ms", "reject",
                                        "drop", "truncate", "bad_count"};
    // The position in kinds is the fault's number, so the order of the names matters: "drop" is
    // stored as 3. The assertion below catches a missing name but not two names swapped.
    constexpr int kKinds = std::size(kinds);
    static_assert(kKinds == ADRSVC_EMU_FAULT_BAD_COUNT + 1, "a fault kind without its name");
    const json &list = array_of(root, "", "faults");
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string p = at("faults", i);
        only_keys(list[i], p, {"type", "fault", "value"});
        const std::string kind = text(member(list[i], p, "fault"), at(p, "fault"));
        int k = 0;
        while (k < kKinds && kind != kinds[k]) ++k;
        if (k == kKinds) fail(at(p, "fault"), "unknown fault \"" + kind + "\"");
        // A missing "type" or "value" is stored as 0.
        m.faults.push_back(
            {list[i].contains("type") ? number(list[i]["type"], at(p, "type")) : 0, k,
             list[i].contains("value") ? number(list[i]["value"], at(p, "value")) : 0});
    }
}

// Synthetic bulk for benchmarks: addresses spread over Ethernet ports
// ips9-1 to ips9-48, and VSANs from 1000 up with one address each.
void read_generate(const json &root, Model &m) {
    if (!root.contains("generate")) return;
    const json &g = root["generate"];
    only_keys(g, "generate", {"addresses", "vsans"});
    const uint32_t addresses =
        g.contains("addresses") ? number(g["addresses"], "generate.addresses", kMaxGenerated) : 0;
    const uint32_t vsans = g.contains("vsans") ? number(g["vsans"], "generate.vsans", 1u << 16) : 0;
    for (uint32_t i = 0; i < addresses; ++i) {
        if_index idx;
        if_index_phy_eth_port_init(&idx, 8, static_cast<uint8_t>(i % 48), 0);
        Address a{{ADRSVC_AF_IPV4, {}}, 16};
        uint32_t host = htonl(0x0A800000u + i);  // 10.128.0.0 upwards
        std::memcpy(a.addr.addr, &host, 4);
        interface_entry(m, idx).addresses.push_back(a);
    }
    for (uint32_t v = 0; v < vsans; ++v) {
        VsanEntry e{};
        if_index_vsan_port_init(&e.index, 0, 0, static_cast<int>(1000 + v));
        ip_addr a{ADRSVC_AF_IPV4, {10, 200, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}};
        std::memcpy(e.data.data(), &a, sizeof a);
        uint32_t prefix = htonl(24);
        std::memcpy(e.data.data() + 20, &prefix, 4);
        m.vsans.push_back({1000 + v, {e}});
    }
}

// The keys a timeline step may name, each with its section.
struct SectionKey {
    const char *key;
    Section section;
};
// One line per key that read_sections handles. "generate" is not among them, and read_timeline
// refuses it in a step.
constexpr SectionKey kSectionKeys[] = {
    {"interfaces", kInterfaces}, {"vsans", kVsans}, {"vrrp", kVrrp},
    {"contexts", kContexts},     {"mpls", kMpls},   {"intf_addresses", kIntfAddresses},
    {"faults", kFaults},
};

// The sections of the description that obj names.
void read_sections(const json &obj, Model &m) {
    // Each reader takes an absent key as nothing to read, so the same call serves the whole
    // description and a timeline step that names a few sections.
    read_interfaces(obj, m);
    read_vsans(obj, m);
    read_vrrp(obj, m);
    read_contexts(obj, m);
    read_mpls(obj, m);
    read_intf_addresses(obj, m);
    read_faults(obj, m);
}

std::vector<uint32_t> services(const json &step, const std::string &path, const char *key) {
    const json &list = array_of(step, path, key);
    std::vector<uint32_t> out;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string p = at(at(path, key), i);
        const uint32_t sap = number(list[i], p);
        // Checked while reading, so a wrong number is reported at its own place in the list.
        if (std::find(std::begin(kServiceAccessPoints), std::end(kServiceAccessPoints), sap) ==
            std::end(kServiceAccessPoints))
            fail(p, "not a service of the emulator (35, 70 or 36): " + std::to_string(sap));
        out.push_back(sap);
    }
    return out;
}

void read_timeline(const json &root, Timeline &t) {
    const json &list = array_of(root, "", "timeline");
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string p = at("timeline", i);
        only_keys(list[i], p,
                  {"at_ms", "down", "up", "interfaces", "vsans", "vrrp", "contexts", "mpls",
                   "intf_addresses", "faults"});
        Step step;
        step.at_ms = number(member(list[i], p, "at_ms"), at(p, "at_ms"));
        // Equal times are allowed; only going backwards is refused. back() is reached only when an
        // earlier step exists.
        if (!t.steps.empty() && step.at_ms < t.steps.back().at_ms)
            fail(at(p, "at_ms"), "steps must come in rising order of at_ms (the one before is at " +
                                     std::to_string(t.steps.back().at_ms) + ")");
        // Presence of the key counts, not its content: a step with "vsans": [] sets the bit, and
        // replace_sections then empties that section.
        for (const SectionKey &k : kSectionKeys)
            if (list[i].contains(k.key)) step.sections |= k.section;
        // The step's keys are read as a description of their own; their
        // paths are then the step's.
        try {
            read_sections(list[i], step.values);
        } catch (ConfigError &e) {
            // The readers know only paths relative to the step, so the step's own path is put in
            // front. Catching by reference and rethrowing with a bare throw passes on this same
            // changed object.
            e.where = p + "." + e.where;
            throw;
        }
        // inet_addrs sends the encoded entries, so they must be ready before the step's interfaces
        // are copied into a model.
        for (Interface &intf : step.values.interfaces) encode_entries(intf);
        // Kept outside the try block: services already gets the step's full path, and its errors
        // would otherwise carry it twice.
        step.down = services(list[i], p, "down");
        step.up = services(list[i], p, "up");
        // The union over all steps tells which sections the timeline can change.
        t.sections |= step.sections;
        t.steps.push_back(std::move(step));
    }
    if (root.contains("repeat_ms")) {
        t.repeat_ms = number(root["repeat_ms"], "repeat_ms");
        // Also guards the back() below, which needs at least one step.
        if (t.steps.empty()) fail("repeat_ms", "a repeat needs a timeline");
        // Strictly greater: with the last step at 5000, a repeat of 5000 is refused and 5001 is
        // accepted.
        if (t.repeat_ms <= t.steps.back().at_ms)
            fail("repeat_ms", "must be greater than the last step's at_ms (" +
                                  std::to_string(t.steps.back().at_ms) + ")");
    }
}

bool parse_checked(const std::string &text, const std::string &origin, Model *out,
                   std::string *error, Timeline *timeline) {
    if (text.size() > kMaxDescriptionBytes) {
        *error = origin + ":1:1: the description has " + std::to_string(text.size()) +
                 " bytes; at most " + std::to_string(kMaxDescriptionBytes) +
                 " are read (a larger one would take the emulator's memory; for bulk use "
                 "\"generate\")";
        return false;
    }
    // The reader would stop at a NUL byte past the value and take the rest
    // unread.
    if (const size_t nul = text.find('\0'); nul != std::string::npos) {
        *error = origin + ":" + position(text, nul + 1) + ": a NUL byte in the text";
        return false;
    }
    if (const Shape shape = shape_of(text); shape.too_deep_at) {
        *error = origin + ":" + position(text, shape.too_deep_at) +
                 ": arrays and objects nested more than " + std::to_string(kMaxNesting) + " deep";
        return false;
    } else if (shape.values > kMaxValues) {
        *error = origin + ":1:1: the description holds some " + std::to_string(shape.values) +
                 " values; at most " + std::to_string(kMaxValues) +
                 " are read (for bulk use \"generate\")";
        return false;
    }
    json root;
    try {
        root = json::parse(text);
    } catch (const json::parse_error &e) {
        // Drop the library's "[json.exception...] parse error at line L, column C: " lead.
        std::string what = e.what();
        if (auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
        *error = origin + ":" + position(text, e.byte) + ": " + what;
        return false;
    } catch (const json::exception &e) {
        // A number too large even for a double: the library gives no
        // position, a reading as events knows where it stopped.
        std::string what = e.what();
        if (auto lead = what.find("] "); lead != std::string::npos) what.erase(0, lead + 2);
        StrictWatch stopped;
        watch_events(text, &stopped);
        *error = located(text, origin, {stopped.failed_at, what});
        return false;
    }
    StrictWatch watch;
    watch_events(text, &watch);
    if (watch.found) {
        *error = located(text, origin, watch.problem, watch.occurrence);
        return false;
    }
    try {
        if (!root.is_object()) fail("", "expected an object at the top");
        only_keys(root, "",
                  {"interfaces", "vsans", "vrrp", "contexts", "mpls", "intf_addresses", "faults",
                   "generate", "timeline", "repeat_ms"});
        Model m;
        read_sections(root, m);
        read_generate(root, m);
        for (Interface &i : m.interfaces) encode_entries(i);
        Timeline t;
        read_timeline(root, t);
        *out = std::move(m);
        if (timeline) *timeline = std::move(t);
        return true;
    } catch (const ConfigError &e) {
        *error = located(text, origin, e);
    }
    return false;
}

}  // namespace

bool parse_config(const std::string &text, const std::string &origin, Model *out,
                  std::string *error, Timeline *timeline) {
    try {
        const bool ok = parse_checked(text, origin, out, error, timeline);
        // The message quotes the description and its file name: what they
        // hold must not reach a terminal raw.
        if (!ok) *error = printable(*error);
        // Other exceptions, such as a failed allocation, are turned into an error at 1:1 by the
        // handler below, so the caller sees false and a message for them too.
        return ok;
    } catch (const std::exception &e) {
        *error = printable(origin + ":1:1: " + e.what());
    }
    return false;
}

// A named section is replaced whole, not merged: what into held there is gone, even if from has
// nothing in it. Sections whose bit is clear keep their contents.
void replace_sections(Model &into, const Model &from, unsigned sections) {
    // The encoded entries are copied with the interfaces, so from must have been through
    // encode_entries, as the steps from read_timeline have.
    if (sections & kInterfaces) into.interfaces = from.interfaces;
    if (sections & kVsans) into.vsans = from.vsans;
    // One bit covers all three lists: a step that gives only "masters" also clears both kinds of
    // state.
    if (sections & kVrrp) {
        into.masters = from.masters;
        into.interface_states = from.interface_states;
        into.router_states = from.router_states;
    }
    if (sections & kContexts) into.contexts = from.contexts;
    if (sections & kMpls) into.mpls = from.mpls;
    if (sections & kIntfAddresses) into.intf_addresses = from.intf_addresses;
    if (sections & kFaults) into.faults = from.faults;
}

}  // namespace adrsvc::emu
