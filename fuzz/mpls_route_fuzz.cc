// adrsvc_parse_mpls_route on any received reply: a new copy of exactly the
// counted entries with the count, each if_index and each value at 12
// converted, or null for a negative count or one the reply does not hold.
//
// Models the replies of: mpls_route
#include "query_fuzz.h"

using namespace adrsvc::fuzz;

namespace {

std::optional<Bytes> model(const Bytes &reply) {
    if (reply.size() < 4) return std::nullopt;
    const std::int32_t count = signed_at(reply, 0);
    if (count < 0 || !holds(reply.size(), 4, count, 16)) return std::nullopt;
    Bytes list(reply.begin(), reply.begin() + 4 + 16 * std::size_t(count));
    model_be32(list, 0);
    for (std::int32_t i = 0; i < count; ++i) {
        model_if_index(list, 4 + 16 * std::size_t(i));
        model_be32(list, 4 + 16 * std::size_t(i) + 12);
    }
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::optional<Bytes> expected = model(Bytes(data, data + size));
    const kbx_msg msg = received(data, size);
    adrsvc_mpls_route_list *parsed = adrsvc_parse_mpls_route(&msg);
    require_result(parsed, expected);
    return 0;
}
