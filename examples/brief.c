/*
 * A small C99 front end: the brief address cell of a few interfaces, and a
 * check of an address with its mask, naming the status of a refusal.
 *
 *   brief [NAME...]      (default: eth1)
 *
 * It talks to the services over the host platform's transport; with no
 * services running, the query fails with the transport's errno.
 */
#include <stdio.h>
#include <string.h>

#include <adrsvc.h>
#include <adrsvc_host.h>
#include <adrsvc_version.h>

#if ADRSVC_VERSION_NUMBER < ADRSVC_VERSION_AT(1, 0, 0)
#error "needs libadrsvc 1.0 or later"
#endif

/* The name and meaning of a status, from the header's one list. */
static const char *status_name(uint32_t status, const char **meaning) {
    if (ADRSVC_IS_SYSTEM_ERR(status)) {
        *meaning = strerror(ADRSVC_SYSTEM_ERRNO(status));
        return "ADRSVC_ERR_SYSTEM";
    }
#define X(name, text)       \
    if (status == (name)) { \
        *meaning = (text);  \
        return #name;       \
    }
    ADRSVC_STATUS_LIST(X)
#undef X
    *meaning = "unknown status";
    return "?";
}

static int show_brief(uint32_t endpoint, const char *name) {
    if_index ifindex = 0;
    if (adrsvc_kifname2ifindex(name, &ifindex) != 0 || ifindex == 0) {
        fprintf(stderr, "%s: not an interface name\n", name);
        return 1;
    }
    /* Room for the cell: 15 characters of address, "/", 3 digits, NUL. */
    char cell[32];
    uint32_t status = adrsvc_sprint_ip_info_brief(endpoint, cell, "%s", ifindex);
    if (status != ADRSVC_OK) {
        const char *meaning;
        const char *what = status_name(status, &meaning);
        fprintf(stderr, "%s: %s (%s)\n", name, what, meaning);
        return 1;
    }
    printf("%-10s %s\n", name, cell);
    return 0;
}

static void show_check(const char *text, uint32_t address, uint32_t mask) {
    int valid = 0;
    uint32_t status = adrsvc_check_ip_is_valid(address, mask, &valid);
    if (status == ADRSVC_OK) {
        printf("check %s: %s\n", text, valid ? "usable" : "not usable");
    } else {
        const char *meaning;
        const char *what = status_name(status, &meaning);
        printf("check %s: %s (%s)\n", text, what, meaning);
    }
}

int main(int argc, char **argv) {
    printf("libadrsvc %s\n", ADRSVC_VERSION_STRING);

    uint32_t endpoint = 0;
    if (adrsvc_host_open(&endpoint) != 0) {
        perror("adrsvc_host_open");
        return 1;
    }
    int failed = 0;
    if (argc < 2) {
        failed |= show_brief(endpoint, "eth1");
    } else {
        for (int i = 1; i < argc; i++) failed |= show_brief(endpoint, argv[i]);
    }
    adrsvc_host_close(endpoint);

    /* Checks run locally: no endpoint needed. */
    show_check("10.1.1.5 255.255.255.0", 0x0A010105u, 0xFFFFFF00u);
    show_check("10.1.1.0 255.255.255.0", 0x0A010100u, 0xFFFFFF00u);
    return failed;
}
