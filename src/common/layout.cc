// The public records must match the byte layouts the services speak.
#include <adrsvc.h>

#include <cstddef>

// Compile-time checks only: each pins a record's size and the field offsets that matter, so a
// changed field or unexpected padding stops the build instead of shifting bytes in a message.
static_assert(sizeof(ip_addr) == 20 && offsetof(ip_addr, addr) == 4);
static_assert(sizeof(if_index) == 4);
static_assert(sizeof(kbx_addr) == 8 && offsetof(kbx_addr, sap) == 4);
// The data begins at byte 8, exactly where sizeof ends, so sizeof counts the fixed part alone and
// a buffer must add the data's own length.
static_assert(sizeof(adrsvc_if_config) == 8 && offsetof(adrsvc_if_config, ifindex) == 4 &&
              offsetof(adrsvc_if_config, data) == 8);
// A 20-byte ip_addr at offset 4 ends at 24, where prefix_len must follow without a gap.
static_assert(sizeof(adrsvc_if_addr) == 28 && offsetof(adrsvc_if_addr, addr) == 4 &&
              offsetof(adrsvc_if_addr, prefix_len) == 24);
static_assert(sizeof(adrsvc_if_addr_list) == 8 && offsetof(adrsvc_if_addr_list, count) == 4 &&
              offsetof(adrsvc_if_addr_list, entries) == 8);
static_assert(sizeof(adrsvc_vsan_addr) == 28 && offsetof(adrsvc_vsan_addr, data) == 4);
static_assert(sizeof(adrsvc_vsan_addr_list) == 8 && offsetof(adrsvc_vsan_addr_list, count) == 4 &&
              offsetof(adrsvc_vsan_addr_list, entries) == 8);
static_assert(sizeof(adrsvc_vsan_addr_lists) == 4 && offsetof(adrsvc_vsan_addr_lists, lists) == 4);
static_assert(sizeof(adrsvc_vrrp_master_reply) == 24 &&
              offsetof(adrsvc_vrrp_master_reply, ifindex) == 20);
// The size equals the 44-byte request length that the catalogue gives resolve_context.
static_assert(sizeof(adrsvc_context_info) == 44 && offsetof(adrsvc_context_info, first) == 32 &&
              offsetof(adrsvc_context_info, second) == 36 &&
              offsetof(adrsvc_context_info, found) == 40);
static_assert(sizeof(adrsvc_mpls_route) == 16 && offsetof(adrsvc_mpls_route, data) == 4 &&
              offsetof(adrsvc_mpls_route, value) == 12);
static_assert(sizeof(adrsvc_mpls_route_list) == 4 &&
              offsetof(adrsvc_mpls_route_list, entries) == 4);
