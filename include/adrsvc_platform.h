/*
 * What libadrsvc requires of the platform it runs on: the message transport,
 * the address and interface-index utilities, the interface-status calls and
 * the one-shot request call. The library calls these and defines none of
 * them; a platform library (the host one in host/, or the switch's own)
 * provides them at link time. Callers with their own receive loop use it
 * too (kbx_recv, kbx_drop, the address utilities).
 */
#ifndef ADRSVC_PLATFORM_H
#define ADRSVC_PLATFORM_H

#include <adrsvc.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ifreq;

/* Receive options: ten words, of which three are used; the others stay 0. */
typedef struct kbx_recv_opts {
    uint32_t word[10];
} kbx_recv_opts;

/* The words of kbx_recv_opts. */
enum {
    ADRSVC_RECV_WORD_KIND = 0, /* ADRSVC_RECV_REPLY: wait for a reply */
    ADRSVC_RECV_WORD_WAIT = 2, /* the wait limit (0: the transport's default) */
    ADRSVC_RECV_WORD_TOKEN = 3 /* the token of the request whose reply is awaited */
};
enum { ADRSVC_RECV_REPLY = 1 };

/* The options that receive the reply to the request of token within wait
 * (the transport's unit; 0: its default). */
static inline kbx_recv_opts adrsvc_reply_opts(uint32_t token, uint32_t wait) ADRSVC_NOEXCEPT {
    kbx_recv_opts opts = {{0}};
    opts.word[ADRSVC_RECV_WORD_KIND] = ADRSVC_RECV_REPLY;
    opts.word[ADRSVC_RECV_WORD_WAIT] = wait;
    opts.word[ADRSVC_RECV_WORD_TOKEN] = token;
    return opts;
}

/* ---- Message transport ------------------------------------------------- */

/* Sends one message; fills *msg. -1 with errno on failure (nothing to
 * release); any other value is success. */
int kbx_send(uint32_t endpoint, const kbx_addr *dest, uint32_t msg_type, const void *payload,
             uint32_t payload_len, kbx_msg *msg, uint32_t a, uint32_t b) ADRSVC_NOEXCEPT;
/* The token identifying a sent request. */
uint32_t kbx_rr_token_get(const kbx_msg *msg) ADRSVC_NOEXCEPT;
/* Releases a message. */
int kbx_drop(uint32_t endpoint, kbx_msg *msg) ADRSVC_NOEXCEPT;
/* Waits within the wait limit for the reply carrying the token word; 0 and
 * *msg filled, or negative with errno (ETIMEDOUT when the limit runs out). */
int kbx_recv(uint32_t endpoint, kbx_msg *msg, const kbx_recv_opts *opts) ADRSVC_NOEXCEPT;
/* 1 when the reply is a rejection. */
int kbx_is_reject(const kbx_msg *msg) ADRSVC_NOEXCEPT;
uint32_t kbx_payload_size(const kbx_msg *msg) ADRSVC_NOEXCEPT;
/* Valid until the message is released. */
const void *kbx_payload_get(const kbx_msg *msg) ADRSVC_NOEXCEPT;

/* Optional: takes the payload of a received message out of it, as a block
 * from malloc of at least kbx_payload_size bytes (at least 1) that the
 * caller then owns and frees with free(), and releases the message (no
 * kbx_drop follows). Null when the platform cannot hand over this message;
 * it is then unchanged. A platform that lacks the call leaves it undefined:
 * the library refers to it weakly and copies the payload instead. */
void *adrsvc_platform_take_payload(uint32_t endpoint, kbx_msg *msg) ADRSVC_NOEXCEPT;

/* One-shot request: sends req (4 bytes) of msg_type to service access point
 * sap and waits for the 4-byte answer. 0 on success. */
int dqr_req_resp(uint32_t msg_type, int count, const void *req, void *answer, uint32_t *len,
                 const char *from, const char *to, uint32_t sap, uint32_t endpoint,
                 int flags) ADRSVC_NOEXCEPT;

/* ---- Addresses ---------------------------------------------------------- */

/* 0 when equal. */
int ip_addr_compare(const ip_addr *a, const ip_addr *b) ADRSVC_NOEXCEPT;
/* The address text, NUL-terminated. */
int ip_addr_to_str(const ip_addr *addr, char *buf, size_t size) ADRSVC_NOEXCEPT;
/* The address text as "ip addr" prints it, into a 128-byte buffer. */
int snprintf_ipaddr(char *buf, const ip_addr *addr) ADRSVC_NOEXCEPT;
/* The mask of prefix_len for family; non-zero when none exists. */
int ip_addr_prefix_len_to_mask(uint32_t family, uint32_t prefix_len, ip_addr *mask) ADRSVC_NOEXCEPT;
/* addr AND mask; 0 on success. */
int ip_addr_get_prefix(ip_addr addr, ip_addr mask, ip_addr *prefix) ADRSVC_NOEXCEPT;

extern const ip_addr inet_addr_null4; /* 0.0.0.0 */
extern const ip_addr inet_addr_null6; /* :: */
extern const ip_addr inet_addr_null;  /* no address */

/* ---- Interface indexes -------------------------------------------------- */

if_index hton_if_index(if_index idx) ADRSVC_NOEXCEPT;
if_index ntoh_if_index(if_index idx) ADRSVC_NOEXCEPT;

/* The constructors fill *idx and return 0, or return non-zero with *idx
 * untouched for a number that does not fit its field of the index, so that
 * no two interfaces share one. Channel, slot and port count from 0 here. */
int if_index_mgmt_sup_port_init(if_index *idx, int a, int b) ADRSVC_NOEXCEPT;
int if_index_vsan_port_init(if_index *idx, int type, int zero, int vsan) ADRSVC_NOEXCEPT;
int if_index_port_channel_init_internal(if_index *idx, uint16_t channel, int zero,
                                        uint16_t sub) ADRSVC_NOEXCEPT;
int if_index_phy_eth_port_init(if_index *idx, uint8_t slot, uint8_t port,
                               uint16_t sub) ADRSVC_NOEXCEPT;

/* ---- Interface status --------------------------------------------------- */

/* A descriptor for interface queries of family (2), negative on failure. */
int netcfg_open_socket(int family) ADRSVC_NOEXCEPT;
/* Fills req with the kernel name of idx; 0 on success. */
int netcfg_print_ifname(struct ifreq *req, if_index idx) ADRSVC_NOEXCEPT;
/* Stores the status in *status on every call: non-zero when up. */
int netcfg_get_if_status(int fd, struct ifreq *req, uint32_t *status) ADRSVC_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
