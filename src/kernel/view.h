// The kernel view's tables: links, addresses, the main table's default
// routes and the nexthop objects, as the kernel's dumps and notifications
// give them, and the answers of the kernel-direct calls read from them.
// Apart from the socket code, so that tests and the fuzzer can feed it
// messages.
#ifndef ADRSVC_KERNEL_VIEW_H
#define ADRSVC_KERNEL_VIEW_H

#include <adrsvc.h>
#include <linux/netlink.h>

#include <cstdint>

#include "kernel/dump.h"
#include "kernel/nexthops.h"
#include "kernel/table.h"

namespace adrsvc::kernel {

inline constexpr std::uint32_t kNone = UINT32_MAX;  // no entry

struct LinkEntry {
    std::uint32_t ifindex;
    char name[kNameSize];
    if_index mapped;  // the switch interface; 0: the name is no switch interface's
    // The device's IPv4 addresses in the kernel's order: primaries, then
    // secondaries, each kind in the order the kernel inserts them.
    std::uint32_t first_v4, last_v4, last_primary_v4;
    std::uint32_t first_v6, last_v6;  // the device's IPv6 addresses, as they came
    LinkState state;                  // as the last message told it
};

struct AddressEntry {
    Address address;
    std::uint32_t next_same;         // the next entry of the same local address
    std::uint32_t prev_v4, next_v4;  // the device's list of the address's family
    // IPv4: the device's addresses of the same label, in the device list's
    // order (the first is in the label index).
    std::uint32_t prev_label, next_label;
    bool used;
};

// What the tables came to after a message: which kinds of answer it may have
// changed, so that the default routes are read again when they may have.
struct Applied {
    bool defaults_stale[2] = {false, false};  // IPv4, IPv6
    // The nexthop objects are dumped again: a device going down, losing its
    // carrier or going away takes its objects with it, and their places in
    // groups, untold.
    bool nexthops_stale = false;
    // Devices whose IPv6 addresses are dumped again: a device coming up
    // makes its link-local address without a notification until duplicate
    // address detection ends, though dumps list it at once, tentative.
    static constexpr std::size_t kDevices = 16;
    std::uint32_t ipv6_stale[kDevices] = {};
    std::size_t ipv6_stale_count = 0;  // above kDevices: all of them
    void device_ipv6_stale(std::uint32_t ifindex) noexcept {
        for (std::size_t i = 0; i < ipv6_stale_count && i < kDevices; ++i)
            if (ipv6_stale[i] == ifindex) return;
        if (ipv6_stale_count < kDevices) ipv6_stale[ipv6_stale_count] = ifindex;
        ++ipv6_stale_count;
    }
};

class Tables {
public:
    Tables() = default;
    Tables(const Tables &) = delete;
    Tables &operator=(const Tables &) = delete;

    // Each returns false only when memory runs out (the tables are then
    // to be loaded again).
    bool put_link(const Link &link, Applied &applied) noexcept;
    void drop_link(std::uint32_t ifindex, Applied &applied) noexcept;
    // A dump lists a device's addresses in the kernel's order: loaded with
    // in_order, they keep it as they come.
    bool put_address(const Address &address, Applied &applied, bool in_order = false) noexcept;
    void drop_address(const Address &address, Applied &applied) noexcept;
    // Drops every address of a family of a device (ifindex 0: of every device).
    void drop_addresses(std::uint32_t ifindex, int family) noexcept;
    // A nexthop message; false also when it is malformed.
    bool put_nexthop(const nlmsghdr &message, Applied &applied) noexcept;
    void drop_nexthop(std::uint32_t id, Applied &applied) noexcept;
    // The nexthop objects of a dump, in place of those held.
    void replace_nexthops(NexthopObjects &objects) noexcept { nexthops_.swap(objects); }
    const NexthopObjects &nexthops() const noexcept { return nexthops_; }
    // Default routes come only from a dump of one family's main table.
    bool add_default(const Route &route) noexcept;
    void clear_defaults(int family) noexcept;
    // A device's settings changed (ifindex 0: every device's): the defaults
    // through it are read again.
    void settings_changed(std::uint32_t ifindex, Applied &applied) const noexcept;
    // Whether a route or nexthop change may change a family's answer.
    bool concerns_defaults(const Route &route) const noexcept;

    void clear() noexcept;
    void swap(Tables &other) noexcept;

    const LinkEntry *link(std::uint32_t ifindex) const noexcept;
    const LinkEntry *link_named(const char *name) const noexcept;

    std::uint32_t ip2ifindex(const ip_addr &addr, if_index &index) const noexcept;
    // The record of a local address on the named device of the lowest index
    // above after that holds it; null when none does.
    const Address *holder(const ip_addr &addr, std::uint32_t after) const noexcept;
    std::uint32_t default_gw(std::uint32_t family, ip_addr &gateway,
                             if_index &index) const noexcept;
    // The kernel's index of the device of the default route default_gw
    // answers with (0: it names none); false when there is none.
    bool default_device(std::uint32_t family, std::uint32_t &oif) const noexcept;
    std::uint32_t ipv4_info(const char *name, std::uint8_t (&address)[4],
                            std::uint8_t (&broadcast)[4], unsigned &prefix_len) const noexcept;

    std::size_t addresses() const noexcept { return address_count_; }
    // Calls visit(address) for each address held, in no set order.
    template <class Visit>
    void each_address(Visit &&visit) const noexcept {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].used) visit(entries_[i].address);
    }
    std::size_t bytes() const noexcept;

private:
    std::uint32_t find_slot(std::uint8_t family, const std::uint8_t *local) const noexcept;
    bool grow_index() noexcept;
    std::uint32_t find_address(const Address &address) const noexcept;
    // Takes entry out of the device list from first to last it is on.
    void unlink(std::uint32_t entry, std::uint32_t &first, std::uint32_t &last) noexcept;
    void unlink_v4(std::uint32_t entry) noexcept;
    void link_v4(std::uint32_t entry, bool at_end) noexcept;
    void unlink_v6(std::uint32_t entry) noexcept;
    void link_v6(std::uint32_t entry) noexcept;
    void drop_list(std::uint32_t first) noexcept;
    std::uint32_t find_label_slot(std::uint32_t ifindex, const char *label) const noexcept;
    bool label_room() noexcept;
    void link_label(std::uint32_t entry) noexcept;
    void unlink_label(std::uint32_t entry) noexcept;
    void index_name(const LinkEntry &link, bool add) noexcept;
    void remove_entry(std::uint32_t entry) noexcept;
    void mark_device(std::uint32_t ifindex, Applied &applied) const noexcept;
    const Nexthop *nexthop(std::uint32_t id) const noexcept;
    const Route *preferred_default(std::uint32_t family, std::uint32_t &oif,
                                   ip_addr &via) const noexcept;
    LinkEntry *link_mut(std::uint32_t ifindex) noexcept;
    LinkEntry *ensure_link(std::uint32_t ifindex) noexcept;

    Array<LinkEntry> links_;  // sorted by ifindex
    struct Named {
        char name[kNameSize];
        std::uint32_t ifindex;
    };
    Array<Named> names_;           // the named links, sorted by name, then ifindex
    Array<AddressEntry> entries_;  // slots; unused ones chained through next_same
    std::uint32_t free_ = kNone;
    std::size_t address_count_ = 0;
    Array<std::uint32_t> index_;  // open addressing: entry of a local address, kNone empty
    std::size_t index_used_ = 0;
    // Open addressing: the first entry of a device's label, kNone empty.
    Array<std::uint32_t> label_index_;
    std::size_t label_used_ = 0;
    NexthopObjects nexthops_;
    Array<Route> defaults_[2];  // the main table's plain defaults, in dump order
};

// The tables of an open view.
const Tables &view_tables(const adrsvc_kernel_view &view) noexcept;

}  // namespace adrsvc::kernel

#endif
