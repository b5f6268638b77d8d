#include "trace.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "adrsvc_host.h"
#include "adrsvc_messages.h"
#include <adrsvc_platform.h>

namespace adrsvc::emu {
namespace {

using nlohmann::json;

constexpr if_index kAllInterfaces = 0xFFFFFFFFu;

constexpr uint32_t type_of(Message m) { return facts(m).type; }

uint32_t native32_at(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

json interface_json(if_index idx) {
    if (idx == kAllInterfaces) return "all";
    char name[64];
    return {{"name",
             adrsvc_host_if_index_name(idx, name, sizeof name) < 0 ? json(nullptr) : json(name)},
            {"if_index", idx}};
}

std::string hex(const uint8_t *p, size_t n) {
    std::string out;
    char cell[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(cell, sizeof cell, "%02x", p[i]);
        out += cell;
    }
    return out;
}

}  // namespace

std::string now_utc() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char date[32], text[48];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(text, sizeof text, "%s.%06dZ", date, static_cast<int>(micros));
    return text;
}

namespace {

// An endpoint's socket name: "@name" for an abstract one (the kernel's
// automatic names are printable), in hex when it is not printable.
std::string peer_name(const sockaddr_un *peer, socklen_t len) {
    const size_t head = offsetof(sockaddr_un, sun_path);
    if (!peer || len <= head) return "";
    const size_t n = len - head;
    if (peer->sun_path[0] != '\0') return std::string(peer->sun_path, strnlen(peer->sun_path, n));
    const std::string name(peer->sun_path + 1, n - 1);
    const bool printable = std::all_of(name.begin(), name.end(), [](char c) {
        return std::isprint(static_cast<unsigned char>(c)) != 0;
    });
    return "@" + (printable
                      ? name
                      : "0x" + hex(reinterpret_cast<const uint8_t *>(name.data()), name.size()));
}

// The fields of a request whose layout is known, read only where its length
// holds them.
json request_fields(const TracedRequest &r) {
    const uint8_t *p = r.payload;
    const size_t n = r.len;
    json f = json::object();
    auto be32 = [&](size_t off) { return ntohl(native32_at(p + off)); };
    switch (r.type) {
        case type_of(Message::if_inet_addrs):
        case type_of(Message::if_config):
            if (n >= 4) f["interface"] = interface_json(ntoh_if_index(native32_at(p)));
            break;
        case type_of(Message::vsan_ip_addresses):
            if (n >= 4) f["vsan"] = be32(0);
            break;
        case type_of(Message::mpls_route):
            if (n >= 4) f["value"] = be32(0);
            break;
        case type_of(Message::intf_ip_address):
            if (r.one_shot && n >= 4)
                f["interface"] = interface_json(ntoh_if_index(native32_at(p)));
            if (!r.one_shot && n >= facts(Message::intf_ip_address).request_len)
                f["interface"] = interface_json(ntoh_if_index(native32_at(p + 112)));
            break;
        case type_of(Message::vrrp_master):
            if (n >= sizeof(ip_addr)) {
                ip_addr a;
                std::memcpy(&a, p, sizeof a);
                char text[128] = "";
                ip_addr_to_str(&a, text, sizeof text);
                f["address"] = text;
            }
            break;
        case type_of(Message::vrrp_interface_state):
        case type_of(Message::vrrp_router_state):
            // The VRRP state requests carry the index unconverted.
            if (n >= 8) f["interface"] = interface_json(native32_at(p + 4));
            if (r.type == type_of(Message::vrrp_router_state) && n >= 9) f["vrid"] = p[8];
            break;
        case type_of(Message::resolve_context):
            if (n >= 32) f["context"] = hex(p, 32);
            break;
    }
    return f;
}

json common(const TracedRequest &r, const char *direction) {
    return {{"time", r.time.empty() ? now_utc() : r.time},
            {"peer", r.peer_label.empty() ? peer_name(r.peer, r.peer_len) : r.peer_label},
            {"direction", direction},
            {"service", r.sap},
            {"type", r.type},
            {"one_shot", r.one_shot},
            {"token", r.token}};
}

// Everything past ASCII escaped, and DEL: a peer's name reaches the
// terminal of whoever reads the trace.
std::string line(const json &j) {
    return j.dump(-1, ' ', true, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string virtual_time(uint64_t ms) {
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char date[32], text[48];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(text, sizeof text, "%s.%03u000Z", date, static_cast<unsigned>(ms % 1000));
    return text;
}

std::string trace_request(const TracedRequest &req) {
    json j = common(req, "request");
    j["length"] = req.len;
    j["fields"] = request_fields(req);
    return line(j);
}

std::string trace_outcome(const TracedRequest &req, const char *outcome, const uint8_t *reply,
                          size_t reply_len, int count_offset, uint32_t delay_ms) {
    json j = common(req, "reply");
    j["outcome"] = outcome;
    j["length"] = reply_len;
    j["delay_ms"] = delay_ms;
    json f = json::object();
    if (count_offset >= 0 && reply_len >= size_t(count_offset) + 4)
        f["count"] = static_cast<int32_t>(ntohl(native32_at(reply + count_offset)));
    // The replies whose fields the library reads by offset.
    if (req.type == type_of(Message::vrrp_master) && reply_len >= 24) {
        f["master"] = ntohl(native32_at(reply));
        f["interface"] = interface_json(ntoh_if_index(native32_at(reply + 20)));
    }
    if (req.type == type_of(Message::resolve_context) && reply_len >= 44) {
        f["first"] = ntohl(native32_at(reply + 32));
        f["second"] = ntohl(native32_at(reply + 36));
        f["found"] = ntohl(native32_at(reply + 40));
    }
    j["fields"] = f;
    return line(j);
}

}  // namespace adrsvc::emu
