// The interface that holds a local address, from the kernel's addresses
// through the "ip" command (the service's answer is in src/service).
#include <adrsvc.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <adrsvc_platform.h>
#include "ifresolve/scan.h"

namespace {

using namespace adrsvc;

// The address text goes into a shell line: nothing but the characters of a
// dotted or colon-separated address may.
bool is_address_text(const char *text) noexcept {
    return text[0] != '\0' && std::strspn(text, "0123456789abcdefABCDEF.:") == std::strlen(text);
}

}  // namespace

extern "C" {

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
