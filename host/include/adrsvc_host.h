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
 * in bits 20-27, port - 1 in bits 12-19, sub-interface in bits 0-11. */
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
    uint32_t sub;     /* sub-interface, 0 for none */
} adrsvc_host_if_fields;

/* 0 and *out filled, or -1 for an index of no known type. */
ADRSVC_HOST_API int adrsvc_host_if_index_decode(if_index idx, adrsvc_host_if_fields *out) ADRSVC_NOEXCEPT;
/* The kernel name of idx ("eth1", "vsanN", "pcN[.S]", "ipsS-P[.S]"): its
 * length, or -1 for an unknown index or a buffer too small. */
ADRSVC_HOST_API int adrsvc_host_if_index_name(if_index idx, char *buf, size_t size) ADRSVC_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
