// The interface-address request: a send/parse pair over the transport,
// and a blocking form through the platform's one-shot request call.
#include <adrsvc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "service/query.h"

namespace {

using namespace adrsvc;

namespace intf = layout::intf_ip_address;

constexpr Field kAnswer = intf::reply::answer;

constexpr int kRequestBlockFailed = 1;

// The one-shot call's fixed arguments.
constexpr int kOneShotCount = 1;
constexpr int kOneShotFlags = 0;
constexpr char kNoName[] = "";

}  // namespace

extern "C" {

int adrsvc_send_intf_ip_address_req(uint32_t endpoint, if_index ifindex, kbx_msg *msg) noexcept {
    // The request goes out from a heap block because the call's result 1
    // promises callers exactly that failure: the block could not be
    // allocated and nothing was sent. It is filled on the stack first, so
    // the bytes the library gives no value are sent as zeros, not as
    // whatever the heap held.
    query::Request<Row::send_intf_ip_address> request;
    for (const Constant &c : intf::request::record.constants)
        wire::store_be32(request.bytes, c.offset, c.value);
    wire::store_u32(request.bytes, intf::request::interface.offset, hton_if_index(ifindex));
    void *block = std::malloc(sizeof request.bytes);
    if (block == nullptr) return kRequestBlockFailed;
    std::memcpy(block, request.bytes, sizeof request.bytes);
    const int result =
        query::errno_of(query::send(Row::send_intf_ip_address, endpoint, block, msg));
    std::free(block);
    return result;
}

void *adrsvc_parse_intf_ip_address(const kbx_msg *msg) noexcept {
    const wire::ConstBytes payload = query::payload_of(msg);
    const auto result = wire::load_u32(payload, intf::reply::result.offset);
    if (!result || *result != 0 || !wire::fits(payload.size(), kAnswer.offset, kAnswer.size))
        return nullptr;
    void *answer = std::malloc(kAnswer.size);
    if (answer == nullptr) return nullptr;
    std::memcpy(answer, payload.data() + kAnswer.offset, kAnswer.size);
    return answer;
}

int adrsvc_get_intf_ip_address(uint32_t endpoint, if_index ifindex, uint32_t *answer_out) noexcept {
    constexpr const RowFacts &row = facts(Row::get_intf_ip_address);
    const if_index request = hton_if_index(ifindex);
    static_assert(sizeof request == row.payload_len &&
                  intf::one_shot_request::interface.offset == 0);
    std::uint32_t answer = 0;
    std::uint32_t len = row.payload_len;
    const int result = dqr_req_resp(row.msg_type, kOneShotCount, &request, &answer, &len, kNoName,
                                    kNoName, row.dest.sap, endpoint, kOneShotFlags);
    *answer_out = result == 0 ? answer : 0;
    return result;
}

}  // extern "C"
