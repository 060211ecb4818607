#include "outline/contour_classes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "outline/ring_resample.hpp"
#include "outline_fixtures.hpp"

namespace corv {
namespace {

using test::rect;

// A 100 x 100 mm frame of 1 mm pixels whose field is `value` everywhere: every ring holding a pixel
// centre gets maxInnerDistance = value.
struct Frame {
    std::vector<double> field;
    ClassifyFrame frame;
    Frame(double value, double v, double p) : field(100 * 100, value) {
        frame = ClassifyFrame{field, 100, 100, 100.0, 100.0, v, p};
    }
};

const PreparedContour& with_first_point(const std::vector<PreparedContour>& list, OutlinePoint p) {
    for (const PreparedContour& c : list)
        if (c.points[0] == p) return c;
    throw std::runtime_error("no such contour");
}

TEST(ContourClasses, NestedSquares) {
    Frame f(5.0, 3.0, 3.6);
    const std::vector<Ring> rings = {rect(30, 30, 60, 60), rect(5, 5, 95, 95), rect(10, 10, 80, 80)};
    const std::vector<PreparedContour> out = classify_contours(rings, {}, f.frame);
    ASSERT_EQ(out.size(), 3u);
    // Longest first.
    EXPECT_EQ(out[0].points, rings[1]);
    EXPECT_EQ(out[1].points, rings[2]);
    EXPECT_EQ(out[2].points, rings[0]);
    EXPECT_EQ(out[0].depth, 0u);
    EXPECT_EQ(out[1].depth, 1u);
    EXPECT_EQ(out[2].depth, 2u);
    EXPECT_EQ(out[1].contourClass, ContourClass::PrimaryHole);
    EXPECT_EQ(out[0].holes, (std::vector<Ring>{rings[2]}));
    EXPECT_TRUE(out[1].holes.empty());
    EXPECT_EQ(out[2].parentArea, 70.0 * 70.0);
    EXPECT_EQ(out[0].parentArea, 0.0);
    EXPECT_EQ(*out[0].sourceHoles, out[0].holes);
    EXPECT_EQ(out[0].sourceRing, nullptr);
    EXPECT_EQ(out[0].perimeter, 360.0);
    EXPECT_EQ(out[0].area, 8100.0);
    EXPECT_EQ(out[0].bboxWidth, 90.0);
    EXPECT_EQ(out[0].maxInnerDistance, 5.0);
    EXPECT_NEAR(out[0].compactness, std::acos(-1.0) / 4, 1e-15);
    // The island, thick and well away from its hole's edge, is a real outer.
    EXPECT_EQ(out[2].contourClass, ContourClass::MajorOuter);
    EXPECT_EQ(contour_class_text(out[1].contourClass), "primary_hole");
}

TEST(ContourClasses, EqualAreasDoNotNestAndShortRingsGetNoRecord) {
    Frame f(0.0, 3.0, 3.6);
    const std::vector<Ring> rings = {rect(10, 10, 20, 20), rect(10, 10, 20, 20), Ring{{1, 1}, {2, 1}},
                                     Ring{{40, 40}, {50, 40}, {45, 50}}};
    const std::vector<PreparedContour> out = classify_contours(rings, {}, f.frame);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].depth, 0u);
    EXPECT_EQ(out[1].depth, 0u);
    EXPECT_EQ(out[2].points.size(), 3u);
    EXPECT_TRUE(classify_contours({}, {}, f.frame).empty());
}

TEST(ContourClasses, FragmentAtTopLevelShadowWhenNested) {
    // v = 3: the dot's side 1.5 = 0.5 v, thickness 0.6 = 0.2 v.
    Frame f(0.6, 3.0, 3.6);
    const Ring dot = rect(50.2, 50.2, 51.7, 51.7);
    std::vector<PreparedContour> out = classify_contours(std::vector<Ring>{dot}, {}, f.frame);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].contourClass, ContourClass::SubStoneFragment);
    out = classify_contours(std::vector<Ring>{rect(5, 5, 95, 95), rect(10, 10, 90, 90), dot}, {}, f.frame);
    const PreparedContour& nested = with_first_point(out, dot[0]);
    EXPECT_EQ(nested.depth, 2u);
    EXPECT_EQ(nested.contourClass, ContourClass::DecorativeNestedShadow);
}

TEST(ContourClasses, NestedOuterHuggingItsHoleIsAShadow) {
    Frame f(0.6, 3.0, 3.6);  // thickness 0.2 v
    const Ring island = rect(10.9, 10.9, 79.1, 79.1);  // 0.3 v inside the hole all round
    const std::vector<PreparedContour> out =
        classify_contours(std::vector<Ring>{rect(5, 5, 95, 95), rect(10, 10, 80, 80), island}, {}, f.frame);
    EXPECT_EQ(with_first_point(out, island[0]).contourClass, ContourClass::DecorativeNestedShadow);
}

TEST(ContourClasses, SizeTestBoundaries) {
    // A 2 x 2 mm square at depth 0: perimeter 8, larger side 2; no pixel centre inside needed.
    Frame f(0.0, 1.0, 1.0);
    const std::vector<Ring> square = {rect(0, 0, 2, 2)};
    auto class_with = [&](double v, double p) {
        f.frame.holeDiameter = v;
        f.frame.pitch = p;
        return classify_contours(square, {}, f.frame).at(0).contourClass;
    };
    EXPECT_EQ(class_with(1.0, 8.0 / 2.2), ContourClass::SmallLegitimate);
    // The smallest v with 2.1 v = 2 exactly, and the p with 2.3 p = 8 exactly.
    double v = 2.0 / 2.1;
    while (2.1 * v < 2.0) v = std::nextafter(v, 10.0);
    while (2.1 * v > 2.0) v = std::nextafter(v, 0.0);
    ASSERT_EQ(2.1 * v, 2.0);
    EXPECT_EQ(class_with(v, 8.0 / 2.2), ContourClass::MajorOuter);
    EXPECT_EQ(class_with(v * (1 + 1e-9), 8.0 / 2.2), ContourClass::SmallLegitimate);
    double p = 8.0 / 2.3;
    while (2.3 * p < 8.0) p = std::nextafter(p, 10.0);
    while (2.3 * p > 8.0) p = std::nextafter(p, 0.0);
    ASSERT_EQ(2.3 * p, 8.0);
    EXPECT_EQ(class_with(1.0, p), ContourClass::MajorOuter);
}

PreparedContour source_record(Ring points, std::uint64_t depth, ContourClass cls = ContourClass::MajorOuter) {
    PreparedContour c;
    c.area = std::fabs(shoelace_sum(points)) / 2;
    c.points = std::move(points);
    c.depth = depth;
    c.contourClass = cls;
    c.perimeter = 100;
    c.compactness = 0.8;
    c.maxInnerDistance = 10;
    c.holes = {rect(1, 1, 2, 2)};
    return c;
}

TEST(ContourClasses, MatchingPrefersMoreSamplesThenSmallerArea) {
    Frame f(0.0, 3.0, 3.6);
    const std::vector<Ring> q = {rect(0, 0, 10, 10)};  // samples (0,0) (10,0) (10,10) (0,10)
    {
        const std::vector<PreparedContour> src = {source_record(rect(5, -10, 15, 5), 0),     // 1 inside, area 150
                                                  source_record(rect(-5, 5, 15, 30), 0)};    // 2 inside, area 500
        const std::vector<PreparedContour> out = classify_contours(q, src, f.frame);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_NE(out[0].sourceRing, nullptr);
        EXPECT_EQ(*out[0].sourceRing, src[1].points);
        EXPECT_EQ(*out[0].sourceHoles, src[1].holes);
        EXPECT_TRUE(out[0].holes.empty());
        // Measurements stay the ring's own.
        EXPECT_EQ(out[0].perimeter, 40.0);
        EXPECT_EQ(out[0].area, 100.0);
    }
    {
        const std::vector<PreparedContour> src = {source_record(rect(-2, -2, 12, 12), 0),
                                                  source_record(rect(-1, -1, 11, 11), 0),
                                                  source_record(rect(-1, -1, 11, 11), 1)};  // wrong parity
        const std::vector<PreparedContour> out = classify_contours(q, src, f.frame);
        EXPECT_EQ(*out[0].sourceRing, src[1].points);
    }
    {
        // Nothing inside: the nearest candidate within 0.55 v of the first point; too far: unmatched.
        const std::vector<PreparedContour> src = {source_record(rect(-30, -30, -2, -1), 0)};
        EXPECT_EQ(classify_contours(q, src, f.frame)[0].sourceRing, nullptr);
        f.frame.holeDiameter = 5.0;  // 0.55 v = 2.75 > sqrt(5)
        EXPECT_NE(classify_contours(q, src, f.frame)[0].sourceRing, nullptr);
    }
}

TEST(ContourClasses, WithNoSampleInsideTheFirstOfTheNearestSourcesWithinReachIsTaken) {
    // No source holds a sample of the ring, so its first point (0, 0) is matched to the nearest
    // source within 0.55 v = 1.65 mm, the first of equals; the list's order must not matter. Edges
    // at x = -d or y = -d lie d from the point; the L's box comes within 1.1 of it, its edges 10.
    Frame f(0.0, 3.0, 3.6);
    const std::vector<Ring> q = {rect(0, 0, 10, 10)};
    const auto left = [](double d) { return rect(-20, -20, -d, 20); };
    const auto below = [](double d) { return rect(-20, -40, 20, -d); };
    const Ring ell = {{-20, -20}, {-1.1, -20}, {-1.1, -10}, {-10, -10}, {-10, -1.1}, {-20, -1.1}};
    struct Case {
        const char* name;
        std::vector<Ring> sources;
        int taken;  // index into sources, or -1 for none
    };
    const std::vector<Case> cases = {
        {"a farther one first", {left(2.0), below(1.2)}, 1},
        {"a nearer one later", {left(1.2), below(1.0)}, 1},
        {"a nearer one first", {below(1.0), left(1.2), left(1.4)}, 0},
        {"equal distances", {left(1.2), below(1.2)}, 0},
        {"equal distances, other order", {below(1.2), left(1.2)}, 0},
        {"just within reach", {left(1.6)}, 0},
        {"just beyond reach", {left(1.7)}, -1},
        {"a near box around far edges", {ell}, -1},
        {"a near box before a near edge", {ell, below(1.5)}, 1},
        {"a near edge before a near box", {below(1.5), ell}, 0},
    };
    for (const Case& c : cases) {
        std::vector<PreparedContour> src;
        for (const Ring& r : c.sources) src.push_back(source_record(r, 0));
        const std::vector<PreparedContour> out = classify_contours(q, src, f.frame);
        ASSERT_EQ(out.size(), 1u) << c.name;
        if (c.taken < 0) {
            EXPECT_EQ(out[0].sourceRing, nullptr) << c.name;
        } else {
            ASSERT_NE(out[0].sourceRing, nullptr) << c.name;
            EXPECT_EQ(*out[0].sourceRing, c.sources[static_cast<std::size_t>(c.taken)]) << c.name;
        }
    }
}

// The source a ring of depth `depth` and area `area` is matched to, by walking every source ring
// with no shortcut: the most samples inside or within 1e-7 of it, then the smaller area; with none,
// the first of the nearest to the first point, when nearer than 0.55 v.
// `nearest_decided` tells whether the nearest-source search gave the answer.
std::optional<std::size_t> walked_match(const Ring& q, std::uint64_t depth, double area,
                                        std::span<const PreparedContour> source, double v, bool& nearest_decided) {
    nearest_decided = false;
    if (source.empty()) return std::nullopt;
    const std::size_t n = q.size();
    const OutlinePoint samples[4] = {q[0], q[n / 4], q[n / 2], q[3 * n / 4]};
    std::optional<std::size_t> match;
    int best = 0;
    for (std::size_t si = 0; si < source.size(); ++si) {
        const PreparedContour& s = source[si];
        if (s.depth % 2 != depth % 2 || !(s.area >= 0.45 * area)) continue;
        int score = 0;
        for (const OutlinePoint& p : samples) {
            const bool inside = s.points.size() >= 3 && ring_contains(s.points, p.x, p.y);
            score += inside || distance_to_ring(p.x, p.y, s.points) <= 1e-7 ? 1 : 0;
        }
        if (score > 0 && (score > best || (score == best && s.area < source[*match].area))) {
            best = score;
            match = si;
        }
    }
    if (match) return match;
    nearest_decided = true;
    double nearest = INFINITY;
    for (std::size_t si = 0; si < source.size(); ++si) {
        const PreparedContour& s = source[si];
        if (s.depth % 2 != depth % 2 || !(s.area >= 0.45 * area)) continue;
        const double d = distance_to_ring(q[0].x, q[0].y, s.points);
        if (d < nearest) {
            nearest = d;
            match = si;
        }
    }
    if (match && nearest < 0.55 * v) return match;
    return std::nullopt;
}

TEST(ContourClasses, MatchingAgreesWithWalkingEverySourceRing) {
    // Random rings on a quarter-millimetre grid (exact ties and edges exactly at the reach) or off
    // it, at scales from 1e-6 to 1e12, with degenerate and non-finite sources and first points,
    // against the walk over every source.
    std::mt19937_64 random(20270103);
    const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
    const auto chance = [&](double p) { return uniform(0, 1) < p; };
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), INFINITY, -INFINITY, 1e300, -1e300};
    const double scales[] = {1.0, 1.0, 1.0, 1e-6, 1e6, 1e12};
    Frame f(0.0, 3.0, 3.6);
    int walked = 0, taken_near = 0, refused_near = 0;
    for (int trial = 0; trial < 6000; ++trial) {
        const double scale = scales[random() % std::size(scales)];
        const bool on_grid = chance(0.6);
        const auto coordinate = [&](double lo, double hi) {
            const double c = uniform(lo, hi);
            return scale * (on_grid ? std::round(c * 4) / 4 : c);
        };
        const double v = chance(0.1) ? scale * uniform(-1, 0) : scale * (on_grid ? 3.0 : uniform(0.5, 6));
        f.frame.holeDiameter = v;
        const double reach = 0.55 * v;
        // The ring: its first point at the origin or near it, its others a little apart.
        Ring q;
        q.push_back({chance(0.7) ? 0.0 : coordinate(-1, 1), chance(0.7) ? 0.0 : coordinate(-1, 1)});
        const int extra = 2 + static_cast<int>(random() % 5);
        for (int k = 0; k < extra; ++k) q.push_back({coordinate(-3, 3), coordinate(-3, 3)});
        if (chance(0.03)) q[random() % q.size()].x = specials[random() % std::size(specials)];
        if (chance(0.03)) q[0].y = specials[random() % std::size(specials)];
        std::vector<PreparedContour> src;
        const int count = 1 + static_cast<int>(random() % 8);
        for (int k = 0; k < count; ++k) {
            Ring r;
            const double kind = uniform(0, 1);
            if (kind < 0.35) {
                // A box with a side at a distance about the reach from the first point.
                const double d = chance(0.3) ? reach * (chance(0.5) ? 1.0 : (chance(0.5) ? 1 + 1e-15 : 1 - 1e-15))
                                             : coordinate(0, 4);
                const double w = coordinate(0.25, 30) + scale * 0.25;
                switch (random() % 4) {
                    case 0: r = test::rect(q[0].x - d - w, q[0].y - w, q[0].x - d, q[0].y + w); break;
                    case 1: r = test::rect(q[0].x + d, q[0].y - w, q[0].x + d + w, q[0].y + w); break;
                    case 2: r = test::rect(q[0].x - w, q[0].y - d - w, q[0].x + w, q[0].y - d); break;
                    default: r = test::rect(q[0].x - w, q[0].y + d, q[0].x + w, q[0].y + d + w); break;
                }
            } else if (kind < 0.8) {
                // A polygon anywhere about the ring, convex or not.
                const int points = 3 + static_cast<int>(random() % 6);
                const double cx = coordinate(-8, 8), cy = coordinate(-8, 8);
                for (int i = 0; i < points; ++i) r.push_back({cx + coordinate(-6, 6), cy + coordinate(-6, 6)});
            } else if (kind < 0.86) {
                // An L whose box comes near the first point while its edges stay away.
                const double a = coordinate(0.25, 2), b = coordinate(2, 12);
                r = {{q[0].x - b, q[0].y - b}, {q[0].x - a, q[0].y - b}, {q[0].x - a, q[0].y - b + a},
                     {q[0].x - b + a, q[0].y - b + a}, {q[0].x - b + a, q[0].y - a}, {q[0].x - b, q[0].y - a}};
            } else if (kind < 0.92 && !src.empty()) {
                // Another source again, or mirrored through the first point: the same distance.
                r = src[random() % src.size()].points;
                if (chance(0.5)) {
                    for (OutlinePoint& p : r) p = {2 * q[0].x - p.x, 2 * q[0].y - p.y};
                }
            } else {
                // No, one or two points.
                const int points = static_cast<int>(random() % 3);
                for (int i = 0; i < points; ++i) r.push_back({coordinate(-4, 4), coordinate(-4, 4)});
            }
            if (!r.empty() && chance(0.04)) r[random() % r.size()].y = specials[random() % std::size(specials)];
            PreparedContour c = source_record(std::move(r), chance(0.15) ? 1 : 0);
            if (chance(0.1)) c.area = 0;
            c.holes = {rect(k, k, k + 1, k + 1)};  // tells the sources apart, equal rings too
            src.push_back(std::move(c));
        }
        const std::vector<PreparedContour> out = classify_contours(std::vector<Ring>{q}, src, f.frame);
        ASSERT_EQ(out.size(), 1u);
        bool nearest_decided = false;
        const std::optional<std::size_t> expected = walked_match(q, out[0].depth, out[0].area, src, v, nearest_decided);
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        if (!expected) {
            EXPECT_EQ(out[0].sourceRing, nullptr);
        } else {
            ASSERT_NE(out[0].sourceRing, nullptr);
            EXPECT_EQ(*out[0].sourceHoles, src[*expected].holes);
        }
        if (nearest_decided) {
            ++walked;
            (expected ? taken_near : refused_near) += 1;
        }
    }
    // The nearest-source search decided often, both ways.
    EXPECT_GT(walked, 1000);
    EXPECT_GT(taken_near, 300);
    EXPECT_GT(refused_near, 300);
}

TEST(ContourClasses, SamplesJustOutsideASourceRingStillCountAsOnIt) {
    // The four samples are the corners of a square grown by `grow` around the small source: within
    // the on-ring reach of 1e-7 they count for it and the smaller of two sources with four wins;
    // beyond it only the large source holds them. A box test that drops a sample just past the
    // small source's box loses the first match.
    Frame f(0.0, 3.0, 3.6);
    const std::vector<PreparedContour> src = {source_record(rect(10, 10, 20, 20), 0),
                                              source_record(rect(0, 0, 30, 30), 0)};
    struct Case {
        double grow;
        std::size_t source;
    };
    for (const Case c : {Case{5e-8, 0}, Case{2e-7, 1}, Case{0.0, 0}}) {
        const std::vector<Ring> q = {rect(10 - c.grow, 10 - c.grow, 20 + c.grow, 20 + c.grow)};
        const std::vector<PreparedContour> out = classify_contours(q, src, f.frame);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_NE(out[0].sourceRing, nullptr) << c.grow;
        EXPECT_EQ(*out[0].sourceRing, src[c.source].points) << c.grow;
    }
}

TEST(ContourClasses, MatchedContoursShareTheirSourceAndInheritAShadow) {
    Frame f(0.6, 3.0, 3.6);
    const Ring island = rect(10.9, 10.9, 79.1, 79.1);
    const std::vector<PreparedContour> src =
        classify_contours(std::vector<Ring>{rect(5, 5, 95, 95), rect(10, 10, 80, 80), island}, {}, f.frame);
    const PreparedContour& shadow = with_first_point(src, island[0]);
    ASSERT_EQ(shadow.contourClass, ContourClass::DecorativeNestedShadow);
    // Two inner rings inside the island, thick by their own measure: both follow the shadow and share
    // one copy of its points and holes.
    Frame thick(20.0, 3.0, 3.6);
    const std::vector<Ring> inner = {rect(20, 20, 70, 40), rect(20, 50, 70, 70)};
    const std::vector<PreparedContour> out = classify_contours(inner, src, thick.frame);
    ASSERT_EQ(out.size(), 2u);
    for (const PreparedContour& c : out) {
        EXPECT_EQ(c.contourClass, ContourClass::DecorativeNestedShadow);
        ASSERT_NE(c.sourceRing, nullptr);
        EXPECT_EQ(*c.sourceRing, island);
    }
    EXPECT_EQ(out[0].sourceRing, out[1].sourceRing);
    EXPECT_EQ(out[0].sourceHoles, out[1].sourceHoles);
}

}  // namespace
}  // namespace corv
