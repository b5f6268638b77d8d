// Interface configuration and address lists, blocking and as
// send/parse pairs.
#include <adrsvc.h>

#include <cstdlib>
#include <cstring>

#include "service/query.h"

namespace {

using namespace adrsvc;

constexpr const ReplyShape &kConfigShape = layout::if_config::reply::shape;
constexpr const ReplyShape &kListShape = layout::if_inet_addrs::reply::shape;
constexpr std::size_t kCountAt = layout::if_inet_addrs::reply::count.offset;

// Both message types ask with the interface index in wire form.
template <Row row>
query::Request<row> if_request(if_index ifindex) noexcept {
    query::Request<row> request;
    wire::store_u32(request.bytes, layout::interface_request::interface.offset,
                    hton_if_index(ifindex));
    return request;
}

// How a reply of one message type is checked and converted.
struct Shape {
    bool (*holds)(wire::ConstBytes reply) noexcept;
    void (*convert)(wire::Bytes copy) noexcept;
};

constexpr Shape kConfig = {
    [](wire::ConstBytes reply) noexcept { return reply.size() >= kConfigShape.header; },
    [](wire::Bytes copy) noexcept { query::convert_fields(copy, 0, kConfigShape.fields); },
};

// Only each entry's if_index changes; the count stays as received.
constexpr Shape kAddrList = {
    [](wire::ConstBytes reply) noexcept {
        const auto count = wire::load_be32(reply, kCountAt);
        return count && query::counted_size(reply.size(), kListShape.header, *count,
                                            kListShape.entry_size) != 0;
    },
    [](wire::Bytes copy) noexcept {
        const std::uint32_t count = wire::load_be32(copy, kCountAt).value_or(0);
        query::convert_entries(copy, kListShape.header, count, kListShape);
    },
};

// A blocking query whose reply copy is converted in place; a refused copy is
// freed.
template <Row row, typename Record>
std::uint32_t get(const Shape &shape, std::uint32_t endpoint, if_index ifindex,
                  Record **out) noexcept {
    *out = nullptr;
    void *reply = nullptr;
    std::uint32_t len = 0;
    if (const std::uint32_t status =
            query::send_receive(endpoint, if_request<row>(ifindex), &reply, &len))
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
    wire::copy_payload(copy, payload.data(), payload.size());
    shape.convert(wire::view(copy, payload.size()));
    return static_cast<Record *>(copy);
}

}  // namespace

extern "C" {

uint32_t adrsvc_get_if_config(uint32_t endpoint, if_index ifindex,
                              adrsvc_if_config **out) noexcept {
    return get<Row::get_if_config>(kConfig, endpoint, ifindex, out);
}

uint32_t adrsvc_get_if_inet_addrs(uint32_t endpoint, if_index ifindex,
                                  adrsvc_if_addr_list **out) noexcept {
    return get<Row::get_if_inet_addrs>(kAddrList, endpoint, ifindex, out);
}

int adrsvc_send_if_config_req(uint32_t endpoint, if_index ifindex, kbx_msg *msg) noexcept {
    return query::send(endpoint, if_request<Row::send_if_config>(ifindex), msg);
}

int adrsvc_send_if_inet_addrs_req(uint32_t endpoint, if_index ifindex, kbx_msg *msg) noexcept {
    return query::send(endpoint, if_request<Row::send_if_inet_addrs>(ifindex), msg);
}

adrsvc_if_config *adrsvc_parse_if_config(const kbx_msg *msg) noexcept {
    return parse<adrsvc_if_config>(kConfig, msg);
}

adrsvc_if_addr_list *adrsvc_parse_if_inet_addrs(const kbx_msg *msg) noexcept {
    return parse<adrsvc_if_addr_list>(kAddrList, msg);
}

}  // extern "C"
