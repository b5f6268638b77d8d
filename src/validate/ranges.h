// The address ranges that the address and route checks refuse: one table per
// family, read by every check. A range added here is refused everywhere.
#ifndef ADRSVC_VALIDATE_RANGES_H
#define ADRSVC_VALIDATE_RANGES_H

#include <adrsvc.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/payload.h"

namespace adrsvc::validate {

// An IPv4 address as a number, first octet most significant.
inline std::uint32_t ipv4_value(const ip_addr &addr) noexcept {
    return wire::load_be32(addr.addr, 0).value_or(0);
}

// The 16 address bytes of an IPv6 record as four big-endian words, w0 first.
// Forced inline: a call costs more than the four loads.
using Ipv6Words = std::array<std::uint32_t, 4>;

[[gnu::always_inline]] inline Ipv6Words ipv6_words(const std::uint8_t *bytes) noexcept {
    const wire::ConstBytes buf{bytes, 16};
    const auto word = [buf](std::size_t i) { return wire::load_be32(buf, 4 * i).value_or(0); };
    return {word(0), word(1), word(2), word(3)};
}

// A block of addresses: those whose bits under mask equal value.
struct Ipv4Range {
    std::uint32_t value, mask;
};

struct Ipv6Range {
    Ipv6Words value, mask;
};

// The mask of the leading prefix_len bits of a 32-bit word (0 to 32).
constexpr std::uint32_t leading_bits(std::uint32_t prefix_len) noexcept {
    return prefix_len == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix_len);
}

constexpr Ipv4Range ipv4_block(std::uint32_t value, std::uint32_t prefix_len) noexcept {
    return {value, leading_bits(prefix_len)};
}

constexpr Ipv6Range ipv6_block(Ipv6Words value, std::uint32_t prefix_len) noexcept {
    Ipv6Range r{value, {}};
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint32_t start = 32 * i;  // the word's first bit
        r.mask[i] = leading_bits(prefix_len <= start ? 0 : std::min(prefix_len - start, 32u));
    }
    return r;
}

// 0.0.0.0 and 255.255.255.255 are refused as members of the /8 and /4 blocks.
constexpr std::array refused_ipv4_ranges{
    ipv4_block(0x00000000u, 8),  // 0.0.0.0/8, this network
    ipv4_block(0x7F000000u, 8),  // 127.0.0.0/8, loopback
    ipv4_block(0xE0000000u, 4),  // 224.0.0.0/4, multicast
    ipv4_block(0xF0000000u, 4),  // 240.0.0.0/4, reserved and broadcast
};

constexpr std::array refused_ipv6_ranges{
    ipv6_block({0, 0, 0, 0}, 96),            // ::/96: ::, ::1, IPv4-compatible
    ipv6_block({0, 0, 0x0000FFFFu, 0}, 96),  // ::ffff:0:0/96, IPv4-mapped
    ipv6_block({0xFF000000u, 0, 0, 0}, 8),   // ff00::/8, multicast
    ipv6_block({0xFEC00000u, 0, 0, 0}, 10),  // fec0::/10, site-local
};

// Link-local addresses are usable but may not be routed, and as next hops
// need an outgoing interface.
constexpr Ipv6Range ipv6_link_local = ipv6_block({0xFE800000u, 0, 0, 0}, 10);

// Each range is a template argument, so its value and mask become immediate
// operands and the words a mask ignores drop out. The tests are combined
// without branching: a mix of usable and refused addresses costs no
// mispredictions.
template <Ipv4Range r>
constexpr bool in_range(std::uint32_t addr) noexcept {
    return (addr & r.mask) == r.value;
}

template <Ipv6Range r, std::size_t... word>
constexpr bool in_range(const Ipv6Words &w, std::index_sequence<word...>) noexcept {
    return ((static_cast<unsigned>((w[word] & r.mask[word]) == r.value[word])) & ...) != 0;
}

template <Ipv6Range r>
constexpr bool in_range(const Ipv6Words &w) noexcept {
    return in_range<r>(w, std::make_index_sequence<4>{});
}

template <const auto &ranges, typename Addr, std::size_t... row>
constexpr bool in_any(const Addr &addr, std::index_sequence<row...>) noexcept {
    return ((static_cast<unsigned>(in_range<ranges[row]>(addr))) | ...) != 0;
}

template <const auto &ranges, typename Addr>
constexpr bool in_any(const Addr &addr) noexcept {
    return in_any<ranges>(addr, std::make_index_sequence<ranges.size()>{});
}

constexpr bool refused_ipv4(std::uint32_t addr) noexcept {
    return in_any<refused_ipv4_ranges>(addr);
}

constexpr bool refused_ipv6(const Ipv6Words &w) noexcept { return in_any<refused_ipv6_ranges>(w); }

constexpr bool link_local_ipv6(const Ipv6Words &w) noexcept { return in_range<ipv6_link_local>(w); }

// An IPv6 address of fe80::/10: one per link, naming an interface only
// together with that link.
inline bool is_link_local(const ip_addr &addr) noexcept {
    return addr.family == ADRSVC_AF_IPV6 && link_local_ipv6(ipv6_words(addr.addr));
}

}  // namespace adrsvc::validate

#endif
