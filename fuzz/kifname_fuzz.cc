// Kernel device names: only a known prefix can give -1, only a match writes
// the index, and a mapped index maps back from its own canonical name. Where
// every number has at most nine digits, and so lies within int, the result
// is that of the sscanf conversions the name patterns stand for, and the
// index holds exactly the numbers of the name.
#include <adrsvc.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adrsvc_host.h"
#include <adrsvc_platform.h>

namespace {

bool short_numbers(const std::string &name) {
    std::size_t run = 0;
    for (char c : name) {
        run = std::isdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
        if (run > 9) return false;
    }
    return true;
}

// What a constructor made, or -1 when it refused. An index it makes holds
// exactly the numbers given, or two names would share it.
int made(int result, if_index made, if_index *index, const adrsvc_host_if_fields &numbers) {
    if (result != 0) return -1;
    adrsvc_host_if_fields f{};
    if (adrsvc_host_if_index_decode(made, &f) != 0 || f.type != numbers.type ||
        f.vsan != numbers.vsan || f.channel != numbers.channel || f.slot != numbers.slot ||
        f.port != numbers.port || f.sub != numbers.sub)
        std::abort();
    *index = made;
    return 0;
}

// The name patterns read with sscanf; a number that does not fit the
// constructor's parameter (channel 1 to 65536, slot and port 1 to 256,
// sub-interface 0 to 65535) maps to nothing.
int model(const char *name, if_index *index) {
    const bool with_sub = std::strchr(name, '.') != nullptr;
    int a = 0, b = 0, c = 0;
    if_index out = 0;
    if (std::strcmp(name, "eth1") == 0)
        return made(if_index_mgmt_sup_port_init(&out, 0, 0), out, index,
                    {ADRSVC_HOST_IF_MGMT, 0, 0, 0, 0, 0});
    if (std::strncmp(name, "vsan", 4) == 0) {
        if (std::sscanf(name + 4, "%d", &a) != 1) return -1;
        return made(if_index_vsan_port_init(&out, 31, 0, a), out, index,
                    {ADRSVC_HOST_IF_VSAN, a, 0, 0, 0, 0});
    }
    if (std::strncmp(name, "pc", 2) == 0) {
        if (with_sub ? std::sscanf(name + 2, "%d.%d", &a, &b) != 2
                     : std::sscanf(name + 2, "%d", &a) != 1)
            return -1;
        if (a < 1 || a > 65536 || b < 0 || b > 65535) return -1;
        return made(if_index_port_channel_init_internal(&out, static_cast<uint16_t>(a - 1), 0,
                                                        static_cast<uint16_t>(b)),
                    out, index,
                    {ADRSVC_HOST_IF_PORT_CHANNEL, 0, static_cast<uint32_t>(a - 1), 0, 0,
                     static_cast<uint32_t>(b)});
    }
    if (std::strncmp(name, "ips", 3) == 0) {
        if (with_sub ? std::sscanf(name + 3, "%d-%d.%d", &a, &b, &c) != 3
                     : std::sscanf(name + 3, "%d-%d", &a, &b) != 2)
            return -1;
        if (a < 1 || a > 256 || b < 1 || b > 256 || c < 0 || c > 65535) return -1;
        return made(
            if_index_phy_eth_port_init(&out, static_cast<uint8_t>(a - 1),
                                       static_cast<uint8_t>(b - 1), static_cast<uint16_t>(c)),
            out, index,
            {ADRSVC_HOST_IF_ETHERNET, 0, 0, static_cast<uint32_t>(a - 1),
             static_cast<uint32_t>(b - 1), static_cast<uint32_t>(c)});
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string name(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), size));
    const bool known_prefix =
        name.starts_with("vsan") || name.starts_with("pc") || name.starts_with("ips");
    if_index index = 0;  // no constructor makes 0
    const int result = adrsvc_kifname2ifindex(name.c_str(), &index);
    if (result != 0 && result != -1) std::abort();
    if (short_numbers(name)) {
        if_index expected = 0;
        if (model(name.c_str(), &expected) != result || expected != index) std::abort();
    }
    if (result == -1 && (!known_prefix || index != 0)) std::abort();
    if (index == 0) {
        if (name == "eth1" || (known_prefix && result == 0)) std::abort();
        return 0;
    }
    char canonical[64];
    if (adrsvc_host_if_index_name(index, canonical, sizeof canonical) < 0) std::abort();
    if_index again = 0;
    if (adrsvc_kifname2ifindex(canonical, &again) != 0 || again != index) std::abort();
    return 0;
}
