// The 863 reply through adrsvc_parse_vsan_ip_addresses (a new copy of just
// the counted entries, refused for a negative count) and through
// adrsvc_get_vsan_ip_addresses (the whole reply copy; only -1 means no list,
// other negative counts are handed back with no entry converted).
//
// Models the replies of: vsan_ip_addresses
#include "query_fuzz.h"

using namespace adrsvc::fuzz;

namespace {

constexpr std::size_t kHeader = 8, kEntry = 28;

// The list converted in place, or nothing when its count promises more than
// the reply holds.
std::optional<Bytes> converted(Bytes list) {
    const std::int32_t count = signed_at(list, 4);
    if (count > 0 && !holds(list.size(), kHeader, count, kEntry)) return std::nullopt;
    model_be32(list, 4);
    for (std::int32_t i = 0; i < count; ++i) model_if_index(list, kHeader + kEntry * i);
    return list;
}

std::optional<Bytes> model_parse(const Bytes &reply) {
    if (reply.size() < kHeader || signed_at(reply, 4) < 0) return std::nullopt;
    const std::int32_t count = signed_at(reply, 4);
    if (!holds(reply.size(), kHeader, count, kEntry)) return std::nullopt;
    return converted(Bytes(reply.begin(), reply.begin() + kHeader + kEntry * count));
}

std::optional<Bytes> model_get(const Bytes &reply) {
    if (reply.size() < kHeader || signed_at(reply, 4) == -1) return std::nullopt;
    return converted(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const Bytes reply(data, data + size);

    const std::optional<Bytes> parse_expected = model_parse(reply);
    const kbx_msg msg = received(data, size);
    adrsvc_vsan_addr_list *parsed = adrsvc_parse_vsan_ip_addresses(&msg);
    require_result(parsed, parse_expected);

    const std::optional<Bytes> get_expected = model_get(reply);
    play_reply(data, size);
    adrsvc_vsan_addr_list *got = adrsvc_get_vsan_ip_addresses(1, 10);
    require_one_exchange();
    require_result(got, get_expected);
    return 0;
}
