// MPLS routes, as a send/parse pair only.
#include <adrsvc.h>

#include <cstdlib>
#include <cstring>

#include "service/query.h"

namespace {

using namespace adrsvc;

constexpr const ReplyShape &kShape = layout::mpls_route::reply::shape;
constexpr std::size_t kCountAt = layout::mpls_route::reply::count.offset;

}  // namespace

extern "C" {

int adrsvc_send_mpls_route_req(uint32_t endpoint, uint32_t value, kbx_msg *msg) noexcept {
    query::Request<Row::send_mpls_route> request;
    wire::store_be32(request.bytes, layout::mpls_route::request::value.offset, value);
    return query::errno_of(query::send(endpoint, request, msg));
}

// Copies exactly the counted entries; a count of -1 (no list), any other
// negative count and a count the payload does not hold give null.
adrsvc_mpls_route_list *adrsvc_parse_mpls_route(const kbx_msg *msg) noexcept {
    const wire::ConstBytes payload = query::payload_of(msg);
    const auto raw_count = wire::load_be32(payload, kCountAt);
    if (!raw_count) return nullptr;
    const auto count = static_cast<std::int32_t>(*raw_count);
    if (count < 0) return nullptr;
    const std::size_t size = query::counted_size(
        payload.size(), kShape.header, static_cast<std::uint32_t>(count), kShape.entry_size);
    if (size == 0) return nullptr;
    void *copy = std::malloc(size);
    if (copy == nullptr) return nullptr;
    wire::copy_payload(copy, payload.data(), size);
    const wire::Bytes list = wire::view(copy, size);
    wire::store_u32(list, kCountAt, *raw_count);
    query::convert_entries(list, kShape.header, count, kShape);
    return static_cast<adrsvc_mpls_route_list *>(copy);
}

}  // extern "C"
