#pragma once
// The mixed clean-up judged over every pair, in the order the edit judges stones: what the grid
// pass must keep, for the property test and the benchmark's bound.

#include <cstdint>
#include <vector>

#include "project/stone_array_edits.hpp"

namespace corv::test {

inline std::vector<std::size_t> mixed_keepers_by_pairs(const std::vector<MixedCleanupStone>& stones, std::int64_t gap,
                                                       MixedCleanupMode mode) {
    const auto close = [&](std::size_t i, std::size_t j, bool overlap) {
        const std::int64_t dx = stones[i].x2 - stones[j].x2;
        const std::int64_t dy = stones[i].y2 - stones[j].y2;
        const std::int64_t d2 = dx * dx + dy * dy;
        const std::int64_t s = stones[i].hole + stones[j].hole + 2 * gap;
        return overlap ? d2 < s * s : 4 * d2 <= 25 * s * s;
    };
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < stones.size(); ++i) {
        bool met = false;
        if (mode == MixedCleanupMode::remove_overlap) {
            for (const std::size_t j : kept) met = met || close(i, j, true);
            if (!met) kept.push_back(i);
        } else {
            for (std::size_t j = 0; j < stones.size() && !met; ++j) met = j != i && close(i, j, false);
            if (met) kept.push_back(i);
        }
    }
    return kept;
}

}  // namespace corv::test
