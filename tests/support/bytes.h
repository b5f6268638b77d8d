// Byte strings of the tests: payloads, reply copies and fields read out of
// them.
#ifndef ADRSVC_TESTS_BYTES_H
#define ADRSVC_TESTS_BYTES_H

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace adrsvc::test {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t u32_at(const void *p, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, static_cast<const std::uint8_t *>(p) + off, 4);
    return v;
}

inline std::uint32_t be32_at(const void *p, std::size_t off) { return ntohl(u32_at(p, off)); }

inline Bytes bytes_of(const void *p, std::size_t n) {
    const auto *b = static_cast<const std::uint8_t *>(p);
    return Bytes(b, b + n);
}

}  // namespace adrsvc::test

#endif
