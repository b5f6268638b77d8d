// Bounds-checked access to the fields of message payloads. Every read or
// write of a payload field goes through these, never through a struct cast,
// so a short buffer is refused instead of read past.
#ifndef ADRSVC_PAYLOAD_H
#define ADRSVC_PAYLOAD_H

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace adrsvc::wire {

using Bytes = std::span<std::uint8_t>;
using ConstBytes = std::span<const std::uint8_t>;

// Whether [offset, offset + width) lies inside a buffer of size bytes.
constexpr bool fits(std::size_t size, std::size_t offset, std::size_t width) noexcept {
    return offset <= size && width <= size - offset;
}

// A u32 as stored (the platform's own records: if_index, ip_addr family).
inline std::optional<std::uint32_t> load_u32(ConstBytes buf, std::size_t offset) noexcept {
    if (!fits(buf.size(), offset, 4)) return std::nullopt;
    std::uint32_t v;
    std::memcpy(&v, buf.data() + offset, 4);
    return v;
}

inline bool store_u32(Bytes buf, std::size_t offset, std::uint32_t v) noexcept {
    if (!fits(buf.size(), offset, 4)) return false;
    std::memcpy(buf.data() + offset, &v, 4);
    return true;
}

// A big-endian u32 (every other integer of a payload).
inline std::optional<std::uint32_t> load_be32(ConstBytes buf, std::size_t offset) noexcept {
    auto v = load_u32(buf, offset);
    if (!v) return std::nullopt;
    return ntohl(*v);
}

inline bool store_be32(Bytes buf, std::size_t offset, std::uint32_t v) noexcept {
    return store_u32(buf, offset, htonl(v));
}

// A record kept byte for byte (an ip_addr), copied out.
template <typename Record>
inline std::optional<Record> load_record(ConstBytes buf, std::size_t offset) noexcept {
    static_assert(std::is_trivially_copyable_v<Record>);
    if (!fits(buf.size(), offset, sizeof(Record))) return std::nullopt;
    Record r;
    std::memcpy(&r, buf.data() + offset, sizeof r);
    return r;
}

// Rewrites the u32 at offset first and at each stride bytes on, count of
// them, as change(stored value) gives it; the whole run is checked to lie
// inside buf once, before any is touched (false, and nothing changed, when
// it does not). For passes over many records, where a check per field
// would cost more than the change.
template <typename Change>
inline bool change_u32s(Bytes buf, std::size_t first, std::size_t count, std::size_t stride,
                        Change change) noexcept {
    if (count == 0) return true;
    const std::size_t more = count - 1;
    if (more != 0 && (stride == 0 || more > buf.size() / stride)) return false;
    if (!fits(buf.size(), first, 4) || !fits(buf.size() - first, more * stride, 4)) return false;
    std::uint8_t *at = buf.data() + first;
    for (std::size_t i = 0; i < count; ++i, at += stride) {
        std::uint32_t v;
        std::memcpy(&v, at, 4);
        v = change(v);
        std::memcpy(at, &v, 4);
    }
    return true;
}

// Copies a payload of n bytes. One memcpy of a large block runs ten times
// slower on this machine's CPUs when the destination lies 1 to 63 bytes past
// the source modulo a page, and that is where malloc puts a block of 128 KiB
// or more (16 bytes into a page) beside the transport's page-aligned buffer;
// pieces below the C library's string-instruction threshold never hit that
// and cost nothing otherwise. memmove, because the compiler turns a memcpy
// of a size it knows to be small into an inline string instruction, which
// has the same slow case.
inline void copy_payload(void *dst, const void *src, std::size_t n) noexcept {
    constexpr std::size_t kPiece = 2048;
    auto *d = static_cast<std::uint8_t *>(dst);
    const auto *s = static_cast<const std::uint8_t *>(src);
    for (std::size_t done = 0; done < n; done += kPiece)
        std::memmove(d + done, s + done, n - done < kPiece ? n - done : kPiece);
}

inline ConstBytes view(const void *p, std::size_t n) noexcept {
    return {static_cast<const std::uint8_t *>(p), p ? n : 0};
}

inline Bytes view(void *p, std::size_t n) noexcept {
    return {static_cast<std::uint8_t *>(p), p ? n : 0};
}

}  // namespace adrsvc::wire

#endif
