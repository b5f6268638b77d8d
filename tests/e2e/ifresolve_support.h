// What the end-to-end lookup tests share: address records from their text.
#ifndef ADRSVC_TESTS_E2E_IFRESOLVE_SUPPORT_H
#define ADRSVC_TESTS_E2E_IFRESOLVE_SUPPORT_H

#include <adrsvc.h>
#include <arpa/inet.h>

namespace adrsvc_test {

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

}  // namespace adrsvc_test

#endif
