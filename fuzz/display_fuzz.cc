// The callers of the address list on any reply: the brief cell, the detailed
// listing and the address-to-interface lookup, each against what the fetched
// list holds. A refused reply shows "--" and finds nothing; every entry, with
// whatever family it claims, prints within its bounds.
#include <cstdio>
#include <string>

#include "query_fuzz.h"

using namespace adrsvc::fuzz;

namespace {

constexpr std::size_t kHeader = 8, kEntry = 28;

bool well_formed(const Bytes &reply) {
    return reply.size() >= kHeader && holds(reply.size(), kHeader, be32_at(reply, 4), kEntry);
}

ip_addr address_at(const Bytes &reply, std::size_t entry) {
    ip_addr addr{};
    std::memcpy(&addr, reply.data() + kHeader + kEntry * entry + 4, sizeof addr);
    return addr;
}

std::string expected_cell(const Bytes &reply) {
    if (!well_formed(reply) || be32_at(reply, 4) == 0) return "[--]";
    const ip_addr addr = address_at(reply, 0);
    char text[128];
    ip_addr_to_str(&addr, text, sizeof text);
    std::string shown = text;
    if (shown.size() > 15) shown = shown.substr(0, 12) + "...";
    return "[" + shown + "/" + std::to_string(signed_at(reply, kHeader + 24)) + "]";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The detailed listing prints; keep the fuzzer's output readable.
    return std::freopen("/dev/null", "w", stdout) != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const Bytes reply(data, data + size);
    const uint32_t fetch = well_formed(reply) ? ADRSVC_OK : ADRSVC_ERR_BAD_REPLY;

    play_reply(data, size);
    char cell[256];
    std::memset(cell, 'z', sizeof cell);
    require(adrsvc_sprint_ip_info_brief(1, cell, "[%s]", 5) == fetch);
    require_one_exchange();
    require(std::memchr(cell, '\0', sizeof cell) != nullptr && expected_cell(reply) == cell);

    play_reply(data, size);
    require(adrsvc_print_ip_info_detail(1, 5) == fetch);
    require_one_exchange();

    // Look up the first entry's address when there is one on interface 3:
    // the lookup must find the first entry that holds it, and for an IPv6
    // link-local address (one per link) only an entry of interface 3.
    constexpr if_index kLink = 3;  // non-zero, so the list is always fetched
    ip_addr sought = {ADRSVC_AF_IPV4, {10, 0, 0, 1}};
    const std::uint32_t count = fetch == ADRSVC_OK ? be32_at(reply, 4) : 0;
    if (count > 0) sought = address_at(reply, 0);
    const bool per_link = sought.family == ADRSVC_AF_IPV6 && sought.addr[0] == 0xFE &&
                          (sought.addr[1] & 0xC0) == 0x80;
    std::optional<if_index> want;
    for (std::uint32_t i = 0; i < count && !want; ++i) {
        const ip_addr held = address_at(reply, i);
        const if_index holder = ntoh_if_index(u32_at(reply, kHeader + kEntry * i));
        if (per_link && holder != kLink) continue;
        if (ip_addr_compare(&sought, &held) == 0) want = holder;
    }
    play_reply(data, size);
    if_index index = kLink;
    const uint32_t status = adrsvc_inet2ifindex(1, &sought, &index);
    require_one_exchange();
    if (fetch != ADRSVC_OK)
        require(status == fetch && index == kLink);
    else if (want)
        require(status == ADRSVC_OK && index == *want);
    else
        require(status == ADRSVC_ERR_ADDR_NOT_FOUND && index == kLink);
    return 0;
}
