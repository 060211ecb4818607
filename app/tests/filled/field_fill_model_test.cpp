// Placement parameters, sampling conventions, the symmetry test and the lattice of the
// next-generation filled engine.

#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/physical_fixture.hpp"
#include "filled/field_fill_model.hpp"

namespace corv {
namespace {

using test::physical;

TEST(FieldFillParams, WorkedExample) {
    const PlacementParams p = placement_params(physical(100, 100, 2.8, 0.2, 0.5, 100), 500, 500, 65);
    EXPECT_DOUBLE_EQ(p.hole, 3.0);
    EXPECT_DOUBLE_EQ(p.r, 1.5);
    EXPECT_DOUBLE_EQ(p.min_gap, 0.51);
    EXPECT_DOUBLE_EQ(p.g, 0.51);
    EXPECT_DOUBLE_EQ(p.P, 3.51);
    EXPECT_DOUBLE_EQ(p.a, 3.55212);
    EXPECT_NEAR(p.row_step, 3.076226, 1e-6);
    EXPECT_DOUBLE_EQ(p.s_min, 5.0);
    EXPECT_NEAR(p.t, 1.1325, 1e-12);
    EXPECT_FALSE(p.symmetric);
    EXPECT_DOUBLE_EQ(p.origin_x, 1.5);
}

TEST(FieldFillParams, DensityAndMinimumGap) {
    EXPECT_NEAR(placement_params(physical(100, 100, 2.8, 0.2, 0.5, 80), 500, 500, 65).P, 3.924299, 1e-6);
    EXPECT_DOUBLE_EQ(placement_params(physical(100, 100, 5.8, 0.2, 0.0, 100), 500, 500, 65).min_gap, 0.6);
    // A gap above the minimum is kept.
    EXPECT_DOUBLE_EQ(placement_params(physical(100, 100, 2.8, 0.2, 0.9, 100), 500, 500, 65).g, 0.9);
}

TEST(FieldFillParams, DetailSetsInset) {
    const struct {
        double detail;
        double factor;
    } cases[] = {{0, 0.3}, {65, 0.755}, {100, 1.0}};
    for (const auto& c : cases) {
        const PlacementParams p = placement_params(physical(100, 100, 2.8, 0.2, 0.5, 100), 500, 500, c.detail);
        EXPECT_NEAR(p.t, c.factor * 1.5, 1e-12) << c.detail;
    }
    // Tiny stones on a coarse raster: 0.51 pixel (2 mm pixels).
    const PlacementParams tiny = placement_params(physical(100, 100, 0.5, 0.0, 0.0, 100), 50, 50, 0);
    EXPECT_DOUBLE_EQ(tiny.t, 0.51 / 0.5);
}

TEST(FieldFillParams, DegenerateInputs) {
    const struct {
        double width, height;
        std::uint64_t W, H;
        bool degenerate;
    } cases[] = {{100, 100, 2, 100, true},  {100, 100, 100, 1, true}, {2.9, 100, 100, 100, true},
                 {100, 2.9, 100, 100, true}, {3.0, 3.0, 3, 3, false},  {100, 100, 0, 0, true}};
    for (const auto& c : cases) {
        const PlacementParams p = placement_params(physical(c.width, c.height, 2.8, 0.2, 0.5, 100), c.W, c.H, 65);
        EXPECT_EQ(placement_is_degenerate(p), c.degenerate) << c.width << " " << c.W << "x" << c.H;
    }
    EXPECT_TRUE(placement_is_degenerate(placement_params(physical(100, 100, 2.8, 0.2, 0.5, 0), 10, 10, 65)));
    EXPECT_TRUE(placement_is_degenerate(placement_params(physical(100, 100, 2.8, 0.2, 0.5, -5), 10, 10, 65)));
}

TEST(FieldFillSampling, BilinearBetweenPixelCentres) {
    // 3 x 2 raster, 1 mm pixels: F = x + 10 y at pixel (x, y).
    const std::vector<float> F = {0, 1, 2, 10, 11, 12};
    const PlacementParams p = placement_params(physical(3, 2, 1, 0, 0.5, 100), 3, 2, 65);
    EXPECT_DOUBLE_EQ(sample_raster_bilinear(F, p, 0.5, 0.5), 0.0);
    EXPECT_DOUBLE_EQ(sample_raster_bilinear(F, p, 1.0, 0.5), 0.5);
    EXPECT_DOUBLE_EQ(sample_raster_bilinear(F, p, 1.5, 1.0), 6.0);
    // Clamped below at the first centre, above 1e-4 pixel short of the last.
    EXPECT_DOUBLE_EQ(sample_raster_bilinear(F, p, -4.0, -4.0), 0.0);
    EXPECT_NEAR(sample_raster_bilinear(F, p, 9.0, 9.0), 12.0 - 1e-4 - 10e-4, 1e-9);
    EXPECT_TRUE(std::isnan(sample_raster_bilinear(F, p, std::nan(""), 0.5)));
}

TEST(FieldFillSampling, PixelOfSaturates) {
    const PlacementParams p = placement_params(physical(10, 10, 1, 0, 0.5, 100), 5, 5, 65);
    const struct {
        double x, y;
        std::uint64_t col, row;
    } cases[] = {{0.0, 0.0, 0, 0}, {1.99, 2.0, 0, 1}, {-3.0, 9.99, 0, 4}, {100.0, std::nan(""), 4, 0}};
    for (const auto& c : cases) {
        const PixelCoord px = pixel_of(p, c.x, c.y);
        EXPECT_EQ(px.col, c.col) << c.x;
        EXPECT_EQ(px.row, c.row) << c.y;
    }
    EXPECT_DOUBLE_EQ(pixel_centre(p, 2, 3).x, 5.0);
    EXPECT_DOUBLE_EQ(pixel_centre(p, 2, 3).y, 7.0);
    EXPECT_TRUE(inside_frame_band(p, 0.5, 9.5));
    EXPECT_FALSE(inside_frame_band(p, 0.4999, 5));
}

TEST(FieldFillSymmetry, NeedsMoreThanHundredSetPairs) {
    // Rows 0, 2, 4, ... are sampled: 100 sampled set pairs is never symmetric, 101 can be.
    const std::uint64_t W = 10;
    for (const std::uint64_t rows : {std::uint64_t{100}, std::uint64_t{101}}) {
        const std::uint64_t H = 2 * rows;
        std::vector<std::uint8_t> mask(W * H, 0);
        for (std::uint64_t y = 0; y < H; y += 2) mask[y * W + 4] = 1;  // one side of pair (4, 5)
        for (std::uint64_t y = 1; y < H; y += 2) mask[y * W + 5] = 1;  // odd rows are not sampled
        const SymmetryCount c = count_mirror_pairs(mask, W, H);
        EXPECT_EQ(c.either, rows);
        EXPECT_EQ(c.both, 0u);
        std::vector<std::uint8_t> sym(W * H, 0);
        for (std::uint64_t y = 0; y < H; y += 2) sym[y * W + 0] = sym[y * W + 9] = 1;
        EXPECT_EQ(mask_is_mirror_symmetric(sym, W, H), rows == 101) << rows;
    }
}

// The sampled rows counted in ranges on workers: the counts of one, for an odd number of rows (the
// last range ends on the last row) and an odd width (the middle pixel pairs with itself).
TEST(FieldFillSymmetry, PairsCountedOnWorkersAreThoseOfOne) {
    const std::uint64_t W = 301, H = 257;  // 129 sampled rows
    std::mt19937 random(11);
    std::vector<std::uint8_t> mask(W * H);
    for (std::uint8_t& v : mask) v = random() % 3 == 0 ? 0 : static_cast<std::uint8_t>(1 + random() % 255);
    const SymmetryCount one = count_mirror_pairs(mask, W, H);
    ASSERT_GT(one.both, 0u);
    for (const std::size_t workers : {2, 3, 8}) {
        const SymmetryCount c = count_mirror_pairs(mask, W, H, workers);
        EXPECT_EQ(c.either, one.either) << workers;
        EXPECT_EQ(c.both, one.both) << workers;
    }
    run_on_kept_team(3, [&](const ParallelRun& team) {
        const SymmetryCount c = count_mirror_pairs(mask, W, H, 8, team);
        EXPECT_EQ(c.either, one.either);
        EXPECT_EQ(c.both, one.both);
    });
}

// A kept team runs every body of every call once, a call with more bodies than members body k,
// k + team, ... on member k, and a team of one gives the stages no team (their own workers).
TEST(FieldFillTeam, RunsEveryBodyOnceOnItsMember) {
    for (const std::size_t team : {1, 3, 8}) {
        SCOPED_TRACE(team);
        std::vector<int> runs(11, 0);
        std::vector<std::thread::id> where(11);
        run_on_kept_team(team, [&](const ParallelRun& run) {
            EXPECT_EQ(static_cast<bool>(run), team > 1);
            for (const std::size_t count : {0, 5, 11, 2}) {
                run_in_parallel(run, count, [&](std::size_t k) {
                    ++runs[k];
                    if (count == 11) where[k] = std::this_thread::get_id();
                });
            }
        });
        for (std::size_t k = 0; k < runs.size(); ++k) {
            EXPECT_EQ(runs[k], k < 2 ? 3 : k < 5 ? 2 : 1) << k;
            if (team > 1 && k >= team) {
                EXPECT_EQ(where[k], where[k % team]) << k;
            }
        }
    }
}

TEST(FieldFillSymmetry, SymmetricLatticePutsAColumnOnTheAxis) {
    const std::uint64_t W = 100, H = 100;
    std::vector<std::uint8_t> mask(W * H, 1);
    ASSERT_TRUE(mask_is_mirror_symmetric(mask, W, H));
    PlacementParams p = placement_params(physical(50, 50, 2.8, 0.2, 0.5, 100), W, H, 65);
    apply_mirror_symmetry(p, true);
    EXPECT_DOUBLE_EQ(p.axis_x, 25.0);
    const std::vector<float> fill(W * H, 100.0F);
    SeedList seeds;
    lay_hex_lattice(p, fill, seeds);
    bool on_axis = false;
    double first_row0 = -1, first_row1 = -1;
    for (const SeedPoint& s : seeds) {
        if (s.y == p.r) {
            if (first_row0 < 0) first_row0 = s.x;
            if (std::fabs(s.x - 25.0) < 1e-9) on_axis = true;
        } else if (first_row1 < 0) {
            first_row1 = s.x;
        }
    }
    EXPECT_TRUE(on_axis);
    EXPECT_NEAR(std::fmod(first_row1 - first_row0 + p.a, p.a), p.a * 0.5, 1e-9);
}

TEST(FieldFillLattice, BandEndsWithTolerance) {
    PlacementParams p = placement_params(physical(100, 100, 2.8, 0.2, 0.5, 100), 10, 10, 65);
    const std::vector<float> fill(100, 100.0F);
    // The second column x = r + a lies exactly at width - r + 1e-9: still visited.
    const double x1 = p.r + p.a;
    p.width = x1 + p.r - 1e-9;
    while (p.width - p.r + 1e-9 < x1) p.width = std::nextafter(p.width, 1e9);
    while (p.width - p.r + 1e-9 > x1) p.width = std::nextafter(p.width, -1e9);
    ASSERT_EQ(p.width - p.r + 1e-9, x1);
    // The second row y = r + row step lies at height - r + 2e-9: not visited.
    const double y1 = p.r + p.row_step;
    p.height = y1 + p.r - 2e-9;
    ASSERT_GT(y1, p.height - p.r + 1e-9);
    SeedList seeds;
    lay_hex_lattice(p, fill, seeds);
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_EQ(seeds[1].x, x1);
    for (const SeedPoint& s : seeds) EXPECT_EQ(s.y, p.r);
}

// The rows laid in ranges on workers: the same points in the same order as on one, over a fill with
// holes (rows that end early or hold nothing) and for both row parities at a range's start.
TEST(FieldFillLattice, RowsLaidOnWorkersAreThoseOfOne) {
    // About 65 rows, in ranges of at least 16: cuts whose ranges start on odd rows and on even ones.
    PlacementParams p = placement_params(physical(200, 200, 2.8, 0.2, 0.5, 100), 200, 200, 65);
    std::mt19937 random(3);
    std::vector<float> fill(200 * 200);
    for (float& v : fill) v = random() % 5 == 0 ? 0.0F : 100.0F;
    for (std::uint64_t y = 60; y < 90; ++y)
        for (std::uint64_t x = 0; x < 200; ++x) fill[y * 200 + x] = 0.0F;
    SeedList one;
    lay_hex_lattice(p, fill, one);
    ASSERT_GT(one.size(), 100u);
    for (const std::size_t workers : {1, 2, 3, 8}) {
        SCOPED_TRACE(workers);
        SeedList laid = {{1.0, 2.0}};  // points before are kept in front
        int beside = 0;  // the caller's own work, run once whatever the cut
        lay_hex_lattice(p, fill, laid, workers, [&] { ++beside; });
        SeedList on_team = {{1.0, 2.0}};  // the rows on a kept team of three
        run_on_kept_team(3, [&](const ParallelRun& team) {
            lay_hex_lattice(p, fill, on_team, workers, [&] { ++beside; }, team);
        });
        EXPECT_EQ(beside, 2);
        for (const SeedList* got : {&laid, &on_team}) {
            ASSERT_EQ(got->size(), one.size() + 1);
            EXPECT_EQ((*got)[0].x, 1.0);
            for (std::size_t i = 0; i < one.size(); ++i) {
                EXPECT_EQ((*got)[i + 1].x, one[i].x) << i;
                EXPECT_EQ((*got)[i + 1].y, one[i].y) << i;
            }
        }
    }
}

TEST(FieldFillLattice, TakesOnlyFillAtLeastT) {
    PlacementParams p = placement_params(physical(20, 20, 2.8, 0.2, 0.5, 100), 20, 20, 65);
    std::vector<float> fill(400, 0.0F);
    for (std::uint64_t y = 0; y < 20; ++y)
        for (std::uint64_t x = 10; x < 20; ++x) fill[y * 20 + x] = 100.0F;
    fill[0] = std::nanf("");
    SeedList seeds;
    lay_hex_lattice(p, fill, seeds);
    ASSERT_FALSE(seeds.empty());
    for (const SeedPoint& s : seeds) EXPECT_GE(sample_raster_bilinear(fill, p, s.x, s.y), p.t);
}

}  // namespace
}  // namespace corv
