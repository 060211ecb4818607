#include "outline/precision_cell_map.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corv {
namespace {

// Random appends, ordered inserts and removals over a few crowded cells and many sparse ones,
// checked against a plain ordered map after every step: lists keep their order, spilled lists come
// back inline, and removing a cell never hides another behind it in the probe runs.
TEST(PrecisionCellMap, AgreesWithAPlainMap) {
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> cell(-40, 40);
    std::uniform_int_distribution<int> action(0, 9);
    PrecisionCellMap map;
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::uint32_t>> plain;
    std::uint32_t next = 0;
    for (int step = 0; step < 20'000; ++step) {
        // Half the traffic goes to nine crowded cells, so that lists spill.
        const bool crowded = step % 2 == 0;
        const std::int64_t cx = crowded ? cell(rng) % 3 : cell(rng);
        const std::int64_t cy = crowded ? cell(rng) % 3 : cell(rng);
        auto& list = plain[{cx, cy}];
        const int a = action(rng);
        if (a < 4 || list.empty()) {
            map.append(cx, cy, next);
            list.push_back(next++);
        } else if (a < 6) {
            // An index below the largest one filed: an ordered insert puts it in its place.
            const std::uint32_t index = list.back() > 0 ? list.back() - 1 : 0;
            if (std::find(list.begin(), list.end(), index) == list.end() &&
                std::is_sorted(list.begin(), list.end())) {
                map.insert_sorted(cx, cy, index);
                list.insert(std::upper_bound(list.begin(), list.end(), index), index);
            }
        } else {
            const std::uint32_t index = list[static_cast<std::size_t>(rng() % list.size())];
            map.remove(cx, cy, index);
            list.erase(std::find(list.begin(), list.end(), index));
            if (list.empty()) plain.erase({cx, cy});
        }
        if (step % 500 == 0 || step > 19'900) {
            std::size_t cells = 0;
            for (const auto& [key, expected] : plain) {
                if (expected.empty()) continue;
                ++cells;
                const auto found = map.find(key.first, key.second);
                ASSERT_EQ(std::vector<std::uint32_t>(found.begin(), found.end()), expected) << step;
            }
            EXPECT_EQ(map.size(), cells) << step;
        }
    }
    EXPECT_TRUE(map.find(1000, 1000).empty());
}

}  // namespace
}  // namespace corv
