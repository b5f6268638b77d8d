// The lease file reader and the ifconfig value, each against a plain model,
// on the same bytes: the lease file's value is that of the last 127-character
// piece (a line, or part of a longer one) whose text before its first "=" is
// the key, NUL-padded to 128 bytes; the ifconfig value is the first 15
// characters other than spaces and newlines, NUL-padded to 16. Neither writes
// past its length.
#include <adrsvc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testplatform.h"

namespace {

constexpr char kKey[] = "DHCPSID";
constexpr char kUntouched = 'U';

// What the reader keeps; nullopt-like empty flag when no piece matches.
bool model_lease(const std::string &text, std::string *value) {
    bool found = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        end = std::min(end, at + 127);
        std::string piece = text.substr(at, end - at);
        at = end;
        piece = piece.substr(0, piece.find('\0'));
        const std::size_t eq = piece.find('=');
        if (piece.empty() || eq == std::string::npos) continue;
        if (piece.compare(0, eq, kKey) == 0 && eq == sizeof kKey - 1) {
            *value = piece.substr(eq + 1);
            found = true;
        }
    }
    return found;
}

void check_padded(const char *buf, std::size_t len, std::size_t total, const std::string &text) {
    if (text.size() >= len || std::memcmp(buf, text.data(), text.size()) != 0) std::abort();
    for (std::size_t i = text.size(); i < len; ++i)
        if (buf[i] != '\0') std::abort();
    for (std::size_t i = len; i < total; ++i)
        if (buf[i] != kUntouched) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);

    const int fd = memfd_create("lease", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    char value[140];
    std::memset(value, kUntouched, sizeof value);
    dhcpcd_get_info(path.c_str(), kKey, value);
    close(fd);
    std::string expected;
    if (model_lease(text, &expected)) {
        check_padded(value, 128, sizeof value, expected);
    } else {
        for (char c : value)
            if (c != kUntouched) std::abort();
    }

    adrsvc::test::reset();
    adrsvc::test::script_shell_output(text);
    char ip[24];
    std::memset(ip, kUntouched, sizeof ip);
    adrsvc_get_dhcp_ip_info("eth1:0", "ip", ip);
    std::string kept;
    for (char c : text)
        if (c != ' ' && c != '\n' && kept.size() < 15) kept += c;
    check_padded(ip, 16, sizeof ip, kept.substr(0, kept.find('\0')));
    return 0;
}
