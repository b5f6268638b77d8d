/* Calls libadrsvc only: the default gateway through the kernel's tables. */
#include <arpa/inet.h>
#include <stdio.h>

#include <adrsvc.h>

int main(void) {
    struct in_addr gw = {0};
    if (adrsvc_get_default_gw(&gw) != 0) {
        puts("no default route");
        return 0;
    }
    printf("default route, gateway %s\n", gw.s_addr ? inet_ntoa(gw) : "none");
    return 0;
}
