// Address records on this machine: comparison, text forms, masks and the null
// records.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include <adrsvc_platform.h>

extern "C" {

// Compares, prints and masks address records; both text calls share format_address, and the mask
// and prefix builders fill a local record first, so a refusal leaves the caller's output
// untouched.
const ip_addr inet_addr_null4 = {ADRSVC_AF_IPV4, {}};
const ip_addr inet_addr_null6 = {ADRSVC_AF_IPV6, {}};
const ip_addr inet_addr_null = {0, {}};
}

namespace {

// The text "ip addr" shows: dotted IPv4, RFC 5952 IPv6 as inet_ntop writes it.
int format_address(const ip_addr *addr, char *buf, size_t size) noexcept {
    if (size == 0) return -1;
    // Emptied before the family is judged, so an unknown family returns -1 with an empty string.
    buf[0] = '\0';
    char text[INET6_ADDRSTRLEN] = "";
    if (addr->family == ADRSVC_AF_IPV4) {
        inet_ntop(AF_INET, addr->addr, text, sizeof text);
    } else if (addr->family == ADRSVC_AF_IPV6) {
        inet_ntop(AF_INET6, addr->addr, text, sizeof text);
    } else {
        return -1;
    }
    // A return of size or more means the text was cut.
    return std::snprintf(buf, size, "%s", text);
}

}  // namespace

extern "C" {

int ip_addr_compare(const ip_addr *a, const ip_addr *b) noexcept {
    // All 20 bytes count, so IPv4 records that differ only past the fourth address byte are
    // unequal; 1 gives no order.
    return std::memcmp(a, b, sizeof(ip_addr)) == 0 ? 0 : 1;
}

int ip_addr_to_str(const ip_addr *addr, char *buf, size_t size) noexcept {
    return format_address(addr, buf, size);
}

int snprintf_ipaddr(char *buf, const ip_addr *addr) noexcept {
    return format_address(addr, buf, 128);
}

int ip_addr_prefix_len_to_mask(uint32_t family, uint32_t prefix_len, ip_addr *mask) noexcept {
    const uint32_t bits = family == ADRSVC_AF_IPV4 ? 32 : family == ADRSVC_AF_IPV6 ? 128 : 0;
    if (bits == 0 || prefix_len > bits) return -1;
    ip_addr m{family, {}};
    // Sets bits from the top of each byte down: length 20 gives ff ff f0 00, which is
    // 255.255.240.0.
    for (uint32_t i = 0; i < prefix_len; ++i)
        m.addr[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    *mask = m;
    return 0;
}

int ip_addr_get_prefix(ip_addr addr, ip_addr mask, ip_addr *prefix) noexcept {
    if (addr.family != mask.family) return -1;
    ip_addr p{addr.family, {}};
    for (size_t i = 0; i < sizeof p.addr; ++i) p.addr[i] = addr.addr[i] & mask.addr[i];
    *prefix = p;
    return 0;
}
}
