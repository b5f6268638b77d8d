// What the end-to-end query tests share: an emulator of the sample switch,
// interface indexes by kernel name, and the caller's own receive for the
// send/parse pairs.
#ifndef ADRSVC_TESTS_E2E_QUERY_SUPPORT_H
#define ADRSVC_TESTS_E2E_QUERY_SUPPORT_H

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <adrsvc_platform.h>
#include "bytes.h"
#include "emu_fixture.h"
#include "owned.h"

namespace adrsvc::test {

// The outcome of one exchange of the library; frees the reply.
struct Exchange {
    uint32_t status;
    void *reply = nullptr;
    uint32_t len = 0;
    ~Exchange() { std::free(reply); }
};

// One request for the address list of idx through the library's exchange.
inline void ask_addresses(uint32_t endpoint, if_index idx, uint32_t wait, Exchange *out) {
    constexpr kbx_addr address_service = {0xFE000000u, 35};
    const if_index wire = hton_if_index(idx);
    out->status = adrsvclib_send_receive(endpoint, 1193, address_service, &wire, 4, &out->reply,
                                         &out->len, wait);
}

inline if_index index_of(const char *name) {
    if_index idx = 0;
    EXPECT_EQ(adrsvc_host_if_index_parse(name, &idx), 0) << name;
    return idx;
}

// Hex digits, spaces ignored, as bytes.
inline Bytes hex(const char *text) {
    Bytes out;
    std::string digits;
    for (const char *c = text; *c; ++c)
        if (*c != ' ') digits += *c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline ip_addr ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return ip_addr{ADRSVC_AF_IPV4, {a, b, c, d}};
}

// The sample switch with extra top-level members (e.g. "faults") added.
inline std::string sample_with(const std::string &members) {
    std::string json = adrsvc_emu_sample_config();
    json.insert(json.rfind('}'), ", " + members);
    return json;
}

class QueryServices : public TransportDir {
protected:
    void SetUp() override {
        TransportDir::SetUp();
        // Replies come at once; a roomy unit keeps a loaded machine from
        // turning a slow reply into a timeout.
        adrsvc_host_set_wait_unit_ms(kRoomyUnitMs);
    }

    // Receives the reply to the request the caller sent with msg, as a
    // caller's own receive loop does: takes the token and releases msg.
    kbx_msg receive_reply(kbx_msg *sent) {
        const kbx_recv_opts opts = adrsvc_reply_opts(kbx_rr_token_get(sent), 2);
        kbx_drop(endpoint_, sent);
        kbx_msg reply{};
        EXPECT_EQ(kbx_recv(endpoint_, &reply, &opts), 0) << "errno " << errno;
        return reply;
    }

    // Sends with send_call, receives the reply and hands it to parse; the
    // reply is released.
    template <typename Send, typename Parse>
    auto send_and_parse(Send send_call, Parse parse) {
        kbx_msg sent{};
        EXPECT_EQ(send_call(&sent), 0);
        kbx_msg reply = receive_reply(&sent);
        auto parsed = parse(&reply);
        kbx_drop(endpoint_, &reply);
        return parsed;
    }

    static constexpr unsigned kRoomyUnitMs = 1000;
};

}  // namespace adrsvc::test

#endif
