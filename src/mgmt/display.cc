// Printable summaries of an interface's addresses: the brief cell and the
// detailed listing, with the DHCP block for the management port.
#include <adrsvc.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <adrsvc_platform.h>
#include "service/address_list.h"

namespace {

using namespace adrsvc;

constexpr std::size_t kCellAddress = 15;  // longer texts are shortened
// A DHCP address value this short or shorter is no address (the DHCP client
// left it empty or a placeholder), and no DHCP block is printed.
constexpr std::size_t kNoAddressLen = 3;
constexpr char kRule[] = "    ------------------------------------";

// Entry i's address as text, and its prefix length.
int entry_text(const AddressList &list, std::uint32_t i, char (&text)[128]) noexcept {
    const ip_addr addr = list.addr(i);
    ip_addr_to_str(&addr, text, sizeof text);
    return static_cast<int>(list.prefix_len(i));
}

// The caller's format holds exactly one %s.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void write_cell(char *buf, const char *format, const char *cell) noexcept {
    std::sprintf(buf, format, cell);
}
#pragma GCC diagnostic pop

// The length of the leading run of one bits of a dotted netmask; text that
// does not convert counts as all ones.
int prefix_of_netmask(const char *text) noexcept {
    const std::uint32_t mask = ntohl(inet_addr(text));
    int bits = 0;
    while (bits < 32 && (mask & (0x80000000u >> bits)) != 0) ++bits;
    return bits;
}

// What DHCP gave the management port's alias interface, unless it holds no
// address.
void print_dhcp_block() noexcept {
    char value[128] = {};
    adrsvc_get_dhcp_ip_info("eth1:0", "ip", value);
    if (std::strlen(value) <= kNoAddressLen) return;
    std::puts("    dhcp assigned ip details:");
    std::puts(kRule);
    std::printf("    ip address       :%s/", value);
    adrsvc_get_dhcp_ip_info("eth1:0", "netmask", value);
    std::printf("%d\n", prefix_of_netmask(value));
    adrsvc_get_dhcp_ip_info("eth1:0", "broadcast", value);
    std::printf("    broadcast address:%s\n", value);
    char path[128];
    std::snprintf(path, 127, "%s%s", "/kelp/etc/dhcpc/", "dhcpcd-eth1:0.info");
    std::memset(value, 0, sizeof value);
    dhcpcd_get_info(path, "DHCPSID", value);
    std::printf("    from server      :%s\n", value);
    std::puts(kRule);
}

}  // namespace

extern "C" {

uint32_t adrsvc_sprint_ip_info_brief(uint32_t endpoint, char *buf, const char *format,
                                     if_index ifindex) noexcept {
    const AddressList list(endpoint, ifindex);
    if (list.status() != ADRSVC_OK || list.count() == 0) {
        write_cell(buf, format, "--");
        return list.status();
    }
    const ip_addr addr = list.addr(0);
    adrsvc_sprint_ip_brief_cell(buf, format, &addr, list.prefix_len(0));
    return ADRSVC_OK;
}

void adrsvc_sprint_ip_brief_cell(char *buf, const char *format, const ip_addr *addr,
                                 uint32_t prefix_len) noexcept {
    if (addr == nullptr) {
        write_cell(buf, format, "--");
        return;
    }
    char text[128];
    ip_addr_to_str(addr, text, sizeof text);
    char shown[kCellAddress + 1];
    if (std::strlen(text) > kCellAddress) {
        std::memcpy(shown, text, 12);
        std::memcpy(shown + 12, "...", sizeof "...");
    } else {
        std::memcpy(shown, text, std::strlen(text) + 1);
    }
    char cell[128];
    std::snprintf(cell, sizeof cell, "%s/%d", shown, static_cast<int>(prefix_len));
    write_cell(buf, format, cell);
}

uint32_t adrsvc_print_ip_info_detail(uint32_t endpoint, if_index ifindex) noexcept {
    {
        const AddressList list(endpoint, ifindex);
        if (list.status() != ADRSVC_OK) {
            std::puts("Cannot retrieve interface IP information");
            return list.status();
        }
        char text[128];
        const std::uint32_t count = list.count();
        if (count == 1) {
            const int prefix_len = entry_text(list, 0, text);
            std::printf("    Internet address is %s/%d\n", text, prefix_len);
        } else if (count > 1) {
            std::puts("    Internet address(es):");
            for (std::uint32_t i = 0; i < count; ++i) {
                const int prefix_len = entry_text(list, i, text);
                std::printf("        %s/%d\n", text, prefix_len);
            }
        }
    }
    if_index mgmt = 0;
    if_index_mgmt_sup_port_init(&mgmt, 0, 0);
    if (ifindex != mgmt || isDhcpcdRunning() == 0) return ADRSVC_OK;
    print_dhcp_block();
    return ADRSVC_OK;
}

}  // extern "C"
