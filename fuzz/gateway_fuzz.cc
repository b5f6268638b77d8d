// The default-gateway scan over any route listing, against a plain model: the
// listing read in fgets pieces of at most 99 characters, the words of a piece
// taken from "default" on, the third cut to 19 characters.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    bool seen = false;
    in_addr expected{0x5EEDF00Du};
    for (const std::string &piece : pieces_of(text)) {
        const std::string visible = piece.substr(0, piece.find('\0'));  // what strstr sees
        const auto at = visible.find("default");
        if (at == std::string::npos) continue;
        seen = true;
        const std::vector<std::string> words = words_of(visible.substr(at));
        in_addr parsed;
        if (words.size() >= 3 && inet_aton(words[2].substr(0, 19).c_str(), &parsed) != 0)
            expected = parsed;
    }

    if (size == 0) return 0;  // fmemopen refuses an empty buffer
    FILE *listing = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (listing == nullptr) return 0;
    in_addr gateway{0x5EEDF00Du};
    const bool got = adrsvc::ifresolve::scan_default_routes(listing, &gateway);
    std::fclose(listing);
    if (got != seen || gateway.s_addr != expected.s_addr) std::abort();
    return 0;
}
