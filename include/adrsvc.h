/*
 * libadrsvc: IP configuration of the switch's interfaces.
 *
 * A flat C interface, usable from C99 and C++. The library keeps no state
 * between calls and starts no threads. Every call runs on the caller's thread.
 *
 * Byte order. All integers inside service payloads are big-endian on the
 * wire. An ip_addr travels as the platform's record, byte for byte: its
 * family a native u32, its 16 address bytes in network order. Fields that a
 * call "converts" are turned to host order in place in the copy handed out;
 * every other field of a copy stays exactly as received (network order where
 * it is an integer), and is documented so below.
 *
 * Memory. Every block a call hands out comes from malloc and becomes the
 * caller's, who releases it with free. Transport messages are released by the
 * call that sent or received them, except the caller's own kbx_msg passed to a
 * send or parse call.
 *
 * Blocking. A blocking query waits for its reply up to a fixed limit in the
 * transport's unit (seconds on the host platform), stated with each call: 2,
 * 5, 10 or 30. Send-only calls return once the request is sent; parse calls,
 * checks and the name mapping never wait. Calls that run a shell command
 * wait for it to finish.
 *
 * Threads. The checks, the name mapping and the parse calls touch nothing
 * shared: any thread, any time. The queries may run on several threads as far
 * as the platform transport allows concurrent use of one endpoint (the host
 * transport does, matching each reply to its request by token). The shell
 * captures (popen_workaround and the calls that use it:
 * adrsvc_get_default_gw, adrsvc_ip2ifindex) use one capture file per process:
 * callers in several threads of one process must serialise them. The display
 * calls print on standard output.
 *
 * Linking. The library calls the platform (declared in adrsvc_platform.h)
 * and does not define it: a program links libadrsvc and the platform library
 * it runs on (on the host: pkg-config adrsvc-host, CMake adrsvc::host).
 */
#ifndef ADRSVC_H
#define ADRSVC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ADRSVC_API __attribute__((visibility("default")))
#else
#define ADRSVC_API
#endif

#if defined(__cplusplus)
#define ADRSVC_NOEXCEPT noexcept
#else
#define ADRSVC_NOEXCEPT
#endif

/* Marks a flexible array member, which C99 has and C++ takes only as an
 * extension: GCC accepts it there without a -pedantic warning, and Clang
 * with the warning turned off around the records below. */
#if defined(__cplusplus) && defined(__GNUC__)
#define ADRSVC_FLEXIBLE __extension__
#else
#define ADRSVC_FLEXIBLE
#endif

struct in_addr;

/* ------------------------------------------------------------------------ */
/* Shared records                                                           */
/* ------------------------------------------------------------------------ */

#if defined(__cplusplus) && defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wc99-extensions"
#endif

#define ADRSVC_AF_IPV4 1u
#define ADRSVC_AF_IPV6 2u

/* An address: family (1 = IPv4, 2 = IPv6; native u32), then 16 address bytes
 * in network order. An IPv4 address fills the first 4 bytes. 20 bytes. */
typedef struct ip_addr {
    uint32_t family;
    uint8_t addr[16];
} ip_addr;

/* The platform's interface index, opaque to the library (host order). */
typedef uint32_t if_index;

/* Asks the address-configuration service about every interface. */
#define ADRSVC_IF_INDEX_ALL 0xFFFFFFFFu

/* A transport destination: node, then service access point. 8 bytes. */
typedef struct kbx_addr {
    uint32_t node;
    uint32_t sap;
} kbx_addr;

/* A transport message handle, filled by the platform's send and receive. Its
 * contents are the platform's; callers only declare one and pass its address. */
typedef struct kbx_msg {
    uint64_t opaque[2];
} kbx_msg;

/* Reply of message type 1194. 8 bytes, then the service's configuration data
 * (the rest of the reply, as received). */
typedef struct adrsvc_if_config {
    uint32_t reserved;              /* as received */
    if_index ifindex;               /* converted to host form */
    ADRSVC_FLEXIBLE uint8_t data[]; /* as received */
} adrsvc_if_config;

/* One entry of an interface address list. 28 bytes. */
typedef struct adrsvc_if_addr {
    if_index ifindex;    /* converted to host form */
    ip_addr addr;        /* as received */
    uint32_t prefix_len; /* as received: big-endian */
} adrsvc_if_addr;

/* Reply of message type 1193: 8 bytes, then count entries. */
typedef struct adrsvc_if_addr_list {
    uint32_t reserved; /* as received */
    uint32_t count;    /* as received: big-endian (read it with ntohl) */
    ADRSVC_FLEXIBLE adrsvc_if_addr entries[];
} adrsvc_if_addr_list;

/* One entry of a VSAN address list. 28 bytes. */
typedef struct adrsvc_vsan_addr {
    if_index ifindex; /* converted to host form */
    uint8_t data[24]; /* as received */
} adrsvc_vsan_addr;

/* Reply of message type 863, and each list inside the reply of 864. */
typedef struct adrsvc_vsan_addr_list {
    uint32_t reserved; /* as received */
    int32_t count;     /* converted to host order; -1: the service gives no list */
    ADRSVC_FLEXIBLE adrsvc_vsan_addr entries[];
} adrsvc_vsan_addr_list;

/* Reply of message type 864: a list count, then that many
 * adrsvc_vsan_addr_list records back to back (each 8 + 28 x count bytes). */
typedef struct adrsvc_vsan_addr_lists {
    int32_t count;                   /* converted to host order */
    ADRSVC_FLEXIBLE uint8_t lists[]; /* the lists, each converted */
} adrsvc_vsan_addr_lists;

/* Reply of message type 1488 (read by callers of the send-only call). */
typedef struct adrsvc_vrrp_master_reply {
    uint32_t master; /* non-zero: this switch is master */
    uint8_t reserved[16];
    if_index ifindex; /* wire form: take it out with ntoh_if_index */
} adrsvc_vrrp_master_reply;

/* Request and reply of message type 888. 44 bytes. Integers are big-endian. */
typedef struct adrsvc_context_info {
    uint8_t context[32];
    uint32_t first;
    uint32_t second;
    uint32_t found; /* exactly 1: resolved */
} adrsvc_context_info;

/* One MPLS route entry. 16 bytes. */
typedef struct adrsvc_mpls_route {
    if_index ifindex; /* converted to host form */
    uint8_t data[8];  /* as received */
    uint32_t value;   /* converted to host order */
} adrsvc_mpls_route;

/* Reply of message type 877. */
typedef struct adrsvc_mpls_route_list {
    int32_t count; /* converted to host order; -1: no list */
    ADRSVC_FLEXIBLE adrsvc_mpls_route entries[];
} adrsvc_mpls_route_list;

#if defined(__cplusplus) && defined(__clang__)
#pragma clang diagnostic pop
#endif

/* ------------------------------------------------------------------------ */
/* Status codes                                                             */
/* ------------------------------------------------------------------------ */

/* A status is a u32; 0 is success. Failures carry 0x022 in bits 16-27; bits
 * 28-31 hold 8 for a failed system or transport call (errno in bits 0-11), 4
 * for a refusal by the service or a check, 0 for the resource failure. */
#define ADRSVC_OK                   UINT32_C(0)
#define ADRSVC_ERR_SYSTEM           UINT32_C(0x80220000) /* ORed with errno & 0xFFF */
#define ADRSVC_ERR_NO_MEMORY        UINT32_C(0x00220001)
#define ADRSVC_ERR_ADDR_NOT_FOUND   UINT32_C(0x40220007)
#define ADRSVC_ERR_INVALID_ADDR     UINT32_C(0x4022000A)
#define ADRSVC_ERR_INVALID_FAMILY   UINT32_C(0x4022000B)
#define ADRSVC_ERR_INVALID_MASK     UINT32_C(0x40220017)
#define ADRSVC_ERR_INVALID_ROUTE    UINT32_C(0x40220018)
#define ADRSVC_ERR_ROUTE_MASK       UINT32_C(0x40220019)
#define ADRSVC_ERR_REJECTED         UINT32_C(0x4022001C)
#define ADRSVC_ERR_PREFIX           UINT32_C(0x40220021)
#define ADRSVC_ERR_NEXTHOP_NEEDS_IF UINT32_C(0x40220028)
#define ADRSVC_ERR_INVALID_NEXTHOP  UINT32_C(0x40220029)
/* A reply too short for what it must hold, or whose counts promise more
 * entries than it carries. Nothing of it is handed out. */
#define ADRSVC_ERR_BAD_REPLY UINT32_C(0x4022002A)
/* Answers of the kernel-direct calls that carry no result: the address is
 * held by a device whose name is no switch interface's (lo, eth0); the main
 * routing table has no default route of the family; the preferred default
 * route sends straight out of its interface, through no gateway. */
#define ADRSVC_ERR_NO_SWITCH_NAME   UINT32_C(0x4022002B)
#define ADRSVC_ERR_NO_DEFAULT_ROUTE UINT32_C(0x4022002C)
#define ADRSVC_ERR_NO_GATEWAY       UINT32_C(0x4022002D)
/* No route of the main table covers the destination (since 1.3). */
#define ADRSVC_ERR_NO_ROUTE UINT32_C(0x4022002E)

/* The system status for an errno value. */
#define ADRSVC_ERR_SYSTEM_ERRNO(e) (ADRSVC_ERR_SYSTEM | ((uint32_t)(e)&0xFFFu))
/* Whether a status is a system status, and its errno. */
#define ADRSVC_IS_SYSTEM_ERR(s) (((s)&0xFFFF0000u) == ADRSVC_ERR_SYSTEM)
#define ADRSVC_SYSTEM_ERRNO(s)  ((int)((s)&0xFFFu))

/* Every failure status with its meaning, for front ends that name them:
 * #define X(name, meaning) ... ADRSVC_STATUS_LIST(X) */
#define ADRSVC_STATUS_LIST(X)                                                          \
    X(ADRSVC_ERR_SYSTEM, "a system or transport call failed")                          \
    X(ADRSVC_ERR_NO_MEMORY, "allocating the reply copy failed")                        \
    X(ADRSVC_ERR_ADDR_NOT_FOUND, "no interface holds the address")                     \
    X(ADRSVC_ERR_INVALID_ADDR, "the address may not be used here")                     \
    X(ADRSVC_ERR_INVALID_FAMILY, "the address family is neither IPv4 nor IPv6")        \
    X(ADRSVC_ERR_INVALID_MASK, "the prefix length or mask does not fit the address")   \
    X(ADRSVC_ERR_INVALID_ROUTE,                                                        \
      "the route's destination and prefix do not agree, or the destination may not "   \
      "be routed")                                                                     \
    X(ADRSVC_ERR_ROUTE_MASK,                                                           \
      "the IPv4 destination has bits outside the mask, or the mask is not contiguous") \
    X(ADRSVC_ERR_REJECTED, "the service rejected the request")                         \
    X(ADRSVC_ERR_PREFIX, "forming the mask or prefix of an IPv6 destination failed")   \
    X(ADRSVC_ERR_NEXTHOP_NEEDS_IF, "an IPv6 link-local next hop without an interface") \
    X(ADRSVC_ERR_INVALID_NEXTHOP, "the next hop is not a usable address")              \
    X(ADRSVC_ERR_BAD_REPLY, "the service's reply is malformed")                        \
    X(ADRSVC_ERR_NO_SWITCH_NAME, "the address is held by a device of no switch name")  \
    X(ADRSVC_ERR_NO_DEFAULT_ROUTE, "the main routing table holds no default route")    \
    X(ADRSVC_ERR_NO_GATEWAY, "the default route names no gateway")                     \
    X(ADRSVC_ERR_NO_ROUTE, "no route of the main table covers the destination")

/* ------------------------------------------------------------------------ */
/* Exchange                                                                 */
/* ------------------------------------------------------------------------ */

/* Sends one request of msg_type to dest, waits for the reply carrying its
 * token and hands back a malloc'd copy of the reply payload (*reply, freed by
 * the caller; *reply_len its length; nothing is converted). Blocks up to
 * wait_limit (the transport's unit: seconds on the host, where 0 means its
 * default of 30). Returns 0, ADRSVC_ERR_SYSTEM (errno of the failed send or
 * receive, a timeout included; no output written), ADRSVC_ERR_REJECTED (no
 * output written) or ADRSVC_ERR_NO_MEMORY (*reply_len written, *reply not).
 * dest is never written. Both transport messages are released before it
 * returns. Threads: as the transport allows on one endpoint; a reply reaches
 * only the caller whose request carries its token. */
ADRSVC_API uint32_t adrsvclib_send_receive(uint32_t endpoint, uint32_t msg_type, kbx_addr dest,
                                           const void *payload, uint32_t payload_len, void **reply,
                                           uint32_t *reply_len,
                                           uint32_t wait_limit) ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Interface configuration and address lists (1194, 1193)                   */
/* ------------------------------------------------------------------------ */

/* Blocking (up to 5). *out is set to null first; on 0 it receives the reply
 * copy (malloc'd, caller frees; free(*out) is safe on every path) with
 * ifindex converted, reserved and data as received. Failure: the exchange's
 * status, or ADRSVC_ERR_BAD_REPLY for a reply shorter than 8 bytes; *out
 * stays null. */
ADRSVC_API uint32_t adrsvc_get_if_config(uint32_t endpoint, if_index ifindex,
                                         adrsvc_if_config **out) ADRSVC_NOEXCEPT;

/* Blocking (up to 5). ifindex ADRSVC_IF_INDEX_ALL lists every interface.
 * *out is set to null first; on 0 it receives the list (malloc'd, caller
 * frees) with each entry's ifindex converted; count and prefix_len stay
 * big-endian (ntohl) and addr as received. Failure: the
 * exchange's status, or ADRSVC_ERR_BAD_REPLY when the reply is shorter than
 * 8 + 28 x count bytes; *out stays null. */
ADRSVC_API uint32_t adrsvc_get_if_inet_addrs(uint32_t endpoint, if_index ifindex,
                                             adrsvc_if_addr_list **out) ADRSVC_NOEXCEPT;

/* Send only, no wait: the result of the platform's kbx_send (negative with
 * errno on failure). msg receives the sent message, which stays the
 * caller's: take its token (kbx_rr_token_get), release it (kbx_drop) and
 * receive the reply yourself (kbx_recv), then hand it to the parse call.
 * The same four request bytes as the blocking twin. */
ADRSVC_API int adrsvc_send_if_config_req(uint32_t endpoint, if_index ifindex,
                                         kbx_msg *msg) ADRSVC_NOEXCEPT;
ADRSVC_API int adrsvc_send_if_inet_addrs_req(uint32_t endpoint, if_index ifindex,
                                             kbx_msg *msg) ADRSVC_NOEXCEPT;

/* Parse a received reply (msg is only read, never released: the caller drops
 * it): a malloc'd copy, the caller's to free, converted as by the blocking
 * twin, or null (allocation failure, or a reply too short for what it must
 * hold). No wait; any thread. */
ADRSVC_API adrsvc_if_config *adrsvc_parse_if_config(const kbx_msg *msg) ADRSVC_NOEXCEPT;
ADRSVC_API adrsvc_if_addr_list *adrsvc_parse_if_inet_addrs(const kbx_msg *msg) ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* VSAN interface addresses (863, 864)                                      */
/* ------------------------------------------------------------------------ */

/* Blocking (up to 30): the malloc'd list (caller frees), count and entry
 * ifindexes converted, the rest of each entry as received, or null on any
 * failure (transport, reject, memory, a count of -1, a reply shorter than 8
 * bytes or than its count promises). A negative
 * count other than -1 is handed back converted, with no entry converted. */
ADRSVC_API adrsvc_vsan_addr_list *adrsvc_get_vsan_ip_addresses(uint32_t endpoint,
                                                               uint32_t vsan) ADRSVC_NOEXCEPT;

/* Blocking (up to 30): every VSAN's list in one malloc'd block (caller
 * frees; the lists lie back to back, each 8 + 28 x count bytes), every count
 * and ifindex converted, or null on any failure (those of the exchange, a
 * reply shorter than 4 bytes, a list count of -1, a negative count of a list
 * inside the reply, a list that runs past the reply's end). A negative list
 * count other than -1 is handed back converted, with no list walked. */
ADRSVC_API adrsvc_vsan_addr_lists *adrsvc_get_all_vsan_ip_addresses(uint32_t endpoint)
    ADRSVC_NOEXCEPT;

/* Send only, no wait: 0, or errno when kbx_send fails. msg receives the sent
 * message, the caller's to take the token from and release. */
ADRSVC_API int adrsvc_send_vsan_ip_addresses_req(uint32_t endpoint, uint32_t vsan,
                                                 kbx_msg *msg) ADRSVC_NOEXCEPT;

/* Parse a received 863 reply (msg only read): a new malloc'd list of
 * 8 + 28 x count bytes (caller frees), converted as by the blocking call, or
 * null (count -1 or below, a short reply, allocation failure). */
ADRSVC_API adrsvc_vsan_addr_list *adrsvc_parse_vsan_ip_addresses(const kbx_msg *msg)
    ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* VRRP (1488, 1489, 6016)                                                  */
/* ------------------------------------------------------------------------ */

/* Blocking (up to 10). Nothing to free: the reply copy is released inside.
 * *is_master and *ifindex_out are set to 0 first; on 0,
 * *is_master is 1 when the service says master and *ifindex_out holds the
 * reported interface (host form). Failure: the exchange's status, or
 * ADRSVC_ERR_BAD_REPLY for a reply shorter than 24 bytes; outputs stay 0. */
ADRSVC_API uint32_t adrsvc_local_vrrp_master(uint32_t endpoint, const ip_addr *addr,
                                             uint32_t *is_master,
                                             if_index *ifindex_out) ADRSVC_NOEXCEPT;

/* Send only, no wait: 0, or errno when kbx_send fails. msg receives the sent
 * message (the caller's). There is no parse call: the reply has the layout of
 * adrsvc_vrrp_master_reply, its master flag and ifindex in wire form. */
ADRSVC_API int adrsvc_send_local_vrrp_master(uint32_t endpoint, const ip_addr *addr,
                                             kbx_msg *msg) ADRSVC_NOEXCEPT;

/* Blocking (up to 2). On 0, *reply_out receives the reply copy exactly as the
 * service sent it (malloc'd, caller frees; nothing converted, its length is
 * the service's). On failure *reply_out is not
 * written: set it to null first if you free it unconditionally. */
ADRSVC_API uint32_t adrsvc_ifindex_vrrp_status(uint32_t endpoint, if_index ifindex,
                                               void **reply_out) ADRSVC_NOEXCEPT;
ADRSVC_API uint32_t adrsvc_vrid_ifindex_vr_status(uint32_t endpoint, if_index ifindex, uint8_t vrid,
                                                  void **reply_out) ADRSVC_NOEXCEPT;

/* The same two state queries, with the reply's length (since 1.1, symbol
 * node ADRSVC_1.1): on 0, *reply_out receives the reply copy as above and
 * *reply_len its length in bytes; a null reply_len asks for no length. On
 * failure neither is written. Blocking (up to 2). */
ADRSVC_API uint32_t adrsvc_ifindex_vrrp_status_len(uint32_t endpoint, if_index ifindex,
                                                   void **reply_out,
                                                   uint32_t *reply_len) ADRSVC_NOEXCEPT;
ADRSVC_API uint32_t adrsvc_vrid_ifindex_vr_status_len(uint32_t endpoint, if_index ifindex,
                                                      uint8_t vrid, void **reply_out,
                                                      uint32_t *reply_len) ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Context, MPLS routes, interface address (888, 877, 862)                  */
/* ------------------------------------------------------------------------ */

/* Resolves a 32-byte context identifier (raw bytes, not text). Nothing to
 * free. *found_out is set to 0 first. The
 * all-zero identifier is answered without the service: found 1, first 31,
 * second 0. Otherwise blocking (up to 10): on a resolved reply *found_out is
 * 1 and *first_out, *second_out receive the numbers (host order); an
 * unresolved one returns 0 with them untouched. Failure: the exchange's
 * status, or ADRSVC_ERR_BAD_REPLY for a reply shorter than 44 bytes. */
ADRSVC_API uint32_t adrsvc_resolve_context(uint32_t endpoint, const void *context,
                                           uint32_t *first_out, uint32_t *second_out,
                                           uint32_t *found_out) ADRSVC_NOEXCEPT;

/* Send only, no wait: 0, or errno when kbx_send fails. value goes out
 * big-endian. msg receives the sent message (the caller's). */
ADRSVC_API int adrsvc_send_mpls_route_req(uint32_t endpoint, uint32_t value,
                                          kbx_msg *msg) ADRSVC_NOEXCEPT;

/* Parse a received 877 reply (msg only read): a new malloc'd list of
 * 4 + 16 x count bytes (caller frees) with count, each ifindex and each value
 * converted and each entry's data as received, or null (count -1 or below,
 * a short reply, allocation failure). */
ADRSVC_API adrsvc_mpls_route_list *adrsvc_parse_mpls_route(const kbx_msg *msg) ADRSVC_NOEXCEPT;

/* Send only, no wait: 0; errno when kbx_send fails; 1 when the request block
 * cannot be allocated (nothing sent). 1 is also EPERM from kbx_send: the two
 * failures are not told apart. msg receives the sent message (the
 * caller's). */
ADRSVC_API int adrsvc_send_intf_ip_address_req(uint32_t endpoint, if_index ifindex,
                                               kbx_msg *msg) ADRSVC_NOEXCEPT;

/* Parse a received 862 reply (msg only read): a new malloc'd 12-byte block
 * (caller frees) holding the answer as received (network order), or null (a
 * non-zero result word, a reply shorter than 124 bytes, allocation
 * failure). */
ADRSVC_API void *adrsvc_parse_intf_ip_address(const kbx_msg *msg) ADRSVC_NOEXCEPT;

/* Blocking, through the platform's one-shot request, as long as that request
 * waits (the transport's default, 30 on the host): its result (0 on
 * success). *answer_out receives the 4-byte answer as
 * received (network order), or 0 after a failure or when there is none.
 * Nothing to free. Threads: as the platform's one-shot request allows. */
ADRSVC_API int adrsvc_get_intf_ip_address(uint32_t endpoint, if_index ifindex,
                                          uint32_t *answer_out) ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Address checks                                                           */
/* ------------------------------------------------------------------------ */
/* No side effects, no wait, nothing to free; any thread. A refused address is
 * no error: the status is 0 and *valid 0. */

/* 1 when addr is a usable unicast host address, else 0 (any family but 1 and
 * 2 included). */
ADRSVC_API int adrsvc_validate_ip_address(const ip_addr *addr) ADRSVC_NOEXCEPT;

/* IPv4 address and mask (first octet most significant). *valid receives 1
 * when usable. 0 also for a refused address (then *valid 0);
 * ADRSVC_ERR_INVALID_MASK when the address is the subnet's network or
 * broadcast address or the mask is not contiguous. */
ADRSVC_API uint32_t adrsvc_check_ip_is_valid(uint32_t address, uint32_t mask,
                                             int *valid) ADRSVC_NOEXCEPT;

/* An address with its prefix length. *valid receives 1 when usable.
 * ADRSVC_ERR_INVALID_MASK for a length above 32 (IPv4) or 128 (IPv6) and the
 * mask failures above; ADRSVC_ERR_INVALID_ADDR for another family. */
ADRSVC_API uint32_t adrsvc_validate_ip(const ip_addr *addr, uint32_t prefix_len,
                                       int *valid) ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Route checks                                                             */
/* ------------------------------------------------------------------------ */
/* No side effects, no wait, nothing to free; any thread. */

/* An IPv4 route destination and mask (first octet most significant): 0 for
 * a usable route (0.0.0.0/0 included); ADRSVC_ERR_INVALID_ROUTE for
 * destination 0 with a mask; ADRSVC_ERR_INVALID_ADDR for a refused
 * destination; ADRSVC_ERR_ROUTE_MASK for bits outside the mask or a mask that
 * is not contiguous. */
ADRSVC_API uint32_t adrsvc_check_route_is_valid(uint32_t dest, uint32_t mask) ADRSVC_NOEXCEPT;

/* 1 when nexthop is usable as a next hop (the null records included). */
ADRSVC_API int adrsvc_validate_nexthop(const ip_addr *nexthop) ADRSVC_NOEXCEPT;

/* A whole route: destination with prefix length, next hop (inet_addr_null:
 * none) and outgoing interface (0: none). 0 or the first failing test's
 * status; the destination is judged before the next hop. */
ADRSVC_API uint32_t adrsvc_validate_route(const ip_addr *dest, uint32_t prefix_len,
                                          const ip_addr *nexthop, if_index iface) ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Kernel interface names                                                   */
/* ------------------------------------------------------------------------ */

/* Maps a kernel device name (eth1, vsanN, pcN[.S], ipsS-P[.S]) to *index
 * (host form). 0 when mapped; -1 with *index untouched when a known prefix
 * has numbers that do not parse (a number outside the range of int
 * included) or do not fit their field: channel 1 to 65536, slot and port 1
 * to 256, sub-interface 0 to 65535, and what the platform's constructor
 * refuses (on the host a sub-interface above 4095, a VSAN number beyond 28
 * bits). Such a number is not cut to its low bits, which would name another
 * interface (pc65537 is not pc1, pc3.4097 not pc3.1); the kernel-direct
 * calls then see a device of no switch name. 0 with *index untouched when
 * the name matches no pattern (clear it first to tell). No wait; any
 * thread. */
ADRSVC_API int adrsvc_kifname2ifindex(const char *name, if_index *index) ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Shell capture and default gateway                                        */
/* ------------------------------------------------------------------------ */

/* Runs command through the shell with its standard output captured in this
 * process's capture file, and returns a stream reading it (mode is not used),
 * or null when the capture file cannot be made safely or opened, or when the
 * command with its redirection exceeds 127 characters (nothing runs then).
 * The file is made anew (mode 0600) at each call. Release it
 * with pclose_workaround, which deletes the file. One capture at a time per
 * process. */
ADRSVC_API FILE *popen_workaround(const char *command, const char *mode) ADRSVC_NOEXCEPT;
/* Closes the stream and deletes the capture file. Always 0. Release every
 * stream of popen_workaround with it, never with fclose alone. */
ADRSVC_API int pclose_workaround(FILE *stream) ADRSVC_NOEXCEPT;

/* 0 when a default route of the routing tables names an IPv4 gateway in
 * dotted form; *gateway then receives the gateway of the last such route
 * (network order). A default route is a line of the listing whose first
 * word is "default", its gateway the word after its first "via"
 * ("default nhid 1 via A", "default tos 0x10 via A" name A); a route in the
 * table named "default" or on a device whose name holds the word is none.
 * The next hops of a multipath route stand on lines of their own
 * ("nexthop via A"), which are not read: such a route names no gateway.
 * -1 otherwise, *gateway untouched: also when the only default routes name
 * an IPv6 gateway or none ("default dev eth1"). Runs "ip route" through the
 * shell capture and waits for it: serialise with other captures of the
 * process. */
ADRSVC_API int adrsvc_get_default_gw(struct in_addr *gateway) ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Address to interface                                                     */
/* ------------------------------------------------------------------------ */

/* Through the service (blocking, up to 5; the list of all interfaces is
 * fetched and freed inside): the first interface holding addr (host form).
 * *index is read and written on 0. An IPv6 link-local address is one per
 * link, so it is sought only on the interface *index names; with *index 0 it
 * gives ADRSVC_ERR_INVALID_ADDR and sends nothing. ADRSVC_ERR_ADDR_NOT_FOUND
 * when no interface (or not the one given) holds it; or the fetch's
 * status. */
ADRSVC_API uint32_t adrsvc_inet2ifindex(uint32_t endpoint, const ip_addr *addr,
                                        if_index *index) ADRSVC_NOEXCEPT;

/* Through the kernel ("ip addr" through the shell capture, waiting for it;
 * serialise with other captures of the process): *index is set to 0, then
 * to the interface named last on the first line that holds addr as its own
 * address: its address word (after "inet" or "inet6") is addr with a prefix
 * length. Any such line of five words or more names it: with or without
 * broadcast, secondary, with flags such as noprefixroute. Lines that only
 * mention addr are passed over: the remote address of a point-to-point
 * line ("inet 10.5.5.1 peer 10.5.5.2/32") is no local address. The local
 * address of such a line stands there without a prefix length and is not
 * found by this call (adrsvc_kernel_ip2ifindex finds it). An alias label
 * (eth1:0) maps to none. The kernel's IPv6 address lines name no
 * interface: an IPv6 address gives *index 0. Returns the name mapping's
 * result, or 0 when no name was found: tell a miss by *index 0. */
ADRSVC_API int adrsvc_ip2ifindex(const ip_addr *addr, if_index *index) ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Management port, DHCP and host name                                      */
/* ------------------------------------------------------------------------ */

/* 1 when the interface is up (and for index 0), 0 when down or unreadable
 * (then a line may be printed on standard output). Asks the kernel through
 * the platform; no wait on the services; any thread. */
ADRSVC_API int is_interface_up(if_index ifindex) ADRSVC_NOEXCEPT;

/* The host name into name (len bytes): 0, or ADRSVC_ERR_SYSTEM with errno
 * (what gethostname left in name is not cleared). Any thread. */
ADRSVC_API uint32_t adrsvc_get_hostname(char *name, size_t len) ADRSVC_NOEXCEPT;

/* The IPv4 "ip", "broadcast" or "netmask" of ifname, read from ifconfig, into
 * value (exactly 16 bytes written: the text, NUL-padded). Empty on any
 * failure, and for a name with characters other than letters, digits and
 * ".:-_" or beginning with '-' (no command runs then). Returns value. Waits
 * for the command, which runs through its own pipe: any thread. */
ADRSVC_API char *adrsvc_get_dhcp_ip_info(const char *ifname, const char *key,
                                         char *value) ADRSVC_NOEXCEPT;

/* The value of key in the KEY=VALUE lease file at path into value (exactly
 * 128 bytes written, newline kept); the last matching line wins. A missing
 * file or key leaves value untouched. The file is opened close-on-exec, so
 * commands other threads start meanwhile do not inherit it. */
ADRSVC_API void dhcpcd_get_info(const char *path, const char *key, char *value) ADRSVC_NOEXCEPT;

/* The process id of the management port's DHCP client, or 0: of the
 * processes pgrep lists for "dhcpcd.*eth1", the first whose program (the base
 * name of its first word) begins "dhcpcd" and whose command line names eth1
 * not followed by a digit, so neither a client of eth10 nor a process that
 * only names eth1's lease file. Runs pgrep and waits for it; any thread. */
ADRSVC_API int getDhcpcdPid(void) ADRSVC_NOEXCEPT;

/* Always 0: the product does not report its DHCP client running. */
ADRSVC_API int isDhcpcdRunning(void) ADRSVC_NOEXCEPT;

/* Sets *found to 0 and returns 0; first and second are not looked at. */
ADRSVC_API int adrsvc_search_ip(const void *first, const void *second, int *found) ADRSVC_NOEXCEPT;

/* Writes the dotted text of an IPv4 address (first octet most significant)
 * into text (at least 16 bytes). Returns the length of the last octet's text. */
ADRSVC_API int adrsvc_print_ip(char *text, uint32_t address) ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Display                                                                  */
/* ------------------------------------------------------------------------ */
/* Both fetch the interface's address list (blocking, up to 5) and free it
 * before they return; nothing is left to the caller to free. */

/* Writes a one-cell summary of the interface's first address ("ADDR/LEN",
 * the address shortened to 12 characters and "..." when longer than 15; "--"
 * for none; also "--" after a failed fetch) through format into buf. format
 * comes from the program, never from outside input, and holds exactly one
 * %s; buf needs room for its text plus 28 bytes. Returns the address fetch's
 * status. */
ADRSVC_API uint32_t adrsvc_sprint_ip_info_brief(uint32_t endpoint, char *buf, const char *format,
                                                if_index ifindex) ADRSVC_NOEXCEPT;

/* Prints the interface's addresses on standard output (and, for the
 * management port with a running DHCP client, what DHCP assigned). Blocking
 * (up to 5). Returns the address fetch's status. */
ADRSVC_API uint32_t adrsvc_print_ip_info_detail(uint32_t endpoint,
                                                if_index ifindex) ADRSVC_NOEXCEPT;

/* The cell of adrsvc_sprint_ip_info_brief for an address the caller holds
 * (an address-list entry's, say), with no request: "ADDR/LEN" shortened as
 * there, or "--" when addr is null. prefix_len in host order. format and
 * buf as there. Since ADRSVC_1.3. */
ADRSVC_API void adrsvc_sprint_ip_brief_cell(char *buf, const char *format, const ip_addr *addr,
                                            uint32_t prefix_len) ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Kernel-direct answers (rtnetlink; since 1.1, symbol node ADRSVC_1.1)     */
/* ------------------------------------------------------------------------ */
/* The kernel's own tables, asked over a NETLINK_ROUTE socket that each call
 * opens (close-on-exec) and closes before it returns. No shell, no command,
 * no file, no state between calls, nothing to free; any thread, any time.
 * They wait only for the kernel's reply, which comes at once. A reply the
 * kernel marks as interrupted by a change of its tables is asked again, up
 * to 4 times, then ADRSVC_ERR_SYSTEM with EAGAIN. Every call may also return
 * ADRSVC_ERR_SYSTEM (the socket's errno; EMSGSIZE for a cut reply),
 * ADRSVC_ERR_NO_MEMORY, or ADRSVC_ERR_BAD_REPLY for a malformed reply; its
 * outputs are then untouched. Interfaces are named by their kernel device
 * (never an alias label) and mapped with adrsvc_kifname2ifindex, so the
 * indexes are those of every other call. */

/* The interface holding the local address addr (IPv4 or IPv6), in the
 * kernel's address list: every address it lists counts, a tentative or
 * deprecated IPv6 one too. For an IPv6 link-local address (fe80::/10) a
 * non-zero *index says which interface: only a device that maps to *index
 * counts, and *index is left as it is; *index 0 gives
 * ADRSVC_ERR_INVALID_ADDR without asking. Any other address: the first
 * device in the kernel's order that holds it, its interface in *index.
 * Returns 0; ADRSVC_ERR_ADDR_NOT_FOUND (no device holds it; *index
 * untouched); ADRSVC_ERR_NO_SWITCH_NAME (the first device holding it has no
 * switch name, as lo or eth0; *index untouched); ADRSVC_ERR_INVALID_FAMILY
 * (a family other than 1 and 2).
 * Cost (since 1.2): the kernel is first asked for one device holding the
 * address (IPv6: its lookup of that address; IPv4: its route lookup, which
 * ends in the local route of an address that a running device holds); the
 * address list is then read only up to that device. It grows with the
 * addresses of the devices listed before the holder, not with the rest. An
 * IPv4 address held by no running device takes the whole list; an IPv6
 * address that no device holds takes none. A link-local address takes the
 * list of devices (not of addresses), then the kernel's lookup of the
 * address on each device that maps to *index. */
ADRSVC_API uint32_t adrsvc_kernel_ip2ifindex(const ip_addr *addr, if_index *index) ADRSVC_NOEXCEPT;

/* The default route of family (ADRSVC_AF_IPV4 or ADRSVC_AF_IPV6) that the
 * kernel takes for ordinary traffic: of the unicast and reject (blackhole,
 * unreachable, prohibit) routes to 0.0.0.0/0 or ::/0 in the main table
 * without a TOS value or a source prefix, and not marked dead by the kernel
 * (their device down, or without carrier where ignore_routes_with_linkdown
 * is set: "ip route get" passes them over too), the lowest metric; of equal
 * metrics, the first listed. A reject that wins carries the traffic nowhere:
 * ADRSVC_ERR_NO_GATEWAY with *index 0. Other tables and TOS-qualified
 * defaults do not count; nor do defaults split in halves (0.0.0.0/1 and
 * 128.0.0.0/1) or source-specific IPv6 defaults (::/0 from PREFIX), which
 * the kernel may take before the default of this rule. A route through
 * a nexthop object ("nhid N") takes its gateway and interface from the
 * kernel's nexthop table, whatever net.ipv4.nexthop_compat_mode says; of a
 * group, the first member counts, as the first next hop of a route of
 * several does (the kernel spreads traffic over them by hash). A blackhole
 * object or one gone meanwhile names neither.
 * Returns 0 with *gateway (family and address; an IPv4 route may name an
 * IPv6 next hop) and *index (the outgoing interface; 0 when that device has
 * no switch name or the route names none);
 * ADRSVC_ERR_NO_GATEWAY when the preferred route names no gateway (a route
 * "dev NAME" only): *index written, *gateway untouched;
 * ADRSVC_ERR_NO_DEFAULT_ROUTE when there is none: both untouched;
 * ADRSVC_ERR_INVALID_FAMILY for another family.
 * Cost (since 1.3): IPv4 reads the kernel's route listing of the main table
 * (/proc/thread-self/net/route) up to its first destination past the
 * defaults; with none listed it answers ADRSVC_ERR_NO_DEFAULT_ROUTE; it
 * takes the kernel's own route lookup when that ends in the one default
 * listed of the lowest metric; otherwise it reads the main table's dump up
 * to its first destination past the defaults, which the kernel lists
 * first. IPv6 reads the whole main table, where the kernel lists the
 * defaults last. Among defaults of equal metric the kernel's lookup may
 * take another one than this rule (IPv4: by the state of the gateways'
 * neighbours; IPv6 also by router preference and the carrier of each hop,
 * over metrics too), so it stands for the rule only where no two defaults
 * share the lowest metric. */
ADRSVC_API uint32_t adrsvc_kernel_default_gw(uint32_t family, ip_addr *gateway,
                                             if_index *index) ADRSVC_NOEXCEPT;

/* The IPv4 address, broadcast address and netmask (network order) of a
 * device (eth1) or an alias label (eth1:0), as ifconfig shows them: the
 * first IPv4 address of the device named before the colon whose label is
 * name exactly (an address labelled eth1:0 is not eth1's). *broadcast is
 * 0.0.0.0 when the address has none. Returns 0 with all three written, or
 * ADRSVC_ERR_ADDR_NOT_FOUND (no such device, no address with that label, a
 * name of more than 15 characters) with all three untouched. */
ADRSVC_API uint32_t adrsvc_kernel_ipv4_info(const char *name, struct in_addr *address,
                                            struct in_addr *broadcast,
                                            struct in_addr *netmask) ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Live kernel view (rtnetlink; since 1.2, symbol node ADRSVC_1.2)          */
/* ------------------------------------------------------------------------ */
/* A copy of the kernel's links, addresses, main-table default routes and
 * nexthop objects, kept fresh by the kernel's change notifications, that
 * answers the three kernel-direct questions without asking the kernel: its
 * answers are those the uncached calls above give on the same tables, with
 * the same statuses and the same outputs written or left untouched. The
 * caller owns the view; the library starts no thread for it. One view is
 * used by one thread at a time (calls on one view are not synchronised;
 * distinct views are independent).
 *
 * The view subscribes to the changes before it dumps the tables, so no
 * change between the two is lost. It answers as of the last
 * adrsvc_kernel_view_process: call that whenever adrsvc_kernel_view_fd is
 * readable (poll, epoll or any event loop), and before answering when
 * freshness matters. When the kernel drops notifications (ENOBUFS, a cut
 * datagram) or one cannot be read, the view loads every table again and
 * counts it (adrsvc_kernel_view_reloads). Memory: up to 185 bytes per
 * address (its record, its share of the address and label indexes and of
 * the arrays' room to grow), 80 bytes per link (its record and its entry
 * in the index of names), 44 per nexthop object and 8 per member of a group
 * (read by the defaults and, with ADRSVC_KERNEL_VIEW_ROUTES, the routes), 88
 * per default route of the main table (the arrays' room to grow aside);
 * other routes are not kept (0 bytes); plus a 64 KiB receive buffer
 * (adrsvc_kernel_view_memory tells the total). The
 * kernel queues up to 4 MiB of notifications for the view (as far as
 * net.core.rmem_max allows) before it drops them. */
typedef struct adrsvc_kernel_view adrsvc_kernel_view;

/* Kinds and actions of the change records the view tells. */
#define ADRSVC_KERNEL_CHANGE_LINK    UINT32_C(1)
#define ADRSVC_KERNEL_CHANGE_ADDRESS UINT32_C(2)
#define ADRSVC_KERNEL_CHANGE_ROUTE   UINT32_C(3)
#define ADRSVC_KERNEL_CHANGE_RELOAD  UINT32_C(4) /* every table was loaded again */
#define ADRSVC_KERNEL_CHANGE_NEW     UINT32_C(1)
#define ADRSVC_KERNEL_CHANGE_DEL     UINT32_C(2)

/* One change as the kernel told it. The interface is named by its kernel
 * device: name ("" when the view does not know the device) and index (the
 * switch interface, 0 when the name is no switch interface's). An address
 * change gives the local address and prefix length; a route change its
 * destination and prefix length, gateway (family 0: none), table and
 * metric. A RELOAD record carries nothing else: what changed meanwhile is
 * unknown, ask the view again. */
typedef struct adrsvc_kernel_change {
    uint32_t kind;   /* ADRSVC_KERNEL_CHANGE_LINK, _ADDRESS, _ROUTE, _RELOAD */
    uint32_t action; /* ADRSVC_KERNEL_CHANGE_NEW (added or changed) or _DEL */
    char name[16];
    if_index index;
    uint32_t kernel_index; /* the kernel's own index of the device; 0: none */
    ip_addr address;
    uint32_t prefix_len;
    ip_addr gateway;
    uint32_t table;
    uint32_t metric;
    /* Since 1.3, appended (a caller built with 1.2 reads the fields above
     * only). The state after the change, and before it when before_known
     * is 1 (the view held the device or address; 0: it is new to the view,
     * the _before fields are 0). A DEL record's state is the last one told.
     * ADDRESS: the kernel's flags (ADRSVC_KERNEL_ADDR_*) and the lifetimes
     * as told (seconds, ADRSVC_KERNEL_LIFETIME_FOREVER). LINK: the device's
     * IFF_* flags (IFF_UP 0x1 administratively up, IFF_RUNNING 0x40
     * operational, IFF_LOWER_UP 0x10000 carrier), operational state
     * (ADRSVC_KERNEL_OPER_*), carrier (1 or 0), MTU and master device (the
     * kernel's index, 0: none). */
    uint32_t before_known;
    uint32_t address_flags, address_flags_before;
    uint32_t valid_lifetime, preferred_lifetime;
    uint32_t link_flags, link_flags_before;
    uint32_t operstate, operstate_before;
    uint32_t carrier, carrier_before;
    uint32_t mtu, mtu_before;
    uint32_t master, master_before;
} adrsvc_kernel_change;

/* Called from adrsvc_kernel_view_process (and _reload) for each change after
 * the view has applied it, so the view already answers with it. It must not
 * close the view or call _process or _reload on it. */
typedef void (*adrsvc_kernel_view_callback)(void *context, const adrsvc_kernel_change *change);

/* Opens a view of the calling thread's network namespace: subscribes, then
 * loads. 0 with *view set; or ADRSVC_ERR_SYSTEM (the socket's errno; EAGAIN
 * when the tables kept changing during every dump attempt),
 * ADRSVC_ERR_NO_MEMORY, ADRSVC_ERR_BAD_REPLY, *view untouched. Close it with
 * adrsvc_kernel_view_close. Waits only for the kernel's dumps. */
ADRSVC_API uint32_t adrsvc_kernel_view_open(adrsvc_kernel_view **view) ADRSVC_NOEXCEPT;

/* The same for the network namespace at path (such as /run/netns/NAME): the
 * view keeps a descriptor of it, and every socket of the view is made there,
 * the calling thread entering it with setns and coming back to its own
 * namespace before the call returns; no thread is started. That is at open,
 * and again whenever the view replaces its dump socket (in _process and
 * _reload): the view answers of that namespace for good. Needs
 * CAP_SYS_ADMIN for as long as the view is used. Also ADRSVC_ERR_SYSTEM
 * with the errno of opening path or of setns (EINVAL: path is no network
 * namespace). */
ADRSVC_API uint32_t adrsvc_kernel_view_open_netns(const char *path,
                                                  adrsvc_kernel_view **view) ADRSVC_NOEXCEPT;

/* Closes the view's sockets and frees it; null is ignored. */
ADRSVC_API void adrsvc_kernel_view_close(adrsvc_kernel_view *view) ADRSVC_NOEXCEPT;

/* The descriptor that is readable when changes wait (close-on-exec,
 * non-blocking; the view's own: do not read or close it). */
ADRSVC_API int adrsvc_kernel_view_fd(const adrsvc_kernel_view *view) ADRSVC_NOEXCEPT;

/* Sets the function told of each change (null: none) and its context. */
ADRSVC_API void adrsvc_kernel_view_set_callback(adrsvc_kernel_view *view,
                                                adrsvc_kernel_view_callback callback,
                                                void *context) ADRSVC_NOEXCEPT;

/* Applies the changes that wait, and returns when none is left; never waits
 * for one. After a drop it reloads: the notifications still queued are older
 * than the reload's dumps and are discarded, and reading goes on with the
 * newer ones; while the kernel keeps dropping, it reloads again, up to 4
 * times per call. 0; or the status of a failed reload or of reading the
 * default routes again, or ADRSVC_ERR_SYSTEM with ENOBUFS when the kernel
 * still drops after those reloads (the view keeps its last tables and loads
 * them all at the next call). */
ADRSVC_API uint32_t adrsvc_kernel_view_process(adrsvc_kernel_view *view) ADRSVC_NOEXCEPT;

/* Loads every table again now, as after a dropped notification, and counts
 * it; the notifications queued until then are discarded (what they said is
 * in the tables). 0 or the status of the load (the last tables stay). */
ADRSVC_API uint32_t adrsvc_kernel_view_reload(adrsvc_kernel_view *view) ADRSVC_NOEXCEPT;

/* How many times the view loaded its tables again since it was opened. */
ADRSVC_API uint64_t adrsvc_kernel_view_reloads(const adrsvc_kernel_view *view) ADRSVC_NOEXCEPT;

/* The bytes the view holds on the heap now. */
ADRSVC_API size_t adrsvc_kernel_view_memory(const adrsvc_kernel_view *view) ADRSVC_NOEXCEPT;

/* The answers of adrsvc_kernel_ip2ifindex, adrsvc_kernel_default_gw and
 * adrsvc_kernel_ipv4_info, from the view's tables: the same statuses, the
 * same outputs written or untouched; they never ask the kernel and never
 * fail for a system reason. */
ADRSVC_API uint32_t adrsvc_kernel_view_ip2ifindex(const adrsvc_kernel_view *view,
                                                  const ip_addr *addr,
                                                  if_index *index) ADRSVC_NOEXCEPT;
ADRSVC_API uint32_t adrsvc_kernel_view_default_gw(const adrsvc_kernel_view *view, uint32_t family,
                                                  ip_addr *gateway,
                                                  if_index *index) ADRSVC_NOEXCEPT;
ADRSVC_API uint32_t adrsvc_kernel_view_ipv4_info(const adrsvc_kernel_view *view, const char *name,
                                                 struct in_addr *address, struct in_addr *broadcast,
                                                 struct in_addr *netmask) ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Kernel view: addresses' and devices' state (since 1.3, node ADRSVC_1.3) */
/* ------------------------------------------------------------------------ */
/* The kernel's flags of an address (IFA_F_* of <linux/if_addr.h>, the same
 * values), as "ip addr" shows them. */
#define ADRSVC_KERNEL_ADDR_SECONDARY      UINT32_C(0x01)
#define ADRSVC_KERNEL_ADDR_NODAD          UINT32_C(0x02)
#define ADRSVC_KERNEL_ADDR_OPTIMISTIC     UINT32_C(0x04)
#define ADRSVC_KERNEL_ADDR_DADFAILED      UINT32_C(0x08) /* a duplicate was found */
#define ADRSVC_KERNEL_ADDR_HOMEADDRESS    UINT32_C(0x10)
#define ADRSVC_KERNEL_ADDR_DEPRECATED     UINT32_C(0x20) /* preferred lifetime over */
#define ADRSVC_KERNEL_ADDR_TENTATIVE      UINT32_C(0x40) /* duplicate address detection runs */
#define ADRSVC_KERNEL_ADDR_PERMANENT      UINT32_C(0x80) /* configured, not autoconfigured */
#define ADRSVC_KERNEL_ADDR_MANAGETEMPADDR UINT32_C(0x100)
#define ADRSVC_KERNEL_ADDR_NOPREFIXROUTE  UINT32_C(0x200)
#define ADRSVC_KERNEL_ADDR_MCAUTOJOIN     UINT32_C(0x400)
#define ADRSVC_KERNEL_ADDR_STABLE_PRIVACY UINT32_C(0x800)
/* A lifetime without end ("forever"). */
#define ADRSVC_KERNEL_LIFETIME_FOREVER UINT32_MAX

/* An address of one device as the view holds it. An IPv6 address in
 * duplicate address detection is TENTATIVE (a bind() to it fails with
 * EADDRNOTAVAIL), one whose detection found a duplicate DADFAILED (and
 * TENTATIVE: it is never usable). The lifetimes are the seconds left now:
 * what the kernel last told, less the time since the view was told (not
 * below 0), or ADRSVC_KERNEL_LIFETIME_FOREVER. */
typedef struct adrsvc_kernel_address_state {
    char name[16];         /* the kernel device */
    if_index index;        /* its switch interface; 0: none */
    uint32_t kernel_index; /* the kernel's index of the device */
    uint32_t prefix_len;
    uint32_t flags; /* ADRSVC_KERNEL_ADDR_* */
    uint32_t scope; /* RT_SCOPE_*: 0 global, 253 link, 254 host */
    uint32_t valid_lifetime;
    uint32_t preferred_lifetime;
} adrsvc_kernel_address_state;

/* A device's operational state (IF_OPER_* of <linux/if.h>, the same values),
 * as "ip link" shows it ("state UP", "LOWERLAYERDOWN", ...). */
#define ADRSVC_KERNEL_OPER_UNKNOWN        UINT32_C(0)
#define ADRSVC_KERNEL_OPER_NOTPRESENT     UINT32_C(1)
#define ADRSVC_KERNEL_OPER_DOWN           UINT32_C(2)
#define ADRSVC_KERNEL_OPER_LOWERLAYERDOWN UINT32_C(3)
#define ADRSVC_KERNEL_OPER_TESTING        UINT32_C(4)
#define ADRSVC_KERNEL_OPER_DORMANT        UINT32_C(5)
#define ADRSVC_KERNEL_OPER_UP             UINT32_C(6)

/* A device as the view holds it. flags are the kernel's IFF_* flags:
 * IFF_UP (0x1) set by the administrator, IFF_RUNNING (0x40) operational
 * (state up, or unknown for a device that tells none, as lo), IFF_LOWER_UP
 * (0x10000) with carrier. A device traffic can use is IFF_UP and
 * IFF_RUNNING. */
typedef struct adrsvc_kernel_link_state {
    char name[16];
    if_index index; /* its switch interface; 0: none */
    uint32_t kernel_index;
    uint32_t flags;
    uint32_t operstate; /* ADRSVC_KERNEL_OPER_* */
    uint32_t carrier;   /* 1 carrier, 0 none (or not told) */
    uint32_t mtu;
    uint32_t master; /* the kernel's index of its master device (bridge, bond); 0: none */
} adrsvc_kernel_link_state;

/* The device of the kernel's index kernel_index. 0 with *state written, or
 * ADRSVC_ERR_ADDR_NOT_FOUND (the view holds no such device), *state
 * untouched. Never asks the kernel. */
ADRSVC_API uint32_t adrsvc_kernel_view_link_state(const adrsvc_kernel_view *view,
                                                  uint32_t kernel_index,
                                                  adrsvc_kernel_link_state *state) ADRSVC_NOEXCEPT;

/* The kernel's index of the outgoing device of the default route that
 * adrsvc_kernel_view_default_gw answers with (family ADRSVC_AF_IPV4 or
 * _IPV6), for its state through adrsvc_kernel_view_link_state: 0 with
 * *kernel_index written (0 when the route names no device, as a blackhole
 * nexthop object); ADRSVC_ERR_NO_DEFAULT_ROUTE or ADRSVC_ERR_INVALID_FAMILY,
 * *kernel_index untouched. */
ADRSVC_API uint32_t adrsvc_kernel_view_default_dev(const adrsvc_kernel_view *view, uint32_t family,
                                                   uint32_t *kernel_index) ADRSVC_NOEXCEPT;

/* The state of the local address addr (IPv4 or IPv6) on the device of the
 * lowest kernel index above after_kernel_index that holds it: pass 0 for the
 * first holder in the kernel's order (the device adrsvc_kernel_ip2ifindex
 * names, for an address that is not link-local), then the kernel_index it
 * gave for the next; for device K alone pass K - 1 and check that
 * kernel_index is K. A device with no name known to the view does not
 * count. Returns 0 with *state written; ADRSVC_ERR_ADDR_NOT_FOUND (no
 * further device holds it) or ADRSVC_ERR_INVALID_FAMILY, *state untouched.
 * Never asks the kernel. */
ADRSVC_API uint32_t adrsvc_kernel_view_address_state(
    const adrsvc_kernel_view *view, const ip_addr *addr, uint32_t after_kernel_index,
    adrsvc_kernel_address_state *state) ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Kernel view: every address (since 1.3, symbol node ADRSVC_1.3)           */
/* ------------------------------------------------------------------------ */
/* One address the view holds: the local address and its state as
 * adrsvc_kernel_view_address_state tells it (the device's name is "" and
 * index 0 when the view does not know the device; index is also 0 for a
 * name of no switch interface, as lo or eth0). */
typedef struct adrsvc_kernel_view_address {
    ip_addr address;
    adrsvc_kernel_address_state state;
} adrsvc_kernel_view_address;

/* Every address the view holds, as of its last adrsvc_kernel_view_process:
 * 0 with *addresses a malloc'd array of *count records (the caller frees
 * it; free is safe also when *count is 0): IPv4 before IPv6, each family
 * ordered by the device's kernel index, a device's addresses in the view's
 * order (as the kernel lists them, unless changes since the view's last
 * load reordered them); two calls on the same tables give the same order.
 * ADRSVC_ERR_NO_MEMORY leaves both untouched. Never asks the kernel; costs
 * a copy of the view's addresses (64 bytes each) and, after changes, a
 * sort. */
ADRSVC_API uint32_t adrsvc_kernel_view_addresses(const adrsvc_kernel_view *view,
                                                 adrsvc_kernel_view_address **addresses,
                                                 size_t *count) ADRSVC_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Routes of the main table (since 1.3, symbol node ADRSVC_1.3)             */
/* ------------------------------------------------------------------------ */
/* The route the kernel takes for a destination in its main table, through
 * the kernel's own lookup (adrsvc_kernel_route_get) or from a view opened
 * with ADRSVC_KERNEL_VIEW_ROUTES (adrsvc_kernel_view_route_get); both give
 * the same answer on the same tables. The route is the main table's of the
 * destination's family: the longest prefix that holds it; of that prefix's
 * routes the lowest metric; of equal metrics the first in the kernel's order,
 * passing over routes whose next hops are all dead (their device down or
 * gone without IPv4 addresses, or without carrier where
 * ignore_routes_with_linkdown holds for the device: for IPv4 its own setting
 * or all devices', for IPv6 its own) and naming only live hops.
 *
 * What `ip route get` does and these leave out: policy rules and every table
 * but main (a local address's own route in the local table, a rule to
 * another table: the main table's route is given all the same); a packet's
 * TOS, mark, source address and incoming interface (routes with a TOS value
 * or a source prefix do not count); IPv6 routers' reachability, which the
 * kernel may weigh between routes of one metric; and which hop of a
 * multipath route the kernel's hash picks for one flow: every live hop is
 * given, sorted by kernel index and gateway. */

/* Route types, the kernel's own numbers. */
#define ADRSVC_KERNEL_ROUTE_UNICAST     UINT32_C(1)
#define ADRSVC_KERNEL_ROUTE_LOCAL       UINT32_C(2)
#define ADRSVC_KERNEL_ROUTE_BLACKHOLE   UINT32_C(6)
#define ADRSVC_KERNEL_ROUTE_UNREACHABLE UINT32_C(7)
#define ADRSVC_KERNEL_ROUTE_PROHIBIT    UINT32_C(8)
#define ADRSVC_KERNEL_ROUTE_THROW       UINT32_C(9)

/* Next hops a route record holds; hop_count may say more. */
#define ADRSVC_KERNEL_ROUTE_HOPS 16

/* One next hop: its gateway and its interface, named by its kernel device
 * (name, "" when the device is unknown; index, the switch interface, 0
 * when the name is no switch interface's; kernel_index, 0: none). */
typedef struct adrsvc_kernel_hop {
    ip_addr gateway; /* family 0: straight out of the interface */
    char name[16];
    if_index index;
    uint32_t kernel_index;
    uint32_t weight; /* 1 to 256: its share of a multipath route */
} adrsvc_kernel_hop;

/* A route as it stands in the main table. Reject types (blackhole,
 * unreachable, prohibit, throw) carry no hops; a route through a nexthop
 * object names it and the hops of the object (a group: of its members); an
 * object of type blackhole makes the route a blackhole. */
typedef struct adrsvc_kernel_route {
    ip_addr destination; /* the prefix, its host bits zero */
    uint32_t prefix_len;
    uint32_t type;     /* ADRSVC_KERNEL_ROUTE_*, or another kernel type */
    uint32_t table;    /* 254, the main table */
    uint32_t protocol; /* who made it: 2 kernel, 3 boot, 4 static, ... */
    uint32_t scope;    /* 0 universe, 253 link, 254 host */
    uint32_t metric;
    ip_addr prefsrc;     /* the preferred source; family 0: none */
    uint32_t nexthop_id; /* the nexthop object; 0: none */
    uint32_t hop_count;  /* live hops; the first ADRSVC_KERNEL_ROUTE_HOPS are in hops,
                            those past them are left as they were */
    adrsvc_kernel_hop hops[ADRSVC_KERNEL_ROUTE_HOPS];
} adrsvc_kernel_route;

/* The route the kernel takes for dst (IPv4 or IPv6) in its main table, by
 * its own lookup (one request, and an ioctl per hop for its device's name). 0
 * with *route written; ADRSVC_ERR_NO_ROUTE (none covers dst);
 * ADRSVC_ERR_INVALID_FAMILY; or a failure of the kernel-direct calls above;
 * *route is untouched but on success. Cost: where the lookup ends in a route
 * the main table may not have (a local address, a broadcast address, a reject
 * route, another table, no route), the main table is dumped and searched
 * instead: that grows with the table. */
ADRSVC_API uint32_t adrsvc_kernel_route_get(const ip_addr *dst,
                                            adrsvc_kernel_route *route) ADRSVC_NOEXCEPT;

/* Flags of adrsvc_kernel_view_open_flags. ROUTES keeps the main table of both
 * families, for adrsvc_kernel_view_route_get. Memory: 28 (IPv4) or 40 (IPv6)
 * bytes per prefix with its first route, 16 per further route of a prefix,
 * and 8 to 16 per prefix for its place in the index by prefix; the search
 * trie's nodes, one per distinct leading byte run of the longer prefixes: 36
 * bytes and 4 to 8 per prefix below it, or 16 to 48 bytes for a node where
 * all but up to 8 of its 256 byte values lead to one answer, and none for a
 * prefix alone below a node's byte (at a full IPv4 table of 1,000,000 routes
 * about 49 bytes a route in all, at 100,000 IPv6 routes about 59; a smaller
 * or sparser table pays more a route); 52 bytes per distinct attribute set
 * (the preferred source, nexthop object and next hops that every route having
 * the same shares) and 28 per hop of it; the nexthop objects are the view's
 * own (above). The large arrays grow by an eighth; a load gives back the
 * room it grew into. Up to 16,777,214 prefixes a family: a larger table does
 * not load (ADRSVC_ERR_NO_MEMORY). A view without the flag keeps no route but
 * the defaults (0 bytes per route). */
#define ADRSVC_KERNEL_VIEW_ROUTES UINT32_C(1)

/* adrsvc_kernel_view_open with flags (0 or ADRSVC_KERNEL_VIEW_ROUTES; any
 * other bit gives ADRSVC_ERR_SYSTEM with EINVAL). With ROUTES the load also
 * dumps both main tables, and a device going down or away, or an IPv4
 * address going, updates the routes the kernel drops without telling. Every
 * view dumps the nexthop objects again when a device goes down, loses its
 * carrier or goes away, or an object goes, since the kernel then drops
 * objects and their places in groups without telling; with ROUTES the
 * routes through an object gone go too. */
ADRSVC_API uint32_t adrsvc_kernel_view_open_flags(adrsvc_kernel_view **view,
                                                  uint32_t flags) ADRSVC_NOEXCEPT;
/* adrsvc_kernel_view_open_netns with flags, as above. */
ADRSVC_API uint32_t adrsvc_kernel_view_open_netns_flags(const char *path, uint32_t flags,
                                                        adrsvc_kernel_view **view) ADRSVC_NOEXCEPT;

/* adrsvc_kernel_route_get's answer from the view's table: never asks the
 * kernel, allocates nothing. 0, ADRSVC_ERR_NO_ROUTE,
 * ADRSVC_ERR_INVALID_FAMILY, or ADRSVC_ERR_SYSTEM with EOPNOTSUPP when the
 * view was opened without ADRSVC_KERNEL_VIEW_ROUTES. */
ADRSVC_API uint32_t adrsvc_kernel_view_route_get(const adrsvc_kernel_view *view, const ip_addr *dst,
                                                 adrsvc_kernel_route *route) ADRSVC_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ADRSVC_H */
