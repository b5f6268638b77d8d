// What DHCP gave an interface, read from ifconfig's address line, and values
// of the DHCP client's KEY=VALUE lease file.
#include <adrsvc.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kIfconfigValue = 16;
constexpr std::size_t kLeaseValue = 128;

// Only a plain interface name goes into the command line, and none that
// ifconfig would take as an option ("-a", "--help").
bool is_plain_ifname(const char *name) noexcept {
    if (name == nullptr || *name == '\0' || *name == '-') return false;
    for (const char *p = name; *p != '\0'; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The ifconfig field that holds key on the "inet addr:" line, or 0.
int field_of(const char *key) noexcept {
    if (key == nullptr) return 0;
    if (std::strcmp(key, "ip") == 0) return 2;
    if (std::strcmp(key, "broadcast") == 0) return 3;
    if (std::strcmp(key, "netmask") == 0) return 4;
    return 0;
}

// The pipeline's output without spaces and newlines, at most size - 1
// characters kept; the rest is read and dropped.
void read_value(const char *ifname, int field, char *text, std::size_t size) noexcept {
    char line[128];
    const int n = std::snprintf(line, sizeof line,
                                "/sbin/ifconfig %s | grep 'inet addr:' | cut -d: -f%d | "
                                "awk '{ print $1}'",
                                ifname, field);
    // A cut-short command line would run something else.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof line) return;
    FILE *out = popen(line, "r");
    if (out == nullptr) return;
    std::size_t kept = 0;
    for (int c; (c = std::fgetc(out)) != EOF;)
        if (c != ' ' && c != '\n' && kept + 1 < size) text[kept++] = static_cast<char>(c);
    text[kept] = '\0';
    pclose(out);
}

}  // namespace

extern "C" {

char *adrsvc_get_dhcp_ip_info(const char *ifname, const char *key, char *value) noexcept {
    char text[kIfconfigValue] = {};
    const int field = field_of(key);
    if (field != 0 && is_plain_ifname(ifname)) read_value(ifname, field, text, sizeof text);
    std::strncpy(value, text, kIfconfigValue);
    return value;
}

void dhcpcd_get_info(const char *path, const char *key, char *value) noexcept {
    // Close-on-exec: shell commands that other threads start meanwhile must
    // not inherit the lease file.
    FILE *file = std::fopen(path, "re");
    if (file == nullptr) return;
    char piece[128];
    while (std::fgets(piece, sizeof piece, file) != nullptr) {
        if (piece[0] == '\0') continue;
        char *equals = std::strchr(piece, '=');
        if (equals == nullptr) continue;
        *equals = '\0';
        if (std::strcmp(piece, key) == 0) std::strncpy(value, equals + 1, kLeaseValue);
    }
    std::fclose(file);
}

}  // extern "C"
