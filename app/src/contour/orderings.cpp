/*
 * Each sort states its order in a comparator over indices or branches; doubles are compared
 * through an integer rank, because a plain < gives no valid sort order once a NaN is among the
 * keys.
 */
#include "contour/orderings.hpp"

#include <algorithm>
#include <bit>

namespace corv {

// -0 has only its sign bit set and maps to 0x7FFFFFFFFFFFFFFF, one below +0 at 0x8000000000000000.
std::uint64_t total_order_rank(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    // Negative values reverse their magnitude order; positive ones move above all negative ones.
    return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

void sort_indices_by_key(std::span<std::uint32_t> indices, std::span<const std::uint64_t> keys) {
    std::sort(indices.begin(), indices.end(), [keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
}

void sort_skeleton_branches(std::vector<SkeletonBranch>& branches) {
    std::stable_sort(branches.begin(), branches.end(), [](const SkeletonBranch& a, const SkeletonBranch& b) {
        if (a.size() != b.size()) return a.size() > b.size();
        return a < b;
    });
}

void sort_by_key_index_f64(std::span<std::uint64_t> indices, std::span<const double> keys) {
    std::stable_sort(indices.begin(), indices.end(), [keys](std::uint64_t a, std::uint64_t b) {
        return total_order_rank(keys[a]) < total_order_rank(keys[b]);
    });
}

}  // namespace corv
