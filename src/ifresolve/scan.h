// Reading what the shell captures: the route listing of the default-gateway
// scan and the first line of the address listing. Inline, so that the
// fuzzers drive the very code the library runs.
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
#include <span>
#include <string_view>

namespace adrsvc::ifresolve {

// Where one word goes; a null text only counts it.
struct WordBuf {
    char *text = nullptr;
    std::size_t size = 0;

    // Stores word, cut to fit.
    void store(std::string_view word) const noexcept {
        if (text == nullptr) return;
        const std::size_t n = std::min(word.size(), size - 1);
        std::memcpy(text, word.data(), n);
        text[n] = '\0';
    }
};

// The word that begins at or after text, with text moved past it; an empty
// view when only white space is left.
inline std::string_view next_word(const char *&text) noexcept {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (*text != '\0' && is_space(*text)) ++text;
    const char *start = text;
    while (*text != '\0' && !is_space(*text)) ++text;
    return {start, static_cast<std::size_t>(text - start)};
}

// Splits text into at most words.size() words, copying word i into words[i].
// Returns how many words it found.
inline int split_words(const char *text, std::span<const WordBuf> words) noexcept {
    int count = 0;
    for (const WordBuf &buf : words) {
        const std::string_view word = next_word(text);
        if (word.empty()) break;
        buf.store(word);
        ++count;
    }
    return count;
}

// Reads the route listing in the pieces fgets gives (at most 99 characters).
// A piece holding "default" gives a gateway only when its third word from
// there on ("default via ADDRESS") is a dotted IPv4 address; only then is
// *gateway written, so the last such piece decides. An IPv6 gateway, an
// interface ("default dev eth1") and the bare or hex numbers that inet_aton
// would take ("1", "0x0a000001") are none. A third word cut to its 19
// characters is longer than any dotted address, so it never parses. Whether
// any piece gave a gateway.
inline bool scan_default_routes(std::FILE *listing, in_addr *gateway) noexcept {
    char piece[100];
    bool found = false;
    while (std::fgets(piece, sizeof piece, listing) != nullptr) {
        const char *from = std::strstr(piece, "default");
        if (from == nullptr) continue;
        char address[20];
        const WordBuf words[] = {{}, {}, {address, sizeof address}};  // "default", "via"
        in_addr parsed;
        if (split_words(from, words) == 3 && inet_pton(AF_INET, address, &parsed) == 1) {
            *gateway = parsed;
            found = true;
        }
    }
    return found;
}

inline constexpr std::size_t kLineMax = 255;

// The first line of out, without its end (newline or carriage return), cut
// to kLineMax characters: the character after those is read and dropped.
inline void read_first_line(std::FILE *out, char (&line)[kLineMax + 1]) noexcept {
    std::size_t n = 0;
    for (int c; (c = std::fgetc(out)) != EOF && c != '\n' && c != '\r';) {
        if (n == kLineMax) break;
        line[n++] = static_cast<char>(c);
    }
    line[n] = '\0';
}

// The interface named on an IPv4 address line of "ip addr": its last word,
// in every shape the kernel prints ("inet 10.9.9.9/32 scope global eth1",
// with a broadcast address, "secondary", an alias label, or flags such as
// "dynamic noprefixroute" before the name). The name mapping's result, or 0
// for a line of fewer than five words.
inline int index_from_address_line(const char *line, if_index *index) noexcept {
    constexpr int kFewestWords = 5;
    char name[64];
    const WordBuf last{name, sizeof name};
    int count = 0;
    for (std::string_view word; !(word = next_word(line)).empty(); ++count) last.store(word);
    return count >= kFewestWords ? adrsvc_kifname2ifindex(name, index) : 0;
}

}  // namespace adrsvc::ifresolve

#endif
