/*
 * Checks CellMap, which keeps a list of indices for each Fixed4CellKey, by replaying one random
 * sequence of appends and removals on it and on a std::map, then by storing keys too large for 64
 * bits. The generator's seed is fixed, so a failing step comes back on the next run.
 */
#include "outline/cell_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace corv {
namespace {

using Key = std::pair<long long, long long>;

// Sorts a copy of the span, so the tests compare which indices a cell holds and not their order.
std::vector<std::size_t> sorted(std::span<const std::size_t> s) {
    std::vector<std::size_t> v(s.begin(), s.end());
    std::sort(v.begin(), v.end());
    return v;
}

// Random appends and removals on a small key range (long probe runs, spilled lists, erased cells)
// against an ordered map of lists.
TEST(CellMap, AgreesWithAReferenceMap) {
    std::mt19937_64 rng(3);
    std::uniform_int_distribution<int> coord(-6, 6);
    CellMap map;
    std::map<Key, std::vector<std::size_t>> ref;
    std::size_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        const Key k{coord(rng), coord(rng)};
        const Fixed4CellKey ck{k.first, k.second};
        // ref[k] inserts an empty list for an unknown key, but the step then appends and fills it
        // at once, so the lookup leaves no stray key to upset the size comparison.
        if (rng() % 3 != 0 || ref[k].empty()) {
            map.append(ck, next);
            ref[k].push_back(next++);
        } else {
            std::vector<std::size_t>& list = ref[k];
            const std::size_t victim = list[rng() % list.size()];
            const bool drop = rng() % 2 == 0;
            ASSERT_TRUE(map.remove(ck, victim, drop));
            list.erase(std::find(list.begin(), list.end(), victim));
            // With drop false an emptied cell stays in both maps and still counts in size().
            if (drop && list.empty()) ref.erase(k);
        }
        if (step % 97 == 0) {
            ASSERT_EQ(map.size(), ref.size());
            for (const auto& [key, list] : ref) {
                ASSERT_TRUE(map.contains(Fixed4CellKey{key.first, key.second}));
                ASSERT_EQ(sorted(map.find(Fixed4CellKey{key.first, key.second})), sorted(list));
            }
        }
    }
    EXPECT_FALSE(map.remove(Fixed4CellKey{100, 100}, 0, true));
    EXPECT_TRUE(map.find(Fixed4CellKey{100, 100}).empty());
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(map.find(Fixed4CellKey{0, 0}).empty());
}

TEST(CellMap, HugeKeysAreDistinct) {
    CellMap map;
    const Fixed4CellKey a{kI128Max, 0};
    const Fixed4CellKey b{kI128Min, 0};
    // The low 64 bits of 2^64 are all zero, so a map that cut its keys to 64 bits would merge this
    // cell with (0, 0).
    const Fixed4CellKey c{static_cast<i128>(1) << 64, 0};
    map.append(a, 1);
    map.append(b, 2);
    map.append(c, 3);
    map.append(Fixed4CellKey{0, 0}, 4);
    EXPECT_EQ(sorted(map.find(a)), std::vector<std::size_t>{1});
    EXPECT_EQ(sorted(map.find(b)), std::vector<std::size_t>{2});
    EXPECT_EQ(sorted(map.find(c)), std::vector<std::size_t>{3});
    EXPECT_EQ(sorted(map.find(Fixed4CellKey{0, 0})), std::vector<std::size_t>{4});
}

}  // namespace
}  // namespace corv
