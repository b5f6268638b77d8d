/*
 * Turns a traced request, or what became of it, into one line of JSON text for the trace. Both
 * public builders start from the same set of keys, so a reply line repeats its request's service,
 * type and token and can be matched to it. They then add the lengths and the fields that the
 * message's layout describes, as far as the bytes present reach. Nothing is kept between calls;
 * the caller writes the returned text out.
 */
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
#include "fields.h"

namespace adrsvc::emu {
namespace {

using nlohmann::json;

constexpr if_index kAllInterfaces = ADRSVC_IF_INDEX_ALL;

json interface_json(if_index idx) {
    if (idx == kAllInterfaces) return "all";
    char name[64];
    // Both arms are wrapped in json: a bare nullptr beside name would become a null char pointer,
    // not a JSON null.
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
    // The part within the second: 1700000000123456 microseconds leave 123456, printed as
    // ".123456Z".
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
    // len counts the bytes before sun_path too, so an unnamed socket has no more than head and
    // yields an empty name.
    const size_t head = offsetof(sockaddr_un, sun_path);
    if (!peer || len <= head) return "";
    const size_t n = len - head;
    // Bounded by n, as a path that fills sun_path need not end in a NUL.
    if (peer->sun_path[0] != '\0') return std::string(peer->sun_path, strnlen(peer->sun_path, n));
    // An abstract name has no terminator; each byte up to len belongs to it. Path bytes 00 61 62
    // give "@ab", while 00 61 00 give "@0x6100".
    const std::string name(peer->sun_path + 1, n - 1);
    const bool printable = std::all_of(name.begin(), name.end(), [](char c) {
        return std::isprint(static_cast<unsigned char>(c)) != 0;
    });
    return "@" + (printable
                      ? name
                      : "0x" + hex(reinterpret_cast<const uint8_t *>(name.data()), name.size()));
}

// Reads at the field's offset without checking any length; the caller must have made sure that the
// message reaches that far.
json field_json(const Field &f, const uint8_t *msg) {
    switch (f.kind) {
        case Kind::interface:
            return interface_json(value_of(msg, f));
        case Kind::byte:
            return msg[f.offset];
        case Kind::address: {
            ip_addr a;
            std::memcpy(&a, msg + f.offset, sizeof a);
            char text[128] = "";
            ip_addr_to_str(&a, text, sizeof text);
            return text;
        }
        case Kind::bytes:
            return hex(msg + f.offset, f.size);
        case Kind::number:
            break;
    }
    return value_of(msg, f);
}

// The layout of a traced request's message in its form, or null for a
// message that is none of the catalogue's.
const Layout *layout_of(const TracedRequest &r) {
    const MessageFacts *m = find_message(r.sap, r.type);
    return m ? adrsvc::layout_of(message_of(*m), r.one_shot ? Form::one_shot : Form::exchange)
             : nullptr;
}

// The fields of a request whose layout is known, each where its length holds
// it.
json request_fields(const TracedRequest &r) {
    json f = json::object();
    // A message cut short still shows the fields that fit: one at offset 4 with size 4 needs 8
    // bytes and is left out of a 6-byte request. Without a layout the object stays empty.
    if (const Layout *l = layout_of(r))
        for (const Field &field : l->request.fields)
            if (r.len >= field.offset + field.size) f[field.name] = field_json(field, r.payload);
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
    // Indent -1 keeps the record on one line. Names may hold bytes that are not UTF-8; replace
    // substitutes them where the default handler would throw.
    return j.dump(-1, ' ', true, json::error_handler_t::replace) + "\n";
}

}  // namespace

// Counts from 1970 in the same six-digit form as now_utc: 1500 gives
// "1970-01-01T00:00:01.500000Z".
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
    // A negative offset means no count and must be tested first: size_t(-1) + 4 wraps to 3, so a
    // short reply would pass and be read before its start. The count is signed.
    if (count_offset >= 0 && reply_len >= size_t(count_offset) + 4)
        f["count"] = static_cast<int32_t>(ntohl(native32_at(reply + count_offset)));
    // The header fields the library reads, when the reply holds the header.
    if (const Layout *l = layout_of(req); l && reply_len >= l->reply.header)
        for (const Field &field : l->reply.fields) f[field.name] = field_json(field, reply);
    j["fields"] = f;
    return line(j);
}

}  // namespace adrsvc::emu
