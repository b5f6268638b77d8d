// One family's prefixes and their routes, and the longest-prefix trie over
// them, for the view's route table (routes.h); apart so that the trie test
// and the benchmarks reach it alone.
#ifndef ADRSVC_KERNEL_ROUTE_TRIE_H
#define ADRSVC_KERNEL_ROUTE_TRIE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/table.h"
#include "kernel/view.h"

namespace adrsvc::kernel {

// One step of the table's hashes.
inline std::uint32_t mix(std::uint32_t h, std::uint32_t v) noexcept {
    h ^= v;
    h *= 0x9E3779B1u;
    return h ^ (h >> 15);
}

// Room for n items in an array that grows by an eighth: a full table's
// arrays are tens of MiB, and doubling one would leave most of the new
// half unused.
template <class T>
bool grow(Array<T> &array, std::size_t n) noexcept {
    const std::size_t capacity = array.bytes() / sizeof(T);
    if (n <= capacity) return true;
    const std::size_t step = capacity / 8 > 64 ? capacity / 8 : 64;
    return array.reserve(n > capacity + step ? n : capacity + step);
}

// addr with the bits past len cleared, into out.
template <std::size_t K>
void masked(const std::uint8_t *addr, unsigned len, std::uint8_t *out) noexcept {
    for (std::size_t i = 0; i < K; ++i) {
        const unsigned bits = len >= (i + 1) * 8 ? 8 : len > i * 8 ? len - i * 8 : 0;
        out[i] = bits == 0 ? 0 : static_cast<std::uint8_t>(addr[i] & (0xFF00u >> bits));
    }
}

// One family's prefixes (K address bytes), their routes and the trie.
//
// A prefix's record holds its first route too, so that a lookup of a prefix
// of one route reads one record: a route's number is that of its prefix
// when it lives there (its home), else kOverflow | its place among the
// others (a prefix's second route, or a first one put before it).
template <std::size_t K>
class FamilyTable {
public:
    struct Prefix {
        std::uint8_t addr[K];
        std::uint32_t len : 8;
        // A prefix alone below a slot of a node is kept in that slot (a leaf)
        // with the value the slot holds for the addresses it does not.
        std::uint32_t fallback : 24;
        std::uint32_t first;  // its first route; kNone: a free slot
    };
    struct Route {
        std::uint32_t next;  // the prefix's next route in the kernel's order
        std::uint32_t metric;
        std::uint32_t attr;
        std::uint8_t type, protocol, scope;
    };

    FamilyTable() = default;
    FamilyTable(const FamilyTable &) = delete;
    FamilyTable &operator=(const FamilyTable &) = delete;

    // The prefix of (addr, len), kNone when there is none; made when asked
    // (kNone when memory ran out).
    std::uint32_t find(const std::uint8_t *addr, unsigned len) const noexcept;
    std::uint32_t make(const std::uint8_t *addr, unsigned len) noexcept;
    // Drops a prefix that has no route left.
    void drop_if_empty(std::uint32_t prefix) noexcept;
    // The longest prefix holding addr, of a length below len; kNone: none.
    std::uint32_t covering(const std::uint8_t *addr, unsigned below_len) const noexcept;
    // The longest prefix holding addr, by the trie.
    std::uint32_t longest(const std::uint8_t *addr) const noexcept;

    // A load: prefixes are made without the trie, which end_bulk builds at
    // once (false when memory ran out).
    void begin_bulk() noexcept { bulk_ = true; }
    bool end_bulk() noexcept;

    // A route for prefix: in its record when that is free; kNone when memory
    // ran out.
    std::uint32_t new_route(std::uint32_t prefix) noexcept;
    void free_route(std::uint32_t route) noexcept;

    Prefix &prefix(std::uint32_t p) noexcept { return entries_[p].prefix; }
    const Prefix &prefix(std::uint32_t p) const noexcept { return entries_[p].prefix; }
    Route &route(std::uint32_t r) noexcept {
        return r & kOverflow ? overflow_[r & ~kOverflow] : entries_[r].home;
    }
    const Route &route(std::uint32_t r) const noexcept {
        return r & kOverflow ? overflow_[r & ~kOverflow] : entries_[r].home;
    }
    std::size_t prefix_slots() const noexcept { return entries_.size(); }
    std::size_t route_count() const noexcept { return route_count_; }
    std::size_t bytes() const noexcept;
    void swap(FamilyTable &other) noexcept;

private:
    static constexpr std::uint32_t kChild = 0x80000000u;
    static constexpr std::uint32_t kLeaf = 0x40000000u;
    static constexpr std::uint32_t kOverflow = 0x80000000u;
    static constexpr std::uint32_t kMaxPrefixes = (1u << 24) - 2;  // as a fallback holds them
    struct Entry {
        Prefix prefix;
        Route home;  // attr kNone: free
    };
    static constexpr std::uint8_t kFreeLen = 0xFF;  // a free prefix slot
    static constexpr std::uint32_t kHeader = 9;     // a node's header word and slot map
    static constexpr unsigned kSparse = 9;          // the first class of sparse nodes
    static constexpr unsigned kSparseRoom = 8;      // the most slots a sparse node tells
    using Slots = std::uint32_t[256];
    std::size_t slot_of(const std::uint8_t *addr, unsigned len) const noexcept;
    bool grow_index() noexcept;
    void unindex(std::uint32_t prefix) noexcept;
    std::uint32_t slot(std::uint32_t node, unsigned s) const noexcept;
    void expand(std::uint32_t node, Slots &slots) const noexcept;
    std::uint32_t pack(std::uint32_t node, const Slots &slots, bool &failed) noexcept;
    std::uint32_t set_slot(std::uint32_t node, unsigned s, std::uint32_t value,
                           bool &failed) noexcept;
    std::uint32_t set_sparse(std::uint32_t node, unsigned s, std::uint32_t value,
                             bool &failed) noexcept;
    void free_node(std::uint32_t node) noexcept;
    std::uint32_t uniform(std::uint32_t node) const noexcept;
    static bool holds(const Prefix &prefix, const std::uint8_t *addr) noexcept;
    std::uint32_t walk(const std::uint8_t *addr) const noexcept;
    std::uint32_t walk_popcnt(const std::uint8_t *addr) const noexcept;
    static bool plain(std::uint32_t v) noexcept { return (v & (kChild | kLeaf)) == 0; }
    void refall(std::uint32_t leaf, std::uint32_t value, unsigned len) noexcept;
    std::uint32_t collapse(std::uint32_t node, unsigned depth) noexcept;
    std::uint32_t spread(std::uint32_t node, unsigned first, unsigned count, std::uint32_t value,
                         unsigned len, bool &failed) noexcept;
    std::uint32_t unspread(std::uint32_t node, unsigned depth, unsigned first, unsigned count,
                           std::uint32_t old_value, std::uint32_t value, bool &failed) noexcept;
    std::uint32_t insert_into(std::uint32_t node, unsigned depth, const Prefix &prefix,
                              std::uint32_t value, bool &failed) noexcept;
    std::uint32_t remove_from(std::uint32_t node, unsigned depth, const Prefix &prefix,
                              std::uint32_t old_value, std::uint32_t value, bool &failed) noexcept;
    bool trie_insert(std::uint32_t prefix) noexcept;
    void trie_remove(std::uint32_t prefix, std::uint32_t replacement) noexcept;
    std::uint32_t build(const std::uint32_t *ids, std::size_t n, unsigned depth,
                        std::uint32_t inherited, bool &failed) noexcept;
    unsigned len_of(std::uint32_t value) const noexcept { return entries_[value - 1].prefix.len; }

    Array<Entry> entries_;
    Array<std::uint32_t> free_prefixes_;
    Array<std::uint32_t> index_;  // open addressing by (addr, len): prefix, kNone empty
    std::size_t index_used_ = 0;
    Array<Route> overflow_;
    std::uint32_t free_route_ = UINT32_MAX;  // free overflow routes, chained through next
    std::size_t route_count_ = 0;
    // The trie's nodes (route_trie.cc says how they are stored), by offset.
    // A slot: 0 none, prefix + 1, kLeaf | prefix, or kChild | node.
    Array<std::uint32_t> nodes_;
    Array<std::uint32_t> free_[13];  // free nodes by class (runs: 1 << class; sparse ones after)
    std::uint32_t root_ = UINT32_MAX;
    bool bulk_ = false;
    std::size_t length_counts_[K * 8 + 1] = {};  // prefixes of each length
};

}  // namespace adrsvc::kernel

#endif
