// VSAN interface addresses: one VSAN's list (blocking and send/parse) and
// every VSAN's lists in one reply (blocking).
#include <adrsvc.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "service/query.h"

namespace {

using namespace adrsvc;

constexpr const ReplyShape &kList = layout::vsan_list::shape;
constexpr std::size_t kCountAt = layout::vsan_list::count.offset;
constexpr const ReplyShape &kAll = layout::all_vsan_ip_addresses::reply::shape;
constexpr std::size_t kListCountAt = layout::all_vsan_ip_addresses::reply::count.offset;
constexpr std::int32_t kNoList = -1;

template <Row row>
query::Request<row> vsan_request(std::uint32_t vsan) noexcept {
    query::Request<row> request;
    wire::store_be32(request.bytes, layout::vsan_ip_addresses::request::vsan.offset, vsan);
    return request;
}

// The count of the list that begins at offset list, as received.
std::optional<std::int32_t> count_of(wire::ConstBytes buf, std::size_t list) noexcept {
    const auto v = wire::load_be32(buf, list + kCountAt);
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

// Bytes taken by the list at offset list with count entries, or 0 when the
// buffer does not hold them all or the count is negative.
std::size_t list_size(wire::ConstBytes buf, std::size_t list, std::int32_t count) noexcept {
    if (count < 0 || list > buf.size()) return 0;
    return query::counted_size(buf.size() - list, kList.header, static_cast<std::uint32_t>(count),
                               kList.entry_size);
}

// Writes the host-order count of the list at offset list and converts each
// of its entries' if_index; a count below 1 converts no entry.
void convert_list(wire::Bytes buf, std::size_t list, std::int32_t count) noexcept {
    wire::store_u32(buf, list + kCountAt, static_cast<std::uint32_t>(count));
    if (count > 0) query::convert_entries(buf, list + kList.header, count, kList);
}

// Converts one VSAN's reply copy in place; false when it carries no list or
// less than its count promises. A negative count other than "no list" is
// converted, with no entry to convert.
bool convert_single(wire::Bytes copy) noexcept {
    const auto count = count_of(copy, 0);
    if (!count || *count == kNoList || (*count > 0 && list_size(copy, 0, *count) == 0))
        return false;
    convert_list(copy, 0, *count);
    return true;
}

// Walks the lists of an every-VSAN reply copy, converting each; false when the
// reply gives no answer, a list's count is negative or a list runs past the
// end. A negative list count other than "no answer" walks nothing.
bool convert_all(wire::Bytes copy) noexcept {
    const auto lists = wire::load_be32(copy, kListCountAt);
    if (!lists) return false;
    const auto list_count = static_cast<std::int32_t>(*lists);
    wire::store_u32(copy, kListCountAt, *lists);
    if (list_count == kNoList) return false;
    std::size_t at = kAll.header;
    for (std::int32_t k = 0; k < list_count; ++k) {
        const auto count = count_of(copy, at);
        const std::size_t size = count ? list_size(copy, at, *count) : 0;
        if (size == 0) return false;
        convert_list(copy, at, *count);
        at += size;
    }
    return true;
}

}  // namespace

extern "C" {

adrsvc_vsan_addr_list *adrsvc_get_vsan_ip_addresses(uint32_t endpoint, uint32_t vsan) noexcept {
    void *reply = nullptr;
    std::uint32_t len = 0;
    const auto request = vsan_request<Row::get_vsan_ip_addresses>(vsan);
    if (query::send_receive(endpoint, request, &reply, &len) != ADRSVC_OK) return nullptr;
    if (!convert_single(wire::view(reply, len))) {
        std::free(reply);
        return nullptr;
    }
    return static_cast<adrsvc_vsan_addr_list *>(reply);
}

adrsvc_vsan_addr_lists *adrsvc_get_all_vsan_ip_addresses(uint32_t endpoint) noexcept {
    void *reply = nullptr;
    std::uint32_t len = 0;
    if (query::send_receive<Row::get_all_vsan_ip_addresses>(endpoint, &reply, &len) != ADRSVC_OK)
        return nullptr;
    if (!convert_all(wire::view(reply, len))) {
        std::free(reply);
        return nullptr;
    }
    return static_cast<adrsvc_vsan_addr_lists *>(reply);
}

int adrsvc_send_vsan_ip_addresses_req(uint32_t endpoint, uint32_t vsan, kbx_msg *msg) noexcept {
    return query::errno_of(
        query::send(endpoint, vsan_request<Row::send_vsan_ip_addresses>(vsan), msg));
}

adrsvc_vsan_addr_list *adrsvc_parse_vsan_ip_addresses(const kbx_msg *msg) noexcept {
    const wire::ConstBytes payload = query::payload_of(msg);
    const auto count = count_of(payload, 0);
    const std::size_t size = count ? list_size(payload, 0, *count) : 0;
    if (size == 0) return nullptr;
    void *copy = std::malloc(size);
    if (copy == nullptr) return nullptr;
    wire::copy_payload(copy, payload.data(), size);
    convert_list(wire::view(copy, size), 0, *count);
    return static_cast<adrsvc_vsan_addr_list *>(copy);
}

}  // extern "C"
