// The default-gateway scan over any route listing, against a plain model: the
// listing read in fgets pieces of at most 99 characters; a piece whose first
// word is "default" names a gateway in the word after its first "via", when
// that is a dotted IPv4 address of at most 19 characters; the last one
// decides.
#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ifresolve/scan.h"

namespace {

std::vector<std::string> pieces_of(const std::string &text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        piece += c;
        if (c == '\n' || piece.size() == 99) pieces.push_back(std::move(piece)), piece.clear();
    }
    if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text + ' ') {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(std::move(word)), word.clear();
        }
    }
    return words;
}

// A dotted IPv4 address: four decimal parts of 0 to 255, without leading
// zeros, into *address (network order).
bool dotted(const std::string &word, in_addr *address) {
    std::uint32_t value = 0;
    int parts = 0;
    for (std::size_t at = 0; at <= word.size(); ++parts) {
        std::size_t end = at;
        while (end < word.size() && word[end] >= '0' && word[end] <= '9') ++end;
        const std::size_t digits = end - at;
        if (digits == 0 || digits > 3 || (digits > 1 && word[at] == '0')) return false;
        const int part = std::stoi(word.substr(at, digits));
        if (part > 255 || parts == 4) return false;
        value = value << 8 | static_cast<std::uint32_t>(part);
        if (end < word.size() && word[end] != '.') return false;
        at = end + 1;
    }
    if (parts != 4) return false;
    address->s_addr = htonl(value);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    bool found = false;
    in_addr expected{0x5EEDF00Du};
    for (const std::string &piece : pieces_of(text)) {
        const std::string visible =
            piece.substr(0, piece.find('\0'));  // what the piece holds as a string
        const std::vector<std::string> words = words_of(visible);
        if (words.empty() || words[0] != "default") continue;
        std::size_t via = 1;
        while (via < words.size() && words[via] != "via") ++via;
        in_addr parsed;
        if (via + 1 < words.size() && words[via + 1].size() <= 19 &&
            dotted(words[via + 1], &parsed)) {
            expected = parsed;
            found = true;
        }
    }

    if (size == 0) return 0;  // fmemopen refuses an empty buffer
    FILE *listing = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (listing == nullptr) return 0;
    in_addr gateway{0x5EEDF00Du};
    const bool got = adrsvc::ifresolve::scan_default_routes(listing, &gateway);
    std::fclose(listing);
    if (got != found || gateway.s_addr != expected.s_addr) std::abort();
    return 0;
}
