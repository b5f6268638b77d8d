// What the query fuzzers share: the fuzz input played as the service's reply
// (or handed to a parse call as a received message), an independent model of
// what the copy must hold, and checks that abort on any difference.
#ifndef ADRSVC_QUERY_FUZZ_H
#define ADRSVC_QUERY_FUZZ_H

#include <arpa/inet.h>
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <adrsvc_platform.h>
#include "testplatform.h"

namespace adrsvc::fuzz {

using test::Bytes;

inline void require(bool holds) {
    if (!holds) std::abort();
}

inline std::uint32_t u32_at(const Bytes &b, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
inline std::uint32_t be32_at(const Bytes &b, std::size_t off) { return ntohl(u32_at(b, off)); }
inline std::int32_t signed_at(const Bytes &b, std::size_t off) {
    return static_cast<std::int32_t>(be32_at(b, off));
}
inline void put_u32(Bytes &b, std::size_t off, std::uint32_t v) {
    std::memcpy(b.data() + off, &v, 4);
}

// The model's conversions, done on its own copy of the reply.
inline void model_if_index(Bytes &b, std::size_t off) {
    put_u32(b, off, ntoh_if_index(u32_at(b, off)));
}
inline void model_be32(Bytes &b, std::size_t off) { put_u32(b, off, be32_at(b, off)); }

// Whether a buffer of size bytes holds header + count entries of entry bytes.
inline bool holds(std::size_t size, std::size_t header, std::uint64_t count, std::size_t entry) {
    return size >= header && header + count * entry <= size;
}

// copy is a malloc'd block of exactly expected's size holding expected; it is
// freed.
inline void require_copy(void *copy, const Bytes &expected) {
    require(copy != nullptr);
    // The sanitizer's allocator makes a zero-byte block one byte long.
    require(__sanitizer_get_allocated_size(copy) == std::max<std::size_t>(expected.size(), 1));
    require(expected.empty() || std::memcmp(copy, expected.data(), expected.size()) == 0);
    std::free(copy);
}

// result is the copy the model expects, or null when the model refuses.
inline void require_result(void *result, const std::optional<Bytes> &expected) {
    if (expected)
        require_copy(result, *expected);
    else
        require(result == nullptr);
}

// The fuzz input as the one reply the next blocking query receives.
inline Bytes play_reply(const std::uint8_t *data, std::size_t size) {
    test::reset();
    Bytes reply(data, data + size);
    test::push(test::reply(reply));
    return reply;
}

// After a blocking query: exactly one request sent and every message released.
inline void require_one_exchange() {
    require(test::sends().size() == 1);
    require(test::live_messages() == 0);
}

// The fuzz input as a message the caller received, for the parse calls.
inline kbx_msg received(const std::uint8_t *data, std::size_t size) {
    test::reset();
    return test::received_message(Bytes(data, data + size));
}

}  // namespace adrsvc::fuzz

#endif
