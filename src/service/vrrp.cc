// VRRP: mastership for an address (blocking and send-only) and the state of
// an interface or of one virtual router on it, whose replies are handed over
// exactly as received, with their length when the caller asks for it.
#include <adrsvc.h>

#include <cstdlib>
#include <cstring>

#include "service/query.h"

namespace {

using namespace adrsvc;

namespace master = layout::vrrp_master;
namespace router = layout::vrrp_router_state;

template <Row row>
query::Request<row> master_request(const ip_addr &addr) noexcept {
    query::Request<row> request;
    std::memcpy(request.bytes + master::request::addr.offset, &addr, sizeof addr);
    return request;
}

// The state requests carry the interface index as the caller holds it.
template <Row row>
query::Request<row> state_request(if_index ifindex) noexcept {
    static_assert(layout::vrrp_interface_state::request::interface.offset ==
                  router::request::interface.offset);
    query::Request<row> request;
    wire::store_u32(request.bytes, router::request::interface.offset, ifindex);
    return request;
}

// A state query: the reply copy goes to *reply_out untouched and its length
// to *len_out (when not null); both are written only on success.
template <Row row>
uint32_t get_state(std::uint32_t endpoint, const query::Request<row> &request, void **reply_out,
                   std::uint32_t *len_out) noexcept {
    void *reply = nullptr;
    std::uint32_t len = 0;
    const std::uint32_t status = query::send_receive(endpoint, request, &reply, &len);
    if (status != ADRSVC_OK) return status;
    *reply_out = reply;
    if (len_out != nullptr) *len_out = len;
    return status;
}

query::Request<Row::vrid_ifindex_vr_status> router_request(if_index ifindex,
                                                           std::uint8_t vrid) noexcept {
    auto request = state_request<Row::vrid_ifindex_vr_status>(ifindex);
    request.bytes[router::request::vrid.offset] = vrid;
    return request;
}

}  // namespace

extern "C" {

uint32_t adrsvc_local_vrrp_master(uint32_t endpoint, const ip_addr *addr, uint32_t *is_master,
                                  if_index *ifindex_out) noexcept {
    *is_master = 0;
    *ifindex_out = 0;
    void *reply = nullptr;
    std::uint32_t len = 0;
    const auto request = master_request<Row::local_vrrp_master>(*addr);
    if (const std::uint32_t status = query::send_receive(endpoint, request, &reply, &len))
        return status;
    const wire::ConstBytes copy = wire::view(reply, len);
    if (copy.size() < master::reply::shape.header) {
        std::free(reply);
        return ADRSVC_ERR_BAD_REPLY;
    }
    if (wire::load_u32(copy, master::reply::master.offset).value_or(0) != 0) *is_master = 1;
    *ifindex_out = ntoh_if_index(wire::load_u32(copy, master::reply::interface.offset).value_or(0));
    std::free(reply);
    return ADRSVC_OK;
}

int adrsvc_send_local_vrrp_master(uint32_t endpoint, const ip_addr *addr, kbx_msg *msg) noexcept {
    return query::errno_of(
        query::send(endpoint, master_request<Row::send_local_vrrp_master>(*addr), msg));
}

uint32_t adrsvc_ifindex_vrrp_status(uint32_t endpoint, if_index ifindex,
                                    void **reply_out) noexcept {
    return adrsvc_ifindex_vrrp_status_len(endpoint, ifindex, reply_out, nullptr);
}

uint32_t adrsvc_vrid_ifindex_vr_status(uint32_t endpoint, if_index ifindex, uint8_t vrid,
                                       void **reply_out) noexcept {
    return adrsvc_vrid_ifindex_vr_status_len(endpoint, ifindex, vrid, reply_out, nullptr);
}

uint32_t adrsvc_ifindex_vrrp_status_len(uint32_t endpoint, if_index ifindex, void **reply_out,
                                        uint32_t *reply_len) noexcept {
    return get_state(endpoint, state_request<Row::ifindex_vrrp_status>(ifindex), reply_out,
                     reply_len);
}

uint32_t adrsvc_vrid_ifindex_vr_status_len(uint32_t endpoint, if_index ifindex, uint8_t vrid,
                                           void **reply_out, uint32_t *reply_len) noexcept {
    return get_state(endpoint, router_request(ifindex, vrid), reply_out, reply_len);
}

}  // extern "C"
