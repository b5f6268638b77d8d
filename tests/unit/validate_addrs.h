// Address records from their text, for the address and route check tests.
#ifndef ADRSVC_TESTS_VALIDATE_ADDRS_H
#define ADRSVC_TESTS_VALIDATE_ADDRS_H

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <adrsvc_platform.h>

#include "addresses.h"

namespace adrsvc::test {

// "none" is the record for no address, "family N" an all-zero record of
// family N; anything else is IPv4 or IPv6 text.
inline ip_addr addr(std::string_view text) {
    if (text == "none") return inet_addr_null;
    if (text.starts_with("family ")) return ip_addr{static_cast<uint32_t>(text.back() - '0'), {}};
    const ip_addr a = address(std::string(text).c_str());
    if (a.family == 0) ADD_FAILURE() << "not an address: " << text;
    return a;
}

// An IPv4 address or mask as a number, first octet most significant.
inline uint32_t ipv4(std::string_view text) {
    const ip_addr a = addr(text);
    EXPECT_EQ(a.family, ADRSVC_AF_IPV4) << text;
    uint32_t v;
    std::memcpy(&v, a.addr, 4);
    return ntohl(v);
}

}  // namespace adrsvc::test

#endif
