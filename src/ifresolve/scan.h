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

namespace adrsvc::ifresolve {

// Where one word goes; a null text only counts it.
struct WordBuf {
    char *text = nullptr;
    std::size_t size = 0;
};

// Splits text into at most words.size() words, copying word i into words[i].
// Returns how many words it found.
inline int split_words(const char *text, std::span<const WordBuf> words) noexcept {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    int count = 0;
    for (const WordBuf &word : words) {
        while (*text != '\0' && is_space(*text)) ++text;
        if (*text == '\0') break;
        const char *start = text;
        while (*text != '\0' && !is_space(*text)) ++text;
        if (word.text != nullptr) {
            const std::size_t n = std::min<std::size_t>(text - start, word.size - 1);
            std::memcpy(word.text, start, n);
            word.text[n] = '\0';
        }
        ++count;
    }
    return count;
}

// Reads the route listing in the pieces fgets gives (at most 99 characters).
// Each piece holding "default" counts as a default route; its third word from
// there on ("default via ADDRESS"), when an IPv4 address, goes to *gateway,
// so the last such piece decides. Whether any piece counted.
inline bool scan_default_routes(std::FILE *listing, in_addr *gateway) noexcept {
    char piece[100];
    bool seen = false;
    while (std::fgets(piece, sizeof piece, listing) != nullptr) {
        const char *from = std::strstr(piece, "default");
        if (from == nullptr) continue;
        seen = true;
        char word[30];  // the first two words share it
        char address[20];
        const WordBuf words[] = {
            {word, sizeof word}, {word, sizeof word}, {address, sizeof address}};
        in_addr parsed;
        if (split_words(from, words) == 3 && inet_aton(address, &parsed) != 0) *gateway = parsed;
    }
    return seen;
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

// The interface named on an address line of "ip addr": the seventh word of a
// seven-word line, the eighth of a longer one (where a secondary address
// carries its alias label). The name mapping's result, or 0 for another
// shape.
inline int index_from_address_line(const char *line, if_index *index) noexcept {
    char seventh[64];
    char eighth[64];
    const WordBuf words[] = {
        {}, {}, {}, {}, {}, {}, {seventh, sizeof seventh}, {eighth, sizeof eighth}};
    switch (split_words(line, words)) {
        case 7:
            return adrsvc_kifname2ifindex(seventh, index);
        case 8:
            return adrsvc_kifname2ifindex(eighth, index);
        default:
            return 0;
    }
}

}  // namespace adrsvc::ifresolve

#endif
