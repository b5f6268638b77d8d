/* The public header as a C99 program sees it. */
#include <adrsvc.h>

int main(void) {
    ip_addr a = {ADRSVC_AF_IPV4, {10, 1, 1, 1}};
    if_index idx = 0;
    uint32_t status = adrsvc_inet2ifindex(0, &a, &idx);
    return status == ADRSVC_OK ? 0 : 1;
}
