// A small C++ front end with its own receive loop: it sends the request for
// the addresses of every interface, receives the reply itself, has the library
// parse it, and prints each address with its interface. Then it asks the
// service, blocking, which interface holds the first address.
//
//   addresses            ask the services on the host transport
//   addresses --sample   start the built-in sample switch in-process and ask it
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <adrsvc.h>
#include <adrsvc_emu.h>
#include <adrsvc_host.h>
#include <adrsvc_platform.h>

namespace {

// Blocks handed out by the library come from malloc.
struct Free {
    void operator()(void *p) const noexcept { std::free(p); }
};
using AddrList = std::unique_ptr<adrsvc_if_addr_list, Free>;

// The send/parse pair: the reply is matched to the request by its token.
AddrList fetch_all_addresses(uint32_t endpoint) {
    kbx_msg sent{};
    if (adrsvc_send_if_inet_addrs_req(endpoint, ADRSVC_IF_INDEX_ALL, &sent) < 0) {
        std::perror("send");
        return nullptr;
    }
    // The reply to our request, waited for up to 5 (seconds on the host).
    const kbx_recv_opts opts = adrsvc_reply_opts(kbx_rr_token_get(&sent), 5);
    kbx_drop(endpoint, &sent);

    kbx_msg reply{};
    if (kbx_recv(endpoint, &reply, &opts) < 0) {
        std::perror("receive");
        return nullptr;
    }
    AddrList list;
    if (kbx_is_reject(&reply) == 1)
        std::fprintf(stderr, "the service rejected the request\n");
    else
        list.reset(adrsvc_parse_if_inet_addrs(&reply));
    kbx_drop(endpoint, &reply);  // the parsed copy is ours; the message is not
    return list;
}

// The emulator serving the sample switch in a transport directory of its own,
// for as long as this object lives.
class SampleSwitch {
public:
    bool start() {
        if (!mkdtemp(dir_)) {
            std::perror("mkdtemp");
            return false;
        }
        made_dir_ = true;
        adrsvc_host_set_transport_dir(dir_);
        char error[256];
        emu_ = adrsvc_emu_start(nullptr, error, sizeof error);
        if (!emu_) std::fprintf(stderr, "emulator: %s\n", error);
        return emu_ != nullptr;
    }
    ~SampleSwitch() {
        adrsvc_emu_stop(emu_);
        if (made_dir_) rmdir(dir_);
    }

private:
    char dir_[32] = "/tmp/adrsvc-sample.XXXXXX";
    bool made_dir_ = false;
    adrsvc_emu *emu_ = nullptr;
};

}  // namespace

int main(int argc, char **argv) {
    SampleSwitch sample;
    if (argc > 1 && std::strcmp(argv[1], "--sample") == 0 && !sample.start()) return 1;

    uint32_t endpoint = 0;
    if (adrsvc_host_open(&endpoint) != 0) {
        std::perror("adrsvc_host_open");
        return 1;
    }
    AddrList list = fetch_all_addresses(endpoint);
    if (!list) {
        adrsvc_host_close(endpoint);
        return 1;
    }
    const uint32_t count = ntohl(list->count);  // stays big-endian in the copy
    for (uint32_t i = 0; i < count; i++) {
        const adrsvc_if_addr &entry = list->entries[i];
        char name[32] = "?";
        char text[128];
        adrsvc_host_if_index_name(entry.ifindex, name, sizeof name);
        ip_addr_to_str(&entry.addr, text, sizeof text);
        std::printf("%-10s %s/%d\n", name, text, static_cast<int>(ntohl(entry.prefix_len)));
    }

    int result = 0;
    if (count > 0) {
        if_index found = 0;
        const uint32_t status = adrsvc_inet2ifindex(endpoint, &list->entries[0].addr, &found);
        if (status == ADRSVC_OK) {
            char name[32] = "?";
            adrsvc_host_if_index_name(found, name, sizeof name);
            std::printf("first address is on %s\n", name);
        } else {
            std::fprintf(stderr, "lookup: status 0x%08x\n", status);
            result = 1;
        }
    }
    adrsvc_host_close(endpoint);
    return result;
}
