// Preloaded into adrsvc by cli_process.sh: holds the emulator at the moment
// its first socket is bound in the private transport directory, before it
// listens. It creates the file that ADRSVC_TEST_STALL_MARK names, then
// waits there for up to 60 s, so that the test can signal the process at
// that moment.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static int bound_to_a_path(int fd) {
    struct sockaddr_un addr;
    socklen_t len = sizeof addr;
    memset(&addr, 0, sizeof addr);
    return getsockname(fd, (struct sockaddr *)&addr, &len) == 0 && addr.sun_family == AF_UNIX &&
           len > sizeof(sa_family_t) && addr.sun_path[0] != '\0';
}

__attribute__((visibility("default"))) int listen(int fd, int backlog) {
    static int stalled = 0;
    const char *mark = getenv("ADRSVC_TEST_STALL_MARK");
    if (mark && *mark && !stalled && bound_to_a_path(fd)) {
        stalled = 1;
        const int made = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (made >= 0) close(made);
        for (int i = 0; i < 600; ++i) {
            const struct timespec tick = {0, 100 * 1000 * 1000};
            nanosleep(&tick, NULL);
        }
    }
    int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "listen");
    return real(fd, backlog);
}
