/*
 * Checks the test of whether a link stays inside a region within a tolerance t, which has a plain
 * form over rings and an indexed form over a prepared shape. Both forms must give the same
 * verdict, so the table and the random links go through the plain form and through shapes built
 * with and without the row option. The steps beneath, collecting crossing parameters along the
 * link and merging near-equal ones, are checked on small inputs with exact results. The memo test
 * covers state kept in the index between queries, so its calls depend on their order.
 */
#include "outline/segment_containment.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "outline_fixtures.hpp"

namespace corv {
namespace {

using test::circle;
using test::rect;

struct Region {
    Ring outer;
    std::vector<Ring> holes;
};

TEST(SegmentContainment, AcceptanceTable) {
    // With t = 1 the distances in the table read directly as multiples of t. Outside the outer
    // ring a link is accepted at 0.3 and refused at 0.33, while inside a hole the limit is
    // tighter: 0.19 passes and 0.21 does not.
    const double t = 1;
    const Region square{rect(0, 0, 10, 10), {}};
    const Region holed{rect(0, 0, 10, 10), {rect(4, 4, 6, 6)}};
    auto round_hole = [](double diameter) { return Region{rect(0, 0, 10, 10), {circle(5, 5, diameter / 2, 256)}}; };
    // A narrow bay open to the outside, cut into the top edge: the part of a link across it lies outside
    // the outer ring, at most half the bay's width from the boundary.
    auto bay = [](double width) {
        // For width 0.6 the bay runs from x = 4.7 to 5.3 and down to y = 8. A link at y = 9 is
        // then furthest out at (5, 9), 0.3 from either wall and 1 from the floor.
        const double l = 5 - width / 2;
        const double r = 5 + width / 2;
        return Region{Ring{{0, 0}, {10, 0}, {10, 10}, {r, 10}, {r, 8}, {l, 8}, {l, 10}, {0, 10}}, {}};
    };
    // A ring of two points encloses no area; the table expects a link far away from it to be
    // accepted, so such an outer ring does not restrict it.
    const Region two_point{Ring{{0, 0}, {1, 1}}, {}};
    struct Case {
        const char* what;
        Region region;
        double x0, y0, x1, y1;
        bool expected;
    };
    const Case cases[] = {
        {"wholly inside", square, 1, 1, 3, 2, true},
        {"ends 0.3 t outside the outer ring", square, 5, 9, 5, 10.3, true},
        {"ends 0.33 t outside the outer ring", square, 5, 9, 5, 10.33, false},
        {"enters a hole by 0.19 t", holed, 5, 2, 5, 4.19, true},
        {"enters a hole by 0.21 t", holed, 5, 2, 5, 4.21, false},
        {"zero length inside a hole near its edge", holed, 5, 4.15, 5, 4.15, true},
        {"zero length deep inside a hole", holed, 5, 5, 5, 5, false},
        {"zero length outside, within reach", square, 10.3, 5, 10.3, 5, true},
        {"zero length outside, beyond reach", square, 10.33, 5, 10.33, 5, false},
        {"zero length inside", square, 5, 5, 5, 5, true},
        {"across a round hole of diameter 0.5 t", round_hole(0.5), 3, 5, 7, 5, false},
        {"across a round hole of diameter 0.3 t", round_hole(0.3), 3, 5, 7, 5, true},
        {"across a bay 0.3 t from the boundary", bay(0.6), 1, 9, 9, 9, true},
        {"across a bay 0.35 t from the boundary", bay(0.7), 1, 9, 9, 9, false},
        {"two-point outer ring", two_point, 50, 50, -80, 3, true},
        {"along a boundary edge", square, 0, 0, 10, 0, true},
        {"along part of a boundary edge", square, 2, 10, 8, 10, true},
        {"through two vertices of the outer ring", Region{Ring{{0, -1}, {1, 0}, {0, 1}, {-1, 0}}, {}}, -1, 0, 1, 0,
         true},
        {"far outside", square, 20, 20, 30, 30, false},
    };
    for (const Case& c : cases) {
        const OutlineShape tree{c.region.outer, c.region.holes,
                                build_region_index(c.region.outer, c.region.holes, false)};
        const OutlineShape rows{c.region.outer, c.region.holes,
                                build_region_index(c.region.outer, c.region.holes, true)};
        EXPECT_EQ(segment_inside_rings(c.x0, c.y0, c.x1, c.y1, c.region.outer, c.region.holes, t), c.expected)
            << c.what;
        EXPECT_EQ(segment_inside_shape(tree, c.x0, c.y0, c.x1, c.y1, t), c.expected) << c.what;
        EXPECT_EQ(segment_inside_shape(rows, c.x0, c.y0, c.x1, c.y1, t), c.expected) << c.what;
    }
}

TEST(SegmentContainment, CrossingsAtAVertexComeFromBothEdges) {
    const Ring diamond{{0, -1}, {1, 0}, {0, 1}, {-1, 0}};
    const LinkGeometry link(-2, 0, 2, 0);
    std::vector<double> found;
    // The parameters run from 0 to 1 along the link. It is 4 long and starts at x = -2, so the
    // vertex at x = -1 lies at 1/4 and the one at x = 1 at 3/4, both exact in binary.
    collect_ring_crossings(link.crossing_box(), link, found, diamond);
    // Each of the two vertices on the link is reported by both of its edges.
    ASSERT_EQ(found.size(), 4u);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found[0], 0.25);
    EXPECT_EQ(found[1], 0.25);
    EXPECT_EQ(found[2], 0.75);
    EXPECT_EQ(found[3], 0.75);
    // The tree collects the same parameters.
    const OutlineShape shape = build_shape_index(diamond, {});
    std::vector<double> tree;
    RingBox b = link.crossing_box();
    collect_tree_crossings(shape, 0, b, link.crossing_box(), link, tree);
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(tree, found);
    // A ring whose box misses the link gives nothing.
    std::vector<double> none;
    collect_ring_crossings(link.crossing_box(), link, none, rect(5, 5, 6, 6));
    EXPECT_TRUE(none.empty());
}

TEST(SegmentContainment, MergeCrossings) {
    struct Case {
        std::vector<double> in;
        std::vector<double> out;
    };
    const Case cases[] = {
        {{0, 1, 0.5000005, 0.5}, {0, 0.5, 1}},          // within 1e-6: the smaller stays
        {{0, 1, 0.5, 0.500002}, {0, 0.5, 0.500002, 1}},  // 2e-6 apart: both stay
        {{0, 1, 5e-7}, {0, 1}},                          // disappears into 0
        {{0, 1, 0.9999995}, {0, 0.9999995}},             // takes the place of 1.0, which is not appended again
        {{0, 1, 0.999998}, {0, 0.999998, 1}},
        {{0, 1, 0.3, 0.3, 0.3}, {0, 0.3, 1}},
    };
    for (const Case& c : cases) {
        // merge_crossings works in place, so the input is copied first. The inputs start with the
        // link's ends 0 and 1 and need not be sorted: in the first row 0.5000005 comes before 0.5
        // and still gives way to it.
        std::vector<double> v = c.in;
        merge_crossings(v);
        EXPECT_EQ(v, c.out);
    }
}

TEST(SegmentContainment, Memo) {
    const Ring square = rect(0, 0, 10, 10);
    const OutlineShape shape = build_shape_index(square, {});
    auto key = [](double x0, double y0, double x1, double y1, double t) {
        // The key holds the bit patterns of the five numbers, so a NaN coordinate can match
        // itself, which a comparison of doubles would never allow.
        return SegmentMemoKey{std::bit_cast<std::uint64_t>(x0), std::bit_cast<std::uint64_t>(y0),
                              std::bit_cast<std::uint64_t>(x1), std::bit_cast<std::uint64_t>(y1),
                              std::bit_cast<std::uint64_t>(t)};
    };
    EXPECT_TRUE(segment_inside_shape(shape, 1, 1, 2, 2, 1));
    ASSERT_EQ(shape.index->segment_memo.size(), 1u);
    EXPECT_TRUE(shape.index->segment_memo.at(key(1, 1, 2, 2, 1)));
    // The second identical query is answered from the memo (a planted verdict shows it).
    shape.index->segment_memo[key(1, 1, 2, 2, 1)] = false;
    EXPECT_FALSE(segment_inside_shape(shape, 1, 1, 2, 2, 1));
    // Non-finite input is judged by the plain form and remembered too.
    EXPECT_TRUE(segment_inside_shape(shape, NAN, 1, 2, 2, 1) == segment_inside_rings(NAN, 1, 2, 2, square, {}, 1));
    EXPECT_EQ(shape.index->segment_memo.size(), 2u);
    // A full memo stores nothing more: new verdicts are computed every time.
    for (std::uint64_t i = 0; shape.index->segment_memo.size() < kSegmentMemoLimit; ++i) {
        // The loop ends on the memo's size and not on i. The filler keys carry 7 as the raw bits
        // of t, which differ from the bits of 1.0, so none can stand for a query made in this
        // test.
        shape.index->segment_memo.emplace(SegmentMemoKey{i, i, i, i, 7}, false);
    }
    EXPECT_TRUE(segment_inside_shape(shape, 3, 3, 4, 4, 1));
    EXPECT_TRUE(segment_inside_shape(shape, 3, 3, 4, 4, 1));
    EXPECT_EQ(shape.index->segment_memo.size(), kSegmentMemoLimit);
    EXPECT_FALSE(shape.index->segment_memo.contains(key(3, 3, 4, 4, 1)));
}

TEST(SegmentContainment, IndexedEqualsPlainOnRandomLinks) {
    const test::Region region = test::wobbly_region(50, 50, 40, 200, 9, 16);
    const double t = 1.6;  // holes about 1.3 t across: links both cross and dip into them
    const OutlineShape rows{region.outer, region.holes, build_region_index(region.outer, region.holes, true)};
    const OutlineShape tree{region.outer, region.holes, build_region_index(region.outer, region.holes, false)};
    ASSERT_TRUE(rows.index->membership);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> coord(0, 100);
    std::uniform_real_distribution<double> angle(0, 6.283185307179586);
    std::uniform_real_distribution<double> length(0, 2.4 * t);
    std::vector<OutlinePoint> vertices = region.outer;
    for (const Ring& h : region.holes) vertices.insert(vertices.end(), h.begin(), h.end());
    std::uniform_int_distribution<std::size_t> pick(0, vertices.size() - 1);
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 20'000; ++i) {
        OutlinePoint a{coord(rng), coord(rng)};
        if (i % 5 == 0) a = vertices[pick(rng)];  // links from a boundary vertex
        const double phi = angle(rng);
        // Every 50th link has zero length. As 50 is a multiple of 5, these 400 links also start on
        // a boundary vertex, so each is a single point on a ring.
        const double len = i % 50 == 0 ? 0.0 : length(rng);
        const OutlinePoint b{a.x + len * std::cos(phi), a.y + len * std::sin(phi)};
        const bool plain = segment_inside_rings(a.x, a.y, b.x, b.y, region.outer, region.holes, t);
        ASSERT_EQ(segment_inside_shape(rows, a.x, a.y, b.x, b.y, t), plain) << i;
        ASSERT_EQ(segment_inside_shape(tree, a.x, a.y, b.x, b.y, t), plain) << i;
        (plain ? accepted : refused) += 1;
    }
    // Both verdicts must be common, otherwise agreement between the forms would prove little.
    EXPECT_GT(accepted, 2000);
    EXPECT_GT(refused, 2000);
}

}  // namespace
}  // namespace corv
