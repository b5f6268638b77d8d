// Kernel device names: only a known prefix can give -1, only a match writes
// the index, and a mapped index maps back from its own canonical name.
#include <adrsvc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adrsvc_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string name(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), size));
    const bool known_prefix =
        name.starts_with("vsan") || name.starts_with("pc") || name.starts_with("ips");
    if_index index = 0;  // no constructor makes 0
    const int result = adrsvc_kifname2ifindex(name.c_str(), &index);
    if (result != 0 && result != -1) std::abort();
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
