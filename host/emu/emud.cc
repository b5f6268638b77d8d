// adrsvc-emud: the services emulator as a foreground daemon.
//   adrsvc-emud [-c CONFIG] [-d TRANSPORT_DIR]
// Without -c it serves the built-in sample switch; without -d the host
// platform's transport directory. Stops cleanly on SIGTERM and SIGINT.
// Exit status: 0 after a clean stop, 1 when it cannot start, 2 for bad usage.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "adrsvc_emu.h"

int main(int argc, char **argv) {
    const char *config = nullptr;
    for (int opt; (opt = getopt(argc, argv, "c:d:h")) != -1;) {
        switch (opt) {
            case 'c':
                config = optarg;
                break;
            case 'd':
                adrsvc_host_set_transport_dir(optarg);
                break;
            default:
                std::fprintf(stderr, "usage: adrsvc-emud [-c CONFIG] [-d TRANSPORT_DIR]\n");
                return opt == 'h' ? 0 : 2;
        }
    }
    if (optind != argc) {
        std::fprintf(stderr, "usage: adrsvc-emud [-c CONFIG] [-d TRANSPORT_DIR]\n");
        return 2;
    }

    // Blocked before the service threads start, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    char error[512];
    adrsvc_emu *emu = adrsvc_emu_start(config, error, sizeof error);
    if (!emu) {
        std::fprintf(stderr, "adrsvc-emud: %s\n", error);
        return 1;
    }
    std::printf("adrsvc-emud: serving %s\n", adrsvc_host_transport_dir());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    adrsvc_emu_stop(emu);
    return 0;
}
