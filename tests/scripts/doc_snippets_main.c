/* Runs every C snippet of the docs, gathered ahead of this file by
 * doc_snippets.sh, against the emulator's built-in sample switch in-process.
 * Each snippet's output follows a "== FILE:LINE" line. Before each, the stack
 * below the caller is filled with 0xAB bytes, so a snippet that prints a
 * variable it never set prints 171.171.171.171 or abab... instead of a
 * plausible zero. Exit 0 when every snippet returned 0. */
#include <unistd.h>

static __attribute__((noinline)) void poison_stack(void) {
    volatile unsigned char area[16384];
    for (size_t i = 0; i < sizeof area; i++) area[i] = 0xAB;
}

/* The status-name helper names every status the library returns, success
 * included. */
static int check_status_names(void) {
    int failed = 0;
#define X(name, meaning)                                                \
    if (strcmp(status_name(name), #name) != 0) {                        \
        printf("status_name(%s) gives %s\n", #name, status_name(name)); \
        failed = 1;                                                     \
    }
    X(ADRSVC_OK, "")
    ADRSVC_STATUS_LIST(X)
#undef X
    return failed;
}

int main(void) {
    char dir[] = "/tmp/adrsvc-doc-snippets.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    adrsvc_host_set_transport_dir(dir);
    char error[256];
    adrsvc_emu *emu = adrsvc_emu_start(NULL, error, sizeof error);
    uint32_t endpoint = 0;
    if (!emu || adrsvc_host_open(&endpoint) != 0) {
        fprintf(stderr, "emulator: %s\n", emu ? "no endpoint" : error);
        adrsvc_emu_stop(emu);
        rmdir(dir);
        return 1;
    }
    /* The sample switch's management port and its address. */
    if_index eth1 = 0;
    adrsvc_kifname2ifindex("eth1", &eth1);
    const ip_addr eth1_addr = {ADRSVC_AF_IPV4, {192, 168, 10, 21}};

    int failed = check_status_names();
    for (size_t i = 0; i < sizeof snippets / sizeof snippets[0]; i++) {
        printf("== %s\n", snippets[i].where);
        fflush(stdout);
        poison_stack();
        int rc = snippets[i].run(endpoint, eth1, eth1_addr);
        fflush(stdout);
        if (rc != 0) {
            printf("%s: returned %d\n", snippets[i].where, rc);
            failed = 1;
        }
    }
    adrsvc_host_close(endpoint);
    adrsvc_emu_stop(emu);
    rmdir(dir);
    return failed;
}
