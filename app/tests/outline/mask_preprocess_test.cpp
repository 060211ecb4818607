#include "outline/mask_preprocess.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "outline/ring_resample.hpp"
#include "mask_fixtures.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

PreparedOutline prepare(const test::Mask& m, double fw, double fh, double v = 3.0, double p = 3.6) {
    return prepare_outline_contours(m.rgba(), m.w, m.h, fw, fh, v, p);
}

void expect_invariants(const PreparedOutline& out, double fw, double fh, double v) {
    const double m = 0.5 * v;
    auto sorted = [](const std::vector<PreparedContour>& list) {
        for (std::size_t i = 1; i < list.size(); ++i)
            if (list[i - 1].perimeter < list[i].perimeter) return false;
        return true;
    };
    EXPECT_TRUE(sorted(out.contours));
    EXPECT_TRUE(sorted(out.sourceContours));
    for (const PreparedContour& c : out.sourceContours) {
        EXPECT_GE(c.points.size(), 3u);
        EXPECT_EQ(c.sourceRing, nullptr);
        EXPECT_FALSE(c.reinstated);
        for (const OutlinePoint& q : c.points) {
            EXPECT_TRUE(q.x >= 0 && q.x <= fw && q.y >= 0 && q.y <= fh);
        }
    }
    for (const PreparedContour& c : out.contours) {
        EXPECT_GE(c.points.size(), 3u);
        ASSERT_NE(c.sourceHoles, nullptr);
        for (const OutlinePoint& q : c.points) {
            EXPECT_TRUE(q.x >= m && q.x <= fw - m && q.y >= m && q.y <= fh - m);
        }
        if (c.reinstated) {
            EXPECT_TRUE(c.contourClass == ContourClass::MajorOuter || c.contourClass == ContourClass::SmallLegitimate);
            ASSERT_NE(c.sourceRing, nullptr);
        }
        EXPECT_EQ(c.contourClass == ContourClass::PrimaryHole, c.depth % 2 == 1);
    }
}

TEST(MaskPreprocess, AllBackgroundGivesNothing) {
    const PreparedOutline out = prepare(test::Mask(30, 20), 30, 20);
    EXPECT_TRUE(out.contours.empty());
    EXPECT_TRUE(out.sourceContours.empty());
}

TEST(MaskPreprocess, AllForegroundFollowsTheBorder) {
    test::Mask m(40, 30);
    m.box(0, 0, 40, 30);
    const PreparedOutline out = prepare(m, 40, 30);
    ASSERT_EQ(out.sourceContours.size(), 1u);
    const Ring& src = out.sourceContours[0].points;
    // Along the edges, with each corner cut by a half-pixel diagonal.
    for (const OutlinePoint& q : src) EXPECT_TRUE(q.x == 0 || q.x == 40 || q.y == 0 || q.y == 30);
    for (const OutlinePoint corner : {OutlinePoint{0, 0}, OutlinePoint{40, 0}, OutlinePoint{40, 30}, OutlinePoint{0, 30}})
        EXPECT_EQ(std::count(src.begin(), src.end(), corner), 0);
    EXPECT_EQ(std::count(src.begin(), src.end(), OutlinePoint{0.5, 0}), 1);
    EXPECT_EQ(std::count(src.begin(), src.end(), OutlinePoint{0, 0.5}), 1);
    ASSERT_EQ(out.contours.size(), 1u);
    const RingBox box = ring_box(out.contours[0].points);
    EXPECT_EQ(box, (RingBox{1.5, 1.5, 38.5, 28.5}));
    EXPECT_EQ(out.contours[0].contourClass, ContourClass::MajorOuter);
    EXPECT_FALSE(out.contours[0].reinstated);
    expect_invariants(out, 40, 30, 3.0);
}

TEST(MaskPreprocess, DiscWithHoleMatchesEachContourToItsSource) {
    test::Mask m(200, 200);
    m.disc(100, 100, 80);
    m.disc(100, 100, 30, 0);
    const PreparedOutline out = prepare(m, 100, 100);
    ASSERT_EQ(out.sourceContours.size(), 2u);
    const PreparedContour& outer = out.sourceContours[0];
    const PreparedContour& hole = out.sourceContours[1];
    EXPECT_EQ(outer.depth, 0u);
    EXPECT_EQ(outer.contourClass, ContourClass::MajorOuter);
    EXPECT_EQ(outer.holes, (std::vector<Ring>{hole.points}));
    EXPECT_EQ(hole.depth, 1u);
    EXPECT_EQ(hole.contourClass, ContourClass::PrimaryHole);
    ASSERT_EQ(out.contours.size(), 2u);
    EXPECT_EQ(out.contours[0].depth, 0u);
    EXPECT_EQ(out.contours[0].contourClass, ContourClass::MajorOuter);
    EXPECT_EQ(out.contours[1].depth, 1u);
    EXPECT_EQ(out.contours[1].contourClass, ContourClass::PrimaryHole);
    for (std::size_t i = 0; i < 2; ++i) {
        const PreparedContour& c = out.contours[i];
        ASSERT_NE(c.sourceRing, nullptr);
        EXPECT_EQ(*c.sourceRing, out.sourceContours[i].points);
        EXPECT_EQ(*c.sourceHoles, out.sourceContours[i].holes);
        EXPECT_FALSE(c.reinstated);
    }
    EXPECT_EQ(out.contours[0].holes.size(), 1u);
    // The inner line runs innerLevel (1.74 pixels, 0.87 mm) inside the nearest background centres.
    EXPECT_NEAR(out.contours[0].perimeter, 2 * std::acos(-1.0) * (40.25 - 0.87), 1.0);
    expect_invariants(out, 100, 100, 3.0);
}

PreparedContour source_outer(Ring points, ContourClass cls) {
    PreparedContour c;
    c.points = std::move(points);
    c.contourClass = cls;
    c.area = 12.5;
    c.perimeter = 99;
    c.depth = 0;
    c.maxInnerDistance = 0.4;
    c.holes = {test::rect(1, 1, 2, 2)};
    c.sourceHoles = std::make_shared<const std::vector<Ring>>(c.holes);
    return c;
}

TEST(MaskPreprocess, LostOutersAreReinstated) {
    const Ring lost = test::circle(20, 20, 3, 64);
    const Ring kept = test::rect(40, 40, 60, 60);
    const std::vector<PreparedContour> source = {
        source_outer(lost, ContourClass::SmallLegitimate), source_outer(kept, ContourClass::MajorOuter),
        source_outer(test::rect(70, 70, 71, 71), ContourClass::SubStoneFragment),
        source_outer(test::rect(80, 10, 90, 12), ContourClass::DecorativeNestedShadow),
        source_outer(test::rect(0, 80, 30, 99.9), ContourClass::MajorOuter)};
    std::vector<PreparedContour> contours = {source_outer(test::rect(45, 45, 55, 55), ContourClass::MajorOuter),
                                             // A fragment inside the lost one does not cover it.
                                             source_outer(test::rect(19, 19, 21, 21), ContourClass::SubStoneFragment)};
    reinstate_lost_outers(contours, source, 100, 100, 1.5);
    ASSERT_EQ(contours.size(), 4u);
    const PreparedContour& r = contours[2];
    EXPECT_TRUE(r.reinstated);
    EXPECT_EQ(r.contourClass, ContourClass::SmallLegitimate);
    EXPECT_EQ(r.points, resample_ring_uniform(lost));
    ASSERT_NE(r.sourceRing, nullptr);
    EXPECT_EQ(*r.sourceRing, lost);
    EXPECT_NE(r.sourceHoles, source[0].sourceHoles);  // a copy of its own
    EXPECT_EQ(*r.sourceHoles, source[0].holes);
    EXPECT_EQ(r.perimeter, 99.0);
    EXPECT_EQ(r.area, 12.5);
    EXPECT_EQ(r.maxInnerDistance, 0.4);
    // Clamped into the margin.
    const PreparedContour& edge = contours[3];
    EXPECT_EQ(ring_box(edge.points).max_y, 98.5);
}

TEST(MaskPreprocess, EqualPerimetersKeepCreationOrder) {
    // Two equal squares: the one whose walk starts first (upper) stays first in both lists.
    test::Mask m(120, 60);
    m.box(10, 5, 40, 35);
    m.box(70, 20, 100, 50);
    const PreparedOutline out = prepare(m, 120, 60);
    ASSERT_EQ(out.sourceContours.size(), 2u);
    ASSERT_EQ(out.sourceContours[0].perimeter, out.sourceContours[1].perimeter);
    EXPECT_LT(ring_box(out.sourceContours[0].points).min_x, 50.0);
    // The inner rings' perimeters may differ in the last bits (the squares sit at different
    // coordinates); equal ones keep the same order.
    ASSERT_EQ(out.contours.size(), 2u);
    if (out.contours[0].perimeter == out.contours[1].perimeter) {
        EXPECT_LT(ring_box(out.contours[0].points).min_x, 50.0);
    }
}

bool same_bits(const Ring& a, const Ring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint64_t>(a[i].x) != std::bit_cast<std::uint64_t>(b[i].x) ||
            std::bit_cast<std::uint64_t>(a[i].y) != std::bit_cast<std::uint64_t>(b[i].y))
            return false;
    return true;
}

void expect_identical(const std::vector<PreparedContour>& a, const std::vector<PreparedContour>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(same_bits(a[i].points, b[i].points));
        EXPECT_EQ(a[i].holes, b[i].holes);
        EXPECT_EQ(a[i].contourClass, b[i].contourClass);
        EXPECT_EQ(a[i].depth, b[i].depth);
        EXPECT_EQ(a[i].reinstated, b[i].reinstated);
        for (auto [x, y] : {std::pair{a[i].perimeter, b[i].perimeter}, std::pair{a[i].area, b[i].area},
                            std::pair{a[i].compactness, b[i].compactness}, std::pair{a[i].parentArea, b[i].parentArea},
                            std::pair{a[i].maxInnerDistance, b[i].maxInnerDistance}})
            EXPECT_EQ(std::bit_cast<std::uint64_t>(x), std::bit_cast<std::uint64_t>(y));
        EXPECT_EQ(a[i].sourceRing == nullptr, b[i].sourceRing == nullptr);
        if (a[i].sourceRing && b[i].sourceRing) {
            EXPECT_TRUE(same_bits(*a[i].sourceRing, *b[i].sourceRing));
        }
    }
}

TEST(MaskPreprocess, RandomBlobsKeepTheInvariantsAndRepeatExactly) {
    std::mt19937_64 rng(777);
    for (int trial = 0; trial < 12; ++trial) {
        test::Mask m(160, 120);
        const int blobs = 2 + static_cast<int>(rng() % 6);
        for (int b = 0; b < blobs; ++b) {
            const double r = 2.0 + static_cast<double>(rng() % 30);
            m.disc(static_cast<double>(rng() % 160), static_cast<double>(rng() % 120), r, b % 3 == 2 ? 0 : 1);
        }
        m.box(rng() % 150, rng() % 110, 155, 112);  // sometimes a thin bar, sometimes a block at the border
        const double v = 1.0 + static_cast<double>(rng() % 30) / 10.0;
        const PreparedOutline a = prepare(m, 80, 60, v, 1.2 * v);
        expect_invariants(a, 80, 60, v);
        const PreparedOutline b = prepare(m, 80, 60, v, 1.2 * v);
        expect_identical(a.contours, b.contours);
        expect_identical(a.sourceContours, b.sourceContours);
    }
}

TEST(MaskPreprocess, LetterDesign) {
    const test::Mask m = test::letter_mask(400);
    const PreparedOutline out = prepare(m, 40, 40, 3.0, 3.6);
    expect_invariants(out, 40, 40, 3.0);
    EXPECT_GE(out.sourceContours.size(), 6u);
    EXPECT_FALSE(out.contours.empty());
}

}  // namespace
}  // namespace corv
