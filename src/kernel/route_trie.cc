#include "kernel/route_trie.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace adrsvc::kernel {
namespace {

template <std::size_t K>
std::uint32_t hash_prefix(const std::uint8_t *addr, unsigned len) noexcept {
    std::uint32_t h = len;
    for (std::size_t i = 0; i < K; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, addr + i, 4);
        h = mix(h, word);
    }
    return h;
}

}  // namespace

template <std::size_t K>
std::size_t FamilyTable<K>::slot_of(const std::uint8_t *addr, unsigned len) const noexcept {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = hash_prefix<K>(addr, len) & mask;; i = (i + 1) & mask) {
        const std::uint32_t p = index_[i];
        if (p == kNone) return i;
        if (entries_[p].prefix.len == len && std::memcmp(entries_[p].prefix.addr, addr, K) == 0)
            return i;
    }
}

template <std::size_t K>
std::uint32_t FamilyTable<K>::find(const std::uint8_t *addr, unsigned len) const noexcept {
    if (index_.size() == 0 || length_counts_[len] == 0) return kNone;
    return index_[slot_of(addr, len)];
}

template <std::size_t K>
bool FamilyTable<K>::grow_index() noexcept {
    return kernel::grow_index(index_, [this](std::uint32_t p) {
        return hash_prefix<K>(entries_[p].prefix.addr, entries_[p].prefix.len);
    });
}

// ---- The trie: nodes of 256 slots, stored as runs ------------------------
//
// A node is a header word (capacity class, count) and one of two forms.
// Runs (classes below kSparse): a 256-bit map of the slots where a run of
// equal values starts, and one value per run: a slot's value is that of the
// runs started up to it. A prefix spreads over many slots but makes at most
// two runs, so a node costs about 8 bytes per prefix below it rather than
// 1 KiB. Sparse (classes from kSparse, for nodes whose slots all hold one
// value but a few): that value, then the slots that differ, a byte each,
// and their values; the nodes of an IPv6 table, a /32 with a few longer
// prefixes below it, are mostly of this form.

// The number of runs started up to slot s of a node's map: the place of
// s's value among the node's values, counted from 1.
[[gnu::always_inline]] inline unsigned runs_to(const std::uint32_t *map_words,
                                               unsigned s) noexcept {
    std::uint64_t map[4];
    std::memcpy(map, map_words, sizeof map);
    const unsigned word = s >> 6, bit = s & 63;
    unsigned runs = static_cast<unsigned>(__builtin_popcountll(map[word] & ((2ull << bit) - 1)));
    for (unsigned w = 0; w < word; ++w) runs += static_cast<unsigned>(__builtin_popcountll(map[w]));
    return runs;
}

// A node's words by its class.
constexpr std::size_t node_words(unsigned cls, unsigned sparse, unsigned header) noexcept {
    if (cls < sparse) return header + (std::size_t{1} << cls);
    const std::size_t room = std::size_t{1} << (cls - sparse);
    return 2 + (room + 3) / 4 + room;
}

// The value of slot s in a node of either form.
[[gnu::always_inline]] inline std::uint32_t slot_value(const std::uint32_t *n, unsigned s,
                                                       unsigned sparse, unsigned header) noexcept {
    const unsigned cls = n[0] & 0xF;
    if (cls < sparse) return n[header + runs_to(n + 1, s) - 1];
    const unsigned count = n[0] >> 8, room = 1u << (cls - sparse);
    const auto *slots = reinterpret_cast<const std::uint8_t *>(n + 2);
    const std::uint32_t *values = n + 2 + (room + 3) / 4;
    std::uint32_t v = n[1];
    for (unsigned i = 0; i < count; ++i)
        if (slots[i] == s) v = values[i];
    return v;
}

template <std::size_t K>
std::uint32_t FamilyTable<K>::slot(std::uint32_t node, unsigned s) const noexcept {
    return slot_value(&nodes_[node], s, kSparse, kHeader);
}

template <std::size_t K>
void FamilyTable<K>::expand(std::uint32_t node, Slots &slots) const noexcept {
    const std::uint32_t *n = &nodes_[node];
    if ((n[0] & 0xF) >= kSparse) {
        const unsigned count = n[0] >> 8, room = 1u << ((n[0] & 0xF) - kSparse);
        const auto *at = reinterpret_cast<const std::uint8_t *>(n + 2);
        for (std::uint32_t &v : slots) v = n[1];
        for (unsigned i = 0; i < count; ++i) slots[at[i]] = n[2 + (room + 3) / 4 + i];
        return;
    }
    std::uint64_t map[4];
    std::memcpy(map, n + 1, sizeof map);
    unsigned run = 0;
    std::uint32_t value = 0;
    for (unsigned s = 0; s < 256; ++s) {
        if (map[s >> 6] & (1ull << (s & 63))) value = n[kHeader + run++];
        slots[s] = value;
    }
}

template <std::size_t K>
std::uint32_t FamilyTable<K>::pack(std::uint32_t node, const Slots &slots, bool &failed) noexcept {
    unsigned runs = 1;
    for (unsigned s = 1; s < 256; ++s) runs += slots[s] != slots[s - 1];
    // Sparse when all slots but a few hold the first or the last one's value.
    std::uint32_t common = slots[0];
    unsigned differ = kSparseRoom + 1;
    if (runs <= 2 * kSparseRoom + 1) {
        for (std::uint32_t candidate : {slots[0], slots[255]}) {
            unsigned count = 0;
            for (std::uint32_t v : slots) count += v != candidate;
            if (count < differ) differ = count, common = candidate;
        }
    }
    const bool sparse = differ <= kSparseRoom;
    unsigned cls = sparse ? kSparse : 0;
    while ((1u << (cls - (sparse ? kSparse : 0))) < (sparse ? differ : runs)) ++cls;
    std::uint32_t old = kNone;
    if (node != kNone) {
        const unsigned have = nodes_[node] & 0xF;
        // Kept in place when of the form and not much too small or too large.
        if ((have >= kSparse) == sparse && have >= cls && have <= cls + 2)
            cls = have;
        else
            old = node, node = kNone;
    }
    if (node == kNone) {
        if (free_[cls].size() != 0) {
            node = free_[cls][free_[cls].size() - 1];
            free_[cls].erase(free_[cls].size() - 1);
        } else {
            const std::size_t at = nodes_.size(), words = node_words(cls, kSparse, kHeader);
            if (at + words >= kLeaf || !grow(nodes_, at + words)) {
                // The old node stays as it was; the table is loaded again.
                failed = true;
                return old;
            }
            for (std::size_t i = 0; i < words; ++i) nodes_.push();
            node = static_cast<std::uint32_t>(at);
        }
        if (old != kNone) free_node(old);
    }
    std::uint32_t *n = &nodes_[node];
    if (sparse) {
        const unsigned room = 1u << (cls - kSparse);
        auto *at = reinterpret_cast<std::uint8_t *>(n + 2);
        std::uint32_t *values = n + 2 + (room + 3) / 4;
        unsigned count = 0;
        for (unsigned s = 0; s < 256; ++s) {
            if (slots[s] == common) continue;
            at[count] = static_cast<std::uint8_t>(s);
            values[count++] = slots[s];
        }
        n[0] = cls | (count << 8);
        n[1] = common;
        return node;
    }
    std::uint64_t map[4] = {1, 0, 0, 0};
    unsigned run = 0;
    n[kHeader + run++] = slots[0];
    for (unsigned s = 1; s < 256; ++s) {
        if (slots[s] == slots[s - 1]) continue;
        map[s >> 6] |= 1ull << (s & 63);
        n[kHeader + run++] = slots[s];
    }
    n[0] = cls | (runs << 8);
    std::memcpy(n + 1, map, sizeof map);
    return node;
}

template <std::size_t K>
void FamilyTable<K>::free_node(std::uint32_t node) noexcept {
    std::uint32_t *kept = free_[nodes_[node] & 0xF].push();
    if (kept != nullptr) *kept = node;  // else lost until the next load
}

// Slot s of a node takes value, in place when the node has room for the
// runs that makes (a change of one slot adds at most two), else by
// packing it again: the node, which may have moved.
template <std::size_t K>
std::uint32_t FamilyTable<K>::set_slot(std::uint32_t node, unsigned s, std::uint32_t value,
                                       bool &failed) noexcept {
    std::uint32_t *n = &nodes_[node];
    if ((n[0] & 0xF) >= kSparse) return set_sparse(node, s, value, failed);
    const unsigned runs = n[0] >> 8, rank = runs_to(n + 1, s);
    std::uint32_t *values = n + kHeader;
    const std::uint32_t old = values[rank - 1];
    if (old == value) return node;
    std::uint64_t map[4];
    std::memcpy(map, n + 1, sizeof map);
    auto starts_at = [&map](unsigned slot) { return (map[slot >> 6] >> (slot & 63) & 1) != 0; };
    const bool start_here = starts_at(s), start_next = s < 255 && starts_at(s + 1);
    const std::uint32_t right = s == 255 ? value : start_next ? values[rank] : old;
    const bool left_differs = s == 0 || (start_here ? values[rank - 2] : old) != value;
    const bool right_differs = s < 255 && right != value;
    const unsigned before = rank - start_here;  // runs started below s
    const unsigned removed = start_here + start_next, added = left_differs + right_differs;
    const unsigned now = runs - removed + added;
    if (now > (1u << (n[0] & 0xF))) {
        Slots slots;
        expand(node, slots);
        slots[s] = value;
        return pack(node, slots, failed);
    }
    std::memmove(values + before + added, values + before + removed,
                 (runs - before - removed) * sizeof *values);
    if (left_differs) values[before] = value;
    if (right_differs) values[before + left_differs] = right;
    auto mark = [&map](unsigned slot, bool on) {
        const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
        map[slot >> 6] = on ? map[slot >> 6] | bit : map[slot >> 6] & ~bit;
    };
    mark(s, left_differs);
    if (s < 255) mark(s + 1, right_differs);
    std::memcpy(n + 1, map, sizeof map);
    n[0] = (n[0] & 0xFF) | (now << 8);
    return node;
}

// ... of a sparse node: the slot's own entry changed, dropped or added.
template <std::size_t K>
std::uint32_t FamilyTable<K>::set_sparse(std::uint32_t node, unsigned s, std::uint32_t value,
                                         bool &failed) noexcept {
    std::uint32_t *n = &nodes_[node];
    const unsigned count = n[0] >> 8, room = 1u << ((n[0] & 0xF) - kSparse);
    auto *at = reinterpret_cast<std::uint8_t *>(n + 2);
    std::uint32_t *values = n + 2 + (room + 3) / 4;
    unsigned i = 0;
    while (i < count && at[i] != s) ++i;
    if (i < count && value == n[1]) {
        at[i] = at[count - 1];
        values[i] = values[count - 1];
        n[0] = (n[0] & 0xFF) | ((count - 1) << 8);
    } else if (i < count) {
        values[i] = value;
    } else if (value != n[1] && count < room) {
        at[count] = static_cast<std::uint8_t>(s);
        values[count] = value;
        n[0] = (n[0] & 0xFF) | ((count + 1) << 8);
    } else if (value != n[1]) {
        Slots slots;
        expand(node, slots);
        slots[s] = value;
        return pack(node, slots, failed);
    }
    return node;
}

// The one value of a node whose slots all hold it, kNone otherwise.
template <std::size_t K>
std::uint32_t FamilyTable<K>::uniform(std::uint32_t node) const noexcept {
    const std::uint32_t *n = &nodes_[node];
    if ((n[0] & 0xF) >= kSparse) return (n[0] >> 8) == 0 ? n[1] : kNone;
    return (n[0] >> 8) == 1 ? n[kHeader] : kNone;
}

template <std::size_t K>
bool FamilyTable<K>::holds(const Prefix &prefix, const std::uint8_t *addr) noexcept {
    const unsigned full = prefix.len / 8, rest = prefix.len % 8;
    if (std::memcmp(prefix.addr, addr, full) != 0) return false;
    return rest == 0 || ((prefix.addr[full] ^ addr[full]) & (0xFF00u >> rest) & 0xFFu) == 0;
}

// A leaf's fallback takes value where it holds no longer prefix than len.
template <std::size_t K>
void FamilyTable<K>::refall(std::uint32_t leaf, std::uint32_t value, unsigned len) noexcept {
    Prefix &alone = entries_[leaf & ~kLeaf].prefix;
    if (alone.fallback == 0 || len_of(alone.fallback) <= len) alone.fallback = value;
}

// What the slot of a child node at depth, just changed, holds: the node,
// or, freeing it, its one value, or the one prefix below it as a leaf.
template <std::size_t K>
std::uint32_t FamilyTable<K>::collapse(std::uint32_t node, unsigned depth) noexcept {
    const std::uint32_t only = uniform(node);
    if (only != kNone && plain(only)) {
        free_node(node);
        return only;
    }
    if ((nodes_[node] & 0xF) < kSparse && (nodes_[node] >> 8) > 3) return kChild | node;
    Slots slots;
    expand(node, slots);
    // Two values: the other's, and one leaf or one prefix over its own slots.
    std::uint32_t a = slots[0], b = a;
    for (std::uint32_t v : slots) {
        if (v != a && b == a) b = v;
        if (v != a && v != b) return kChild | node;
    }
    for (std::uint32_t alone : {a, b}) {
        const std::uint32_t other = alone == a ? b : a;
        // The other value must hold for the whole node, as a fallback does.
        if (alone == other || !plain(other) || (other != 0 && len_of(other) > depth) ||
            (alone & kChild))
            continue;
        unsigned count = 0, first = 256;
        for (unsigned s = 0; s < 256; ++s)
            if (slots[s] == alone) first = std::min(first, s), ++count;
        if (alone & kLeaf) {
            if (count != 1 || entries_[alone & ~kLeaf].prefix.fallback != other) continue;
            free_node(node);
            return alone;
        }
        if (alone == 0) continue;
        Prefix &prefix = entries_[alone - 1].prefix;
        if (prefix.len <= depth || prefix.len > depth + 8) continue;
        const unsigned span = depth + 8 - prefix.len;
        if (count != 1u << span || first != (prefix.addr[depth / 8] & (0xFFu << span) & 0xFFu) ||
            slots[first + count - 1] != alone)
            continue;
        prefix.fallback = other;
        free_node(node);
        return kLeaf | (alone - 1);
    }
    return kChild | node;
}

// A node's slots, each of them or its children's, take value where they
// hold no longer prefix than len.
template <std::size_t K>
std::uint32_t FamilyTable<K>::spread(std::uint32_t node, unsigned first, unsigned count,
                                     std::uint32_t value, unsigned len, bool &failed) noexcept {
    if (count == 1) {
        const std::uint32_t v = slot(node, first);
        if (v & kLeaf) {
            refall(v, value, len);
            return node;
        }
        if (!(v & kChild))
            return v == 0 || len_of(v) <= len ? set_slot(node, first, value, failed) : node;
    }
    Slots slots;
    expand(node, slots);
    for (unsigned s = first; s < first + count; ++s) {
        std::uint32_t &v = slots[s];
        if (v & kChild)
            v = kChild | spread(v & ~kChild, 0, 256, value, len, failed);
        else if (v & kLeaf)
            refall(v, value, len);
        else if (v == 0 || len_of(v) <= len)
            v = value;
    }
    return pack(node, slots, failed);
}

// ... and those holding old_value take value; children left of one value
// fold into their slot.
template <std::size_t K>
std::uint32_t FamilyTable<K>::unspread(std::uint32_t node, unsigned depth, unsigned first,
                                       unsigned count, std::uint32_t old_value, std::uint32_t value,
                                       bool &failed) noexcept {
    if (count == 1) {
        const std::uint32_t v = slot(node, first);
        if (v & kLeaf) {
            Prefix &alone = entries_[v & ~kLeaf].prefix;
            if (alone.fallback == old_value) alone.fallback = value;
            return node;
        }
        if (!(v & kChild)) return v == old_value ? set_slot(node, first, value, failed) : node;
    }
    Slots slots;
    expand(node, slots);
    for (unsigned s = first; s < first + count; ++s) {
        std::uint32_t &v = slots[s];
        if (v & kChild) {
            v = collapse(unspread(v & ~kChild, depth + 8, 0, 256, old_value, value, failed),
                         depth + 8);
        } else if (v & kLeaf) {
            Prefix &alone = entries_[v & ~kLeaf].prefix;
            if (alone.fallback == old_value) alone.fallback = value;
        } else if (v == old_value) {
            v = value;
        }
    }
    return pack(node, slots, failed);
}

template <std::size_t K>
std::uint32_t FamilyTable<K>::insert_into(std::uint32_t node, unsigned depth, const Prefix &prefix,
                                          std::uint32_t value, bool &failed) noexcept {
    const unsigned len = prefix.len;
    if (len <= depth + 8) {
        const unsigned span = depth + 8 - len;
        const unsigned first = prefix.addr[depth / 8] & (0xFFu << span) & 0xFFu;
        return spread(node, first, 1u << span, value, len, failed);
    }
    const unsigned s = prefix.addr[depth / 8];
    const std::uint32_t v = slot(node, s);
    if (plain(v)) {
        // Alone below the slot: a leaf.
        entries_[value - 1].prefix.fallback = v;
        return set_slot(node, s, kLeaf | (value - 1), failed);
    }
    std::uint32_t child = v & ~kChild;
    if (v & kLeaf) {
        // A second prefix below the slot: a node for both.
        const std::uint32_t alone = v & ~kLeaf;
        Slots filled;
        for (std::uint32_t &f : filled) f = entries_[alone].prefix.fallback;
        child = pack(kNone, filled, failed);
        if (failed) return node;
        child = insert_into(child, depth + 8, entries_[alone].prefix, alone + 1, failed);
        if (failed) return node;
    }
    const std::uint32_t moved = insert_into(child, depth + 8, prefix, value, failed);
    if ((v & kChild) && moved == child) return node;
    return set_slot(node, s, kChild | moved, failed);
}

template <std::size_t K>
std::uint32_t FamilyTable<K>::remove_from(std::uint32_t node, unsigned depth, const Prefix &prefix,
                                          std::uint32_t old_value, std::uint32_t value,
                                          bool &failed) noexcept {
    const unsigned len = prefix.len;
    if (len <= depth + 8) {
        const unsigned span = depth + 8 - len;
        const unsigned first = prefix.addr[depth / 8] & (0xFFu << span) & 0xFFu;
        return unspread(node, depth, first, 1u << span, old_value, value, failed);
    }
    const unsigned s = prefix.addr[depth / 8];
    const std::uint32_t v = slot(node, s);
    if (v & kLeaf) return v == (kLeaf | (old_value - 1)) ? set_slot(node, s, value, failed) : node;
    if (!(v & kChild)) return v == old_value ? set_slot(node, s, value, failed) : node;
    const std::uint32_t now =
        collapse(remove_from(v & ~kChild, depth + 8, prefix, old_value, value, failed), depth + 8);
    return now == v ? node : set_slot(node, s, now, failed);
}

template <std::size_t K>
bool FamilyTable<K>::trie_insert(std::uint32_t p) noexcept {
    bool failed = false;
    if (root_ == kNone) {
        Slots empty{};
        root_ = pack(kNone, empty, failed);
        if (failed) return false;
    }
    const std::uint32_t root = insert_into(root_, 0, entries_[p].prefix, p + 1, failed);
    if (root != kNone) root_ = root;
    return !failed;
}

template <std::size_t K>
void FamilyTable<K>::trie_remove(std::uint32_t p, std::uint32_t replacement) noexcept {
    if (root_ == kNone) return;
    bool failed = false;
    const std::uint32_t root = remove_from(root_, 0, entries_[p].prefix, p + 1,
                                           replacement == kNone ? 0 : replacement + 1, failed);
    if (root != kNone) root_ = root;
}

// The prefixes of a load, sorted by address and then length, made into the
// trie at once: a prefix sorted later that meets an earlier one lies inside
// it, so each overwrites what it covers, and the prefixes below one slot of
// a node follow one another.
template <std::size_t K>
std::uint32_t FamilyTable<K>::build(const std::uint32_t *ids, std::size_t n, unsigned depth,
                                    std::uint32_t inherited, bool &failed) noexcept {
    if (depth >= 8 * K) {  // no prefix is longer than its address
        failed = true;
        return kNone;
    }
    Slots slots;
    for (std::uint32_t &v : slots) v = inherited;
    for (std::size_t i = 0; i < n && !failed;) {
        const Prefix &prefix = entries_[ids[i]].prefix;
        if (prefix.len <= depth + 8) {
            const unsigned span = depth + 8 - prefix.len;
            const unsigned first = prefix.addr[depth / 8] & (0xFFu << span) & 0xFFu;
            for (unsigned s = first; s < first + (1u << span); ++s) slots[s] = ids[i] + 1;
            ++i;
            continue;
        }
        const unsigned s = prefix.addr[depth / 8];
        std::size_t j = i + 1;
        while (j < n && entries_[ids[j]].prefix.len > depth + 8 &&
               entries_[ids[j]].prefix.addr[depth / 8] == s)
            ++j;
        if (j - i == 1) {
            entries_[ids[i]].prefix.fallback = slots[s];
            slots[s] = kLeaf | ids[i];
        } else {
            slots[s] = kChild | build(ids + i, j - i, depth + 8, slots[s], failed);
        }
        i = j;
    }
    return failed ? kNone : pack(kNone, slots, failed);
}

template <std::size_t K>
bool FamilyTable<K>::end_bulk() noexcept {
    bulk_ = false;
    Array<std::uint32_t> ids;
    if (!ids.reserve(entries_.size() + 1)) return false;
    for (std::size_t p = 0; p < entries_.size(); ++p)
        if (entries_[p].prefix.len != kFreeLen) *ids.push() = static_cast<std::uint32_t>(p);
    auto before = [this](std::uint32_t a, std::uint32_t b) {
        const int order = std::memcmp(entries_[a].prefix.addr, entries_[b].prefix.addr, K);
        return order < 0 || (order == 0 && entries_[a].prefix.len < entries_[b].prefix.len);
    };
    std::uint32_t *first = ids.size() ? &ids[0] : nullptr, *last = first + ids.size();
    if (!std::is_sorted(first, last, before)) std::sort(first, last, before);
    bool failed = false;
    const std::uint32_t root = build(first, ids.size(), 0, 0, failed);
    if (failed) return false;
    root_ = root;
    // A load is the table's usual size: what it holds, the room it had to
    // grow into given back.
    entries_.shrink_to_fit();
    nodes_.shrink_to_fit();
    return true;
}

template <std::size_t K>
std::uint32_t FamilyTable<K>::make(const std::uint8_t *addr, unsigned len) noexcept {
    std::uint8_t key[K];
    masked<K>(addr, len, key);
    if (const std::uint32_t found = find(key, len); found != kNone) return found;
    if (index_used_ + 1 > index_.size() / 2 && !grow_index()) return kNone;
    const bool reused = free_prefixes_.size() != 0;
    std::uint32_t p;
    if (reused) {
        p = free_prefixes_[free_prefixes_.size() - 1];
    } else {
        if (entries_.size() >= kMaxPrefixes || !grow(entries_, entries_.size() + 1) ||
            entries_.push() == nullptr)
            return kNone;
        p = static_cast<std::uint32_t>(entries_.size() - 1);
    }
    Prefix &prefix = entries_[p].prefix;
    std::memcpy(prefix.addr, key, K);
    prefix.len = static_cast<std::uint8_t>(len);
    prefix.first = kNone;
    entries_[p].home.attr = kNone;
    if (!bulk_ && !trie_insert(p)) {
        prefix.len = kFreeLen;
        if (!reused) entries_.erase(p);
        return kNone;
    }
    if (reused) free_prefixes_.erase(free_prefixes_.size() - 1);
    index_[slot_of(key, len)] = p;
    ++index_used_;
    ++length_counts_[len];
    return p;
}

template <std::size_t K>
void FamilyTable<K>::unindex(std::uint32_t p) noexcept {
    erase_from_index(index_, slot_of(entries_[p].prefix.addr, entries_[p].prefix.len),
                     [this](std::uint32_t q) {
                         return hash_prefix<K>(entries_[q].prefix.addr, entries_[q].prefix.len);
                     });
    --index_used_;
}

template <std::size_t K>
std::uint32_t FamilyTable<K>::covering(const std::uint8_t *addr,
                                       unsigned below_len) const noexcept {
    std::uint8_t key[K];
    for (unsigned len = below_len; len-- > 0;) {
        if (length_counts_[len] == 0) continue;
        masked<K>(addr, len, key);
        const std::uint32_t p = find(key, len);
        if (p != kNone) return p;
    }
    return kNone;
}

template <std::size_t K>
void FamilyTable<K>::drop_if_empty(std::uint32_t p) noexcept {
    if (entries_[p].prefix.first != kNone) return;
    const unsigned len = entries_[p].prefix.len;
    unindex(p);
    --length_counts_[len];
    trie_remove(p, covering(entries_[p].prefix.addr, len));
    std::uint32_t *kept = free_prefixes_.push();
    if (kept != nullptr) *kept = p;
    entries_[p].prefix.first = kNone;
    entries_[p].prefix.len = kFreeLen;
}

template <std::size_t K>
[[gnu::always_inline]] inline std::uint32_t FamilyTable<K>::walk(
    const std::uint8_t *addr) const noexcept {
    if (root_ == kNone) return kNone;
    std::uint32_t v = kChild | root_;
    for (std::size_t i = 0; (v & kChild) && i < K; ++i) {
        const std::uint32_t *n = &nodes_[v & ~kChild];
        // A node's values follow its map: their lines are asked for with
        // the map's rather than once it is read.
        __builtin_prefetch(n + 16);
        __builtin_prefetch(n + 32);
        __builtin_prefetch(n + 48);
        v = slot_value(n, addr[i], kSparse, kHeader);
    }
    if (v & kLeaf) {
        const Prefix &alone = entries_[v & ~kLeaf].prefix;
        if (holds(alone, addr)) return v & ~kLeaf;
        v = alone.fallback;
    }
    return v == 0 || (v & kChild) ? kNone : v - 1;
}

template <std::size_t K>
__attribute__((target("popcnt"))) std::uint32_t FamilyTable<K>::walk_popcnt(
    const std::uint8_t *addr) const noexcept {
    return walk(addr);
}

// The walk compiled twice: for processors with a popcount instruction,
// which the baseline lacks (a call per map word otherwise).
template <std::size_t K>
std::uint32_t FamilyTable<K>::longest(const std::uint8_t *addr) const noexcept {
    return __builtin_cpu_supports("popcnt") ? walk_popcnt(addr) : walk(addr);
}

template <std::size_t K>
std::uint32_t FamilyTable<K>::new_route(std::uint32_t p) noexcept {
    Route &home = entries_[p].home;
    if (home.attr == kNone) {
        home.attr = 0;  // taken; the caller writes it
        ++route_count_;
        return p;
    }
    std::uint32_t r = free_route_;
    if (r != kNone) {
        free_route_ = overflow_[r].next;
    } else {
        if (overflow_.size() >= kOverflow - 1 || overflow_.push() == nullptr) return kNone;
        r = static_cast<std::uint32_t>(overflow_.size() - 1);
    }
    ++route_count_;
    return kOverflow | r;
}

template <std::size_t K>
void FamilyTable<K>::free_route(std::uint32_t r) noexcept {
    --route_count_;
    if (!(r & kOverflow)) {
        entries_[r].home.attr = kNone;
        return;
    }
    r &= ~kOverflow;
    overflow_[r].next = free_route_;
    overflow_[r].attr = kNone;
    free_route_ = r;
}

template <std::size_t K>
std::size_t FamilyTable<K>::bytes() const noexcept {
    std::size_t bytes = entries_.bytes() + free_prefixes_.bytes() + index_.bytes() +
                        overflow_.bytes() + nodes_.bytes();
    for (const Array<std::uint32_t> &list : free_) bytes += list.bytes();
    return bytes;
}

template <std::size_t K>
void FamilyTable<K>::swap(FamilyTable &other) noexcept {
    entries_.swap(other.entries_);
    free_prefixes_.swap(other.free_prefixes_);
    index_.swap(other.index_);
    std::swap(index_used_, other.index_used_);
    overflow_.swap(other.overflow_);
    std::swap(free_route_, other.free_route_);
    std::swap(route_count_, other.route_count_);
    nodes_.swap(other.nodes_);
    for (std::size_t i = 0; i < std::size(free_); ++i) free_[i].swap(other.free_[i]);
    std::swap(root_, other.root_);
    std::swap(bulk_, other.bulk_);
    for (std::size_t i = 0; i <= K * 8; ++i) std::swap(length_counts_[i], other.length_counts_[i]);
}

template class FamilyTable<4>;
template class FamilyTable<16>;

}  // namespace adrsvc::kernel
