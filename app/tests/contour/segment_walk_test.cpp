/*
 * Checks whether a straight segment stays on the foreground of a pixel mask, where touching a
 * foreground pixel's edge or corner counts as being on it. The tests build on each other: an exact
 * geometric reference confirms the crossing walk on small random masks, and the walk then serves
 * as the yardstick for the fast form, which also takes the distance field, on larger ones.
 * Hand-worked cases pin the verdicts on edges, corners and points outside the frame. The last test
 * covers the link counts of a chain of points, which rest on the same in-mask question.
 */
#include "contour/segment_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "contour/contour_fixtures.hpp"
#include "contour/edt.hpp"

namespace corv {
namespace {

using test::TestMask;

// Reference by geometry: the segment passes when the parameter intervals inside the closed squares
// of foreground pixels cover [0, 1] (clipping each square exactly, in fractions).
struct Frac {
    i128 n, d;  // d > 0
};
// Cross-multiplying keeps the order only because both denominators are positive: 1/3 < 1/2 since 1
// * 2 < 1 * 3.
bool lt(Frac a, Frac b) { return a.n * b.d < b.n * a.d; }
// Moves the sign into the numerator to keep d > 0. A zero d must not get here; clip returns before
// dividing by a zero step.
Frac mk(i128 n, i128 d) { return d < 0 ? Frac{-n, -d} : Frac{n, d}; }

// Meant for segments of positive length. A lone point outside the frame lies in no square and
// fails here, while segment_in_mask gives it the nearest edge pixel, so the callers leave points
// out.
bool reference_in_mask(const TestMask& m, std::int64_t fw, std::int64_t fh, std::int64_t x1, std::int64_t y1,
                       std::int64_t x2, std::int64_t y2) {
    // Coordinates are multiplied by the pixel count so that pixel borders become whole numbers:
    // with 4 columns on a frame 40 wide, column 1 covers x 10 to 20, which scales to 40 to 80, or
    // fw * 1 to fw * 2.
    const i128 X1 = static_cast<i128>(m.w) * x1, X2 = static_cast<i128>(m.w) * x2;
    const i128 Y1 = static_cast<i128>(m.h) * y1, Y2 = static_cast<i128>(m.h) * y2;
    std::vector<std::pair<Frac, Frac>> spans;
    for (std::uint64_t r = 0; r < m.h; ++r)
        for (std::uint64_t c = 0; c < m.w; ++c) {
            if (!m.at(r, c)) continue;
            Frac lo{0, 1}, hi{1, 1};
            bool empty = false;
            auto clip = [&](i128 start, i128 step, i128 a, i128 b) {  // a <= start + step t <= b
                if (step == 0) {
                    // A segment parallel to this pair of borders has no crossing to solve for. The
                    // bounds are inclusive, so one running along a border belongs to the pixels on
                    // both sides, and a single foreground side is enough.
                    if (start < a || start > b) empty = true;
                    return;
                }
                Frac t0 = mk(a - start, step), t1 = mk(b - start, step);
                // A negative step meets the far border first. From x 35 to 15 in the 4-column
                // example, start is 140 and step -80, so column 3 (120 to 160) gives 1/4 and -1/4;
                // swapped and clipped to the segment, that is 0 to 1/4.
                if (lt(t1, t0)) std::swap(t0, t1);
                if (lt(lo, t0)) lo = t0;
                if (lt(t1, hi)) hi = t1;
            };
            clip(X1, X2 - X1, static_cast<i128>(fw) * c, static_cast<i128>(fw) * (c + 1));
            clip(Y1, Y2 - Y1, static_cast<i128>(fh) * r, static_cast<i128>(fh) * (r + 1));
            if (!empty && !lt(hi, lo)) spans.emplace_back(lo, hi);
        }
    // Ordered by start, the spans can be joined in one sweep that remembers only how far the cover
    // reaches.
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return lt(a.first, b.first); });
    Frac covered{0, 1};
    bool started = false;
    for (const auto& [lo, hi] : spans) {
        // Strictly less: spans that merely meet still join, which is what lets a segment pass
        // through a corner shared by two diagonal pixels.
        if (lt(covered, lo)) break;  // a gap of positive length
        // Taking only a larger end keeps a span nested inside an earlier one from pulling the
        // cover back.
        if (!started || lt(covered, hi)) covered = hi;
        started = true;
    }
    return started && !lt(covered, Frac{1, 1});
}

TEST(SegmentInMask, EdgeCases) {
    // 4 x 3 pixels of 10 units: columns 0-1 foreground, column 2 background, column 3 foreground in row 1.
    const TestMask m{4, 3, {1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 0, 0}};
    struct Case {
        std::int64_t x1, y1, x2, y2;
        bool inside;
        const char* what;
    };
    const Case cases[] = {
        {20, 0, 20, 30, true, "along the edge between a foreground and a background column"},
        {30, 0, 30, 30, false, "along the edge between two background columns"},
        {30, 10, 30, 20, true, "along the edge beside the lone foreground pixel"},
        {5, 5, 15, 25, true, "inside the foreground block"},
        {15, 15, 35, 15, false, "across the background column"},
        {0, 0, 0, 30, true, "along the raster's border beside foreground"},
        {-1, 5, 5, 5, false, "starting outside the raster"},
        {5, 5, 5, 5, true, "a point on foreground"},
        {25, 5, 25, 5, false, "a point on background"},
        {-50, 15, -50, 15, true, "a point outside takes the nearest edge pixel"},
        {45, 25, 45, 25, false, "a point beyond the far corner takes the corner pixel"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(segment_in_mask(m.bytes, 4, 3, 40, 30, c.x1, c.y1, c.x2, c.y2), c.inside) << c.what;
        // The reference has no nearest-pixel rule, so it would reject the point at (-50, 15) that
        // the walk accepts.
        if (c.x1 != c.x2 || c.y1 != c.y2) {
            EXPECT_EQ(reference_in_mask(m, 40, 30, c.x1, c.y1, c.x2, c.y2), c.inside) << c.what;
        }
    }
    // Through the corner shared by two diagonal foreground pixels.
    const TestMask diagonal{2, 2, {1, 0, 0, 1}};
    // The foreground spans are 0 to 1/2 and 1/2 to 1, meeting exactly at the corner (10, 10).
    EXPECT_TRUE(segment_in_mask(diagonal.bytes, 2, 2, 20, 20, 5, 5, 15, 15));
    // Ending one unit higher, the segment leaves column 0 at 1/2 but enters row 1 only at 5/9, and
    // the stretch between lies on background.
    EXPECT_FALSE(segment_in_mask(diagonal.bytes, 2, 2, 20, 20, 5, 5, 15, 14));
    EXPECT_FALSE(segment_in_mask(diagonal.bytes, 2, 2, 20, 20, 15, 5, 5, 15));
}

TEST(SegmentInMask, WalkToleratesDuplicatesAndAnyOrder) {
    const TestMask m{2, 2, {1, 0, 0, 1}};
    // (5, 5) -> (15, 15) on a 20 x 20 frame, scaled by w = h = 2.
    const CrossingWalkContext ctx{10, 20, 10, 20, 20, 20, 2, 2, m.bytes};
    // The one pixel border, at 20 in scaled units, is crossed at (20 - 10) / 20 = 1/2. It appears
    // three times, once unreduced as 2/4, so equal values have to be recognised across different
    // denominators.
    std::vector<CrossingParameter> p = {{1, 1}, {1, 2}, {0, 1}, {2, 4}, {1, 2}};
    EXPECT_TRUE(walk_segment_crossings(ctx, p));
    // The walk sorts the caller's vector in place, so the ends 0/1 and 1/1 must now be first and
    // last.
    EXPECT_EQ(p.front().num, 0);
    EXPECT_EQ(p.back().num, 1);
    // Over 20 parameters the general sort takes over.
    std::vector<CrossingParameter> many(30, CrossingParameter{1, 2});
    // Appended behind the 30 equal entries, the start of the segment is out of place until the
    // sort moves it.
    many.push_back({0, 1});
    many.push_back({1, 1});
    EXPECT_TRUE(walk_segment_crossings(ctx, many));
}

TEST(SegmentInMask, MatchesGeometricReference) {
    // A fixed seed makes the generator yield the same sequence on every run, so a reported failure
    // can be repeated.
    std::mt19937 rng(116);
    int inside = 0;
    for (std::uint32_t seed = 0; seed < 12; ++seed) {
        const std::uint64_t w = 5 + seed % 4, h = 4 + seed % 3;
        const TestMask m = seed % 2 ? test::noise_mask(w, h, seed, 0.7) : test::blob_mask(w, h, seed, 4);
        const auto field = compute_distance_field_serial(m.bytes, w, h);
        // Square pixels of 4 units (many exact boundary and corner hits), then rectangles of 5 x 3.
        for (const auto& [pw, ph] : {std::pair<std::int64_t, std::int64_t>{4, 4}, {5, 3}}) {
            const std::int64_t fw = pw * static_cast<std::int64_t>(w), fh = ph * static_cast<std::int64_t>(h);
            for (int k = 0; k < 1500; ++k) {
                // Yields -2 to fw + 2, so some ends fall just outside the frame and others exactly
                // on its border.
                auto cx = [&] { return static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(fw + 5)) - 2; };
                auto cy = [&] { return static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(fh + 5)) - 2; };
                std::int64_t x1 = cx(), y1 = cy(), x2 = cx(), y2 = cy();
                if (k % 5 == 0) x2 = x1;  // vertical and horizontal runs along boundaries
                if (k % 7 == 0) y2 = y1;
                if (x1 == x2 && y1 == y2) continue;
                const bool expected = reference_in_mask(m, fw, fh, x1, y1, x2, y2);
                ASSERT_EQ(segment_in_mask(m.bytes, w, h, fw, fh, x1, y1, x2, y2), expected)
                    << "seed " << seed << " (" << x1 << "," << y1 << ")-(" << x2 << "," << y2 << ") frame " << fw << "x" << fh;
                ASSERT_EQ(segment_in_mask_fast(m.bytes, field.values, w, h, fw, fh, x1, y1, x2, y2), expected);
                inside += expected;
            }
        }
    }
    // Agreement would mean little if nearly every segment were rejected, so a minimum of accepted
    // ones is required.
    EXPECT_GT(inside, 1000);
}

TEST(SegmentInMask, FastFormAgreesOnLargeShapes) {
    const TestMask m = test::blob_mask(90, 70, 7, 10);
    const auto field = compute_distance_field_serial(m.bytes, 90, 70);
    std::mt19937 rng(5);
    const std::int64_t fw = 90 * 1000, fh = 70 * 1000;
    for (int k = 0; k < 3000; ++k) {
        const std::int64_t x1 = rng() % fw, y1 = rng() % fh;
        // The cast comes before the subtraction because the remainder is unsigned and would wrap
        // below 6000. Offsets reach 6 pixels either way, so the second end may leave the frame.
        const std::int64_t x2 = x1 + static_cast<std::int64_t>(rng() % 12001) - 6000;
        const std::int64_t y2 = y1 + static_cast<std::int64_t>(rng() % 12001) - 6000;
        ASSERT_EQ(segment_in_mask_fast(m.bytes, field.values, 90, 70, fw, fh, x1, y1, x2, y2),
                  segment_in_mask(m.bytes, 90, 70, fw, fh, x1, y1, x2, y2));
    }
}

TEST(SegmentInMask, FastFormAgreesOnSegmentsHuggingTheBoundary) {
    // Ends near boundary pixels (a pixel of 100 units), many on pixel edges and corners, some with an
    // end just outside the frame; lengths from a fraction of a pixel to a dozen pixels.
    const std::uint64_t w = 64, h = 48;
    TestMask m = test::blob_mask(w, h, 31, 9);
    for (auto& b : m.bytes) b = b != 0 ? 1 : 0;
    const auto field = compute_distance_field_serial(m.bytes, w, h);
    std::vector<UnitPoint> edge;
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) {
            if (!m.at(y, x)) continue;
            // The four border tests must come first: they stop the evaluation before x - 1 or y -
            // 1 wraps around at zero or a neighbour past the last row or column is read.
            const bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1 || !m.at(y, x - 1) || !m.at(y, x + 1) ||
                                !m.at(y - 1, x) || !m.at(y + 1, x);
            if (border) edge.push_back({static_cast<std::int64_t>(x) * 100 + 50, static_cast<std::int64_t>(y) * 100 + 50});
        }
    ASSERT_GT(edge.size(), 100u);
    const std::int64_t fw = 100 * static_cast<std::int64_t>(w), fh = 100 * static_cast<std::int64_t>(h);
    std::mt19937 rng(77);
    // Uniform over -span to span, both included: a span of 150 draws from 301 values.
    auto jitter = [&](std::int64_t span) { return static_cast<std::int64_t>(rng() % (2 * span + 1)) - span; };
    int accepted = 0;
    for (int k = 0; k < 100'000; ++k) {
        const UnitPoint a = edge[rng() % edge.size()];
        const std::int64_t snap = k % 3 == 0 ? 50 : 1;  // every third segment starts on a pixel edge or corner
        // Integer division drops the remainder: with a snap of 50, 230 becomes 200, a pixel edge,
        // and 270 becomes 250, a pixel middle.
        std::int64_t x1 = (a.x + jitter(150)) / snap * snap, y1 = (a.y + jitter(150)) / snap * snap;
        const std::int64_t reach = k % 4 == 0 ? 1200 : 250;
        std::int64_t x2 = x1 + jitter(reach), y2 = y1 + jitter(reach);
        // When k is a multiple of 143 both lines apply and the segment shrinks to a point. That is
        // fine here, as the two forms compared must agree on points too.
        if (k % 11 == 0) x2 = x1;
        if (k % 13 == 0) y2 = y1;
        const bool exact = segment_in_mask(m.bytes, w, h, fw, fh, x1, y1, x2, y2);
        ASSERT_EQ(segment_in_mask_fast(m.bytes, field.values, w, h, fw, fh, x1, y1, x2, y2), exact)
            << "(" << x1 << "," << y1 << ")-(" << x2 << "," << y2 << ")";
        accepted += exact;
    }
    // Both verdicts must make up at least about a fifth of the draws, or a form that nearly always
    // gave one answer could pass.
    EXPECT_GT(accepted, 20'000);
    EXPECT_LT(accepted, 80'000);
}

TEST(SegmentInMask, FastFormOnLongRunsBesideOneBackgroundPixel) {
    // 80 x 4 pixels of 10 units: rows 0 and 1 foreground, row 2 foreground but for column 40, row 3
    // background. Every run spans more than 64 pixels of box, so neither the distance nor the box
    // shortcut decides; the lone background pixel lies beside most of them.
    std::vector<std::uint8_t> bytes(80 * 4, 1);
    bytes[2 * 80 + 40] = 0;
    std::fill(bytes.begin() + 3 * 80, bytes.end(), 0);
    const TestMask m{80, 4, bytes};
    const auto field = compute_distance_field_serial(m.bytes, 80, 4);
    struct Case {
        std::int64_t x1, y1, x2, y2;
        bool inside;
        const char* what;
    };
    // The lone background pixel covers x 400 to 410 and y 20 to 30. Both slanted corner cases pass
    // (400, 20), its upper left corner: the first goes on into column 39, which is foreground, the
    // second into the pixel itself.
    const Case cases[] = {
        {5, 15, 795, 15, true, "inside row 1"},
        {5, 5, 795, 18, true, "slanting through rows 0 and 1"},
        {5, 20, 795, 20, true, "along the edge above row 2, beside the foreground of row 1"},
        {5, 30, 795, 30, false, "along the edge below row 2, where both sides of column 40 are background"},
        {5, 25, 795, 25, false, "through the background pixel"},
        {500, 10, 300, 30, true, "through the background pixel's corner only"},
        {300, 10, 500, 30, false, "into the background pixel from its corner"},
        {5, 15, 800, 15, true, "ending on the frame's far edge, which the frame holds"},
        {-5, 15, 795, 15, false, "starting outside the frame"},
    };
    for (const Case& c : cases) {
        // Each form is held to the written verdict rather than to the other, so an error common to
        // both would still show.
        EXPECT_EQ(segment_in_mask(m.bytes, 80, 4, 800, 40, c.x1, c.y1, c.x2, c.y2), c.inside) << c.what;
        EXPECT_EQ(segment_in_mask_fast(m.bytes, field.values, 80, 4, 800, 40, c.x1, c.y1, c.x2, c.y2), c.inside)
            << c.what;
    }
}

TEST(SegmentInMask, HugeFramesKeepTheVerdictOfTheScaledDownFrame) {
    // Scaling frame and coordinates together changes nothing but the size of the exact products,
    // which here exceed 128 bits.
    const TestMask m = test::noise_mask(7, 5, 3, 0.75);
    std::mt19937 rng(9);
    const std::int64_t scale = 1'000'000'000'000;
    for (int k = 0; k < 300; ++k) {
        // The remainders include 35 and 25, the far edges of the frame, and pixels are 5 units
        // square, so many ends lie on borders.
        const std::int64_t x1 = rng() % 36, y1 = rng() % 26, x2 = rng() % 36, y2 = rng() % 26;
        if (x1 == x2 && y1 == y2) continue;
        ASSERT_EQ(segment_in_mask(m.bytes, 7, 5, 35 * scale, 25 * scale, x1 * scale, y1 * scale, x2 * scale, y2 * scale),
                  segment_in_mask(m.bytes, 7, 5, 35, 25, x1, y1, x2, y2));
    }
}

TEST(MeasureChainSpacing, CountsLinks) {
    const TestMask m{4, 1, {1, 1, 0, 1}};  // pixels of 100 units
    const RegionRaster raster{m.bytes, {}, 4, 1, 400, 100};
    const i128 pitch_sq = 100 * 100;
    // Without a second point there is no link to measure, so everything stays zero.
    EXPECT_EQ(measure_chain_spacing(pitch_sq, raster, std::vector<UnitPoint>{{50, 50}}), (ChainSpacing{0, 0, 0}));
    EXPECT_EQ(measure_chain_spacing(pitch_sq, raster, std::vector<UnitPoint>{}), (ChainSpacing{0, 0, 0}));
    // 150 is exactly 1.5 pitch (not long), 151 is long; the last link crosses the background pixel.
    const std::vector<UnitPoint> chain = {{10, 50}, {160, 50}, {9, 50}, {350, 50}};
    // The links measure 150, 151 and 341. Squared against 2.25 * 10000 = 22500, the first ties and
    // is not long, while 151 * 151 = 22801 and 341 * 341 are. Only the last one leaves the mask,
    // over x 200 to 300, and it is also the longest.
    EXPECT_EQ(measure_chain_spacing(pitch_sq, raster, chain), (ChainSpacing{1, 2, 341 * 341}));
}

}  // namespace
}  // namespace corv
