// The management port's DHCP client: its process id, and isDhcpcdRunning,
// which always answers 0. isDhcpcdRunning is defined apart from its caller
// (display.cc) because the test build replaces it with the linker's --wrap,
// and --wrap redirects only references an object file leaves undefined: a
// call inside the caller's own object file would never reach the test
// platform.
#include <adrsvc.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr char kLookup[] = "pgrep -f \"dhcpcd.*eth1\" ";
constexpr char kSpaces[] = " \t\n\v\f\r";

// Whether the command line names eth1 itself: not eth10, eth11 and so on.
bool names_eth1(std::string_view line) noexcept {
    constexpr std::string_view kPort = "eth1";
    for (auto at = line.find(kPort); at != line.npos; at = line.find(kPort, at + 1)) {
        const auto after = at + kPort.size();
        if (after == line.size() || !std::isdigit(static_cast<unsigned char>(line[after])))
            return true;
    }
    return false;
}

// Whether process pid is eth1's DHCP client. The lookup's pattern lists more:
// its own shell, a client of eth10, any process whose command line names
// eth1's lease file. So the process must still run (a command line left), its
// program, the base name of the first word, must begin "dhcpcd" (a client may
// retitle itself "dhcpcd: eth1 [ip4]"), and it must name eth1.
bool is_client(long pid) noexcept {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char args[4096];
    const ssize_t n = read(fd, args, sizeof args);
    close(fd);
    if (n <= 0) return false;
    // The arguments end in NULs; pgrep matches them joined by spaces.
    for (ssize_t i = 0; i < n; ++i)
        if (args[i] == '\0') args[i] = ' ';
    const std::string_view line(args, static_cast<std::size_t>(n));
    const auto first = line.find_first_not_of(kSpaces);
    if (first == line.npos) return false;
    std::string_view program = line.substr(first, line.find_first_of(kSpaces, first) - first);
    if (const auto slash = program.rfind('/'); slash != program.npos)
        program.remove_prefix(slash + 1);
    return program.starts_with("dhcpcd") && names_eth1(line);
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
