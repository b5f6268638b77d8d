// adrsvc_parse_if_inet_addrs and adrsvc_get_if_inet_addrs on any reply: a
// copy of the whole reply with each counted entry's if_index converted, or a
// refusal when the reply is shorter than 8 + 28 x count bytes.
//
// Models the replies of: if_inet_addrs
#include "query_fuzz.h"

using namespace adrsvc::fuzz;

namespace {

std::optional<Bytes> model(Bytes reply) {
    if (reply.size() < 8) return std::nullopt;
    const std::uint32_t count = be32_at(reply, 4);
    if (!holds(reply.size(), 8, count, 28)) return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) model_if_index(reply, 8 + 28 * std::size_t{i});
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::optional<Bytes> expected = model(Bytes(data, data + size));

    const kbx_msg msg = received(data, size);
    adrsvc_if_addr_list *parsed = adrsvc_parse_if_inet_addrs(&msg);
    require_result(parsed, expected);

    play_reply(data, size);
    adrsvc_if_addr_list *got = nullptr;
    const uint32_t status = adrsvc_get_if_inet_addrs(1, ADRSVC_IF_INDEX_ALL, &got);
    require_one_exchange();
    require(status == (expected ? ADRSVC_OK : ADRSVC_ERR_BAD_REPLY));
    require_result(got, expected);
    return 0;
}
