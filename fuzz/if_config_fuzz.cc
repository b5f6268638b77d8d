// adrsvc_parse_if_config and adrsvc_get_if_config on any reply: a copy of
// the whole reply with only the if_index at 4 converted, or a refusal when
// the reply is shorter than 8 bytes.
//
// Models the replies of: if_config
#include "query_fuzz.h"

using namespace adrsvc::fuzz;

namespace {

std::optional<Bytes> model(Bytes reply) {
    if (reply.size() < 8) return std::nullopt;
    model_if_index(reply, 4);
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const Bytes reply(data, data + size);
    const std::optional<Bytes> expected = model(reply);

    const kbx_msg msg = received(data, size);
    adrsvc_if_config *parsed = adrsvc_parse_if_config(&msg);
    require_result(parsed, expected);

    play_reply(data, size);
    adrsvc_if_config *got = nullptr;
    const uint32_t status = adrsvc_get_if_config(1, 5, &got);
    require_one_exchange();
    require(status == (expected ? ADRSVC_OK : ADRSVC_ERR_BAD_REPLY));
    require_result(got, expected);
    return 0;
}
