// The view's label index against a plain model of a device's IPv4 list: a
// seeded run of addresses added (primaries of each scope, secondaries, in a
// dump's order), removed, promoted, relabelled and dropped with their
// device, on devices of hundreds of addresses, after each of which every
// label's answer is the first address of that label in the device's order.
// Built with the tables' sources, so that it feeds them records directly.
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel/view.h"

namespace {

using adrsvc::kernel::Address;
using adrsvc::kernel::Applied;
using adrsvc::kernel::Link;
using adrsvc::kernel::Tables;

constexpr const char *kDevices[] = {"eth1", "vsan2"};
constexpr const char *kSuffixes[] = {"", ":1", ":2", ":33"};

// A device's IPv4 addresses in the kernel's order: a primary after the last
// primary whose scope is at least its own (else first), a secondary, or
// anything a dump lists, at the end.
struct Device {
    std::uint32_t ifindex;
    std::vector<Address> addresses;

    void insert(const Address &a, bool in_order) {
        std::size_t at = addresses.size();
        if (!a.secondary && !in_order) {
            at = 0;
            for (std::size_t i = 0; i < addresses.size() && !addresses[i].secondary; ++i)
                if (a.scope <= addresses[i].scope) at = i + 1;
        }
        addresses.insert(addresses.begin() + static_cast<std::ptrdiff_t>(at), a);
    }
    // The model's answer for a label: the first of it, or none.
    const Address *first(const std::string &label) const {
        for (const Address &a : addresses)
            if (label == a.label) return &a;
        return nullptr;
    }
};

bool same(const Address &a, const Address &b) {
    return a.prefix_len == b.prefix_len && std::memcmp(a.local, b.local, 4) == 0 &&
           std::memcmp(a.peer, b.peer, 4) == 0;
}

TEST(KernelViewLabels, EachLabelAnswersTheFirstOfItInTheDevicesOrder) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
        Tables tables;
        Applied applied;
        std::vector<Device> devices;
        for (std::uint32_t i = 0; i < 2; ++i) {
            Link link;
            link.ifindex = 10 + i;
            std::strcpy(link.name, kDevices[i]);
            ASSERT_TRUE(tables.put_link(link, applied));
            devices.push_back({link.ifindex, {}});
        }
        const auto make = [&](Device &d) {
            Address a;
            a.family = AF_INET;
            a.ifindex = d.ifindex;
            a.has_local = true;
            const std::uint32_t n = below(600);
            const std::uint8_t local[4] = {10, static_cast<std::uint8_t>(d.ifindex),
                                           static_cast<std::uint8_t>(n >> 8),
                                           static_cast<std::uint8_t>(n)};
            std::memcpy(a.local, local, 4);
            std::memcpy(a.peer, local, 4);
            a.prefix_len = below(2) != 0 ? 24 : 32;
            constexpr std::uint8_t kScopes[] = {RT_SCOPE_UNIVERSE, RT_SCOPE_UNIVERSE, RT_SCOPE_SITE,
                                                RT_SCOPE_LINK};
            a.scope = kScopes[below(4)];
            a.secondary = below(3) == 0;
            const std::string label = std::string(kDevices[d.ifindex - 10]) + kSuffixes[below(4)];
            std::strcpy(a.label, label.c_str());
            return a;
        };
        for (int step = 0; step < 3000; ++step) {
            Device &d = devices[below(2)];
            const unsigned what = below(100);
            if (what < 55 || d.addresses.empty()) {
                const Address a = make(d);
                // A dump lists the primaries first, as the kernel keeps them.
                const bool in_order = below(4) == 0 && (a.secondary || d.addresses.empty() ||
                                                        !d.addresses.back().secondary);
                if (std::any_of(d.addresses.begin(), d.addresses.end(),
                                [&](const Address &b) { return same(a, b); }))
                    continue;
                ASSERT_TRUE(tables.put_address(a, applied, in_order));
                d.insert(a, in_order);
            } else if (what < 85) {
                const std::size_t at = below(static_cast<unsigned>(d.addresses.size()));
                tables.drop_address(d.addresses[at], applied);
                d.addresses.erase(d.addresses.begin() + static_cast<std::ptrdiff_t>(at));
            } else if (what < 97) {
                // Promoted or relabelled: the kernel tells the address again.
                const std::size_t at = below(static_cast<unsigned>(d.addresses.size()));
                Address a = d.addresses[at];
                const bool moves = below(2) == 0;
                if (moves)
                    a.secondary = !a.secondary;
                else
                    std::strcpy(
                        a.label,
                        (std::string(kDevices[d.ifindex - 10]) + kSuffixes[below(4)]).c_str());
                ASSERT_TRUE(tables.put_address(a, applied));
                if (moves) {
                    d.addresses.erase(d.addresses.begin() + static_cast<std::ptrdiff_t>(at));
                    d.insert(a, false);
                } else {
                    d.addresses[at] = a;
                }
            } else {
                tables.drop_addresses(d.ifindex, AF_INET);
                d.addresses.clear();
            }
            for (const Device &each : devices) {
                for (const char *suffix : kSuffixes) {
                    const std::string label = std::string(kDevices[each.ifindex - 10]) + suffix;
                    std::uint8_t address[4] = {}, broadcast[4] = {};
                    unsigned len = 0;
                    const std::uint32_t st =
                        tables.ipv4_info(label.c_str(), address, broadcast, len);
                    const Address *want = each.first(label);
                    ASSERT_EQ(st, want != nullptr ? ADRSVC_OK : ADRSVC_ERR_ADDR_NOT_FOUND)
                        << "step " << step << ", " << label;
                    if (want == nullptr) continue;
                    ASSERT_EQ(std::memcmp(address, want->local, 4), 0)
                        << "step " << step << ", " << label;
                    ASSERT_EQ(len, want->prefix_len) << "step " << step << ", " << label;
                }
            }
        }
    }
}

}  // namespace
