// The public headers as a C++ program sees them, compiled with -pedantic:
// the records with flexible array members, the platform's declarations and
// its inline receive options.
#include <adrsvc.h>
#include <adrsvc_platform.h>

int main() {
    ip_addr a = {ADRSVC_AF_IPV4, {10, 1, 1, 1}};
    if_index idx = 0;
    const kbx_recv_opts opts = adrsvc_reply_opts(1, 5);
    const uint32_t status = adrsvc_inet2ifindex(0, &a, &idx);
    return status == ADRSVC_OK && opts.word[ADRSVC_RECV_WORD_WAIT] == 5 ? 0 : 1;
}
