// Preloaded into adrsvc by cli_process.sh: holds the emulator at the moment
// a socket is bound and listening in its ".bind-*" staging directory, just
// before it is renamed into place. It creates the file that
// ADRSVC_TEST_STALL_MARK names, then waits there for up to 60 s, so that
// the test can signal the process at that moment.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int is_staging(int dir_fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    const char *base = strrchr(path, '/');
    return base && strncmp(base + 1, ".bind-", 6) == 0;
}

__attribute__((visibility("default"))) int renameat(int old_dir, const char *old_name, int new_dir,
                                                    const char *new_name) {
    const char *mark = getenv("ADRSVC_TEST_STALL_MARK");
    if (mark && *mark && is_staging(old_dir)) {
        const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        for (int i = 0; i < 600; ++i) {
            const struct timespec tick = {0, 100 * 1000 * 1000};
            nanosleep(&tick, NULL);
        }
    }
    int (*real)(int, const char *, int, const char *) =
        (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    return real(old_dir, old_name, new_dir, new_name);
}
