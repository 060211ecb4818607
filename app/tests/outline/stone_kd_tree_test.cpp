/*
 * Checks the nearest-stone search over a k-d tree, and the connectivity test for link graphs.
 * Building the tree turns a list of centres into nodes with the root at index 0, and the search
 * narrows a running best answer while it walks down from there. Equal distances go to the smaller
 * index, so results do not depend on the shape of the tree; a plain scan over random data confirms
 * this.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "outline/ring.hpp"
#include "outline/stone_kd_tree.hpp"

namespace corv {
namespace {

// The default best has an infinite distance and the largest index, so the first real centre
// replaces it. The walk starts at node 0, which an empty tree does not have, so the tree must hold
// at least one centre.
NearestStone query(const StoneKdTree& t, double x, double y) {
    NearestStone best;
    best.x = x;
    best.y = y;
    nearest_stone_distance(t, 0, x, y, best);
    return best;
}

TEST(StoneKdTree, OneCentreIsOneLeaf) {
    const std::vector<OutlinePoint> c = {{3, 4}};
    const StoneKdTree t = build_stone_kd_tree(c);
    ASSERT_EQ(t.nodes.size(), 1u);
    EXPECT_FALSE(t.nodes[0].split);
    const NearestStone b = query(t, 0, 0);
    EXPECT_EQ(b.index, 0u);
    EXPECT_DOUBLE_EQ(b.distance, 5.0);
    EXPECT_TRUE(build_stone_kd_tree({}).nodes.empty());
}

TEST(StoneKdTree, NineOnALineSplitAlongY) {
    std::vector<OutlinePoint> c;
    // The centres go in from y = 8 down to 0 and share one x, so only a sort along y can give the
    // halves 0..3 and 4..8.
    for (int i = 8; i >= 0; --i) c.push_back({1.0, static_cast<double>(i)});
    const StoneKdTree t = build_stone_kd_tree(c);
    ASSERT_EQ(t.nodes.size(), 3u);
    EXPECT_TRUE(t.nodes[0].split);
    const KdNode& l = t.nodes[t.nodes[0].left];
    const KdNode& r = t.nodes[t.nodes[0].right];
    EXPECT_EQ(l.end - l.start, 4u);
    EXPECT_EQ(r.end - r.start, 5u);
    EXPECT_EQ(l.max_y, 3.0);  // sorted along y
    EXPECT_EQ(r.min_y, 4.0);
    EXPECT_EQ(t.nodes[0].left, 1u);  // node, then its left subtree
}

TEST(StoneKdTree, EqualDistancesGoToTheSmallerIndexAndNaNIsNeverTaken) {
    // Twenty centres so that the two equal ones land in different leaves; the larger index comes
    // first in the list order of the nearer-first walk.
    std::vector<OutlinePoint> c;
    // These fillers are over 140 away from the query; they only force the tree to split.
    for (int i = 0; i < 20; ++i) c.push_back({100.0 + i, 100.0});
    c[15] = {-1, 0};  // index 15 left of the query
    c[3] = {1, 0};    // index 3 right of the query
    c.push_back({NAN, 0.0});
    c.push_back({0.0, NAN});
    const StoneKdTree t = build_stone_kd_tree(c);
    const NearestStone b = query(t, 0, 0);
    // Both centres are exactly 1 away. A walk that skipped a subtree whose bound equals the best
    // distance so far could miss index 3 after finding 15.
    EXPECT_EQ(b.index, 3u);
    EXPECT_EQ(b.distance, 1.0);
    // Only NaN centres: the answer stays unchanged.
    const std::vector<OutlinePoint> nans = {{NAN, 1}, {1, NAN}};
    const StoneKdTree tn = build_stone_kd_tree(nans);
    const NearestStone bn = query(tn, 0, 0);
    EXPECT_EQ(bn.index, std::numeric_limits<std::size_t>::max());
    EXPECT_TRUE(std::isinf(bn.distance));
}

TEST(StoneKdTree, NearestMatchesABruteForceScan) {
    // The fixed seed repeats the same centres and queries on each run with the same library.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0, 100);
    std::vector<OutlinePoint> c(2000);
    for (auto& p : c) p = {std::round(u(rng) * 4) / 4, std::round(u(rng) * 4) / 4};  // many equal distances
    const StoneKdTree t = build_stone_kd_tree(c);
    for (int q = 0; q < 10000; ++q) {
        const double x = std::round(u(rng) * 4) / 4;
        const double y = std::round(u(rng) * 4) / 4;
        double bd = INFINITY;
        std::size_t bi = 0;
        for (std::size_t i = 0; i < c.size(); ++i) {
            const double d = safe_hypot(x - c[i].x, y - c[i].y);  // the tree's own length
            // The strict comparison keeps the first, and so the smallest, index among equal
            // distances, which is the tree's rule as well.
            if (d < bd) {
                bd = d;
                bi = i;
            }
        }
        const NearestStone b = query(t, x, y);
        ASSERT_EQ(b.index, bi) << x << " " << y;
        ASSERT_NEAR(b.distance, bd, 1e-12);
    }
}

TEST(GraphIsConnected, Table) {
    using E = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_TRUE(graph_is_connected(0, E{}));
    EXPECT_TRUE(graph_is_connected(1, E{}));
    EXPECT_FALSE(graph_is_connected(2, E{}));
    EXPECT_TRUE(graph_is_connected(3, E{{0, 1}, {1, 2}}));
    // The edge to index 5 is out of range and joins nothing, so point 2 stays alone.
    EXPECT_FALSE(graph_is_connected(3, E{{0, 1}, {0, 5}}));
    // Reversed, repeated and self-joining edges do no harm.
    EXPECT_TRUE(graph_is_connected(3, E{{2, 1}, {1, 1}, {0, 1}, {0, 1}}));
}

}  // namespace
}  // namespace corv
