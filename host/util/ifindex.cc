// Interface indexes on this machine, and the kernel names that stand for them.
//
// Encoding (host order): the type in bits 28-31, then per type
//   1 management port   nothing else (0x10000000)
//   2 VSAN              bits 0-27: the VSAN number (two's complement, 28 bits)
//   3 port channel      bits 12-27: channel number - 1; bits 0-11: sub-interface
//   4 Ethernet port     bits 20-27: slot - 1; bits 12-19: port - 1; bits 0-11: sub-interface
// A constructor refuses (-1, index untouched) a number that does not fit its
// field, rather than keep its low bits and so name another interface. 0 is
// no interface and 0xFFFFFFFF stands for all of them. On the wire an index is
// big-endian.
#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>

#include "adrsvc_host.h"
#include <adrsvc_platform.h>

namespace {

constexpr uint32_t type_bits(uint32_t type) noexcept { return type << 28; }

// The widths of the fields: a sub-interface has 12 bits, a VSAN number 28
// (two's complement).
constexpr uint32_t kMaxSub = 0xFFF;
constexpr long kMinVsan = -0x08000000L, kMaxVsan = 0x07FFFFFFL;

// Reads an unsigned decimal at *p (no sign, no leading zero) up to max.
bool read_number(const char *&p, unsigned long max, unsigned long *out) noexcept {
    if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] >= '0' && p[1] <= '9')) return false;
    unsigned long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        if (v > max) return false;
    }
    *out = v;
    return true;
}

// The optional ".S" of a sub-interface, S from 1 to 4095.
bool read_sub(const char *&p, unsigned long *sub) noexcept {
    *sub = 0;
    if (*p != '.') return true;
    ++p;
    return read_number(p, kMaxSub, sub) && *sub != 0;
}

}  // namespace

extern "C" {

if_index hton_if_index(if_index idx) noexcept { return htonl(idx); }

if_index ntoh_if_index(if_index idx) noexcept { return ntohl(idx); }

int if_index_mgmt_sup_port_init(if_index *idx, int, int) noexcept {
    *idx = type_bits(ADRSVC_HOST_IF_MGMT);
    return 0;
}

int if_index_vsan_port_init(if_index *idx, int, int, int vsan) noexcept {
    if (vsan < kMinVsan || vsan > kMaxVsan) return -1;
    *idx = type_bits(ADRSVC_HOST_IF_VSAN) | (static_cast<uint32_t>(vsan) & 0x0FFFFFFFu);
    return 0;
}

int if_index_port_channel_init_internal(if_index *idx, uint16_t channel, int,
                                        uint16_t sub) noexcept {
    if (sub > kMaxSub) return -1;
    *idx = type_bits(ADRSVC_HOST_IF_PORT_CHANNEL) | (uint32_t{channel} << 12) | sub;
    return 0;
}

int if_index_phy_eth_port_init(if_index *idx, uint8_t slot, uint8_t port, uint16_t sub) noexcept {
    if (sub > kMaxSub) return -1;
    *idx =
        type_bits(ADRSVC_HOST_IF_ETHERNET) | (uint32_t{slot} << 20) | (uint32_t{port} << 12) | sub;
    return 0;
}

int adrsvc_host_if_index_decode(if_index idx, adrsvc_host_if_fields *out) noexcept {
    adrsvc_host_if_fields f{};
    f.type = idx >> 28;
    switch (f.type) {
        case ADRSVC_HOST_IF_MGMT:
            if ((idx & 0x0FFFFFFFu) != 0) return -1;
            break;
        case ADRSVC_HOST_IF_VSAN: {
            uint32_t v = idx & 0x0FFFFFFFu;
            f.vsan =
                (v & 0x08000000u) ? static_cast<int32_t>(v | 0xF0000000u) : static_cast<int32_t>(v);
            break;
        }
        case ADRSVC_HOST_IF_PORT_CHANNEL:
            f.channel = (idx >> 12) & 0xFFFFu;
            f.sub = idx & kMaxSub;
            break;
        case ADRSVC_HOST_IF_ETHERNET:
            f.slot = (idx >> 20) & 0xFFu;
            f.port = (idx >> 12) & 0xFFu;
            f.sub = idx & kMaxSub;
            break;
        default:
            return -1;
    }
    *out = f;
    return 0;
}

int adrsvc_host_if_index_name(if_index idx, char *buf, size_t size) noexcept {
    adrsvc_host_if_fields f;
    if (size == 0 || adrsvc_host_if_index_decode(idx, &f) != 0) return -1;
    int n = -1;
    switch (f.type) {
        case ADRSVC_HOST_IF_MGMT:
            n = std::snprintf(buf, size, "eth1");
            break;
        case ADRSVC_HOST_IF_VSAN:
            n = std::snprintf(buf, size, "vsan%d", f.vsan);
            break;
        case ADRSVC_HOST_IF_PORT_CHANNEL:
            n = f.sub ? std::snprintf(buf, size, "pc%u.%u", f.channel + 1, f.sub)
                      : std::snprintf(buf, size, "pc%u", f.channel + 1);
            break;
        case ADRSVC_HOST_IF_ETHERNET:
            n = f.sub ? std::snprintf(buf, size, "ips%u-%u.%u", f.slot + 1, f.port + 1, f.sub)
                      : std::snprintf(buf, size, "ips%u-%u", f.slot + 1, f.port + 1);
            break;
    }
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

int adrsvc_host_if_index_parse(const char *name, if_index *idx) noexcept {
    if (!name || !idx) return -1;
    const char *p = name;
    unsigned long a = 0, b = 0, sub = 0;
    uint32_t v;
    if (std::strcmp(p, "eth1") == 0) {
        v = type_bits(ADRSVC_HOST_IF_MGMT);
        p += 4;
    } else if (std::strncmp(p, "vsan", 4) == 0) {
        p += 4;
        bool negative = *p == '-';
        if (negative) ++p;
        if (!read_number(p, static_cast<unsigned long>(negative ? -kMinVsan : kMaxVsan), &a) ||
            (negative && a == 0))
            return -1;
        uint32_t n = negative ? 0u - static_cast<uint32_t>(a) : static_cast<uint32_t>(a);
        v = type_bits(ADRSVC_HOST_IF_VSAN) | (n & 0x0FFFFFFFu);
    } else if (std::strncmp(p, "pc", 2) == 0) {
        p += 2;
        if (!read_number(p, 0x10000, &a) || a == 0 || !read_sub(p, &sub)) return -1;
        v = type_bits(ADRSVC_HOST_IF_PORT_CHANNEL) | static_cast<uint32_t>(a - 1) << 12 |
            static_cast<uint32_t>(sub);
    } else if (std::strncmp(p, "ips", 3) == 0) {
        p += 3;
        if (!read_number(p, 256, &a) || a == 0 || *p++ != '-' || !read_number(p, 256, &b) ||
            b == 0 || !read_sub(p, &sub))
            return -1;
        v = type_bits(ADRSVC_HOST_IF_ETHERNET) | static_cast<uint32_t>(a - 1) << 20 |
            static_cast<uint32_t>(b - 1) << 12 | static_cast<uint32_t>(sub);
    } else {
        return -1;
    }
    if (*p != '\0') return -1;
    *idx = v;
    return 0;
}
}
