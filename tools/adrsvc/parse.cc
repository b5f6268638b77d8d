// What the commands read from their command line: decimals, addresses with
// or without a prefix length, and interface names.
#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "adrsvc_host.h"
#include "cli.h"

namespace adrsvc_tool {

// Takes digits only, from the first character to the last. With max 255, "255" passes, while
// "256", "12x", "+5", " 5" and the empty text are refused; a value too large for 64 bits is caught
// through ec.
uint64_t parse_decimal(const std::string &text, uint64_t max, const char *what) {
    uint64_t value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value, 10);
    if (text.empty() || text[0] == '-' || ec != std::errc{} || stop != end || value > max)
        throw UsageError(std::string(what) + ": not a decimal number from 0 to " +
                         std::to_string(max) + ": '" + text + "'");
    return value;
}

uint64_t parse_seconds_ms(const std::string &seconds, const char *what) {
    // One message for every refusal, so that it says the whole rule.
    const auto refuse = [&]() -> UsageError {
        return UsageError(std::string(what) +
                          ": not a number of seconds more than 0 and at most 86400, with at most "
                          "3 decimals: '" +
                          seconds + "'");
    };
    const auto dot = seconds.find('.');
    const std::string whole = seconds.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : seconds.substr(dot + 1);
    const auto digits = [](const std::string &text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(whole) || (dot != std::string::npos && (!digits(fraction) || fraction.size() > 3)))
        throw refuse();
    uint64_t ms = 0;
    try {
        ms = parse_decimal(whole, 86400, what) * 1000 +
             (fraction.empty() ? 0 : parse_decimal((fraction + "00").substr(0, 3), 999, what));
    } catch (const UsageError &) {
        throw refuse();
    }
    if (ms == 0 || ms > 86400 * 1000) throw refuse();
    return ms;
}

// The bytes stay in network order, as inet_pton writes them; family tells which form matched.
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

// Without a slash the length is 0 and the last member false, which sets a bare address apart from
// one given with /0.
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

// The host platform's grammar of names, which the library's mapping
// (adrsvc_kifname2ifindex) agrees with on every name it takes; the lax
// forms the library also maps (signs, spaces, trailing text) are refused
// instead of naming another interface.
if_index interface_index(const std::string &name) {
    if_index idx = 0;
    // The NUL test comes first because c_str() would end the name there, and the text after it
    // would go unnoticed.
    if (name.find('\0') != std::string::npos || adrsvc_host_if_index_parse(name.c_str(), &idx) != 0)
        throw UsageError("not a switch interface name (" ADRSVC_HOST_IF_NAME_FORMS
                         "; " ADRSVC_HOST_IF_NAME_RANGES "): '" +
                         name + "'");
    return idx;
}

}  // namespace adrsvc_tool
