// Hand-written baselines of the address and route checks (validate_baseline.cc).
#ifndef ADRSVC_BENCH_VALIDATE_BASELINE_H
#define ADRSVC_BENCH_VALIDATE_BASELINE_H

#include <adrsvc_platform.h>

extern "C" {
int base_validate_ip_address(const ip_addr *a) noexcept;
uint32_t base_check_ip_is_valid(uint32_t a, uint32_t mask, int *valid) noexcept;
uint32_t base_validate_ip(const ip_addr *a, uint32_t len, int *valid) noexcept;
uint32_t base_check_route_is_valid(uint32_t dest, uint32_t mask) noexcept;
int base_validate_nexthop(const ip_addr *nh) noexcept;
uint32_t base_validate_route(const ip_addr *dest, uint32_t len, const ip_addr *nh,
                             if_index iface) noexcept;
}

#endif
