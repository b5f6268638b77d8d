// adrsvc_parse_intf_ip_address on any received reply: bytes 112 to 123 as
// received when the reply holds them and its result word at 8 is 0, else
// null.
//
// Models the replies of: intf_ip_address
#include "query_fuzz.h"

using namespace adrsvc::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const Bytes reply(data, data + size);
    const kbx_msg msg = received(data, size);
    void *answer = adrsvc_parse_intf_ip_address(&msg);
    if (size >= 124 && u32_at(reply, 8) == 0) {
        require_copy(answer, Bytes(reply.begin() + 112, reply.begin() + 124));
    } else {
        require(answer == nullptr);
    }
    return 0;
}
