#include "kernel/default_lookup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace adrsvc::kernel {
namespace {

// Each line of the listing, its header too, is padded to 127 characters and
// a newline, and a read of that many bytes returns one line.
constexpr std::size_t kLineSize = 128;
// Lines of the first destination read at most (its defaults and the longer
// prefixes of 0.0.0.0 in the main table).
constexpr int kMostLines = 64;

// The fields of a listing line that are read.
struct Line {
    std::string_view device;
    std::uint32_t destination = 0, gateway = 0, mask = 0;  // as the kernel holds them
    std::uint32_t metric = 0;
};

bool hex_word(std::string_view text, std::uint32_t &out) noexcept {
    const char *end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, out, 16);
    return text.size() == 8 && error == std::errc{} && at == end;
}

// The metric is an unsigned value printed as a signed one.
bool metric_of(std::string_view text, std::uint32_t &out) noexcept {
    std::int32_t value;
    const char *end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || at != end || text.empty()) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

// "Iface Destination Gateway Flags RefCnt Use Metric Mask ..." by tabs.
bool parse_line(std::string_view text, Line &out) noexcept {
    std::string_view fields[8];
    for (auto &field : fields) {
        const std::size_t tab = text.find('\t');
        if (tab == std::string_view::npos) return false;
        field = text.substr(0, tab);
        text.remove_prefix(tab + 1);
    }
    out.device = fields[0];
    return hex_word(fields[1], out.destination) && hex_word(fields[2], out.gateway) &&
           metric_of(fields[6], out.metric) && hex_word(fields[7], out.mask);
}

// One whole line into line: its length, 0 at the end, -1 otherwise.
ssize_t read_line(int fd, char (&line)[kLineSize]) noexcept {
    ssize_t n;
    do n = read(fd, line, sizeof line);
    while (n < 0 && errno == EINTR);
    if (n == 0) return 0;
    return n == static_cast<ssize_t>(sizeof line) && line[sizeof line - 1] == '\n' ? n : -1;
}

}  // namespace

int listed_defaults(ListedDefault (&out)[kMostListed]) noexcept {
    const int fd = open("/proc/thread-self/net/route", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kListingUnknown;
    char line[kLineSize];
    int count = read_line(fd, line) > 0 ? 0 : kListingUnknown;
    for (int lines = 0; count >= 0; ++lines) {
        const ssize_t n = lines < kMostLines ? read_line(fd, line) : -1;
        if (n == 0) break;
        Line fields;
        if (n < 0 || !parse_line(std::string_view(line, sizeof line), fields) ||
            (fields.destination == 0 && fields.mask == 0 &&
             (count == kMostListed || fields.device.size() >= kNameSize))) {
            count = kListingUnknown;
            break;
        }
        if (fields.destination != 0) break;  // past 0.0.0.0
        if (fields.mask != 0) continue;      // a longer prefix of 0.0.0.0
        ListedDefault &listed = out[count++];
        fields.device.copy(listed.device, fields.device.size());
        listed.device[fields.device.size()] = '\0';
        std::memcpy(listed.gateway, &fields.gateway, 4);
        listed.metric = fields.metric;
    }
    close(fd);
    return count;
}

bool is_lowest_listed(const Route &route, const char *device, const ListedDefault *listed,
                      int count) noexcept {
    static constexpr std::uint8_t kNone[4] = {};
    const std::uint8_t *gateway = route.gateway.family == ADRSVC_AF_IPV4 ? route.gateway.addr
                                  : route.gateway.family == 0            ? kNone
                                                                         : nullptr;
    if (gateway == nullptr) return false;
    int same = 0;
    for (int i = 0; i < count; ++i) {
        if (listed[i].metric < route.metric) return false;
        if (listed[i].metric > route.metric) continue;
        if (++same > 1 || std::memcmp(gateway, listed[i].gateway, 4) != 0 ||
            std::strcmp(device, listed[i].device) != 0)
            return false;
    }
    return same == 1;
}

}  // namespace adrsvc::kernel
