// The address listing and the name taken from it, against a plain model. The
// input's first line is the address text sought, the rest the listing: lines
// end at a newline or carriage return and are cut to 255 characters; the
// first whose address word (after "inet" or "inet6") is the text with a
// prefix length decides, by its last word (cut to 63) when it has five words
// or more.
#include <adrsvc.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ifresolve/scan.h"

namespace {

std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    for (std::size_t at = 0;;) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        if (at == line.size()) break;
        std::size_t end = at;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

bool is_address_word(const std::string &word, const std::string &text) {
    if (word.size() <= text.size() + 1 || word.compare(0, text.size() + 1, text + "/") != 0)
        return false;
    for (std::size_t i = text.size() + 1; i < word.size(); ++i)
        if (word[i] < '0' || word[i] > '9') return false;
    return true;
}

// What the listing gives: the name mapping's result and *index.
int model(const std::string &listing, const std::string &text, if_index *index) {
    for (std::size_t at = 0; at < listing.size();) {
        const std::size_t end = std::min(listing.find_first_of("\r\n", at), listing.size());
        std::string line = listing.substr(at, std::min(end - at, std::size_t{255}));
        line = line.substr(0, line.find('\0'));  // what a C string holds of it
        at = end + 1;
        const std::vector<std::string> words = words_of(line);
        if (words.size() < 2 || (words[0] != "inet" && words[0] != "inet6") ||
            !is_address_word(words[1], text))
            continue;
        if (words.size() < 5) return 0;
        return adrsvc_kifname2ifindex(words.back().substr(0, 63).c_str(), index);
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::size_t newline = input.find('\n');
    if (newline == std::string::npos || newline + 1 == size) return 0;  // no listing
    std::string text = input.substr(0, newline);
    text = text.substr(0, text.find('\0'));
    const std::string listing = input.substr(newline + 1);
    if_index expected = 0;
    const int expected_result = model(listing, text, &expected);

    FILE *stream = fmemopen(const_cast<char *>(listing.data()), listing.size(), "r");
    if (stream == nullptr) return 0;
    if_index index = 0;
    const int result = adrsvc::ifresolve::index_from_address_listing(stream, text, &index);
    std::fclose(stream);
    if (result != expected_result || index != expected) std::abort();
    return 0;
}
