// Reading what the shell captures: the route listing of the default-gateway
// scan and the address listing. Inline, so that the fuzzers drive the very
// code the library runs.
//
// Words are runs of characters other than white space, as "%s" conversions
// take them; a word longer than its buffer is cut to fit and still counts as
// one word.
#ifndef ADRSVC_IFRESOLVE_SCAN_H
#define ADRSVC_IFRESOLVE_SCAN_H

#include <adrsvc.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace adrsvc::ifresolve {

// Stores word in buf, cut to fit.
template <std::size_t N>
void store_cut(std::string_view word, char (&buf)[N]) noexcept {
    const std::size_t n = std::min(word.size(), N - 1);
    std::memcpy(buf, word.data(), n);
    buf[n] = '\0';
}

// The word that begins at or after text, with text moved past it; an empty
// view when only white space is left.
inline std::string_view next_word(const char *&text) noexcept {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (*text != '\0' && is_space(*text)) ++text;
    const char *start = text;
    while (*text != '\0' && !is_space(*text)) ++text;
    return {start, static_cast<std::size_t>(text - start)};
}

// Reads the route listing in the pieces fgets gives (at most 99 characters).
// A piece is a default route only when "default" is its first word, that is
// a route line of the default destination: a route elsewhere in a table
// named "default", or on a device whose name holds the word, is not. Its
// gateway is the word after its first "via", when that is a dotted IPv4
// address; only then is *gateway written, so the last such piece decides.
// Words between "default" and "via" (nhid, tos, metric) do not matter. An
// IPv6 gateway ("via fe80::1", "via inet6 ..."), an interface alone
// ("default dev eth1"), a multipath route's "nexthop via" lines (their first
// word is "nexthop") and the bare or hex numbers that inet_aton would take
// ("1", "0x0a000001") give none. A gateway word cut to its 19 characters is
// longer than any dotted address, so it never parses. Whether any piece gave
// a gateway.
inline bool scan_default_routes(std::FILE *listing, in_addr *gateway) noexcept {
    char piece[100];
    bool found = false;
    while (std::fgets(piece, sizeof piece, listing) != nullptr) {
        const char *rest = piece;
        if (next_word(rest) != "default") continue;
        std::string_view word = next_word(rest);
        while (!word.empty() && word != "via") word = next_word(rest);
        if (word.empty()) continue;
        char address[20];
        store_cut(next_word(rest), address);
        in_addr parsed;
        if (inet_pton(AF_INET, address, &parsed) == 1) {
            *gateway = parsed;
            found = true;
        }
    }
    return found;
}

inline constexpr std::size_t kLineMax = 255;

// Reads the next line of out without its end (newline or carriage return),
// cut to kLineMax characters; the rest of a longer line is read and dropped.
// False at the end of out, when no line is left.
inline bool read_line(std::FILE *out, char (&line)[kLineMax + 1]) noexcept {
    std::size_t n = 0;
    int c;
    while ((c = std::fgetc(out)) != EOF && c != '\n' && c != '\r')
        if (n < kLineMax) line[n++] = static_cast<char>(c);
    line[n] = '\0';
    return c != EOF || n > 0;
}

// Whether an address line of "ip addr" holds text as its own address: its
// address word (the one after "inet" or "inet6") is text with a prefix
// length. A peer line ("inet 10.5.5.1 peer 10.5.5.2/32") holds its local
// address only, and that without a prefix length, so neither counts.
inline bool holds_address(const char *line, std::string_view text) noexcept {
    const std::string_view family = next_word(line);
    if (family != "inet" && family != "inet6") return false;
    const std::string_view word = next_word(line);
    if (word.size() <= text.size() + 1 || !word.starts_with(text) || word[text.size()] != '/')
        return false;
    const std::string_view length = word.substr(text.size() + 1);
    return std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The interface named on an IPv4 address line of "ip addr": its last word,
// in every shape the kernel prints ("inet 10.9.9.9/32 scope global eth1",
// with a broadcast address, "secondary", an alias label, or flags such as
// "dynamic noprefixroute" before the name). The name mapping's result, or 0
// for a line of fewer than five words.
inline int index_from_address_line(const char *line, if_index *index) noexcept {
    constexpr int kFewestWords = 5;
    char name[64];
    int count = 0;
    for (std::string_view word; !(word = next_word(line)).empty(); ++count) store_cut(word, name);
    return count >= kFewestWords ? adrsvc_kifname2ifindex(name, index) : 0;
}

// The interface of the first line of the address listing that holds text as
// its address (the lines that only mention it, as a peer, are passed over):
// index_from_address_line's answer, or 0 when no line holds it.
inline int index_from_address_listing(std::FILE *listing, std::string_view text,
                                      if_index *index) noexcept {
    char line[kLineMax + 1];
    while (read_line(listing, line))
        if (holds_address(line, text)) return index_from_address_line(line, index);
    return 0;
}

}  // namespace adrsvc::ifresolve

#endif
