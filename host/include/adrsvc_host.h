/*
 * The host platform: what libadrsvc's platform interfaces are on a plain
 * Linux machine, for development and tests off the switch.
 */
#ifndef ADRSVC_HOST_H
#define ADRSVC_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <adrsvc.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ADRSVC_HOST_API __attribute__((visibility("default")))
#else
#define ADRSVC_HOST_API
#endif

/* ---- Interface indexes --------------------------------------------------
 * Encoding: the type in bits 28-31; VSAN number in bits 0-27; port channel:
 * channel - 1 in bits 12-27, sub-interface in bits 0-11; Ethernet: slot - 1
 * in bits 20-27, port - 1 in bits 12-19, sub-interface in bits 0-11.
 * The constructors refuse (-1, the index untouched) a sub-interface above
 * 4095 and a VSAN number outside -134217728 to 134217727, rather than keep
 * their low bits and name another interface (pc3.4097 would be pc3.1);
 * channel, slot and port fill their fields whole. */
enum {
    ADRSVC_HOST_IF_MGMT = 1,
    ADRSVC_HOST_IF_VSAN = 2,
    ADRSVC_HOST_IF_PORT_CHANNEL = 3,
    ADRSVC_HOST_IF_ETHERNET = 4
};

typedef struct adrsvc_host_if_fields {
    uint32_t type;
    int32_t vsan;     /* VSAN */
    uint32_t channel; /* port channel: the number in the name minus 1 */
    uint32_t slot;    /* Ethernet: the numbers in the name minus 1 */
    uint32_t port;
    uint32_t sub; /* sub-interface, 0 for none */
} adrsvc_host_if_fields;

/* 0 and *out filled, or -1 for an index of no known type. */
ADRSVC_HOST_API int adrsvc_host_if_index_decode(if_index idx,
                                                adrsvc_host_if_fields *out) ADRSVC_NOEXCEPT;
/* The kernel name of idx ("eth1", "vsanN", "pcN[.S]", "ipsS-P[.S]"): its
 * length, or -1 for an unknown index or a buffer too small. */
ADRSVC_HOST_API int adrsvc_host_if_index_name(if_index idx, char *buf, size_t size) ADRSVC_NOEXCEPT;
/* The index of a kernel name in the forms above: 0 and *idx filled, or -1
 * for a name of no known form. The names taken are exactly those that
 * adrsvc_kifname2ifindex maps to an index whose name they are, to the same
 * index. */
ADRSVC_HOST_API int adrsvc_host_if_index_parse(const char *name, if_index *idx) ADRSVC_NOEXCEPT;
/* The names adrsvc_host_if_index_parse takes and the ranges of their numbers
 * (decimal, no sign but VSAN's, no leading zero), for messages and help. */
#define ADRSVC_HOST_IF_NAME_FORMS "eth1, vsanN, pcN[.S], ipsS-P[.S]"
#define ADRSVC_HOST_IF_NAME_RANGES \
    "VSAN -134217728 to 134217727, channel 1-65536, slot and port 1-256, S 1-4095"

/* ---- Message transport ---------------------------------------------------
 * Services listen on AF_UNIX SOCK_SEQPACKET sockets in the transport
 * directory, one per node and service access point ("fe000000-35.sock"); an
 * endpoint keeps one connection per service it has asked, made at its first
 * request there. Each connection carries one message per request or reply;
 * what a caller leaves unread fills only its own connection.
 *
 * Trust: the directory is used only when it is a directory with no symbolic
 * link in any component of its path (a link that root owns in a directory
 * only root may change, such as /var/run, aside; never the last component),
 * owned by root or by this process's effective user, and writable by its
 * owner only; otherwise sends fail with errno ELOOP (a link) or EPERM (owner
 * or mode). It is opened once and used through its descriptor, and opened
 * again when a send finds no service there (a restarted service may have
 * made it anew). A connection is kept only when the process listening at
 * its other end is the directory's owner's (SO_PEERCRED, checked once when
 * it is made; else the send fails with EPERM); nobody else can send on it.
 * A reply counts only when it carries the token of a request of this
 * endpoint still awaited on that connection. Tokens start at a random value
 * per endpoint.
 *
 * Bounds: a send, and making a connection, waits for room at the service
 * for at most the default wait limit (ADRSVC_HOST_DEFAULT_WAIT_UNITS), then
 * fails with EAGAIN; an endpoint's wait cap (adrsvc_host_set_wait_cap_ms)
 * shortens that and every receive's wait limit. Deadlines saturate: any
 * wait limit gives a finite, never overflowing wait. When a service closes
 * a connection, its receivers fail at once with ECONNRESET and the next send
 * connects anew. Replies received for other threads' tokens are kept up to
 * ADRSVC_HOST_MAX_KEPT_BYTES (page-rounded) per endpoint, the oldest dropped
 * first; their receivers then time out. At most 4096 requests per endpoint
 * are awaited; older ones are forgotten. Past four requests awaited on one
 * connection, a send also reads what is queued there.
 *
 * fork: a child process does not share its parent's endpoints. In the child
 * every endpoint that was open at the fork is closed and its id fails with
 * EBADF (also adrsvc_host_close); the child opens endpoints of its own. The
 * parent's endpoints go on unchanged.
 *
 * kbx_drop releases a received message whatever the endpoint; it returns
 * -1 with errno EINVAL for a null message and EBADF for an endpoint that is
 * not open, else 0. */

/* The wait limit, in wait units, of a receive that gives none (0) and of
 * every send. */
#define ADRSVC_HOST_DEFAULT_WAIT_UNITS 30

/* Bytes of replies an endpoint keeps for receivers that have not asked. */
#define ADRSVC_HOST_MAX_KEPT_BYTES (32u << 20)

/* A new endpoint for kbx_send/kbx_recv/kbx_drop: 0, or -1 with errno. */
ADRSVC_HOST_API int adrsvc_host_open(uint32_t *endpoint) ADRSVC_NOEXCEPT;
/* Releases the endpoint's connections and the replies it kept; 0, or -1 with
 * errno EBADF. No thread may still be using the endpoint. */
ADRSVC_HOST_API int adrsvc_host_close(uint32_t endpoint) ADRSVC_NOEXCEPT;
/* Process-wide. Default: $ADRSVC_TRANSPORT_DIR, else "/run/adrsvc" for root
 * and "$XDG_RUNTIME_DIR/adrsvc" for other users ("/run/user/UID/adrsvc"
 * when XDG_RUNTIME_DIR is unset). */
ADRSVC_HOST_API int adrsvc_host_set_transport_dir(const char *dir) ADRSVC_NOEXCEPT;
/* Valid until the next adrsvc_host_set_transport_dir. */
ADRSVC_HOST_API const char *adrsvc_host_transport_dir(void) ADRSVC_NOEXCEPT;
/* The unit of the receive wait limit. Default: $ADRSVC_WAIT_UNIT_MS, else
 * 1000 (seconds); 0 restores 1000. A wait limit of 0 means
 * ADRSVC_HOST_DEFAULT_WAIT_UNITS. */
ADRSVC_HOST_API void adrsvc_host_set_wait_unit_ms(unsigned ms) ADRSVC_NOEXCEPT;

/* Since 1.1 (symbol node ADRSVC_HOST_1.1). */

/* The longest any one send or receive on endpoint waits, in ms, whatever
 * its wait limit: each ends at the earlier of its own limit and ms after it
 * began (kbx_recv and dqr_req_resp then fail with ETIMEDOUT, a send with
 * EAGAIN). 0 (the default) caps nothing. 0, or -1 with errno EBADF. */
ADRSVC_HOST_API int adrsvc_host_set_wait_cap_ms(uint32_t endpoint, unsigned ms) ADRSVC_NOEXCEPT;

/* The transport directory used when none is set: $ADRSVC_TRANSPORT_DIR when
 * it is set and not empty, else the platform's default (above), written
 * into buf with its NUL. 1 when the environment named it, 0 for the
 * platform's default, -1 with errno ERANGE when it does not fit. */
ADRSVC_HOST_API int adrsvc_host_default_transport_dir(char *buf, size_t size) ADRSVC_NOEXCEPT;

/* Whether services answer in dir: 0 when dir passes the transport's trust
 * checks (above) and the address-configuration service's socket there
 * takes a connection. Otherwise -1 with errno and a one-line reason
 * ("DIR: ...", NUL-terminated, cut to why_size when why_size is not 0):
 * ENOENT (no such directory, or no service socket in it), ECONNREFUSED (a
 * socket left by a service that ended), ELOOP, ENOTDIR or EPERM (refused: a
 * link, not a directory, its owner or its mode), or another errno of the
 * checks. Sends nothing; touches no endpoint and no process-wide setting. */
ADRSVC_HOST_API int adrsvc_host_probe_transport_dir(const char *dir, char *why,
                                                    size_t why_size) ADRSVC_NOEXCEPT;

/* The services' access points, for adrsvc_host_probe_transport_service. */
#define ADRSVC_HOST_SERVICE_ADDRESS_CONFIG 35u
#define ADRSVC_HOST_SERVICE_VRRP           70u
#define ADRSVC_HOST_SERVICE_CONTEXT        36u

/* As adrsvc_host_probe_transport_dir, for the service at access point sap
 * (ADRSVC_HOST_SERVICE_*): its socket is the one looked for and named in
 * the reason (since 1.3). */
ADRSVC_HOST_API int adrsvc_host_probe_transport_service(const char *dir, uint32_t sap, char *why,
                                                        size_t why_size) ADRSVC_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
