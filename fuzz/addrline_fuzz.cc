// The first line of an address listing and the name taken from it, against a
// plain model: the line up to its newline or carriage return cut to 255
// characters, the last word of a line of five words or more, cut to 63.
#include <adrsvc.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ifresolve/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::string line = text.substr(0, std::min(text.find_first_of("\r\n"), std::size_t{255}));
    line = line.substr(0, line.find('\0'));  // what a C string holds of it
    std::vector<std::string> words;
    for (std::size_t at = 0;;) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        if (at == line.size()) break;
        std::size_t end = at;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    if_index expected = 0;
    int expected_result = 0;
    if (words.size() >= 5)
        expected_result = adrsvc_kifname2ifindex(words.back().substr(0, 63).c_str(), &expected);

    if (size == 0) return 0;  // fmemopen refuses an empty buffer
    FILE *listing = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (listing == nullptr) return 0;
    char read[adrsvc::ifresolve::kLineMax + 1];
    std::memset(read, 'z', sizeof read);
    adrsvc::ifresolve::read_first_line(listing, read);
    std::fclose(listing);
    if (std::memchr(read, '\0', sizeof read) == nullptr) std::abort();
    if_index index = 0;
    const int result = adrsvc::ifresolve::index_from_address_line(read, &index);
    if (result != expected_result || index != expected) std::abort();
    return 0;
}
