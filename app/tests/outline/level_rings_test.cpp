#include "outline/level_rings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "outline/mask_distance.hpp"
#include "mask_fixtures.hpp"

namespace corv {
namespace {

bool has_point(const Ring& ring, OutlinePoint p) {
    return std::any_of(ring.begin(), ring.end(),
                       [&](const OutlinePoint& q) { return std::fabs(q.x - p.x) < 1e-12 && std::fabs(q.y - p.y) < 1e-12; });
}

TEST(LevelRings, SinglePixelGivesFourMidpoints) {
    // 5 x 4 pixels on a 10 x 12 mm frame: sx = 2, sy = 3.
    std::vector<double> field(20, 0.0);
    const double c = 2, r = 1;
    field[1 * 5 + 2] = 1.0;
    const std::vector<Ring> rings = extract_level_rings(field, 5, 4, 10, 12, 0.5, 0);
    ASSERT_EQ(rings.size(), 1u);
    ASSERT_EQ(rings[0].size(), 4u);
    const double sx = 2, sy = 3;
    for (OutlinePoint p : {OutlinePoint{c * sx, (r + 0.5) * sy}, OutlinePoint{(c + 0.5) * sx, r * sy},
                           OutlinePoint{(c + 1) * sx, (r + 0.5) * sy}, OutlinePoint{(c + 0.5) * sx, (r + 1) * sy}})
        EXPECT_TRUE(has_point(rings[0], p)) << p.x << "," << p.y;
}

TEST(LevelRings, CornerContactJoinsThroughTheSaddle) {
    std::vector<double> field(16, 0.0);
    field[1 * 4 + 1] = 1.0;
    field[2 * 4 + 2] = 1.0;
    std::vector<Ring> rings = extract_level_rings(field, 4, 4, 4, 4, 0.5, 0);
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(rings[0].size(), 8u);
    // The other diagonal as well (case 10).
    std::fill(field.begin(), field.end(), 0.0);
    field[1 * 4 + 2] = 1.0;
    field[2 * 4 + 1] = 1.0;
    rings = extract_level_rings(field, 4, 4, 4, 4, 0.5, 0);
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(rings[0].size(), 8u);
    // A saddle centre below the level keeps the pixels apart.
    rings = extract_level_rings(field, 4, 4, 4, 4, 0.6, 0);
    EXPECT_EQ(rings.size(), 2u);
}

TEST(LevelRings, BorderShapesCloseAndClampOntoTheFrame) {
    test::Mask m(6, 5);
    m.box(0, 0, 6, 5);
    const std::vector<double> field = distance_transform_mask(m.bits, 6, 5);
    std::vector<Ring> rings = extract_level_rings(field, 6, 5, 60, 50, 0.5, 0);
    ASSERT_EQ(rings.size(), 1u);
    double min_x = 1e9, max_x = -1e9;
    for (const OutlinePoint& p : rings[0]) {
        EXPECT_GE(p.x, 0.0);
        EXPECT_LE(p.x, 60.0);
        EXPECT_GE(p.y, 0.0);
        EXPECT_LE(p.y, 50.0);
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
    }
    EXPECT_EQ(min_x, 0.0);
    EXPECT_EQ(max_x, 60.0);
    // With a margin every point lies inside the margin frame.
    rings = extract_level_rings(field, 6, 5, 60, 50, 1.5, 12);
    ASSERT_EQ(rings.size(), 1u);
    for (const OutlinePoint& p : rings[0]) {
        EXPECT_GE(p.x, 12.0);
        EXPECT_LE(p.x, 48.0);
        EXPECT_GE(p.y, 12.0);
        EXPECT_LE(p.y, 38.0);
    }
    // A frame narrower than twice the margin: crossed bounds give the upper one, nothing undefined.
    rings = extract_level_rings(field, 6, 5, 60, 50, 0.5, 40);
    ASSERT_EQ(rings.size(), 1u);
    for (const OutlinePoint& p : rings[0]) EXPECT_EQ(p, (OutlinePoint{20, 10}));
}

TEST(LevelRings, WeldingByRoundedKeys) {
    RingGraph g;
    const std::uint32_t a = intern_ring_vertex(g, {1.0000004, 2.0});
    const std::uint32_t b = intern_ring_vertex(g, {0.9999996, 2.0000004});
    EXPECT_EQ(a, b);
    EXPECT_EQ(g.points[a], (OutlinePoint{1.0000004, 2.0}));  // the first point stays
    const std::uint32_t c = intern_ring_vertex(g, {1.0000006, 2.0});
    EXPECT_NE(a, c);
    add_segment_edge(g, {1.0000004, 2.0}, {1.0, 2.0});  // same vertex: no edge
    EXPECT_TRUE(g.edges.empty());
    add_segment_edge(g, {1.0, 2.0}, {1.0000006, 2.0});
    const RingAdjacency adj = ring_adjacency(g);
    EXPECT_EQ(std::vector<std::uint32_t>(adj.neighbours(a).begin(), adj.neighbours(a).end()), (std::vector<std::uint32_t>{c}));
    EXPECT_EQ(std::vector<std::uint32_t>(adj.neighbours(c).begin(), adj.neighbours(c).end()), (std::vector<std::uint32_t>{a}));

    EXPECT_EQ(ring_vertex_key({NAN, -2.5e-6}), (RingVertexKey{0, -3}));
    EXPECT_EQ(ring_vertex_key({1e300, -1e300}), (RingVertexKey{INT64_MAX, INT64_MIN}));
}

TEST(LevelRings, VertexTableFindsEveryKeyAcrossGrowthAndLayouts) {
    // Keys in rows as a tracing makes them, clustered ones sharing a layout column, negative and
    // saturated ones: each must find the id it was first filed with, whatever the layout, through
    // several doublings of the table, checked against a plain map.
    struct Case {
        const char* name;
        int x_shift;
        int y_shift;
        std::int64_t step;  // key units between neighbouring keys of a row
    };
    const Case cases[] = {
        {"pixel layout", 16, 16, 100000}, {"no layout", 0, 0, 100000}, {"coarse layout", 62, 62, 3},
        {"keys closer than a column", 20, 20, 7}, {"odd shifts", 5, 33, 999983},
    };
    for (const Case& c : cases) {
        RingVertexIndex index;
        index.set_layout(c.x_shift, c.y_shift);
        std::map<std::pair<std::int64_t, std::int64_t>, std::uint32_t> reference;
        std::uint32_t next = 0;
        auto file = [&](RingVertexKey key) {
            bool added = false;
            const std::uint32_t id = index.insert(key, next, added);
            const auto [it, fresh] = reference.try_emplace({key.x, key.y}, next);
            EXPECT_EQ(added, fresh) << c.name;
            EXPECT_EQ(id, it->second) << c.name;
            if (added) ++next;
        };
        for (int pass = 0; pass < 2; ++pass) {  // the second pass finds them all again
            for (std::int64_t row = -40; row < 40; ++row)
                for (std::int64_t col = -60; col < 60; ++col) file({col * c.step + (row & 3), row * c.step});
            for (const std::int64_t v : {INT64_MIN, INT64_MAX, std::int64_t{0}}) file({v, -v / 2});
        }
        EXPECT_EQ(next, reference.size()) << c.name;
    }
}

TEST(LevelRings, NothingBelowTheLevelAndLongestFirst) {
    std::vector<double> field(100, 0.3);
    EXPECT_TRUE(extract_level_rings(field, 10, 10, 10, 10, 0.5, 0).empty());
    EXPECT_TRUE(extract_level_rings({}, 0, 0, 10, 10, 0.5, 0).empty());
    test::Mask m(30, 20);
    m.box(2, 2, 5, 5);
    m.box(10, 3, 20, 15);
    m.box(24, 2, 27, 5);
    const std::vector<double> f = distance_transform_mask(m.bits, 30, 20);
    const std::vector<Ring> rings = extract_level_rings(f, 30, 20, 30, 20, 0.5, 0);
    ASSERT_EQ(rings.size(), 3u);
    EXPECT_GT(ring_box(rings[0]).min_x, 9.0);  // the big box first
    // The two equal small boxes keep the order their walks started in (left one first).
    EXPECT_LT(ring_box(rings[1]).min_x, 6.0);
    EXPECT_GT(ring_box(rings[2]).min_x, 23.0);
}

}  // namespace
}  // namespace corv
