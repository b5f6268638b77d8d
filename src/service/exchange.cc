// The request/response exchange every blocking query goes through.
#include <adrsvc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <adrsvc_platform.h>
#include "common/status.h"
#include "common/payload.h"

// Present where the platform can hand over a received payload: the reply
// is then the transport's own block, received once and never copied.
#pragma weak adrsvc_platform_take_payload

extern "C" uint32_t adrsvclib_send_receive(uint32_t endpoint, uint32_t msg_type, kbx_addr dest,
                                           const void *payload, uint32_t payload_len, void **reply,
                                           uint32_t *reply_len, uint32_t wait_limit) noexcept {
    // The transport gets a record of our own, so the caller's is never written.
    kbx_addr local_dest;
    std::memcpy(&local_dest, &dest, sizeof local_dest);

    kbx_msg sent{};
    if (kbx_send(endpoint, &local_dest, msg_type, payload, payload_len, &sent, 0, 0) < 0)
        return adrsvc::system_status(errno);
    const kbx_recv_opts opts = adrsvc_reply_opts(kbx_rr_token_get(&sent), wait_limit);
    kbx_drop(endpoint, &sent);

    kbx_msg received{};
    if (kbx_recv(endpoint, &received, &opts) < 0) return adrsvc::system_status(errno);

    if (kbx_is_reject(&received) == 1) {
        kbx_drop(endpoint, &received);
        return ADRSVC_ERR_REJECTED;
    }

    const uint32_t len = kbx_payload_size(&received);
    *reply_len = len;
    if (&adrsvc_platform_take_payload != nullptr) {
        if (void *taken = adrsvc_platform_take_payload(endpoint, &received)) {
            *reply = taken;
            return 0;
        }
    }
    void *copy = std::malloc(len);
    if (copy == nullptr) {
        kbx_drop(endpoint, &received);
        return ADRSVC_ERR_NO_MEMORY;
    }
    adrsvc::wire::copy_payload(copy, kbx_payload_get(&received), len);
    *reply = copy;
    kbx_drop(endpoint, &received);
    return 0;
}
