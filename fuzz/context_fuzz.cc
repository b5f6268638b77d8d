// adrsvc_resolve_context on any reply: the numbers at 32 and 36 in host
// order when the flag at 40 is exactly 1, untouched otherwise; a reply
// shorter than 44 bytes is refused with found 0.
//
// Models the replies of: resolve_context
#include "query_fuzz.h"

using namespace adrsvc::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const Bytes reply(data, data + size);
    std::uint8_t context[32] = {};
    context[31] = 1;

    play_reply(data, size);
    uint32_t first = 0xAAAA, second = 0xBBBB, found = 0xCCCC;
    const uint32_t status = adrsvc_resolve_context(1, context, &first, &second, &found);
    require_one_exchange();
    if (size < 44) {
        require(status == ADRSVC_ERR_BAD_REPLY && found == 0 && first == 0xAAAA &&
                second == 0xBBBB);
        return 0;
    }
    require(status == ADRSVC_OK);
    if (be32_at(reply, 40) == 1) {
        require(found == 1 && first == be32_at(reply, 32) && second == be32_at(reply, 36));
    } else {
        require(found == 0 && first == 0xAAAA && second == 0xBBBB);
    }
    return 0;
}
