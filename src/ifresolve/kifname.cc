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

// Every number must fit the constructor's parameter as it stands: cut to the
// parameter's bits it would name another interface (pc65537 would be pc1,
// pc3.65537 pc3.1). Slot, port and channel count from 1 in names, from 0 at
// the constructors.
constexpr int kMaxChannel = 0x10000, kMaxSlotOrPort = 0x100, kMaxSub = 0xFFFF;

bool in_range(int number, int low, int high) noexcept { return number >= low && number <= high; }

// What a constructor made, into *index; -1 with *index untouched when it
// refused the numbers (a platform's field may be narrower than its
// parameter: the host's sub-interface has 12 bits).
int take(int constructor_result, const if_index *made, if_index *index) noexcept {
    if (constructor_result != 0) return -1;
    *index = *made;
    return 0;
}

int vsan(const char *text, if_index *index) noexcept {
    int number;
    if (!read_numbers(text, "", &number)) return -1;
    if_index made;
    return take(if_index_vsan_port_init(&made, kVsanFirstArgument, 0, number), &made, index);
}

int port_channel(const char *text, bool with_sub, if_index *index) noexcept {
    int n[2] = {0, 0};  // channel, sub-interface
    if (!read_numbers(text, with_sub ? "." : "", n) || !in_range(n[0], 1, kMaxChannel) ||
        !in_range(n[1], 0, kMaxSub))
        return -1;
    if_index made;
    return take(if_index_port_channel_init_internal(&made, static_cast<std::uint16_t>(n[0] - 1), 0,
                                                    static_cast<std::uint16_t>(n[1])),
                &made, index);
}

int ethernet(const char *text, bool with_sub, if_index *index) noexcept {
    int n[3] = {0, 0, 0};  // slot, port, sub-interface
    if (!read_numbers(text, with_sub ? "-." : "-", n) || !in_range(n[0], 1, kMaxSlotOrPort) ||
        !in_range(n[1], 1, kMaxSlotOrPort) || !in_range(n[2], 0, kMaxSub))
        return -1;
    if_index made;
    return take(if_index_phy_eth_port_init(&made, static_cast<std::uint8_t>(n[0] - 1),
                                           static_cast<std::uint8_t>(n[1] - 1),
                                           static_cast<std::uint16_t>(n[2])),
                &made, index);
}

}  // namespace

extern "C" int adrsvc_kifname2ifindex(const char *name, if_index *index) noexcept {
    const bool with_sub = std::strchr(name, '.') != nullptr;
    if (std::strcmp(name, "eth1") == 0) {
        if_index made;
        return take(if_index_mgmt_sup_port_init(&made, 0, 0), &made, index);
    }
    if (starts_with(name, "vsan")) return vsan(name + 4, index);
    if (starts_with(name, "pc")) return port_channel(name + 2, with_sub, index);
    if (starts_with(name, "ips")) return ethernet(name + 3, with_sub, index);
    return 0;
}
