// Growable arrays and an address index for the kernel view, on malloc: a
// failed allocation is a status, never an abort, and nothing is thrown.
#ifndef ADRSVC_KERNEL_TABLE_H
#define ADRSVC_KERNEL_TABLE_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

namespace adrsvc::kernel {

// Asks the kernel to back a large block with huge pages where it may (a
// full route table is tens of MiB read at random: 4 KiB pages make most
// lookups miss the TLB too). Only advice: nothing changes when it cannot.
inline void use_huge_pages(void *block, std::size_t bytes) noexcept {
    constexpr std::size_t kLarge = std::size_t{4} << 20, kPage = 4096;
    if (bytes < kLarge) return;
    const auto start = (reinterpret_cast<std::uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kPage - 1);
    if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
}

// An array of trivially copyable T that grows by doubling.
template <class T>
class Array {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Array() = default;
    ~Array() { std::free(items_); }
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;

    std::size_t size() const noexcept { return size_; }
    T &operator[](std::size_t i) noexcept { return items_[i]; }
    const T &operator[](std::size_t i) const noexcept { return items_[i]; }
    std::size_t bytes() const noexcept { return capacity_ * sizeof(T); }

    bool reserve(std::size_t capacity) noexcept {
        if (capacity <= capacity_) return true;
        if (capacity > SIZE_MAX / sizeof(T)) return false;
        void *bigger = std::realloc(items_, capacity * sizeof(T));
        if (bigger == nullptr) return false;
        items_ = static_cast<T *>(bigger);
        capacity_ = capacity;
        use_huge_pages(items_, capacity * sizeof(T));
        return true;
    }
    // Makes room for one more at position at (0..size) and returns it.
    T *insert(std::size_t at) noexcept {
        if (size_ == capacity_ && !reserve(capacity_ == 0 ? 8 : capacity_ * 2)) return nullptr;
        std::memmove(items_ + at + 1, items_ + at, (size_ - at) * sizeof(T));
        ++size_;
        return items_ + at;
    }
    T *push() noexcept { return insert(size_); }
    void erase(std::size_t at) noexcept {
        std::memmove(items_ + at, items_ + at + 1, (size_ - at - 1) * sizeof(T));
        --size_;
    }
    void clear() noexcept { size_ = 0; }
    // Gives back the room past the items (kept when realloc cannot).
    void shrink_to_fit() noexcept {
        if (size_ == capacity_ || size_ == 0) return;
        void *exact = std::realloc(items_, size_ * sizeof(T));
        if (exact == nullptr) return;
        items_ = static_cast<T *>(exact);
        capacity_ = size_;
    }
    void swap(Array &other) noexcept {
        std::swap(items_, other.items_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    T *items_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

// The first position in a sorted array whose key(item) is not below key.
template <class T, class Key>
std::size_t lower_bound(const Array<T> &array, std::uint32_t key, Key &&key_of) noexcept {
    std::size_t low = 0, high = array.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (key_of(array[mid]) < key)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// An open-addressing index of entry numbers (UINT32_MAX: an empty slot),
// probed linearly from an entry's home slot, hash_of(entry) masked by the
// size, a power of two. Each of its entries is in it once.

// Doubles the index (64 slots at first), every entry placed again; false
// when memory runs out (the index stays as it was).
template <class HashOf>
bool grow_index(Array<std::uint32_t> &index, HashOf &&hash_of) noexcept {
    const std::size_t size = index.size() == 0 ? 64 : index.size() * 2;
    Array<std::uint32_t> old;
    old.swap(index);
    if (!index.reserve(size)) {
        old.swap(index);
        return false;
    }
    for (std::size_t i = 0; i < size; ++i) *index.push() = UINT32_MAX;
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (old[i] == UINT32_MAX) continue;
        std::size_t at = hash_of(old[i]) & (size - 1);
        while (index[at] != UINT32_MAX) at = (at + 1) & (size - 1);
        index[at] = old[i];
    }
    return true;
}

// Empties slot hole and moves the later entries of its run back over it,
// so that every entry stays reachable from its home slot.
template <class HashOf>
void erase_from_index(Array<std::uint32_t> &index, std::size_t hole, HashOf &&hash_of) noexcept {
    const std::size_t mask = index.size() - 1;
    index[hole] = UINT32_MAX;
    for (std::size_t i = (hole + 1) & mask; index[i] != UINT32_MAX; i = (i + 1) & mask) {
        const std::size_t home = hash_of(index[i]) & mask;
        // Whether home lies cyclically outside (hole, i]: then it may move.
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            index[hole] = index[i];
            index[i] = UINT32_MAX;
            hole = i;
        }
    }
}

}  // namespace adrsvc::kernel

#endif
