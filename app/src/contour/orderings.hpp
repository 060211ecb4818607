#pragma once
// The three sorts of the contour family, each with an explicit key and tie rule so that layouts never
// depend on the sorting algorithm or on thread timing.

#include <cstdint>
#include <span>
#include <vector>

namespace corv {

// A branch of a thinned mask: pixel indices in walking order.
using SkeletonBranch = std::vector<std::uint64_t>;

// Ascending by keys[index] (unsigned); equal keys in any order.
void sort_indices_by_key(std::span<std::uint32_t> indices, std::span<const std::uint64_t> keys);
// Longer branches first; equal lengths in ascending lexicographic order of their pixel indices;
// identical branches keep their input order.
void sort_skeleton_branches(std::vector<SkeletonBranch>& branches);
// Ascending by keys[index] in the IEEE 754 totalOrder (-NaN < -inf < ... < -0 < +0 < ... < +inf <
// +NaN); identical keys keep their input order.
void sort_by_key_index_f64(std::span<std::uint64_t> indices, std::span<const double> keys);

// The position of a double in the totalOrder, as an unsigned integer.
std::uint64_t total_order_rank(double value);

}  // namespace corv
