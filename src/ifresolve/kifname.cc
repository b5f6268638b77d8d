// Kernel device names of the switch's interfaces to interface indexes.
#include <adrsvc.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <adrsvc_platform.h>

namespace {

bool starts_with(const char *name, const char *prefix) noexcept {
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

bool is_digit(char c) noexcept { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Reads a decimal number at p the way a "%d" conversion does (white space
// skipped, an optional sign, one digit or more) and moves p past it. A number
// outside the range of int does not parse, where a scanf conversion would
// leave the result undefined.
bool read_number(const char *&p, int *number) noexcept {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (!is_digit(*p)) return false;
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long magnitude = 0;
    bool in_range = true;
    for (; is_digit(*p); ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit) {
            in_range = false;
            magnitude = limit;  // stops the growth; the remaining digits are still passed
        }
    }
    *number = static_cast<int>(negative ? -magnitude : magnitude);
    return in_range;
}

// Numbers separated by exactly the characters of separators, into numbers,
// which holds one more than there are separators: "" reads as "%d" does,
// "." as "%d.%d", "-." as "%d-%d.%d". Text after the last number is ignored.
bool read_numbers(const char *p, std::string_view separators, int *numbers) noexcept {
    if (!read_number(p, &numbers[0])) return false;
    for (std::size_t i = 0; i < separators.size(); ++i)
        if (*p++ != separators[i] || !read_number(p, &numbers[i + 1])) return false;
    return true;
}

// The first number the VSAN constructor takes, before the VSAN's own; the
// same for every VSAN interface.
constexpr int kVsanFirstArgument = 31;

// Numbers in names count from 1, the constructors' from 0.
std::uint32_t from_one(int number) noexcept { return static_cast<std::uint32_t>(number) - 1u; }

int vsan(const char *text, if_index *index) noexcept {
    int number;
    if (!read_numbers(text, "", &number)) return -1;
    if_index_vsan_port_init(index, kVsanFirstArgument, 0, number);
    return 0;
}

int port_channel(const char *text, bool with_sub, if_index *index) noexcept {
    int n[2] = {0, 0};  // channel, sub-interface
    if (!read_numbers(text, with_sub ? "." : "", n)) return -1;
    if_index_port_channel_init_internal(index, static_cast<std::uint16_t>(from_one(n[0])), 0,
                                        static_cast<std::uint16_t>(n[1]));
    return 0;
}

int ethernet(const char *text, bool with_sub, if_index *index) noexcept {
    int n[3] = {0, 0, 0};  // slot, port, sub-interface
    if (!read_numbers(text, with_sub ? "-." : "-", n)) return -1;
    if_index_phy_eth_port_init(index, static_cast<std::uint8_t>(from_one(n[0])),
                               static_cast<std::uint8_t>(from_one(n[1])),
                               static_cast<std::uint16_t>(n[2]));
    return 0;
}

}  // namespace

extern "C" int adrsvc_kifname2ifindex(const char *name, if_index *index) noexcept {
    const bool with_sub = std::strchr(name, '.') != nullptr;
    if (std::strcmp(name, "eth1") == 0) {
        if_index_mgmt_sup_port_init(index, 0, 0);
        return 0;
    }
    if (starts_with(name, "vsan")) return vsan(name + 4, index);
    if (starts_with(name, "pc")) return port_channel(name + 2, with_sub, index);
    if (starts_with(name, "ips")) return ethernet(name + 3, with_sub, index);
    return 0;
}
