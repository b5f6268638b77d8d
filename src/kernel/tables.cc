#include <adrsvc.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "kernel/view.h"
#include "validate/ranges.h"

namespace adrsvc::kernel {
namespace {

// Reads 16 bytes whatever the family, so an IPv4 address must come padded with zeros. The family
// goes in first, so that equal bytes of two families hash apart.
std::uint32_t hash_of(std::uint8_t family, const std::uint8_t *local) noexcept {
    std::uint32_t h = 2166136261u ^ family;
    for (std::size_t i = 0; i < 16; ++i) h = (h ^ local[i]) * 16777619u;
    return h;
}

// Whether two records are the same kernel address: of one device and local
// address, and for IPv4 also of one prefix length and peer (the kernel keeps
// 10.0.0.1/24 and 10.0.0.1/16, or two peers of one local address, apart).
bool same_address(const Address &a, const Address &b) noexcept {
    // The whole of local is compared, so the unused tail of an IPv4 address counts too and must be
    // the same in both records.
    if (a.family != b.family || a.ifindex != b.ifindex ||
        std::memcmp(a.local, b.local, sizeof a.local) != 0)
        return false;
    // An IPv6 record that differs only in prefix length is therefore the same address, and
    // put_address overwrites it in place.
    return a.family != AF_INET ||
           (a.prefix_len == b.prefix_len && std::memcmp(a.peer, b.peer, 4) == 0);
}

// Slot 0 is IPv4; any other family lands in slot 1, so callers must rule out families other than
// the two beforehand.
int family_slot(int family) noexcept { return family == AF_INET ? 0 : 1; }

std::uint32_t label_hash(std::uint32_t ifindex, const char *label) noexcept {
    std::uint32_t h = 2166136261u ^ ifindex;
    for (; *label != '\0'; ++label) h = (h ^ static_cast<std::uint8_t>(*label)) * 16777619u;
    return h;
}

}  // namespace

// ---- Links ----------------------------------------------------------------

LinkEntry *Tables::link_mut(std::uint32_t ifindex) noexcept {
    // lower_bound gives size() when every index is lower, hence the range check before the
    // comparison. The returned pointer holds only until a link is inserted or erased, since both
    // move the array's items.
    const std::size_t at =
        lower_bound(links_, ifindex, [](const LinkEntry &l) { return l.ifindex; });
    return at < links_.size() && links_[at].ifindex == ifindex ? &links_[at] : nullptr;
}

const LinkEntry *Tables::link(std::uint32_t ifindex) const noexcept {
    return const_cast<Tables *>(this)->link_mut(ifindex);
}

namespace {

// The position of (name, ifindex) in the name index, or of the first entry
// after it. Names are compared whole, NUL-padded as the tables keep them.
template <class Named>
std::size_t name_position(const Array<Named> &names, const char (&name)[kNameSize],
                          std::uint32_t ifindex) noexcept {
    std::size_t low = 0, high = names.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        const int order = std::memcmp(names[mid].name, name, kNameSize);
        if (order < 0 || (order == 0 && names[mid].ifindex < ifindex))
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

}  // namespace

// Adds a link's name to the name index, or takes it out.
void Tables::index_name(const LinkEntry &link, bool add) noexcept {
    if (link.name[0] == '\0') return;
    const std::size_t at = name_position(names_, link.name, link.ifindex);
    const bool there = at < names_.size() && names_[at].ifindex == link.ifindex &&
                       std::memcmp(names_[at].name, link.name, kNameSize) == 0;
    if (!add) {
        if (there) names_.erase(at);
        return;
    }
    if (there) return;
    if (Named *made = names_.insert(at)) {
        std::memcpy(made->name, link.name, kNameSize);
        made->ifindex = link.ifindex;
    }
}

const LinkEntry *Tables::link_named(const char *name) const noexcept {
    char key[kNameSize] = {};
    std::strncpy(key, name, kNameSize - 1);
    const std::size_t at = name_position(names_, key, 0);
    if (at == names_.size() || std::memcmp(names_[at].name, key, kNameSize) != 0) return nullptr;
    return link(names_[at].ifindex);
}

// The link of an index, made nameless when an address of it comes first.
LinkEntry *Tables::ensure_link(std::uint32_t ifindex) noexcept {
    if (LinkEntry *found = link_mut(ifindex)) return found;
    const std::size_t at =
        lower_bound(links_, ifindex, [](const LinkEntry &l) { return l.ifindex; });
    LinkEntry *made = links_.insert(at);
    if (made == nullptr) return nullptr;
    *made = LinkEntry{ifindex, "", 0, kNone, kNone, kNone, kNone, kNone, {}};
    return made;
}

bool Tables::put_link(const Link &link, Applied &applied) noexcept {
    LinkEntry *entry = ensure_link(link.ifindex);
    if (entry == nullptr) return false;
    if (std::strncmp(entry->name, link.name, kNameSize) != 0) {
        index_name(*entry, false);
        std::memcpy(entry->name, link.name, kNameSize);
        if (!names_.reserve(names_.size() + 1)) return false;
        index_name(*entry, true);
    }
    const auto carries = [](std::uint32_t flags) {
        return (flags & IFF_UP) != 0 && (flags & (IFF_RUNNING | IFF_LOWER_UP)) != 0;
    };
    if (carries(entry->state.flags) && !carries(link.state.flags) && nexthops_.size() != 0)
        applied.nexthops_stale = true;
    entry->state = link.state;
    entry->mapped = 0;
    if (adrsvc_kifname2ifindex(entry->name, &entry->mapped) != 0) entry->mapped = 0;
    // A device going down or away takes its IPv4 routes without a word.
    mark_device(link.ifindex, applied);
    return true;
}

void Tables::drop_link(std::uint32_t ifindex, Applied &applied) noexcept {
    if (const LinkEntry *device = link(ifindex)) {
        drop_list(device->first_v4);
        drop_list(link(ifindex)->first_v6);
        index_name(*link(ifindex), false);
    }
    const std::size_t at =
        lower_bound(links_, ifindex, [](const LinkEntry &l) { return l.ifindex; });
    if (at < links_.size() && links_[at].ifindex == ifindex) links_.erase(at);
    mark_device(ifindex, applied);
    applied.nexthops_stale = applied.nexthops_stale || nexthops_.size() != 0;
}

// Removes every address of a device's list from its first entry on.
void Tables::drop_list(std::uint32_t first) noexcept {
    for (std::uint32_t e = first; e != kNone;) {
        const std::uint32_t next = entries_[e].next_v4;
        remove_entry(e);
        e = next;
    }
}

// ---- The address index ----------------------------------------------------

std::uint32_t Tables::find_slot(std::uint8_t family, const std::uint8_t *local) const noexcept {
    // Needs a non-empty index whose size is a power of two, so that the mask wraps the probe. The
    // result is either the slot holding the chain's head or the empty slot where a new chain
    // belongs. The loop ends because put_address keeps at least half the slots empty.
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = hash_of(family, local) & mask;; i = (i + 1) & mask) {
        const std::uint32_t head = index_[i];
        if (head == kNone) return static_cast<std::uint32_t>(i);
        const Address &a = entries_[head].address;
        if (a.family == family && std::memcmp(a.local, local, 16) == 0)
            return static_cast<std::uint32_t>(i);
    }
}

bool Tables::grow_index() noexcept {
    return kernel::grow_index(index_, [this](std::uint32_t e) {
        return hash_of(entries_[e].address.family, entries_[e].address.local);
    });
}

std::uint32_t Tables::find_address(const Address &address) const noexcept {
    // find_slot would compute its mask from size 0, so an index not yet built is answered here.
    if (index_.size() == 0) return kNone;
    for (std::uint32_t e = index_[find_slot(address.family, address.local)]; e != kNone;
         e = entries_[e].next_same)
        if (same_address(entries_[e].address, address)) return e;
    return kNone;
}

// ---- A device's IPv4 list, in the kernel's order ---------------------------

// A primary goes after the last primary whose scope is at least its own
// (the kernel's insertion rule), a secondary at the end.
void Tables::link_v4(std::uint32_t e, bool at_end) noexcept {
    LinkEntry *device = ensure_link(entries_[e].address.ifindex);
    AddressEntry &entry = entries_[e];
    std::uint32_t after = device->last_v4;
    if (!entry.address.secondary && !at_end) {
        after = device->last_primary_v4;
        // The last primary of all qualifies unless its scope is narrower.
        if (after != kNone && entry.address.scope > entries_[after].address.scope) {
            after = kNone;
            for (std::uint32_t at = device->first_v4;
                 at != kNone && !entries_[at].address.secondary; at = entries_[at].next_v4)
                if (entry.address.scope <= entries_[at].address.scope) after = at;
        }
    }
    entry.prev_v4 = after;
    entry.next_v4 = after == kNone ? device->first_v4 : entries_[after].next_v4;
    if (entry.prev_v4 == kNone)
        device->first_v4 = e;
    else
        entries_[entry.prev_v4].next_v4 = e;
    if (entry.next_v4 == kNone)
        device->last_v4 = e;
    else
        entries_[entry.next_v4].prev_v4 = e;
    if (!entry.address.secondary &&
        (entry.next_v4 == kNone || entries_[entry.next_v4].address.secondary))
        device->last_primary_v4 = e;
    link_label(e);
}

// A device's IPv6 list keeps the order the addresses came in.
void Tables::link_v6(std::uint32_t e) noexcept {
    LinkEntry *device = ensure_link(entries_[e].address.ifindex);
    AddressEntry &entry = entries_[e];
    entry.prev_v4 = device->last_v6;
    entry.next_v4 = kNone;
    if (device->last_v6 == kNone)
        device->first_v6 = e;
    else
        entries_[device->last_v6].next_v4 = e;
    device->last_v6 = e;
}

void Tables::unlink(std::uint32_t e, std::uint32_t &first, std::uint32_t &last) noexcept {
    const AddressEntry &entry = entries_[e];
    if (entry.prev_v4 == kNone)
        first = entry.next_v4;
    else
        entries_[entry.prev_v4].next_v4 = entry.next_v4;
    if (entry.next_v4 == kNone)
        last = entry.prev_v4;
    else
        entries_[entry.next_v4].prev_v4 = entry.prev_v4;
}

void Tables::unlink_v6(std::uint32_t e) noexcept {
    LinkEntry *device = link_mut(entries_[e].address.ifindex);
    if (device != nullptr) unlink(e, device->first_v6, device->last_v6);
}

void Tables::unlink_v4(std::uint32_t e) noexcept {
    LinkEntry *device = link_mut(entries_[e].address.ifindex);
    unlink_label(e);
    if (device == nullptr) return;
    // Primaries come first, so the one before the last primary is a primary.
    if (device->last_primary_v4 == e) device->last_primary_v4 = entries_[e].prev_v4;
    unlink(e, device->first_v4, device->last_v4);
}

// ---- The label index: a device's IPv4 addresses by label ------------------

std::uint32_t Tables::find_label_slot(std::uint32_t ifindex, const char *label) const noexcept {
    const std::size_t mask = label_index_.size() - 1;
    for (std::size_t i = label_hash(ifindex, label) & mask;; i = (i + 1) & mask) {
        const std::uint32_t head = label_index_[i];
        if (head == kNone) return static_cast<std::uint32_t>(i);
        const Address &a = entries_[head].address;
        if (a.ifindex == ifindex && std::strcmp(a.label, label) == 0)
            return static_cast<std::uint32_t>(i);
    }
}

// Room in the label index for one more label; false when memory runs out.
bool Tables::label_room() noexcept {
    if (label_used_ + 1 <= label_index_.size() / 2) return true;
    return kernel::grow_index(label_index_, [this](std::uint32_t e) {
        return label_hash(entries_[e].address.ifindex, entries_[e].address.label);
    });
}

// Puts an entry already in its device's IPv4 list into its label's list, a
// ring whose first entry is in the index. Its place is found by the nearest
// address of that label before or after it in the device list, both sought
// a step at a time, so that the search ends at the nearer (an address added
// at the end, or among the primaries, finds its place at once however many
// addresses the device holds).
void Tables::link_label(std::uint32_t e) noexcept {
    AddressEntry &entry = entries_[e];
    const char *label = entry.address.label;
    std::uint32_t &head = label_index_[find_label_slot(entry.address.ifindex, label)];
    if (head == kNone) {
        entry.prev_label = entry.next_label = e;
        head = e;
        ++label_used_;
        return;
    }
    // The entry it goes before, and whether it comes first.
    std::uint32_t next = head;
    bool first = false;
    for (std::uint32_t before = entry.prev_v4, after = entry.next_v4;;) {
        if (before == kNone) {
            first = true;
            break;
        }
        if (std::strcmp(entries_[before].address.label, label) == 0) {
            next = entries_[before].next_label;
            break;
        }
        before = entries_[before].prev_v4;
        if (after == kNone) break;  // the last of its label: before the first
        if (std::strcmp(entries_[after].address.label, label) == 0) {
            next = after;
            first = after == head;
            break;
        }
        after = entries_[after].next_v4;
    }
    entry.next_label = next;
    entry.prev_label = entries_[next].prev_label;
    entries_[entry.prev_label].next_label = e;
    entries_[next].prev_label = e;
    if (first) head = e;
}

void Tables::unlink_label(std::uint32_t e) noexcept {
    const AddressEntry &entry = entries_[e];
    const std::uint32_t slot = find_label_slot(entry.address.ifindex, entry.address.label);
    if (label_index_[slot] == e) label_index_[slot] = entry.next_label;
    if (entry.next_label != e) {
        entries_[entry.prev_label].next_label = entry.next_label;
        entries_[entry.next_label].prev_label = entry.prev_label;
        return;
    }
    --label_used_;
    erase_from_index(label_index_, slot, [this](std::uint32_t other) {
        return label_hash(entries_[other].address.ifindex, entries_[other].address.label);
    });
}

// ---- Addresses ------------------------------------------------------------

bool Tables::put_address(const Address &address, Applied &applied, bool in_order) noexcept {
    if (address_size(address.family) == 0 || !address.has_local) return true;
    if (address.family == AF_INET && !label_room()) return false;
    std::uint32_t e = find_address(address);
    if (e != kNone) {
        // A change of flags (a secondary promoted) may move it in the list.
        const bool moves =
            address.family == AF_INET && (entries_[e].address.secondary != address.secondary ||
                                          entries_[e].address.scope != address.scope);
        // A new label (the device renamed) keeps its place.
        const bool relabels = address.family == AF_INET && !moves &&
                              std::strcmp(entries_[e].address.label, address.label) != 0;
        if (moves) unlink_v4(e);
        if (relabels) unlink_label(e);
        entries_[e].address = address;
        if (moves) link_v4(e, false);
        if (relabels) link_label(e);
        return true;
    }
    if (index_used_ + 1 > index_.size() / 2 && !grow_index()) return false;
    if (ensure_link(address.ifindex) == nullptr) return false;
    if (free_ != kNone) {
        e = free_;
        free_ = entries_[e].next_same;
    } else {
        if (entries_.size() >= kNone - 1 || entries_.push() == nullptr) return false;
        e = static_cast<std::uint32_t>(entries_.size() - 1);
    }
    entries_[e] = AddressEntry{address, kNone, kNone, kNone, kNone, kNone, true};
    std::uint32_t &head = index_[find_slot(address.family, address.local)];
    if (head == kNone) ++index_used_;
    entries_[e].next_same = head;
    head = e;
    if (address.family == AF_INET)
        link_v4(e, in_order);
    else
        link_v6(e);
    ++address_count_;
    // An IPv4 address added brings the device's dead next hops back to life
    // without a word (those of several next hops that stayed).
    if (address.family == AF_INET) mark_device(address.ifindex, applied);
    return true;
}

void Tables::remove_entry(std::uint32_t e) noexcept {
    const Address &address = entries_[e].address;
    if (address.family == AF_INET)
        unlink_v4(e);
    else
        unlink_v6(e);
    std::uint32_t slot = find_slot(address.family, address.local);
    std::uint32_t *link = &index_[slot];
    while (*link != e) link = &entries_[*link].next_same;
    *link = entries_[e].next_same;
    if (index_[slot] == kNone) {
        --index_used_;
        erase_from_index(index_, slot, [this](std::uint32_t other) {
            return hash_of(entries_[other].address.family, entries_[other].address.local);
        });
    }
    entries_[e].used = false;
    entries_[e].next_same = free_;
    free_ = e;
    --address_count_;
}

// Through the devices' own lists, so that only the addresses dropped are
// visited.
void Tables::drop_addresses(std::uint32_t ifindex, int family) noexcept {
    const auto drop = [&](const LinkEntry &device) {
        drop_list(family == AF_INET ? device.first_v4 : device.first_v6);
    };
    if (ifindex != 0) {
        if (const LinkEntry *device = link(ifindex)) drop(*device);
        return;
    }
    for (std::size_t i = 0; i < links_.size(); ++i) drop(links_[i]);
}

void Tables::drop_address(const Address &address, Applied &applied) noexcept {
    const std::uint32_t e = find_address(address);
    if (e != kNone) remove_entry(e);
    // IPv4 routes whose preferred source was this address go with it, and
    // all routes of a device that holds no IPv4 address any more; untold.
    if (address.family != AF_INET) return;
    // Looked at after the removal, so that an empty list means this was the device's last IPv4
    // address.
    const LinkEntry *device = link(address.ifindex);
    if (device == nullptr || device->first_v4 == kNone) mark_device(address.ifindex, applied);
    for (std::size_t i = 0; i < defaults_[0].size(); ++i) {
        // Compared for routes out of any device, as the source address need not belong to the
        // device the route uses.
        const ip_addr &source = defaults_[0][i].prefsrc;
        if (source.family != 0 && std::memcmp(source.addr, address.local, 4) == 0)
            applied.defaults_stale[0] = true;
    }
}

// ---- Nexthop objects and default routes ------------------------------------

const Nexthop *Tables::nexthop(std::uint32_t id) const noexcept { return nexthops_.find(id); }

bool Tables::put_nexthop(const nlmsghdr &message, Applied &applied) noexcept {
    bool out_of_memory = false;
    if (!nexthops_.put(message, out_of_memory)) return false;
    // Routes of a removed or replaced object may go silently.
    applied.defaults_stale[0] = applied.defaults_stale[1] = true;
    return true;
}

void Tables::drop_nexthop(std::uint32_t id, Applied &applied) noexcept {
    nexthops_.drop(id);
    applied.defaults_stale[0] = applied.defaults_stale[1] = true;
    // Groups lose the member, or go when it was their last.
    applied.nexthops_stale = true;
}

bool Tables::add_default(const Route &route) noexcept {
    Route *made = defaults_[family_slot(route.family)].push();
    if (made == nullptr) return false;
    *made = route;
    return true;
}

void Tables::clear_defaults(int family) noexcept { defaults_[family_slot(family)].clear(); }

bool Tables::concerns_defaults(const Route &route) const noexcept {
    return (route.family == AF_INET || route.family == AF_INET6) &&
           is_plain_default(route, route.family);
}

void Tables::settings_changed(std::uint32_t ifindex, Applied &applied) const noexcept {
    if (ifindex != 0) return mark_device(ifindex, applied);
    applied.defaults_stale[0] = applied.defaults_stale[1] = true;
}

// A family's defaults are read again when a device they go out of (directly,
// through their nexthop object, or through any of several next hops, of
// which only the one taken is kept) changes.
void Tables::mark_device(std::uint32_t ifindex, Applied &applied) const noexcept {
    for (int f = 0; f < 2; ++f) {
        for (std::size_t i = 0; i < defaults_[f].size(); ++i) {
            const Route &r = defaults_[f][i];
            const Nexthop *hop = r.nhid != 0 ? nexthop(r.nhid) : nullptr;
            if (hop != nullptr && hop->first_member != 0) hop = nexthop(hop->first_member);
            if (r.oif == ifindex || r.nhid != 0 || r.hops > 1 ||
                (hop != nullptr && hop->oif == ifindex))
                applied.defaults_stale[f] = true;
        }
    }
}

void Tables::clear() noexcept {
    links_.clear();
    names_.clear();
    entries_.clear();
    free_ = kNone;
    address_count_ = 0;
    index_.clear();
    index_used_ = 0;
    label_index_.clear();
    label_used_ = 0;
    nexthops_.clear();
    defaults_[0].clear();
    defaults_[1].clear();
}

void Tables::swap(Tables &other) noexcept {
    links_.swap(other.links_);
    names_.swap(other.names_);
    entries_.swap(other.entries_);
    std::swap(free_, other.free_);
    std::swap(address_count_, other.address_count_);
    index_.swap(other.index_);
    std::swap(index_used_, other.index_used_);
    label_index_.swap(other.label_index_);
    std::swap(label_used_, other.label_used_);
    nexthops_.swap(other.nexthops_);
    defaults_[0].swap(other.defaults_[0]);
    defaults_[1].swap(other.defaults_[1]);
}

std::size_t Tables::bytes() const noexcept {
    return links_.bytes() + names_.bytes() + entries_.bytes() + index_.bytes() +
           label_index_.bytes() + nexthops_.bytes() + defaults_[0].bytes() + defaults_[1].bytes();
}

// ---- Answers, as the uncached calls give them ------------------------------

std::uint32_t Tables::ip2ifindex(const ip_addr &addr, if_index &index) const noexcept {
    const std::uint8_t family = addr.family == ADRSVC_AF_IPV4 ? AF_INET : AF_INET6;
    std::uint8_t local[16] = {};
    std::memcpy(local, addr.addr, address_size(family));
    const bool per_link = validate::is_link_local(addr);
    // The kernel lists addresses device by device, in the order of their
    // indexes: the first holder is the one of the lowest index.
    const LinkEntry *first = nullptr;
    if (index_.size() != 0) {
        for (std::uint32_t e = index_[find_slot(family, local)]; e != kNone;
             e = entries_[e].next_same) {
            const LinkEntry *device = link(entries_[e].address.ifindex);
            if (device == nullptr || device->name[0] == '\0') continue;
            if (per_link) {
                if (device->mapped != 0 && device->mapped == index) return ADRSVC_OK;
            } else if (holds_first(device->ifindex, first != nullptr,
                                   first != nullptr ? first->ifindex : 0)) {
                first = device;
            }
        }
    }
    if (first == nullptr) return ADRSVC_ERR_ADDR_NOT_FOUND;
    if (first->mapped == 0) return ADRSVC_ERR_NO_SWITCH_NAME;
    index = first->mapped;
    return ADRSVC_OK;
}

const Address *Tables::holder(const ip_addr &addr, std::uint32_t after) const noexcept {
    const std::uint8_t family = addr.family == ADRSVC_AF_IPV4 ? AF_INET : AF_INET6;
    std::uint8_t local[16] = {};
    std::memcpy(local, addr.addr, address_size(family));
    if (index_.size() == 0) return nullptr;
    const Address *best = nullptr;
    for (std::uint32_t e = index_[find_slot(family, local)]; e != kNone;
         e = entries_[e].next_same) {
        const Address &held = entries_[e].address;  // a slot's chain holds one local address
        if (held.ifindex <= after) continue;
        const LinkEntry *device = link(held.ifindex);
        if (device == nullptr || device->name[0] == '\0') continue;
        if (holds_first(held.ifindex, best != nullptr, best != nullptr ? best->ifindex : 0))
            best = &held;
    }
    return best;
}

// The preferred default route of a family, with the device and gateway of
// its next hop; null when there is none.
const Route *Tables::preferred_default(std::uint32_t family, std::uint32_t &oif,
                                       ip_addr &via) const noexcept {
    const Array<Route> &routes = defaults_[family == ADRSVC_AF_IPV4 ? 0 : 1];
    const Route *best = nullptr;
    for (std::size_t i = 0; i < routes.size(); ++i)
        if (is_preferred(routes[i], best != nullptr, best != nullptr ? *best : routes[i]))
            best = &routes[i];
    if (best == nullptr) return nullptr;
    oif = best->oif;
    via = best->gateway;
    if (best->nhid != 0) {
        const Nexthop *hop = nexthop(best->nhid);
        if (hop != nullptr && hop->first_member != 0) hop = nexthop(hop->first_member);
        oif = hop != nullptr ? hop->oif : 0;
        via = hop != nullptr ? hop->gateway : ip_addr{};
    }
    return best;
}

bool Tables::default_device(std::uint32_t family, std::uint32_t &oif) const noexcept {
    ip_addr via{};
    return preferred_default(family, oif, via) != nullptr;
}

std::uint32_t Tables::default_gw(std::uint32_t family, ip_addr &gateway,
                                 if_index &index) const noexcept {
    std::uint32_t oif = 0;
    ip_addr via{};
    const Route *best = preferred_default(family, oif, via);
    if (best == nullptr) return ADRSVC_ERR_NO_DEFAULT_ROUTE;
    const LinkEntry *device = oif != 0 ? link(oif) : nullptr;
    return default_answer(*best, via, device != nullptr ? device->mapped : 0, gateway, index);
}

std::uint32_t Tables::ipv4_info(const char *name, std::uint8_t (&address)[4],
                                std::uint8_t (&broadcast)[4], unsigned &prefix_len) const noexcept {
    char device_name[kNameSize];
    if (!device_of(name, device_name)) return ADRSVC_ERR_ADDR_NOT_FOUND;
    const LinkEntry *device = link_named(device_name);
    if (device == nullptr || label_index_.size() == 0) return ADRSVC_ERR_ADDR_NOT_FOUND;
    // The first of the device's addresses filed under that label (the index
    // files by the exact label, as has_label matches).
    const std::uint32_t e = label_index_[find_label_slot(device->ifindex, name)];
    if (e != kNone) {
        const Address &a = entries_[e].address;
        if (!has_label(a, name)) return ADRSVC_ERR_ADDR_NOT_FOUND;
        std::memcpy(address, a.local, 4);
        std::memset(broadcast, 0, 4);
        if (a.has_broadcast) std::memcpy(broadcast, a.broadcast, 4);
        prefix_len = a.prefix_len;
        return ADRSVC_OK;
    }
    return ADRSVC_ERR_ADDR_NOT_FOUND;
}

}  // namespace adrsvc::kernel
