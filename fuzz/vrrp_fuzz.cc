// The VRRP replies: adrsvc_local_vrrp_master reads the flag at 0 and the
// if_index at 20 of a reply of at least 24 bytes and refuses shorter ones;
// the two state queries hand back the reply exactly as received.
//
// Models the replies of: vrrp_master, vrrp_interface_state, vrrp_router_state
#include "query_fuzz.h"

using namespace adrsvc::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const Bytes reply(data, data + size);
    const ip_addr addr = {ADRSVC_AF_IPV4, {10, 0, 0, 1}};

    play_reply(data, size);
    uint32_t is_master = 7;
    if_index ifindex = 7;
    const uint32_t status = adrsvc_local_vrrp_master(1, &addr, &is_master, &ifindex);
    require_one_exchange();
    if (size >= 24) {
        require(status == ADRSVC_OK);
        require(is_master == (u32_at(reply, 0) != 0 ? 1u : 0u));
        require(ifindex == ntoh_if_index(u32_at(reply, 20)));
    } else {
        require(status == ADRSVC_ERR_BAD_REPLY && is_master == 0 && ifindex == 0);
    }

    play_reply(data, size);
    void *state = nullptr;
    require(adrsvc_ifindex_vrrp_status(1, 5, &state) == ADRSVC_OK);
    require_one_exchange();
    require_copy(state, reply);

    play_reply(data, size);
    state = nullptr;
    require(adrsvc_vrid_ifindex_vr_status(1, 5, 9, &state) == ADRSVC_OK);
    require_one_exchange();
    require_copy(state, reply);
    return 0;
}
