// Kernel device names of the switch's interfaces to interface indexes.
#include <adrsvc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bindings/adrsvc_platform.h"

namespace {

bool starts_with(const char *name, const char *prefix) noexcept {
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// Numbers in names count from 1, the constructors' from 0.
std::uint32_t from_one(int number) noexcept { return static_cast<std::uint32_t>(number) - 1u; }

int vsan(const char *numbers, if_index *index) noexcept {
    int number;
    if (std::sscanf(numbers, "%d", &number) != 1) return -1;
    if_index_vsan_port_init(index, 31, 0, number);
    return 0;
}

int port_channel(const char *numbers, bool with_sub, if_index *index) noexcept {
    int channel, sub = 0;
    if (with_sub ? std::sscanf(numbers, "%d.%d", &channel, &sub) != 2
                 : std::sscanf(numbers, "%d", &channel) != 1)
        return -1;
    if_index_port_channel_init_internal(index, static_cast<std::uint16_t>(from_one(channel)), 0,
                                        static_cast<std::uint16_t>(sub));
    return 0;
}

int ethernet(const char *numbers, bool with_sub, if_index *index) noexcept {
    int slot, port, sub = 0;
    if (with_sub ? std::sscanf(numbers, "%d-%d.%d", &slot, &port, &sub) != 3
                 : std::sscanf(numbers, "%d-%d", &slot, &port) != 2)
        return -1;
    if_index_phy_eth_port_init(index, static_cast<std::uint8_t>(from_one(slot)),
                               static_cast<std::uint8_t>(from_one(port)),
                               static_cast<std::uint16_t>(sub));
    return 0;
}

}  // namespace

extern "C" int adrsvc_kifname2ifindex(const char *name, if_index *index) noexcept {
    const bool with_sub = std::strchr(name, '.') != nullptr;
    if (std::strcmp(name, "eth1") == 0) {
        if_index_mgmt_sup_port_init(index, 0, 0);
        return 0;
    }
    if (starts_with(name, "vsan")) return vsan(name + 4, index);
    if (starts_with(name, "pc")) return port_channel(name + 2, with_sub, index);
    if (starts_with(name, "ips")) return ethernet(name + 3, with_sub, index);
    return 0;
}
