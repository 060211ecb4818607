#include "contour/field_sampling.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include "contour/edt.hpp"

namespace corv {
namespace {

// 8 x 8 pixels of 100 units, foreground in the columns 2..7 (background on the left).
struct Fixture {
    std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(64, 1);
    LatticeDistanceField field;
    Fixture() {
        for (int r = 0; r < 8; ++r) mask[r * 8] = mask[r * 8 + 1] = 0;
        field = compute_distance_field_serial(mask, 8, 8);
    }
};

TEST(FieldSampling, GradientPointsIntoTheShape) {
    const Fixture f;
    const FieldGradient g = distance_gradient_at(f.field.values, 8, 8, 800, 800, 330, 400);
    EXPECT_NEAR(g.gx, 1.0, 1e-12);  // away from the background on the left
    EXPECT_NEAR(g.gy, 0.0, 1e-12);
    // Beyond the frame the node one step inside the lattice border is used.
    EXPECT_EQ(distance_gradient_at(f.field.values, 8, 8, 800, 800, -500, 400),
              distance_gradient_at(f.field.values, 8, 8, 800, 800, 50, 400));
    // A flat field has no gradient.
    const std::vector<std::uint8_t> empty(64, 0);
    const auto flat = compute_distance_field_serial(empty, 8, 8);
    EXPECT_EQ(distance_gradient_at(flat.values, 8, 8, 800, 800, 400, 400), (FieldGradient{0, 0}));
}

TEST(FieldSampling, BilinearDistanceInUnits) {
    const Fixture f;
    // Lattice step 50 units. Node (row 8, column 8) at (400, 400): four half-steps from the background
    // column edge at x = 200, and eight from the top border: value sqrt(16) * 50 = 200.
    double d = sample_distance_units(f.field.values, 8, 8, 800, 800, 400, 400);
    EXPECT_DOUBLE_EQ(d, 200.0);
    d = sample_distance_units(f.field.values, 8, 8, 800, 800, 425, 400);
    EXPECT_DOUBLE_EQ(d, 225.0);  // halfway between 4 and 5 half-steps of 50 units
    // Clamped to the lattice: far outside on the left reads node column 0 (background).
    EXPECT_DOUBLE_EQ(sample_distance_units(f.field.values, 8, 8, 800, 800, -1e9, 400), 0.0);
    EXPECT_DOUBLE_EQ(sample_distance_units(f.field.values, 8, 8, 800, 800, 800, 800), 0.0);
    EXPECT_DOUBLE_EQ(sample_distance_units(f.field.values, 8, 8, 800, 800, NAN, 400), 0.0);
}

// A reader keeps the roots of the last cell it read: the points of a march (several to a cell), a
// return to a cell read before, points beyond the frame and NaN must all read as the free functions
// do, on a raster whose two lattice steps differ.
TEST(FieldSampling, ReaderReadsAsTheFreeFunctions) {
    const std::uint64_t w = 12, h = 8;
    const std::int64_t fw = 1200, fh = 640;
    std::vector<std::uint8_t> mask(w * h, 0);
    for (std::uint64_t y = 1; y < 7; ++y)
        for (std::uint64_t x = 1 + y % 3; x < 11; ++x) mask[y * w + x] = 1;
    const LatticeDistanceField field = compute_distance_field_serial(mask, w, h);
    std::vector<std::pair<double, double>> points;
    for (int i = 0; i <= 60; ++i) points.emplace_back(100 + 17.5 * i, 90 + 6.25 * i);  // a march
    points.insert(points.end(), {{333, 250}, {700, 400}, {340, 252}, {333, 250}, {-50, 300}, {1500, 300},
                                 {600, -10}, {600, 900}, {NAN, 200}, {200, NAN}, {1200, 640}, {0, 0}});
    FieldReader reader(field.values, w, h, fw, fh);
    for (const auto& [x, y] : points) {
        SCOPED_TRACE(testing::Message() << x << ", " << y);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(reader.units(x, y)),
                  std::bit_cast<std::uint64_t>(sample_distance_units(field.values, w, h, fw, fh, x, y)));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(reader.bilinear_raw(x, y)),
                  std::bit_cast<std::uint64_t>(sample_distance_bilinear(field.values, w, h, fw, fh, x, y)));
        EXPECT_EQ(reader.cell_min(x, y), field_cell_min(field.values, w, h, fw, fh, x, y));
    }
}

TEST(FieldSampling, BandChainScore) {
    const Fixture f;
    const std::vector<UnitPoint> two = {{300, 300}, {500, 300}};
    const BandChainScore worst = score_band_chain(two, f.mask, f.field.values, 8, 8, 800, 800, 100);
    EXPECT_EQ(worst.long_gaps, 1u);
    EXPECT_EQ(worst.breaks, 0u);
    EXPECT_EQ(worst.spread, 1e9);
    EXPECT_GT(worst.max_gap_sq, static_cast<i128>(1) << 126);
    // A triangle whose closing step (from the last point back to the first) is long and crosses the
    // background columns.
    const std::vector<UnitPoint> chain = {{100, 300}, {250, 300}, {300, 350}};
    const BandChainScore s = score_band_chain(chain, f.mask, f.field.values, 8, 8, 800, 800, 100);
    EXPECT_EQ(s.max_gap_sq, 200 * 200 + 50 * 50);
    EXPECT_EQ(s.long_gaps, 1u);  // the 150-unit step is exactly 1.5 pitch: not long
    EXPECT_EQ(s.breaks, 2u);
    EXPECT_EQ(s.short_breaks, 1u);
    const double expected = std::pow(1.5 - 1, 2) + std::pow(std::sqrt(5000.0) / 100 - 1, 2) +
                            std::pow(std::sqrt(42500.0) / 100 - 1, 2);
    EXPECT_DOUBLE_EQ(s.spread, expected);
}

}  // namespace
}  // namespace corv
