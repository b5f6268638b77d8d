// Address records from their text, and the address lists the service sends.
#ifndef ADRSVC_TESTS_ADDRESSES_H
#define ADRSVC_TESTS_ADDRESSES_H

#include <arpa/inet.h>

#include <cstdint>
#include <vector>

#include <adrsvc.h>
#include <adrsvc_platform.h>

#include "bytes.h"

namespace adrsvc::test {

// An IPv4 or IPv6 address record from its text; family 0 for neither.
inline ip_addr address(const char *text) {
    ip_addr a{};
    if (inet_pton(AF_INET, text, a.addr) == 1) {
        a.family = ADRSVC_AF_IPV4;
    } else if (inet_pton(AF_INET6, text, a.addr) == 1) {
        a.family = ADRSVC_AF_IPV6;
    }
    return a;
}

// A record of the one family, whatever the text holds.
inline ip_addr v4(const char *text) {
    ip_addr a{ADRSVC_AF_IPV4, {}};
    inet_pton(AF_INET, text, a.addr);
    return a;
}

inline ip_addr v6(const char *text) {
    ip_addr a{ADRSVC_AF_IPV6, {}};
    inet_pton(AF_INET6, text, a.addr);
    return a;
}

// One entry of an address list: the interface (host form), the address and
// its prefix length.
struct ListEntry {
    if_index ifindex;
    ip_addr addr;
    std::uint32_t prefix_len = 24;
};

// An address-list reply as the service sends it: the reserved word, the
// big-endian count, then each entry's index in wire form, the address as the
// platform's record and the big-endian prefix length.
inline Bytes address_list(const std::vector<ListEntry> &entries, std::uint32_t reserved = 0) {
    Bytes out;
    const auto put = [&out](const void *p, std::size_t n) {
        const auto *b = static_cast<const std::uint8_t *>(p);
        out.insert(out.end(), b, b + n);
    };
    const std::uint32_t count = htonl(static_cast<std::uint32_t>(entries.size()));
    put(&reserved, 4);
    put(&count, 4);
    for (const ListEntry &e : entries) {
        const if_index wire_index = hton_if_index(e.ifindex);
        const std::uint32_t prefix_len = htonl(e.prefix_len);
        put(&wire_index, 4);
        put(&e.addr, sizeof e.addr);
        put(&prefix_len, 4);
    }
    return out;
}

// The same for entries of one interface, each address from its text.
struct TextEntry {
    const char *text;
    std::uint32_t prefix_len;
};

inline Bytes address_list(if_index ifindex, const std::vector<TextEntry> &entries) {
    std::vector<ListEntry> list;
    for (const TextEntry &e : entries) list.push_back({ifindex, address(e.text), e.prefix_len});
    return address_list(list);
}

}  // namespace adrsvc::test

#endif
