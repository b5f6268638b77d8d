// What the commands print: status names, and the text and JSON forms of
// addresses, interfaces and bytes.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "adrsvc_host.h"
#include "cli.h"

namespace adrsvc_tool {

namespace {

// Ties a status code to the two texts printed for it; status_name uses one and status_meaning the
// other.
struct StatusRow {
    uint32_t code;
    const char *name;
    const char *meaning;
};

// #code keeps the spelling the list uses, unexpanded, so the printed name is the constant's own;
// the trailing comma separates the rows in the initializer below.
#define ADRSVC_TOOL_STATUS_ROW(code, meaning) {code, #code, meaning},
constexpr StatusRow status_rows[] = {ADRSVC_STATUS_LIST(ADRSVC_TOOL_STATUS_ROW)};
#undef ADRSVC_TOOL_STATUS_ROW

const StatusRow *find_status(uint32_t status) {
    // Statuses that carry an errno differ in value but share one row, so they are all looked up as
    // ADRSVC_ERR_SYSTEM.
    const uint32_t key = ADRSVC_IS_SYSTEM_ERR(status) ? ADRSVC_ERR_SYSTEM : status;
    for (const auto &row : status_rows)
        if (row.code == key) return &row;
    return nullptr;
}

std::string hex32(uint32_t v) {
    // Exactly "0x", eight digits and the terminating NUL.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

}  // namespace

std::string status_name(uint32_t status) {
    if (status == ADRSVC_OK) return "ADRSVC_OK";
    const StatusRow *row = find_status(status);
    // A code outside the table still prints something traceable: 42 gives "status 0x0000002a".
    return row ? row->name : "status " + hex32(status);
}

std::string status_meaning(uint32_t status) {
    if (status == ADRSVC_OK) return "success";
    const StatusRow *row = find_status(status);
    if (!row) return "not a status of this library";
    std::string meaning = row->meaning;
    // The shared row cannot say which system error it was, so the errno's own text is added here.
    if (ADRSVC_IS_SYSTEM_ERR(status))
        meaning += ": " + std::string(std::strerror(ADRSVC_SYSTEM_ERRNO(status)));
    return meaning;
}

std::string status_text(uint32_t status) {
    return status_name(status) + " (" + status_meaning(status) + ")";
}

json status_json(uint32_t status) {
    json j = {{"name", status_name(status)}, {"code", status}, {"meaning", status_meaning(status)}};
    // The key is present for system errors only; readers of the JSON must not expect it otherwise.
    if (ADRSVC_IS_SYSTEM_ERR(status)) j["errno"] = ADRSVC_SYSTEM_ERRNO(status);
    return j;
}

// Never returns. The exception carries the status besides the text, because query_failure_line in
// main.cc takes the errno from it.
void fail(const std::string &what, uint32_t status) {
    // A wait that ran out is named as such, not only by its errno text.
    const bool timed_out = ADRSVC_IS_SYSTEM_ERR(status) && ADRSVC_SYSTEM_ERRNO(status) == ETIMEDOUT;
    throw QueryError(
        what + ": " + (timed_out ? "no reply in time (see --timeout): " : "") + status_text(status),
        status);
}

void fail_from_errno(const std::string &what, const std::string &otherwise) {
    // Saved first, since building the message strings may change errno.
    const int err = errno;
    // A receive's passing slices (EAGAIN, EINTR) may be left behind by a
    // reply that came after them; any other errno is the failure's.
    if (err != 0 && err != EAGAIN && err != EINTR) fail(what, ADRSVC_ERR_SYSTEM_ERRNO(err));
    throw QueryError(what + ": " + otherwise);
}

std::string format_address(const ip_addr &addr) {
    // Large enough for either family, and empty if inet_ntop fails.
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.family == ADRSVC_AF_IPV4) {
        inet_ntop(AF_INET, addr.addr, text, sizeof text);
    } else if (addr.family == ADRSVC_AF_IPV6) {
        inet_ntop(AF_INET6, addr.addr, text, sizeof text);
    } else {
        return "(family " + std::to_string(addr.family) + ")";
    }
    return text;
}

json address_json(const ip_addr &addr, std::optional<int64_t> prefix_len) {
    // Null marks a family without a name here; the JSON then holds its number instead of a string.
    const char *family = addr.family == ADRSVC_AF_IPV4   ? "ipv4"
                         : addr.family == ADRSVC_AF_IPV6 ? "ipv6"
                                                         : nullptr;
    return {{"address", format_address(addr)},
            {"prefix_len", prefix_len ? json(*prefix_len) : json(nullptr)},
            {"family", family ? json(family) : json(addr.family)}};
}

std::string format_prefixed(const std::string &address, int64_t prefix_len) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely on "a" + b + c here.
    std::string text = address;
    text += '/';
    text += std::to_string(prefix_len);
    return text;
}

std::string format_ipv4(uint32_t address) {
    in_addr a{htonl(address)};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::string interface_name(if_index idx) {
    char name[64];
    // A negative result means no name was found, and "-" stands in for it in both text and JSON.
    return adrsvc_host_if_index_name(idx, name, sizeof name) < 0 ? "-" : name;
}

std::string hex_index(if_index idx) { return hex32(idx); }

json interface_json(if_index idx) { return {{"name", interface_name(idx)}, {"if_index", idx}}; }

std::string interface_text(if_index idx) {
    return interface_name(idx) + " (if_index " + hex_index(idx) + ")";
}

std::string hex_json(std::span<const uint8_t> bytes) {
    std::string out;
    char cell[4];
    for (const uint8_t b : bytes) {
        // Two digits even for small bytes, so 0x0a gives "0a" and the output is always twice as
        // long as the input.
        std::snprintf(cell, sizeof cell, "%02x", b);
        out += cell;
    }
    return out;
}

std::string hex_bytes(std::span<const uint8_t> bytes) {
    std::string out;
    char cell[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(cell, sizeof cell, "%02x", bytes[i]);
        // The space goes before each byte but the first, so none trails; no bytes give an empty
        // string.
        if (i) out += ' ';
        out += cell;
    }
    return out;
}

}  // namespace adrsvc_tool
