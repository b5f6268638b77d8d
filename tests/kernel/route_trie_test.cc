// The route table's longest-prefix trie against a plain search of its own
// prefixes: a seeded run of prefixes made and dropped (nested, adjacent,
// repeated, of every length, in both families), some loaded at once as a
// dump is, after each of which the trie names for every address asked the
// longest prefix that holds it. Built with the table's sources, so that it
// reaches the internal class.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernel/routes.h"
#include "kernel/view.h"

namespace {

using adrsvc::kernel::FamilyTable;
using adrsvc::kernel::kNone;

template <std::size_t K>
bool holds(const typename FamilyTable<K>::Prefix &p, const std::uint8_t *addr) {
    for (unsigned bit = 0; bit < p.len; ++bit) {
        const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
        if ((p.addr[bit / 8] & mask) != (addr[bit / 8] & mask)) return false;
    }
    return true;
}

// The longest live prefix holding addr, by looking at each.
template <std::size_t K>
std::uint32_t plain_longest(const FamilyTable<K> &table, const std::uint8_t *addr) {
    std::uint32_t best = kNone;
    for (std::uint32_t p = 0; p < table.prefix_slots(); ++p) {
        const auto &prefix = table.prefix(p);
        if (prefix.first == kNone || !holds<K>(prefix, addr)) continue;
        if (best == kNone || prefix.len > table.prefix(best).len) best = p;
    }
    return best;
}

// Addresses drawn near a few bases, so that prefixes nest and meet.
template <std::size_t K>
void draw(std::mt19937 &rng, std::uint8_t (&addr)[K]) {
    static const std::uint8_t bases[3][16] = {
        {10, 9, 1, 128}, {10, 9, 200, 0}, {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 1}};
    std::memcpy(addr, bases[rng() % 3], K);
    for (std::size_t i = 0; i < K; ++i)
        if (rng() % 4 == 0) addr[i] = static_cast<std::uint8_t>(rng());
}

template <std::size_t K>
void run(unsigned seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    FamilyTable<K> table;
    const bool bulk = seed % 2 == 0;
    if (bulk) table.begin_bulk();
    std::vector<std::uint32_t> live;
    for (int step = 0; step < 600; ++step) {
        std::uint8_t addr[K];
        draw<K>(rng, addr);
        if (bulk && step == 200) {
            ASSERT_TRUE(table.end_bulk());
        }
        const bool loading = bulk && step < 200;
        if (loading || live.empty() || rng() % 3 != 0) {
            // Lengths crowd at the byte boundaries, where the nodes part.
            const unsigned len = rng() % 2 ? (rng() % (K + 1)) * 8 : rng() % (K * 8 + 1);
            const std::uint32_t p = table.make(addr, len);
            ASSERT_NE(p, kNone);
            if (table.prefix(p).first == kNone) live.push_back(p);
            table.prefix(p).first = 0;  // holds a route
        } else {
            const std::size_t at = rng() % live.size();
            table.prefix(live[at]).first = kNone;
            table.drop_if_empty(live[at]);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (loading) continue;
        for (int probe = 0; probe < 20; ++probe) {
            std::uint8_t asked[K];
            draw<K>(rng, asked);
            ASSERT_EQ(table.longest(asked), plain_longest(table, asked)) << "step " << step;
        }
    }
}

// Fixed runs where a node or a prefix alone below a slot folds into its
// parent's slot: each step makes ("+") or drops ("-") a prefix, and every
// address of 10.9.0.0/16 at a step of 7 is asked after it.
TEST(RouteTrie, FoldsAndUnfoldsWithoutLosingAPrefix) {
    struct Step {
        char op;
        std::uint8_t addr[4];
        unsigned len;
    };
    const std::vector<std::vector<Step>> runs = {
        // Two halves fill a node under a /24 and a /16; the /16 goes, then
        // one half.
        {{'+', {10, 9, 0, 0}, 16},
         {'+', {10, 9, 1, 0}, 24},
         {'+', {10, 9, 1, 128}, 25},
         {'+', {10, 9, 1, 0}, 25},
         {'-', {10, 9, 0, 0}, 16},
         {'-', {10, 9, 1, 0}, 25}},
        // A /32 and a /29 inside a /22: a node of three values is no leaf.
        {{'+', {10, 9, 1, 0}, 32},
         {'+', {10, 9, 1, 0}, 29},
         {'+', {10, 9, 0, 0}, 22},
         {'+', {0, 0, 0, 0}, 1},
         {'-', {0, 0, 0, 0}, 1},
         {'-', {10, 9, 1, 0}, 29}},
        // A prefix alone, then nested ones below and above it, dropped in turn.
        {{'+', {10, 9, 200, 0}, 26},
         {'+', {10, 9, 200, 0}, 30},
         {'+', {10, 9, 0, 0}, 17},
         {'+', {10, 9, 200, 0}, 24},
         {'-', {10, 9, 200, 0}, 26},
         {'-', {10, 9, 0, 0}, 17},
         {'-', {10, 9, 200, 0}, 24},
         {'+', {10, 9, 200, 64}, 26}},
    };
    for (std::size_t r = 0; r < runs.size(); ++r) {
        SCOPED_TRACE(r);
        FamilyTable<4> table;
        for (std::size_t i = 0; i < runs[r].size(); ++i) {
            const Step &step = runs[r][i];
            if (step.op == '+') {
                const std::uint32_t p = table.make(step.addr, step.len);
                ASSERT_NE(p, kNone);
                table.prefix(p).first = 0;
            } else {
                const std::uint32_t p = table.find(step.addr, step.len);
                ASSERT_NE(p, kNone);
                table.prefix(p).first = kNone;
                table.drop_if_empty(p);
            }
            for (unsigned a = 0; a < 65536; a += 7) {
                const std::uint8_t asked[4] = {10, 9, static_cast<std::uint8_t>(a >> 8),
                                               static_cast<std::uint8_t>(a)};
                ASSERT_EQ(table.longest(asked), plain_longest(table, asked))
                    << "step " << i << ", 10.9." << (a >> 8) << "." << (a & 255);
            }
        }
    }
}

TEST(RouteTrie, NamesTheLongestPrefixAfterEveryChange) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        run<4>(seed);
        run<16>(seed);
    }
}

}  // namespace
