// The management port's DHCP client: its process id, and whether the library
// reports it running. isDhcpcdRunning lives alone here so that the display's
// call to it stays a call across objects, which the test build can redirect.
#include <adrsvc.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kLookup[] = "pgrep -f \"dhcpcd.*eth1\" ";

// Whether process pid still runs and is not a shell running the lookup
// itself: that shell's command line holds the pattern, so pgrep lists it, and
// by the time its output is read it may have exited (no command line left).
bool is_client(long pid) noexcept {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char args[256];
    const ssize_t n = read(fd, args, sizeof args);
    close(fd);
    if (n <= 0) return false;
    // The shell's arguments end "-c", then the lookup line, each NUL-terminated.
    constexpr std::size_t flag = sizeof "-c";
    if (n < static_cast<ssize_t>(flag + sizeof kLookup)) return true;
    const char *line = args + n - sizeof kLookup;
    return std::memcmp(line - flag, "-c", flag) != 0 ||
           std::memcmp(line, kLookup, sizeof kLookup) != 0;
}

}  // namespace

extern "C" {

int getDhcpcdPid(void) noexcept {
    FILE *out = popen(kLookup, "r");
    if (out == nullptr) return 0;
    long pid = 0;
    char word[12];
    while (std::fscanf(out, "%11s", word) == 1) {
        pid = std::strtol(word, nullptr, 10);
        if (is_client(pid)) break;
        pid = 0;
    }
    pclose(out);
    return static_cast<int>(pid);
}

int isDhcpcdRunning(void) noexcept { return 0; }

}  // extern "C"
