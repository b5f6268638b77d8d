// The interface-address request: a send/parse pair over the transport,
// and a blocking form through the platform's one-shot request call.
#include <adrsvc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "service/query.h"

namespace {

using namespace adrsvc;

constexpr std::size_t kRequestConstantAt = 4;
constexpr std::uint32_t kRequestConstant = 4;
constexpr std::size_t kRequestIfindexAt = 112;

constexpr std::size_t kReplyResultAt = 8;
constexpr std::size_t kReplyAnswerAt = 112;
constexpr std::size_t kReplyAnswerSize = 12;

constexpr int kRequestBlockFailed = 1;

// The one-shot call's fixed arguments.
constexpr int kOneShotCount = 1;
constexpr int kOneShotFlags = 0;
constexpr char kNoName[] = "";

}  // namespace

extern "C" {

int adrsvc_send_intf_ip_address_req(uint32_t endpoint, if_index ifindex, kbx_msg *msg) noexcept {
    // Filled on the stack and copied, so the bytes the library gives no
    // value are sent as zeros, not as whatever the heap held.
    query::Request<Row::send_intf_ip_address> request;
    wire::store_be32(request.bytes, kRequestConstantAt, kRequestConstant);
    wire::store_u32(request.bytes, kRequestIfindexAt, hton_if_index(ifindex));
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
    const auto result = wire::load_u32(payload, kReplyResultAt);
    if (!result || *result != 0 || !wire::fits(payload.size(), kReplyAnswerAt, kReplyAnswerSize))
        return nullptr;
    void *answer = std::malloc(kReplyAnswerSize);
    if (answer == nullptr) return nullptr;
    std::memcpy(answer, payload.data() + kReplyAnswerAt, kReplyAnswerSize);
    return answer;
}

int adrsvc_get_intf_ip_address(uint32_t endpoint, if_index ifindex, uint32_t *answer_out) noexcept {
    constexpr const RowFacts &row = facts(Row::get_intf_ip_address);
    const if_index request = hton_if_index(ifindex);
    static_assert(sizeof request == row.payload_len);
    std::uint32_t answer = 0;
    std::uint32_t len = row.payload_len;
    const int result = dqr_req_resp(row.msg_type, kOneShotCount, &request, &answer, &len, kNoName,
                                    kNoName, row.dest.sap, endpoint, kOneShotFlags);
    *answer_out = result == 0 ? answer : 0;
    return result;
}

}  // extern "C"
