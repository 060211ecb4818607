#include "contour/disc_tests.hpp"

#include <gtest/gtest.h>

#include <random>

#include "contour/contour_fixtures.hpp"
#include "contour/edt.hpp"

namespace corv {
namespace {

using test::blob_mask;
using test::TestMask;

// 10 x 10 pixels of 100 units; pixel column 5 is background.
struct Striped {
    TestMask m{10, 10, std::vector<std::uint8_t>(100, 1)};
    LatticeDistanceField field;
    Striped() {
        for (int r = 0; r < 10; ++r) m.bytes[r * 10 + 5] = 0;
        field = compute_distance_field_serial(m.bytes, 10, 10);
    }
    bool both(std::int64_t x, std::int64_t y, std::int64_t r, std::int64_t fh = 1000) const {
        const bool exact = disc_fits_exact(m.bytes, 10, 10, 1000, fh, x, y, r);
        EXPECT_EQ(disc_fits_distance_field(m.bytes, field.values, 10, 10, 1000, fh, x, y, r), exact)
            << x << "," << y << " r " << r;
        return exact;
    }
};

TEST(DiscTests, FrameEdgesAndBackgroundContact) {
    const Striped s;
    struct Case {
        std::int64_t x, y, r;
        bool fits;
    };
    const Case cases[] = {
        {50, 500, 50, true},   {49, 500, 50, false},  // left frame edge touched, then crossed
        {200, 50, 50, true},   {200, 49, 50, false},  // top
        {200, 950, 50, true},  {200, 951, 50, false}, // bottom
        {950, 500, 50, true},  {951, 500, 50, false}, // right
        {380, 500, 120, true}, {381, 500, 120, false}, // the background column starts at x = 500
        {720, 500, 120, true}, {719, 500, 120, false}, // and ends at x = 600
        {550, 500, 0, true},   {550, 500, 1, false},  // a point disc on background touches nothing
        {200, 200, 0, true},
    };
    for (const Case& c : cases) EXPECT_EQ(s.both(c.x, c.y, c.r), c.fits) << c.x << "," << c.y << " r " << c.r;
    // Contact with a corner of the background column: distance sqrt(30^2 + 40^2) = 50 from (470, -)...
    TestMask corner{10, 10, std::vector<std::uint8_t>(100, 1)};
    corner.bytes[5 * 10 + 5] = 0;  // pixel square [500, 600] x [500, 600]
    const auto field = compute_distance_field_serial(corner.bytes, 10, 10);
    for (const auto& [x, y, r, fits] : {std::tuple{470, 460, 50, true}, {470, 460, 51, false}, {471, 461, 50, false}}) {
        EXPECT_EQ(disc_fits_exact(corner.bytes, 10, 10, 1000, 1000, x, y, r), fits);
        EXPECT_EQ(disc_fits_distance_field(corner.bytes, field.values, 10, 10, 1000, 1000, x, y, r), fits);
    }
}

// Frames past 2^30 units take the node search in 128 bits, and a negative radius (inside the frame
// by the frame rule) the general road's 64-bit search: both give the mask scan's verdicts.
TEST(DiscTests, WideFramesAndNegativeRadiiAgreeWithTheScan) {
    const Striped s;
    const LatticeDistanceField& field = s.field;
    constexpr std::int64_t k = std::int64_t{1} << 22;  // 1000 * k units a side
    struct Case {
        std::int64_t x, y, r;
        bool fits;
    };
    for (const Case& c : {Case{50, 500, 50, true}, Case{49, 500, 50, false}, Case{380, 500, 120, true},
                          Case{381, 500, 120, false}, Case{720, 500, 120, true}, Case{200, 200, 100, true}}) {
        const std::int64_t x = c.x * k, y = c.y * k, r = c.r * k;
        EXPECT_EQ(disc_fits_exact(s.m.bytes, 10, 10, 1000 * k, 1000 * k, x, y, r), c.fits) << c.x << "," << c.y;
        EXPECT_EQ(disc_fits_distance_field(s.m.bytes, field.values, 10, 10, 1000 * k, 1000 * k, x, y, r), c.fits)
            << c.x << "," << c.y;
    }
    for (const auto& [x, y, r] : {std::tuple{550, 500, -1}, {200, 200, -30}, {0, 0, -5}, {1000, 990, -10}}) {
        s.both(x, y, r);
    }
}

TEST(DiscTests, NonSquarePixelsUseThePixelScan) {
    const Striped s;
    // Pixels of 100 x 150 units: the background column still spans x = 500 .. 600.
    EXPECT_TRUE(s.both(380, 750, 120, 1500));
    EXPECT_FALSE(s.both(381, 750, 120, 1500));
    EXPECT_TRUE(s.both(200, 120, 120, 1500));
    EXPECT_FALSE(s.both(200, 1381, 120, 1500));
}

TEST(DiscTests, FieldAndScanAgreeOnRandomDiscs) {
    std::mt19937 rng(102);
    for (std::uint32_t seed = 0; seed < 6; ++seed) {
        const std::uint64_t w = 20 + seed * 7, h = 18 + seed * 5;
        const TestMask m = blob_mask(w, h, seed, 8);
        const auto field = compute_distance_field_serial(m.bytes, w, h);
        const std::int64_t pixel = 37 + seed;  // units per pixel, odd and even sizes
        const std::int64_t fw = pixel * static_cast<std::int64_t>(w), fh = pixel * static_cast<std::int64_t>(h);
        int fitted = 0;
        for (int k = 0; k < 4000; ++k) {
            const std::int64_t x = static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(fw + 1));
            const std::int64_t y = static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(fh + 1));
            const std::int64_t r = static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(pixel * 3));
            const bool exact = disc_fits_exact(m.bytes, w, h, fw, fh, x, y, r);
            ASSERT_EQ(disc_fits_distance_field(m.bytes, field.values, w, h, fw, fh, x, y, r), exact)
                << "seed " << seed << " at " << x << "," << y << " r " << r;
            fitted += exact;
        }
        EXPECT_GT(fitted, 50);  // both verdicts are exercised
    }
}

// The rule itself, pixel by pixel: inside the frame, and no background pixel's square nearer to the
// centre than the radius.
bool plain_disc_fits(const TestMask& m, std::int64_t pixel, std::int64_t x, std::int64_t y, std::int64_t r) {
    const auto W = static_cast<std::int64_t>(m.w), H = static_cast<std::int64_t>(m.h);
    if (x - r < 0 || y - r < 0 || x + r > W * pixel || y + r > H * pixel) return false;
    auto span = [](std::int64_t c, std::int64_t lo, std::int64_t hi) { return c < lo ? lo - c : c > hi ? c - hi : 0; };
    for (std::int64_t row = 0; row < H; ++row) {
        for (std::int64_t col = 0; col < W; ++col) {
            if (m.bytes[static_cast<std::size_t>(row * W + col)] != 0) continue;
            const std::int64_t dx = span(x, col * pixel, (col + 1) * pixel);
            const std::int64_t dy = span(y, row * pixel, (row + 1) * pixel);
            if (dx * dx + dy * dy < r * r) return false;
        }
    }
    return true;
}

// Rows of every width from a few pixels to several words, discs wider than a word, foreground values
// of every byte (1 to 255, so a pixel next to a background one cannot hide it).
TEST(DiscTests, MaskScanAgreesWithThePlainRule) {
    std::mt19937 rng(7);
    for (std::uint32_t seed = 0; seed < 12; ++seed) {
        const std::uint64_t w = 5 + seed * 6, h = 6 + seed * 3;
        const TestMask m = blob_mask(w, h, 40 + seed, 10);
        const std::int64_t pixel = 10 + seed;
        const std::int64_t fw = pixel * static_cast<std::int64_t>(w), fh = pixel * static_cast<std::int64_t>(h);
        int fitted = 0;
        for (int k = 0; k < 3000; ++k) {
            const std::int64_t x = static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(fw + 1));
            const std::int64_t y = static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(fh + 1));
            const std::int64_t r = static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(pixel * 12));
            const bool expected = plain_disc_fits(m, pixel, x, y, r);
            ASSERT_EQ(disc_fits_exact(m.bytes, w, h, fw, fh, x, y, r), expected)
                << "seed " << seed << " at " << x << "," << y << " r " << r;
            fitted += expected;
        }
        EXPECT_GT(fitted, 20) << seed;
    }
}

TEST(LabelAtPoint, ClampsToTheRaster) {
    const std::vector<std::uint32_t> labels = {1, 2, 3, 4, 5, 6};  // 3 x 2
    struct Case {
        std::int64_t x, y;
        std::uint32_t label;
    };
    for (const Case c : {Case{0, 0, 1}, Case{299, 0, 3}, Case{300, 0, 3}, Case{300, 200, 6}, Case{-50, 150, 4},
                         Case{150, 99, 2}, Case{150, 100, 5}, Case{100, 100, 5}, Case{99, 5000, 4}}) {
        EXPECT_EQ(label_at_point(c.x, c.y, 3, 2, 300, 200, labels), c.label) << c.x << "," << c.y;
    }
}

TEST(PointAtLength, InterpolatesAndRoundsHalfAwayFromZero) {
    const std::vector<UnitPoint> points = {{0, 0}, {10, 0}, {10, 0}, {10, -5}};
    const std::vector<double> cum = {0, 10, 10, 15};
    struct Case {
        double s;
        UnitPoint p;
    };
    for (const Case c : {Case{-3, {0, 0}}, Case{0, {0, 0}}, Case{2.5, {3, 0}}, Case{2.4, {2, 0}}, Case{10, {10, 0}},
                         Case{12.5, {10, -3}}, Case{12.4, {10, -2}}, Case{15, {10, -5}}, Case{99, {10, -5}}}) {
        EXPECT_EQ(point_at_length(points, cum, c.s), c.p) << c.s;
    }
    // A zero-length segment (equal within 1e-9) gives its start.
    const std::vector<UnitPoint> flat = {{0, 0}, {4, 4}, {8, 8}};
    EXPECT_EQ(point_at_length(flat, std::vector<double>{0, 1, 1 + 1e-10}, 1 + 5e-11), (UnitPoint{4, 4}));
    EXPECT_EQ(point_at_length(std::vector<UnitPoint>{{7, 7}}, std::vector<double>{0}, 3), (UnitPoint{7, 7}));
}

}  // namespace
}  // namespace corv
