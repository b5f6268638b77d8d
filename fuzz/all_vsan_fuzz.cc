// adrsvc_get_all_vsan_ip_addresses on any reply: the whole reply copy with
// every count and every entry's if_index converted along the walk, or null
// when the reply gives no answer, a list count inside is negative or a list
// runs past the end.
//
// Models the replies of: all_vsan_ip_addresses
#include "query_fuzz.h"

using namespace adrsvc::fuzz;

namespace {

std::optional<Bytes> model(Bytes reply) {
    if (reply.size() < 4) return std::nullopt;
    const std::int32_t lists = signed_at(reply, 0);
    if (lists == -1) return std::nullopt;
    model_be32(reply, 0);
    std::size_t at = 4;
    for (std::int32_t k = 0; k < lists; ++k) {
        if (at + 8 > reply.size()) return std::nullopt;
        const std::int32_t count = signed_at(reply, at + 4);
        if (count < 0 || !holds(reply.size() - at, 8, count, 28)) return std::nullopt;
        model_be32(reply, at + 4);
        for (std::int32_t i = 0; i < count; ++i)
            model_if_index(reply, at + 8 + 28 * std::size_t(i));
        at += 8 + 28 * std::size_t(count);
    }
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::optional<Bytes> expected = model(Bytes(data, data + size));
    play_reply(data, size);
    adrsvc_vsan_addr_lists *got = adrsvc_get_all_vsan_ip_addresses(1);
    require_one_exchange();
    require_result(got, expected);
    return 0;
}
