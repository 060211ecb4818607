#include "contour/offset_rings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "contour/component_labels.hpp"
#include "contour/contour_fixtures.hpp"
#include "contour/edt.hpp"

namespace corv {
namespace {

using test::TestMask;

bool same_paths(const std::vector<ContourPath>& a, const std::vector<ContourPath>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].points != b[i].points || a[i].cumulative != b[i].cumulative || a[i].perimeter != b[i].perimeter ||
            a[i].label != b[i].label || a[i].encloses_background != b[i].encloses_background ||
            a[i].region_kind != b[i].region_kind) {
            return false;
        }
    }
    return true;
}

// A synthetic field on a w x h raster whose lattice step is `scale` units, with the ring level at
// 2 steps (threshold 4): cut_hole_radius + 800 = 2 scale.
struct Synthetic {
    std::uint64_t w, h;
    std::int64_t scale;
    std::vector<std::uint32_t> distance;
    std::vector<std::uint32_t> labels;
    std::vector<std::uint8_t> kinds = {0, 2};

    Synthetic(std::uint64_t w_, std::uint64_t h_, std::int64_t scale_ = 1)
        : w(w_), h(h_), scale(scale_), distance((2 * w_ + 1) * (2 * h_ + 1), 0), labels(w_ * h_, 1) {}
    void set(std::uint64_t column, std::uint64_t row, std::uint32_t v) { distance[row * (2 * w + 1) + column] = v; }
    OffsetRingRequest request(bool bounded = false) const {
        OffsetRingRequest q;
        q.cut_hole_radius = 2 * scale - 800;
        q.pitch = 0;
        q.bounded_ring_tracing = bounded;
        q.distance = distance;
        q.raster_w = w;
        q.raster_h = h;
        q.frame_w = static_cast<std::int64_t>(2 * w) * scale;
        q.frame_h = static_cast<std::int64_t>(2 * h) * scale;
        q.labels = labels;
        q.label_kind = kinds;
        return q;
    }
};

TEST(OffsetRings, ThresholdIsTheFloorOfTheSquaredLevel) {
    Synthetic s(3, 3);
    s.set(3, 3, 4);
    EXPECT_TRUE(trace_offset_ring_contours(s.request(), 0).empty());
    s.set(3, 3, 5);
    const auto paths = trace_offset_ring_contours(s.request(), 0);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].points.size(), 5u);  // a diamond around the node, closed
    EXPECT_EQ(paths[0].points.front(), paths[0].points.back());
    // Its first vertex lies on the edge with the smallest id: the vertical edge above the node.
    EXPECT_EQ(paths[0].points[0].x, 3.0);
    EXPECT_LT(paths[0].points[0].y, 3.0);
    EXPECT_GT(paths[0].points[0].y, 2.0);
}

TEST(OffsetRings, EmptyWhenNothingLiesDeepEnough) {
    Synthetic s(3, 3);
    EXPECT_TRUE(trace_offset_ring_contours(s.request(), 0).empty());
    const TestMask empty = test::empty_mask(20, 20);
    const auto field = compute_distance_field_serial(empty.bytes, 20, 20);
    const LabelPlane plane = label_components(empty.bytes, 20, 20);
    OffsetRingRequest q;
    q.distance = field.values;
    q.raster_w = q.raster_h = 20;
    q.frame_w = q.frame_h = 20'000;
    q.labels = plane.labels;
    q.label_kind = plane.label_kind;
    EXPECT_TRUE(trace_offset_ring_contours(q, 0).empty());
    q.raster_w = 0;
    EXPECT_TRUE(trace_offset_ring_contours(q, 0).empty());
}

TEST(OffsetRings, LonePixelHasNoLoopAtOneLatticeStepOrMore) {
    TestMask m = test::empty_mask(5, 5);
    m.bytes[2 * 5 + 2] = 1;
    const auto field = compute_distance_field_serial(m.bytes, 5, 5);
    const LabelPlane plane = label_components(m.bytes, 5, 5);
    OffsetRingRequest q;
    q.distance = field.values;
    q.raster_w = q.raster_h = 5;
    q.frame_w = q.frame_h = 10;  // a lattice step of one unit
    q.labels = plane.labels;
    q.label_kind = plane.label_kind;
    for (const std::int64_t depth : {1, 2, 5}) {
        q.cut_hole_radius = depth - 800;
        EXPECT_TRUE(trace_offset_ring_contours(q, 0).empty()) << depth;
    }
}

TEST(OffsetRings, SaddleCells) {
    // Nodes (1, 1) and (2, 2) inside, (2, 1) and (1, 2) outside: cell (1, 1) has code 5.
    struct Case {
        const char* what;
        bool bilinear;
        std::uint32_t tl_br;
        std::uint32_t tr_bl;
        std::size_t loops;
    };
    const Case cases[] = {
        {"separated without the bilinear rule", false, 9, 1, 2},
        {"a saddle value of exactly 2 is not above the level", true, 9, 1, 2},
        {"joined at a saddle value of 2.5", true, 16, 1, 1},
        {"separated when the saddle value is below the level", true, 9, 0, 2},
    };
    for (const Case& c : cases) {
        Synthetic s(2, 2);
        s.set(1, 1, c.tl_br);
        s.set(2, 2, c.tl_br);
        s.set(2, 1, c.tr_bl);
        s.set(1, 2, c.tr_bl);
        for (const bool bounded : {false, true}) {
            OffsetRingRequest q = s.request(bounded);
            q.bilinear_saddles = c.bilinear;
            q.foreground_box = PixelBox{0, 1, 0, 1};
            const auto paths = trace_offset_ring_contours(q, 0);
            EXPECT_EQ(paths.size(), c.loops) << c.what;
            std::size_t vertices = 0;
            for (const auto& p : paths) vertices += p.points.size() - 1;
            EXPECT_EQ(vertices, 8u) << c.what;
        }
    }
    // The same with code 10 (TR and BL inside).
    Synthetic s(2, 2);
    s.set(2, 1, 9);
    s.set(1, 2, 9);
    s.set(1, 1, 4);
    s.set(2, 2, 4);
    OffsetRingRequest q = s.request();
    EXPECT_EQ(trace_offset_ring_contours(q, 0).size(), 2u);
    q.bilinear_saddles = true;
    EXPECT_EQ(trace_offset_ring_contours(q, 0).size(), 1u);
}

TEST(OffsetRings, LinesOpenAtTheRasterEdgeAreDroppedBesideClosedLoops) {
    // A field of any values may be inside at the lattice's border, where a line ends on an edge of
    // one cell only: that line never closes and is dropped, and the diamond beside it is kept as it
    // is alone.
    Synthetic alone(4, 3);
    alone.set(5, 3, 9);
    const auto diamond = trace_offset_ring_contours(alone.request(), 0);
    ASSERT_EQ(diamond.size(), 1u);
    struct Case {
        const char* what;
        std::uint64_t column, row;
    };
    const Case cases[] = {
        {"left edge", 0, 3},
        {"top edge", 3, 0},
        {"bottom right corner", 8, 6},
    };
    for (const Case& c : cases) {
        Synthetic s = alone;
        s.set(c.column, c.row, 9);
        EXPECT_TRUE(same_paths(trace_offset_ring_contours(s.request(), 0), diamond)) << c.what;
        OffsetRingRequest bounded = s.request(true);
        bounded.foreground_box = PixelBox{0, 3, 0, 2};
        EXPECT_TRUE(same_paths(trace_offset_ring_contours(bounded, 0), diamond)) << c.what;
    }
}

TEST(OffsetRings, EqualPerimetersOrderedByFirstPoint) {
    // Every vertex coordinate lies in [4, 8), so the three diamonds are exact translates.
    Synthetic s(4, 4);
    s.set(7, 5, 9);  // found first in edge order, but further right
    s.set(5, 7, 9);
    s.set(5, 5, 9);
    const auto paths = trace_offset_ring_contours(s.request(), 0);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0].perimeter, paths[1].perimeter);
    EXPECT_EQ(paths[1].perimeter, paths[2].perimeter);
    EXPECT_EQ(paths[0].points[0].x, 5.0);
    EXPECT_EQ(paths[1].points[0].x, 5.0);
    EXPECT_LT(paths[0].points[0].y, paths[1].points[0].y);
    EXPECT_EQ(paths[2].points[0].x, 7.0);
    // Larger first.
    s.set(7, 5, 25);
    const auto sized = trace_offset_ring_contours(s.request(), 0);
    EXPECT_EQ(sized[0].points[0].x, 7.0);
    EXPECT_GT(sized[0].perimeter, sized[1].perimeter);
}

TEST(OffsetRings, Tags) {
    // Around the node between pixels (2, 1) and (2, 2): the first point lies in pixel (2, 1), and the
    // probe 1.5 pixels down and to the right lands beyond the raster's right edge.
    Synthetic s(3, 3, 100);
    s.set(5, 4, 9);
    s.labels.assign(9, 5);
    auto paths = trace_offset_ring_contours(s.request(), 0);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].label, 5u);
    EXPECT_EQ(paths[0].region_kind, 0);  // beyond the kind table
    EXPECT_FALSE(paths[0].encloses_background);
    s.labels[2 * 3 + 2] = 0;  // the border pixel the probe is clamped to
    s.labels[1 * 3 + 2] = 1;  // the pixel under the first point
    paths = trace_offset_ring_contours(s.request(), 0);
    EXPECT_EQ(paths[0].label, 1u);
    EXPECT_EQ(paths[0].region_kind, 2);
    EXPECT_TRUE(paths[0].encloses_background);
}

// Frame of 100 units per pixel; rows at depth cut_hole_radius + 800 (+ pitch + 1000 per ring).
OffsetRingRequest offset_request_for(const TestMask& m, const LatticeDistanceField& field, const LabelPlane& plane,
                              std::int64_t radius, bool bounded) {
    OffsetRingRequest q;
    q.cut_hole_radius = radius;
    q.pitch = 100;
    q.bounded_ring_tracing = bounded;
    q.distance = field.values;
    q.raster_w = m.w;
    q.raster_h = m.h;
    q.frame_w = static_cast<std::int64_t>(m.w) * 100;
    q.frame_h = static_cast<std::int64_t>(m.h) * 100;
    q.foreground_box = foreground_box(m.bytes, m.w, m.h);
    q.labels = plane.labels;
    q.label_kind = plane.label_kind;
    return q;
}

TEST(OffsetRings, AnnulusGivesAnOuterAndAnInnerRow) {
    TestMask m = test::empty_mask(60, 60);
    test::paint_disc(m, 30, 30, 24);
    test::paint_disc(m, 30, 30, 10, 0);
    const auto field = compute_distance_field_serial(m.bytes, 60, 60);
    const LabelPlane plane = label_components(m.bytes, 60, 60);
    // Depth 100 units = 1 pixel; the painted edges lie half a pixel beyond the radii.
    const auto paths = trace_offset_ring_contours(offset_request_for(m, field, plane, -700, true), 0);
    ASSERT_EQ(paths.size(), 2u);
    // Radii of circles of the same areas, within half a pixel of the painted edges moved by one
    // pixel (the perimeters of lines over a pixel staircase run several per cent long).
    auto radius = [](const ContourPath& p) { return std::sqrt(std::fabs(path_signed_area(p)) / std::numbers::pi); };
    EXPECT_NEAR(radius(paths[0]), 2300, 60);
    EXPECT_NEAR(radius(paths[1]), 1150, 60);
    EXPECT_LT(paths[0].perimeter, 1.1 * 2 * std::numbers::pi * 2350);
    EXPECT_FALSE(paths[0].encloses_background);
    EXPECT_TRUE(paths[1].encloses_background);
    for (const auto& p : paths) {
        EXPECT_EQ(p.label, 1u);
        EXPECT_EQ(p.region_kind, 0);
        EXPECT_EQ(p.cumulative.back(), p.perimeter);
    }
    // Ring 1 lies pitch + 1000 deeper: 12 pixels in all, more than half the annulus.
    const auto deeper = trace_offset_ring_contours(offset_request_for(m, field, plane, -700, true), 1);
    EXPECT_TRUE(deeper.empty());
}

// A blob of ink with counters, its field and labels, and a cut radius that varies with the seed.
struct BlobScene {
    TestMask mask;
    LatticeDistanceField field;
    LabelPlane plane;
    std::int64_t radius = 0;

    OffsetRingRequest request(bool bounded) const { return offset_request_for(mask, field, plane, radius, bounded); }
};

BlobScene blob_scene(std::uint32_t seed, std::uint64_t w, std::uint64_t h) {
    TestMask m = test::blob_mask(w, h, seed, 8);
    for (auto& b : m.bytes) b = b != 0 ? 1 : 0;
    LatticeDistanceField field = compute_distance_field_serial(m.bytes, w, h);
    LabelPlane plane = label_components(m.bytes, w, h);
    return {std::move(m), std::move(field), std::move(plane), -700 + static_cast<std::int64_t>(seed % 5) * 40};
}

TEST(OffsetRings, BoundedScanEqualsHashedScan) {
    int loops = 0;
    auto compare = [&](std::uint32_t seed, std::uint64_t w, std::uint64_t h) {
        const BlobScene scene = blob_scene(seed, w, h);
        for (std::uint64_t ring = 0; ring < 2; ++ring) {
            const auto hashed = trace_offset_ring_contours(scene.request(false), ring);
            const auto bounded = trace_offset_ring_contours(scene.request(true), ring);
            ASSERT_TRUE(same_paths(hashed, bounded)) << seed << " ring " << ring << " width " << w;
            loops += static_cast<int>(hashed.size());
            for (std::size_t i = 1; i < hashed.size(); ++i) ASSERT_GE(hashed[i - 1].perimeter, hashed[i].perimeter);
            for (const auto& p : hashed) {
                ASSERT_GT(p.points.size(), 3u);
                ASSERT_EQ(p.points.size(), p.cumulative.size());
            }
        }
    };
    for (std::uint32_t seed = 0; seed < 200; ++seed) compare(seed, 20 + seed % 37, 16 + seed % 29);
    // Boxes several 64-node words wide, so that the ends of words fall at every offset to the box
    // and cells straddle two words.
    for (std::uint32_t seed = 200; seed < 240; ++seed) compare(seed, 70 + (seed * 7) % 97, 24 + seed % 11);
    EXPECT_GT(loops, 300);
}

// The edge id of a path point on the lattice of `columns` nodes a row and steps of `step` units: a
// point on a vertical edge has a whole column, one on a horizontal edge a whole row.
std::uint64_t edge_id_of(const PathPoint& p, double step, std::uint64_t columns) {
    const double column = p.x / step, row = p.y / step;
    const bool vertical = column == std::floor(column), horizontal = row == std::floor(row);
    EXPECT_NE(vertical, horizontal) << p.x << " " << p.y;
    const auto i = static_cast<std::uint64_t>(std::floor(column)), j = static_cast<std::uint64_t>(std::floor(row));
    return 2 * (j * columns + i) + (vertical ? 1 : 0);
}

TEST(OffsetRings, EveryLoopStartsAtItsSmallestEdgeIdAndStepsIntoTheEarlierCell) {
    // The first point is the loop's vertex on the edge of smallest id, and the second its partner in
    // the earlier of that edge's two cells in scan order: the cell to the left of a vertical edge,
    // the cell above a horizontal one. Checked on the hashed, bounded and marked-ahead scans.
    int loops = 0;
    for (std::uint32_t seed = 0; seed < 80; ++seed) {
        const BlobScene scene = blob_scene(seed, 20 + (seed * 11) % 90, 16 + seed % 31);
        const double step = 50;  // half of a pixel's 100 units
        const std::uint64_t columns = 2 * scene.mask.w + 1;
        const OffsetRingRequest bounded = scene.request(true);
        RingMarks marks = ring_marks_for(bounded, 3);
        mark_ring_rows(bounded, marks, 0, ring_mark_rows(marks));
        for (std::uint64_t ring = 0; ring < 3; ++ring) {
            const std::vector<ContourPath> forms[] = {trace_offset_ring_contours(scene.request(false), ring),
                                                      trace_offset_ring_contours(bounded, ring),
                                                      trace_offset_ring_contours(bounded, ring, marks)};
            for (const auto& paths : forms) {
                for (const ContourPath& p : paths) {
                    const std::uint64_t start = edge_id_of(p.points[0], step, columns);
                    for (std::size_t k = 1; k + 1 < p.points.size(); ++k) {
                        ASSERT_LT(start, edge_id_of(p.points[k], step, columns)) << seed << " ring " << ring;
                    }
                    if (start % 2 == 1) {
                        ASSERT_LT(p.points[1].x, p.points[0].x) << seed << " ring " << ring;
                    } else {
                        ASSERT_LT(p.points[1].y, p.points[0].y) << seed << " ring " << ring;
                    }
                    ++loops;
                }
            }
        }
    }
    EXPECT_GT(loops, 300);
}

TEST(OffsetRings, RowsMarkedAheadTraceAsTheRingsMarkingThemselves) {
    int loops = 0;
    auto compare = [&](std::uint32_t seed, std::uint64_t w, std::uint64_t h) {
        const BlobScene scene = blob_scene(seed, w, h);
        const LatticeDistanceField& field = scene.field;
        const OffsetRingRequest q = scene.request(true);
        RingMarks marks = ring_marks_for(q, 3);
        const std::uint64_t rows = ring_mark_rows(marks);
        // Bands of several heights, marked last band first, as threads may finish them.
        const std::uint64_t band = 1 + seed % 7;
        for (std::uint64_t end = rows; end > 0;) {
            const std::uint64_t begin = end > band ? end - band : 0;
            mark_ring_rows(q, marks, begin, end);
            end = begin;
        }
        // Each mark is its node's inside test; the bits past the box and the word after them are clear.
        const std::uint64_t n = marks.c1 - marks.c0 + 1;
        for (std::size_t a = 0; a < marks.thresholds.size(); ++a) {
            for (std::uint64_t k = 0; k < rows; ++k) {
                const std::uint64_t* bits = marks.bits.data() + (a * rows + k) * marks.stride;
                for (std::uint64_t b = 0; b < 64 * marks.stride; ++b) {
                    const bool inside =
                        b < n && field.values[(marks.r0 + k) * (2 * w + 1) + marks.c0 + b] > marks.thresholds[a];
                    ASSERT_EQ(((bits[b / 64] >> (b % 64)) & 1u) != 0, inside) << seed << " ring " << a << " row " << k;
                }
            }
        }
        for (std::uint64_t ring = 0; ring < 3; ++ring) {
            const auto own = trace_offset_ring_contours(q, ring);
            ASSERT_TRUE(same_paths(own, trace_offset_ring_contours(q, ring, marks))) << seed << " ring " << ring;
            loops += static_cast<int>(own.size());
        }
        // A ring beyond the marked ones, and marks of another box or level, are marked by the ring
        // itself.
        ASSERT_TRUE(same_paths(trace_offset_ring_contours(q, 3), trace_offset_ring_contours(q, 3, marks)));
        OffsetRingRequest deeper = q;
        deeper.cut_hole_radius += 400;
        ASSERT_TRUE(same_paths(trace_offset_ring_contours(deeper, 0), trace_offset_ring_contours(deeper, 0, marks)));
        OffsetRingRequest narrower = q;
        if (narrower.foreground_box && narrower.foreground_box->max_x > narrower.foreground_box->min_x) {
            --narrower.foreground_box->max_x;
            ASSERT_TRUE(same_paths(trace_offset_ring_contours(narrower, 0),
                                   trace_offset_ring_contours(narrower, 0, marks)));
        }
    };
    // Widths putting the box's last node at many offsets to a word, the word's end among them, and
    // rasters ending at the box.
    for (std::uint32_t seed = 0; seed < 60; ++seed) compare(seed, 20 + (seed * 7) % 140, 16 + seed % 29);
    EXPECT_GT(loops, 100);
    // An empty mask is marked over the whole raster (it has no box) and gives no path; without the
    // bounded scan nothing is marked.
    TestMask empty = test::empty_mask(40, 30);
    const auto field = compute_distance_field_serial(empty.bytes, 40, 30);
    const LabelPlane plane = label_components(empty.bytes, 40, 30);
    const OffsetRingRequest q = offset_request_for(empty, field, plane, -700, true);
    RingMarks whole = ring_marks_for(q, 3);
    EXPECT_EQ(ring_mark_rows(whole), 61u);
    mark_ring_rows(q, whole, 0, ring_mark_rows(whole));
    EXPECT_TRUE(trace_offset_ring_contours(q, 0, whole).empty());
    const RingMarks none = ring_marks_for(offset_request_for(empty, field, plane, -700, false), 3);
    EXPECT_EQ(ring_mark_rows(none), 0u);
}

TEST(OffsetRings, BilinearSaddleValue) {
    EXPECT_EQ(bilinear_saddle_value(3, 1, 3, 1), 2.0);
    // A zero denominator: the mean of the four corner distances decides.
    EXPECT_EQ(bilinear_saddle_value(3, 2, 1, 2), 2.0);
    EXPECT_EQ(bilinear_saddle_value(4, 1, 2, 5), 3.0);
}

}  // namespace
}  // namespace corv
