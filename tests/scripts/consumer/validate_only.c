/* Calls libadrsvc only, never the platform itself: it links only when the
   platform library comes after libadrsvc on the link line. */
#include <stdio.h>

#include <adrsvc.h>

int main(void) {
    ip_addr addr = {ADRSVC_AF_IPV4, {10, 1, 1, 5}};
    int valid = 0;
    uint32_t status = adrsvc_validate_ip(&addr, 24, &valid);
    printf("10.1.1.5/24: status %u valid %d\n", (unsigned)status, valid);
    return status == ADRSVC_OK && valid == 1 ? 0 : 1;
}
