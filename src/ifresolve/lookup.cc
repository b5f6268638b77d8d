// The interface that holds a local address: from the service's address list,
// or from the kernel's through the "ip" command.
#include <adrsvc.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <adrsvc_platform.h>
#include "service/address_list.h"
#include "ifresolve/scan.h"
#include "validate/ranges.h"

namespace {

using namespace adrsvc;

// The address text goes into a shell line: nothing but the characters of a
// dotted or colon-separated address may.
bool is_address_text(const char *text) noexcept {
    return text[0] != '\0' && std::strspn(text, "0123456789abcdefABCDEF.:") == std::strlen(text);
}

}  // namespace

extern "C" {

uint32_t adrsvc_inet2ifindex(uint32_t endpoint, const ip_addr *addr, if_index *index) noexcept {
    // A link-local address is one per link, and sub-interfaces sharing a MAC
    // share it: it names an interface only together with the link given.
    const bool per_link = adrsvc::validate::is_link_local(*addr);
    const if_index link = *index;
    if (per_link && link == 0) return ADRSVC_ERR_INVALID_ADDR;
    const AddressList list(endpoint, ADRSVC_IF_INDEX_ALL);
    if (list.status() != ADRSVC_OK) return list.status();
    for (uint32_t i = 0, count = list.count(); i < count; ++i) {
        const if_index holder = list.ifindex(i);
        if (per_link && holder != link) continue;
        const ip_addr held = list.addr(i);
        if (ip_addr_compare(&held, addr) == 0) {
            *index = holder;
            return ADRSVC_OK;
        }
    }
    return ADRSVC_ERR_ADDR_NOT_FOUND;
}

int adrsvc_ip2ifindex(const ip_addr *addr, if_index *index) noexcept {
    *index = 0;
    char text[128] = "";
    snprintf_ipaddr(text, addr);
    if (!is_address_text(text)) return 0;
    char command[128];
    const int n =
        std::snprintf(command, sizeof command, "ip addr | grep -F \" %s/\" | grep inet", text);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof command) return 0;
    FILE *listing = popen_workaround(command, "r");
    if (listing == nullptr) return 0;
    const int result = adrsvc::ifresolve::index_from_address_listing(listing, text, index);
    pclose_workaround(listing);
    return result;
}

}  // extern "C"
