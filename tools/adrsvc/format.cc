// Status names, address and interface text forms shared by the commands.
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

struct StatusRow {
    uint32_t code;
    const char *name;
    const char *meaning;
};

#define ADRSVC_TOOL_STATUS_ROW(code, meaning) {code, #code, meaning},
constexpr StatusRow status_rows[] = {ADRSVC_STATUS_LIST(ADRSVC_TOOL_STATUS_ROW)};
#undef ADRSVC_TOOL_STATUS_ROW

const StatusRow *find_status(uint32_t status) {
    const uint32_t key = ADRSVC_IS_SYSTEM_ERR(status) ? ADRSVC_ERR_SYSTEM : status;
    for (const auto &row : status_rows)
        if (row.code == key) return &row;
    return nullptr;
}

std::string hex32(uint32_t v) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

}  // namespace

std::string status_name(uint32_t status) {
    if (status == ADRSVC_OK) return "ADRSVC_OK";
    const StatusRow *row = find_status(status);
    return row ? row->name : "status " + hex32(status);
}

std::string status_meaning(uint32_t status) {
    if (status == ADRSVC_OK) return "success";
    const StatusRow *row = find_status(status);
    if (!row) return "not a status of this library";
    std::string meaning = row->meaning;
    if (ADRSVC_IS_SYSTEM_ERR(status))
        meaning += ": " + std::string(std::strerror(ADRSVC_SYSTEM_ERRNO(status)));
    return meaning;
}

std::string status_text(uint32_t status) {
    return status_name(status) + " (" + status_meaning(status) + ")";
}

json status_json(uint32_t status) {
    json j = {{"name", status_name(status)}, {"code", status}, {"meaning", status_meaning(status)}};
    if (ADRSVC_IS_SYSTEM_ERR(status)) j["errno"] = ADRSVC_SYSTEM_ERRNO(status);
    return j;
}

void fail(const std::string &what, uint32_t status) {
    // A wait that ran out is named as such, not only by its errno text.
    const bool timed_out = ADRSVC_IS_SYSTEM_ERR(status) && ADRSVC_SYSTEM_ERRNO(status) == ETIMEDOUT;
    throw QueryError(
        what + ": " + (timed_out ? "no reply in time (see --timeout): " : "") + status_text(status),
        status);
}

void fail_from_errno(const std::string &what, const std::string &otherwise) {
    const int err = errno;
    if (err == ETIMEDOUT || err == ENOENT || err == ECONNREFUSED)
        fail(what, ADRSVC_ERR_SYSTEM_ERRNO(err));
    throw QueryError(what + ": " + otherwise);
}

uint64_t parse_decimal(const std::string &text, uint64_t max, const char *what) {
    uint64_t value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value, 10);
    if (text.empty() || text[0] == '-' || ec != std::errc{} || stop != end || value > max)
        throw UsageError(std::string(what) + ": not a decimal number from 0 to " +
                         std::to_string(max) + ": '" + text + "'");
    return value;
}

ip_addr parse_address(const std::string &text) {
    ip_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), addr.addr) == 1) {
        addr.family = ADRSVC_AF_IPV4;
    } else if (inet_pton(AF_INET6, text.c_str(), addr.addr) == 1) {
        addr.family = ADRSVC_AF_IPV6;
    } else {
        throw UsageError("not an IPv4 or IPv6 address: '" + text + "'");
    }
    return addr;
}

Prefixed parse_prefixed(const std::string &text, bool len_required) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) {
        if (len_required) throw UsageError("missing /LEN: '" + text + "'");
        return {parse_address(text), 0, false};
    }
    const std::string len = text.substr(slash + 1);
    uint32_t prefix_len = 0;
    const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), prefix_len, 10);
    if (len.empty() || ec != std::errc{} || end != len.data() + len.size())
        throw UsageError("not a prefix length: '" + text + "'");
    return {parse_address(text.substr(0, slash)), prefix_len, true};
}

uint32_t parse_ipv4(const std::string &text, const char *what) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        throw UsageError(std::string("not an IPv4 ") + what + ": '" + text + "'");
    return ntohl(a.s_addr);
}

std::string format_address(const ip_addr &addr) {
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

// The library's mapping (adrsvc_kifname2ifindex) decides the index; a name
// is taken only when it is the name of that index, so the lax forms the
// library also maps (signs, spaces, trailing text, numbers that wrap) are
// refused instead of naming another interface.
if_index interface_index(const std::string &name) {
    if_index idx = 0;
    char canonical[64];
    if (name.find('\0') != std::string::npos || adrsvc_kifname2ifindex(name.c_str(), &idx) != 0 ||
        idx == 0 || adrsvc_host_if_index_name(idx, canonical, sizeof canonical) < 0 ||
        name != canonical)
        throw UsageError(
            "not a switch interface name (eth1, vsanN, pcN[.S], ipsS-P[.S]; channel 1-65536, "
            "slot and port 1-256, S 1-4095): '" +
            name + "'");
    return idx;
}

std::string interface_name(if_index idx) {
    char name[64];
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
        if (i) out += ' ';
        out += cell;
    }
    return out;
}

bool interface_up(const Context &context, if_index idx) {
    if (!context.json_output()) return is_interface_up(idx) != 0;
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (saved >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
    const bool up = is_interface_up(idx) != 0;
    std::fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    return up;
}

void Context::emit(json data, const std::string &text) const {
    if (output.json) {
        data["schema"] = 1;
        const bool pretty = output.pretty || isatty(STDOUT_FILENO);
        std::printf("%s\n",
                    data.dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace).c_str());
    } else {
        std::fputs(text.c_str(), stdout);
    }
}

}  // namespace adrsvc_tool
