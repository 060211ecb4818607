/*
 * Checks the orders the sorting helpers give: index lists sorted by a double or an unsigned key
 * looked up through the index, and skeleton branches sorted among themselves. Each sort works in
 * place, so the tests fill a list, sort it and compare the result, with ties, signed zeros, NaNs
 * and empty lists among the inputs.
 */
#include "contour/orderings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corv {
namespace {

// Starts from 0, 1, 2 and so on, so the result reads as the keys' indices from smallest key to
// largest.
std::vector<std::uint64_t> order_f64(const std::vector<double>& keys) {
    std::vector<std::uint64_t> idx(keys.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    sort_by_key_index_f64(idx, keys);
    return idx;
}

TEST(Orderings, TotalOrderOfDoubles) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(order_f64({+0.0, -0.0}), (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(order_f64({nan, 1.0, -inf}), (std::vector<std::uint64_t>{2, 1, 0}));
    EXPECT_EQ(order_f64({2.0, 1.0, 2.0}), (std::vector<std::uint64_t>{1, 0, 2}));
    // NaNs with the sign bit set come before minus infinity, and the two of them, at 1 and 4, stay
    // in index order.
    EXPECT_EQ(order_f64({inf, -nan, 5.0, -1e-300, std::copysign(nan, -1.0), -inf}),
              (std::vector<std::uint64_t>{1, 4, 5, 3, 2, 0}));
    EXPECT_EQ(order_f64({}), (std::vector<std::uint64_t>{}));
    EXPECT_EQ(order_f64({nan}), (std::vector<std::uint64_t>{0}));
}

TEST(Orderings, SkeletonBranches) {
    std::vector<SkeletonBranch> b = {{5}, {1, 3}, {1, 2}};
    sort_skeleton_branches(b);
    EXPECT_EQ(b, (std::vector<SkeletonBranch>{{1, 2}, {1, 3}, {5}}));
    b = {{4, 9}, {4, 2}};
    sort_skeleton_branches(b);
    EXPECT_EQ(b, (std::vector<SkeletonBranch>{{4, 2}, {4, 9}}));
    // Unsigned comparison of pixel indices.
    b = {{std::uint64_t{1} << 63}, {7}};
    sort_skeleton_branches(b);
    EXPECT_EQ(b.front(), SkeletonBranch{7});
    std::vector<SkeletonBranch> empty;
    sort_skeleton_branches(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(Orderings, IndicesByUnsignedKey) {
    const std::vector<std::uint64_t> keys = {std::uint64_t{1} << 63, 1, 40};
    std::vector<std::uint32_t> idx = {0, 1, 2};
    sort_indices_by_key(idx, keys);
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{1, 2, 0}));
    // The list may name only some of the keys: the 2 here stands for keys[2].
    std::vector<std::uint32_t> one = {2};
    sort_indices_by_key(one, keys);
    EXPECT_EQ(one, std::vector<std::uint32_t>{2});
}

}  // namespace
}  // namespace corv
