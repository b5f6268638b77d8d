// The C interface: the platform's transport calls and the host calls that
// set the transport up. A kbx_msg holds a received reply's Message in its
// first word and, in its second, a tag above the token.
#include <algorithm>
#include <cstring>

#include "transport.h"

using namespace adrsvc::host;
using namespace adrsvc::host::transport;

namespace {

// Wraps the transport in C calls that report failure through errno, with the caller's kbx_msg
// carrying state from one call to the next. Sending writes a tag and token into it, receiving
// swaps in a pointer to the reply, and the accessors read through that pointer until a drop frees
// it. The tag sits in the upper 32 bits, so token 7 once sent is stored as 0x534500000007.
constexpr uint64_t kSentTag = 0x5345ull;
constexpr uint64_t kReceivedTag = 0x5245ull;

// Null for a message only sent, or zeroed by a drop, as neither bears the received tag; the
// accessors then answer 0 or null.
Message *message_of(const kbx_msg *msg) noexcept {
    if (!msg || (msg->opaque[1] >> 32) != kReceivedTag) return nullptr;
    return reinterpret_cast<Message *>(static_cast<uintptr_t>(msg->opaque[0]));
}

}  // namespace

extern "C" {

int adrsvc_host_open(uint32_t *endpoint) noexcept {
    if (!endpoint) {
        errno = EINVAL;
        return -1;
    }
    return open_endpoint(endpoint);
}

int adrsvc_host_close(uint32_t endpoint) noexcept { return close_endpoint(endpoint); }

int adrsvc_host_set_transport_dir(const char *dir) noexcept {
    if (!dir || !*dir) {
        errno = EINVAL;
        return -1;
    }
    // Success here does not mean the directory could be opened; a failure to open it shows at a
    // later send.
    set_directory(dir);
    return 0;
}

// The pointer is into the shared path string, so it must not be used after the directory is set
// again.
const char *adrsvc_host_transport_dir(void) noexcept { return directory_path(); }

void adrsvc_host_set_wait_unit_ms(unsigned ms) noexcept { set_wait_unit(ms); }

int adrsvc_host_set_wait_cap_ms(uint32_t endpoint, unsigned ms) noexcept {
    auto ep = find_endpoint(endpoint);
    if (!ep) {
        errno = EBADF;
        return -1;
    }
    ep->wait_cap_ms.store(ms);
    return 0;
}

int adrsvc_host_default_transport_dir(char *buf, size_t size) noexcept {
    bool from_env = false;
    std::string dir;
    // Building the string may throw, and an exception leaving a noexcept function would end the
    // process.
    try {
        dir = default_transport_dir(&from_env);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    // The terminator needs room too: "/run/adrsvc" has 11 characters and takes a size of 12.
    if (!buf || dir.size() >= size) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(buf, dir.c_str(), dir.size() + 1);
    return from_env ? 1 : 0;
}

static_assert(ADRSVC_HOST_SERVICE_ADDRESS_CONFIG == adrsvc::sap::address_config &&
              ADRSVC_HOST_SERVICE_VRRP == adrsvc::sap::vrrp &&
              ADRSVC_HOST_SERVICE_CONTEXT == adrsvc::sap::context);

int adrsvc_host_probe_transport_dir(const char *dir, char *why, size_t why_size) noexcept {
    return adrsvc_host_probe_transport_service(dir, adrsvc::sap::address_config, why, why_size);
}

int adrsvc_host_probe_transport_service(const char *dir, uint32_t sap, char *why,
                                        size_t why_size) noexcept {
    std::string reason;
    int err = 0;
    try {
        err = probe_service(dir ? dir : "", sap, &reason);
    } catch (...) {
        err = ENOMEM;
        reason = "out of memory";
    }
    if (err == 0) return 0;
    if (why && why_size) {
        const size_t n = std::min(reason.size(), why_size - 1);
        std::memcpy(why, reason.data(), n);
        why[n] = '\0';
    }
    errno = err;
    return -1;
}

int kbx_send(uint32_t endpoint, const kbx_addr *dest, uint32_t msg_type, const void *payload,
             uint32_t payload_len, kbx_msg *msg, uint32_t, uint32_t) noexcept {
    if (!msg) {
        errno = EINVAL;
        return -1;
    }
    uint32_t token;
    if (send_request(endpoint, dest, msg_type, 0, payload, payload_len, deadline_after(0),
                     &token) != 0)
        return -1;
    msg->opaque[0] = 0;
    msg->opaque[1] = kSentTag << 32 | token;
    return 0;
}

uint32_t kbx_rr_token_get(const kbx_msg *msg) noexcept {
    return msg ? static_cast<uint32_t>(msg->opaque[1]) : 0;
}

int kbx_drop(uint32_t endpoint, kbx_msg *msg) noexcept {
    if (!msg) {
        errno = EINVAL;
        return -1;
    }
    if (Message *m = message_of(msg)) free_message(m);
    msg->opaque[0] = msg->opaque[1] = 0;
    if (!find_endpoint(endpoint)) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int kbx_recv(uint32_t endpoint, kbx_msg *msg, const kbx_recv_opts *opts) noexcept {
    if (!msg || !opts) {
        errno = EINVAL;
        return -1;
    }
    Message *m = await_reply(endpoint, opts->word[ADRSVC_RECV_WORD_TOKEN],
                             deadline_after(opts->word[ADRSVC_RECV_WORD_WAIT]));
    if (!m) return -1;
    // The message now owns the reply until kbx_drop; a failed receive leaves msg as it was.
    msg->opaque[0] = reinterpret_cast<uintptr_t>(m);
    msg->opaque[1] = kReceivedTag << 32 | m->data.hdr.token;
    return 0;
}

void *adrsvc_platform_take_payload(uint32_t, kbx_msg *msg) noexcept {
    Message *m = message_of(msg);
    if (!m) return nullptr;
    msg->opaque[0] = msg->opaque[1] = 0;
    return take_payload(m);
}

int kbx_is_reject(const kbx_msg *msg) noexcept {
    Message *m = message_of(msg);
    return m && (m->data.hdr.flags & kFlagReject) ? 1 : 0;
}

uint32_t kbx_payload_size(const kbx_msg *msg) noexcept {
    Message *m = message_of(msg);
    return m ? static_cast<uint32_t>(m->data.len) : 0;
}

const void *kbx_payload_get(const kbx_msg *msg) noexcept {
    Message *m = message_of(msg);
    // Points into the reply itself, so it is valid only until the message is dropped.
    return m ? m->data.payload : nullptr;
}

int dqr_req_resp(uint32_t msg_type, int, const void *req, void *answer, uint32_t *len, const char *,
                 const char *, uint32_t sap, uint32_t endpoint, int) noexcept {
    if (!req || !answer || !len) {
        errno = EINVAL;
        return -1;
    }
    const kbx_addr dest{kServiceNode, sap};
    auto deadline = deadline_after(0);  // the send's and the reply's, capped once for both
    if (auto ep = find_endpoint(endpoint)) deadline = capped(ep->wait_cap_ms.load(), deadline);
    uint32_t token;
    if (send_request(endpoint, &dest, msg_type, kFlagOneShot, req, *len, deadline, &token) != 0)
        return -1;
    Message *m = await_reply(endpoint, token, deadline);
    if (!m) return -1;
    int rc = 0;
    if (m->data.hdr.flags & kFlagReject || m->data.len != *len) {
        errno = EPROTO;
        rc = -1;
    } else {
        std::memcpy(answer, m->data.payload, m->data.len);
    }
    free_message(m);
    return rc;
}
}
