// Interface configuration (1194) and address lists (1193), blocking and as
// send/parse pairs.
#include <adrsvc.h>

#include <cstdlib>
#include <cstring>

#include "service/query.h"

namespace {

using namespace adrsvc;

constexpr std::size_t kConfigHeader = 8;    // a word, then the if_index
constexpr std::size_t kListHeader = 8;      // a word, then the count
constexpr std::size_t kAddrEntry = sizeof(adrsvc_if_addr);

static_assert(route(Row::get_if_config).payload_len == route(Row::send_if_config).payload_len);
static_assert(route(Row::get_if_inet_addrs).payload_len ==
              route(Row::send_if_inet_addrs).payload_len);

// Both message types ask with the interface index in wire form.
struct IfRequest {
    std::uint8_t bytes[route(Row::get_if_config).payload_len] = {};
    explicit IfRequest(if_index ifindex) noexcept {
        wire::store_u32(bytes, 0, hton_if_index(ifindex));
    }
};

// How a reply of one message type is checked and converted.
struct Shape {
    bool (*holds)(wire::ConstBytes reply) noexcept;
    void (*convert)(wire::Bytes copy) noexcept;
};

constexpr Shape kConfig = {
    [](wire::ConstBytes reply) noexcept { return reply.size() >= kConfigHeader; },
    [](wire::Bytes copy) noexcept { query::convert_if_indexes(copy, 4, 1, 4); },
};

// Only each entry's if_index changes; the count stays as received.
constexpr Shape kAddrList = {
    [](wire::ConstBytes reply) noexcept {
        const auto count = wire::load_be32(reply, 4);
        return count && query::counted_size(reply.size(), kListHeader, *count, kAddrEntry) != 0;
    },
    [](wire::Bytes copy) noexcept {
        query::convert_if_indexes(copy, kListHeader, *wire::load_be32(copy, 4), kAddrEntry);
    },
};

// A blocking query whose reply copy is converted in place; a refused copy is
// freed.
template <typename Record>
std::uint32_t get(Row row, const Shape &shape, std::uint32_t endpoint, if_index ifindex,
                  Record **out) noexcept {
    *out = nullptr;
    const IfRequest request(ifindex);
    void *reply = nullptr;
    std::uint32_t len = 0;
    if (const std::uint32_t status = query::send_receive(row, endpoint, request.bytes, &reply, &len))
        return status;
    const wire::Bytes copy = wire::view(reply, len);
    if (!shape.holds(copy)) {
        std::free(reply);
        return ADRSVC_ERR_BAD_REPLY;
    }
    shape.convert(copy);
    *out = static_cast<Record *>(reply);
    return ADRSVC_OK;
}

// A heap copy of a received reply, converted in place, or null.
template <typename Record>
Record *parse(const Shape &shape, const kbx_msg *msg) noexcept {
    const wire::ConstBytes payload = query::payload_of(msg);
    if (!shape.holds(payload)) return nullptr;
    void *copy = std::malloc(payload.size());
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, payload.data(), payload.size());
    shape.convert(wire::view(copy, payload.size()));
    return static_cast<Record *>(copy);
}

}  // namespace

extern "C" {

uint32_t adrsvc_get_if_config(uint32_t endpoint, if_index ifindex,
                              adrsvc_if_config **out) noexcept {
    return get(Row::get_if_config, kConfig, endpoint, ifindex, out);
}

uint32_t adrsvc_get_if_inet_addrs(uint32_t endpoint, if_index ifindex,
                                  adrsvc_if_addr_list **out) noexcept {
    return get(Row::get_if_inet_addrs, kAddrList, endpoint, ifindex, out);
}

int adrsvc_send_if_config_req(uint32_t endpoint, if_index ifindex, kbx_msg *msg) noexcept {
    const IfRequest request(ifindex);
    return query::send(Row::send_if_config, endpoint, request.bytes, msg);
}

int adrsvc_send_if_inet_addrs_req(uint32_t endpoint, if_index ifindex, kbx_msg *msg) noexcept {
    const IfRequest request(ifindex);
    return query::send(Row::send_if_inet_addrs, endpoint, request.bytes, msg);
}

adrsvc_if_config *adrsvc_parse_if_config(const kbx_msg *msg) noexcept {
    return parse<adrsvc_if_config>(kConfig, msg);
}

adrsvc_if_addr_list *adrsvc_parse_if_inet_addrs(const kbx_msg *msg) noexcept {
    return parse<adrsvc_if_addr_list>(kAddrList, msg);
}

}  // extern "C"
