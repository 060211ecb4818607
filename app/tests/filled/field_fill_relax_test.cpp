// The point grid and the seed relaxation of the next-generation filled engine.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/physical_fixture.hpp"
#include "common/scoped_workers.hpp"
#include "filled/field_fill_point_grid.hpp"

namespace corv {
namespace {

PlacementParams params_over(double side_mm, std::uint64_t pixels) {
    return placement_params(test::physical(side_mm, side_mm, 2.8, 0.2, 0.5, 100), pixels, pixels, 65);  // P = 3.51
}

std::vector<float> uniform_fill(std::uint64_t pixels, float value) { return std::vector<float>(pixels * pixels, value); }

TEST(FieldFillPointGrid, CellsAndLinks) {
    PointGrid grid = create_point_grid(2.0, 10.0, 5.0, 4);
    EXPECT_EQ(grid.columns, 7u);
    EXPECT_EQ(grid.rows, 5u);
    const std::vector<SeedPoint> points = {{-3.0, 1.0}, {100.0, 1.0}, {0.5, 0.5}, {std::nan(""), 4.5}};
    fill_point_grid(grid, points);
    EXPECT_EQ(point_grid_cell(grid, -3.0, 1.0).cx, 0u);
    EXPECT_EQ(point_grid_cell(grid, 100.0, 1.0).cx, 6u);
    EXPECT_EQ(point_grid_cell(grid, std::nan(""), 4.5).cx, 0u);
    EXPECT_EQ(point_grid_cell(grid, 0.0, 4.5).cy, 2u);
    // Cell (0, 0) holds points 0 and 2, newest first.
    EXPECT_EQ(grid.head[0], 2u);
    EXPECT_EQ(grid.next[2], 0u);
    EXPECT_EQ(grid.next[0], kPointGridNone);
    EXPECT_EQ(grid.head[6], 1u);
    const PointGrid negative = create_point_grid(1.0, -4.0, std::nan(""), 0);
    EXPECT_EQ(negative.columns, 2u);
    EXPECT_EQ(negative.rows, 2u);
}

// Filing by cell: each cell's points in index order between its start and the next cell's, the
// places and indices inverse to each other, the positions beside them; again for moved points on
// the same filing (whose counts must start from zero again) and on a grid of another size.
TEST(FieldFillPointGrid, FilingListsEachCellsPointsInIndexOrder) {
    std::mt19937_64 gen(7);
    FiledPoints filed;
    const auto check = [&](const PointGrid& grid, const std::vector<SeedPoint>& points) {
        const std::size_t cells = grid.columns * grid.rows;
        ASSERT_EQ(filed.start.size(), cells + 1);
        std::vector<std::vector<std::uint32_t>> want(cells);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const PointGridCell c = point_grid_cell(grid, points[i].x, points[i].y);
            want[c.cx + c.cy * grid.columns].push_back(static_cast<std::uint32_t>(i));
        }
        std::uint32_t at = 0;
        for (std::size_t c = 0; c < cells; ++c) {
            ASSERT_EQ(filed.start[c], at) << c;
            for (const std::uint32_t i : want[c]) {
                ASSERT_EQ(filed.index[at], i);
                ASSERT_EQ(filed.slot[i], at);
                ASSERT_EQ(filed.position[at].x, points[i].x);
                ASSERT_EQ(filed.position[at].y, points[i].y);
                ++at;
            }
        }
        ASSERT_EQ(filed.start[cells], points.size());
    };
    // 23 x 13 cells (not a multiple of the eight summed at once); some points off the frame.
    const PointGrid grid = create_point_grid(2.0, 42.0, 22.0, 0);
    std::vector<SeedPoint> points(500);
    for (SeedPoint& q : points) q = {static_cast<double>(gen() % 5000) / 100.0 - 4.0, static_cast<double>(gen() % 2600) / 100.0 - 2.0};
    file_points(grid, points, filed);
    check(grid, points);
    for (SeedPoint& q : points) q = {static_cast<double>(gen() % 1000) / 100.0, q.y};  // crowded into a few columns
    file_points(grid, points, filed);
    check(grid, points);
    const PointGrid other = create_point_grid(1.0, 42.0, 22.0, 0);
    file_points(other, points, filed);
    check(other, points);
    points.clear();
    file_points(other, points, filed);
    check(other, points);
}

// Bands of cells filed one by one from parts of the points, in any cut (empty bands, one band of
// every cell, edges through a crowded cell, the even cut; parts of one point, of all of them and
// empty), give the filing of the points as one: the same starts, places, indices and positions.
TEST(FieldFillPointGrid, BandsFileAsOneFiling) {
    std::mt19937_64 gen(11);
    const PointGrid grid = create_point_grid(2.0, 42.0, 22.0, 0);  // 23 x 13 cells
    const auto cells = static_cast<std::uint32_t>(grid.columns * grid.rows);
    std::vector<SeedPoint> points(700);
    for (SeedPoint& q : points) q = {static_cast<double>(gen() % 5000) / 100.0 - 4.0, static_cast<double>(gen() % 2600) / 100.0 - 2.0};
    for (std::size_t i = 0; i < 200; ++i) points[gen() % points.size()] = {11.0, 7.5};  // one crowded cell
    FiledPoints whole;
    file_points(grid, points, whole);
    const PointGridCell at = point_grid_cell(grid, 11.0, 7.5);
    const auto crowded = static_cast<std::uint32_t>(at.cx + at.cy * grid.columns);
    FilingBands even;
    share_filing_bands(whole, cells, 8, 1, even);
    FilingBands sampled;
    sample_filing_bands(grid, points, 5, 1, sampled);
    struct Cut {
        std::vector<std::uint32_t> edges;
        std::vector<std::size_t> part_ends;
    };
    const std::vector<Cut> cuts = {
        {{0, cells}, {700}},
        {{0, 0, cells, cells}, {1, 350, 350, 700}},
        {{0, 1, crowded, crowded + 1, cells}, {88, 176, 264, 352, 440, 528, 616, 700}},
        {{0, 17, 40, 41, 100, 160, 161, 250, cells}, {699, 700}},
        {even.edges, {100, 200, 300, 400, 500, 600, 700}},
        {sampled.edges, {350, 700}},
    };
    for (const Cut& cut : cuts) {
        FiledPoints banded;
        banded.cell = whole.cell;
        FilingBands bands;
        bands.edges = cut.edges;
        bands.listed.resize(cut.part_ends.size());
        bands.band_start.resize(cut.part_ends.size());
        bands.band_of.resize(cut.part_ends.size());
        std::size_t begin = 0;
        for (std::size_t k = 0; k < cut.part_ends.size(); ++k) {
            list_part_by_band(banded.cell, begin, cut.part_ends[k], k, bands);
            begin = cut.part_ends[k];
        }
        size_filing(grid, points.size(), banded);
        // Backwards: no band may lean on another having been filed first.
        for (std::size_t b = cut.edges.size() - 1; b-- > 0;) file_band(points, banded, bands, b);
        ASSERT_TRUE(std::equal(whole.start.begin(), whole.start.end(), banded.start.begin(), banded.start.end()));
        ASSERT_EQ(whole.index, banded.index);
        ASSERT_EQ(whole.slot, banded.slot);
        for (std::size_t place = 0; place < points.size(); ++place) {
            ASSERT_EQ(whole.position[place].x, banded.position[place].x);
            ASSERT_EQ(whole.position[place].y, banded.position[place].y);
        }
        // The tallies are left clear for the next filing.
        ASSERT_TRUE(std::all_of(banded.tally.begin(), banded.tally.end(), [](std::uint32_t t) { return t == 0; }));
    }
}

TEST(FieldFillRelax, WorkerCounts) {
    EXPECT_EQ(relax_seed_workers(255, 8), 1u);
    EXPECT_EQ(relax_seed_workers(256, 8), 8u);
    EXPECT_EQ(relax_seed_workers(256, 0), 1u);
    EXPECT_EQ(relax_seed_workers(10'000, 64), 8u);
    const auto slices = cut_into_ranges(256, relax_seed_workers(256, 8));
    ASSERT_EQ(slices.size(), 8u);
    for (const ItemRange& slice : slices) EXPECT_EQ(slice.end - slice.begin, 32u);
}

TEST(FieldFillRelax, OneSeedStaysEvenWhenCancelled) {
    const PlacementParams p = params_over(100, 100);
    const auto fill = uniform_fill(100, 100.0F);
    SeedList seeds = {{10.0, 10.0}};
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_TRUE(relax_seeds(seeds, fill, p, 18, cancel, 1).has_value());
    EXPECT_EQ(seeds[0].x, 10.0);
    SeedList two = {{10.0, 10.0}, {12.0, 10.0}};
    auto r = relax_seeds(two, fill, p, 18, cancel, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kNextGenCancelled);
    EXPECT_EQ(two[1].x, 12.0);
}

TEST(FieldFillRelax, PairAtTargetSpacingAndCloser) {
    const PlacementParams p = params_over(100, 100);
    const auto fill = uniform_fill(100, 100.0F);
    const double M = 1.006 * p.P;
    double x2 = 40.0 + M;
    while (std::sqrt((x2 - 40.0) * (x2 - 40.0)) < M) x2 = std::nextafter(x2, 100.0);
    SeedList at_target = {{40.0, 50.0}, {x2, 50.0}};
    ASSERT_TRUE(relax_seeds(at_target, fill, p, 5, nullptr, 1).has_value());
    EXPECT_EQ(at_target[0].x, 40.0);
    EXPECT_EQ(at_target[1].x, x2);

    SeedList close = {{40.0, 50.0}, {40.0 + p.P, 50.0}};
    ASSERT_TRUE(relax_seeds(close, fill, p, 1, nullptr, 1).has_value());
    EXPECT_NEAR(40.0 - close[0].x, 0.00336 * p.P, 1e-12);
    EXPECT_NEAR(close[1].x - (40.0 + p.P), 0.00336 * p.P, 1e-12);
    EXPECT_EQ(close[0].y, 50.0);
}

// A pair just inside the neighbour radius pulls, a pair just beyond it does not, wherever the pair
// falls on the cells: across cell edges, along rows, columns and diagonals, on the clamped first and
// last cells and beyond the frame.
TEST(FieldFillRelax, PullReachesExactlyTheNeighbourRadius) {
    const PlacementParams p = params_over(100, 100);
    const auto fill = uniform_fill(100, 100.0F);
    const double N = 1.7 * 1.006 * p.P;
    const double cell = 1.1 * p.P;
    const double diagonal = std::sqrt(0.5);
    struct Case {
        double x, y, ux, uy;
    };
    std::vector<Case> cases;
    for (const double offset : {0.0, 0.25, 0.5, 0.999999, 1.0}) {
        const double at = 10.0 * cell + offset * cell;
        cases.push_back({at, 50.0, 1.0, 0.0});
        cases.push_back({at, 50.0, -1.0, 0.0});
        cases.push_back({50.0, at, 0.0, 1.0});
        cases.push_back({50.0, at, 0.0, -1.0});
        cases.push_back({at, at, diagonal, diagonal});
        cases.push_back({at, at, -diagonal, diagonal});
    }
    cases.push_back({-0.5, 50.0, 1.0, 0.0});   // the first seed left of the frame
    cases.push_back({100.5, 50.0, -1.0, 0.0});  // and right of it
    cases.push_back({50.0, -0.5, 0.0, 1.0});
    cases.push_back({50.0, 100.5, 0.0, -1.0});
    cases.push_back({0.2, 0.2, diagonal, diagonal});  // both in the first cells
    for (const Case& c : cases) {
        for (const double reach : {N * (1.0 - 1e-9), N * (1.0 + 1e-9)}) {
            const SeedPoint second{c.x + c.ux * reach, c.y + c.uy * reach};
            SeedList seeds = {{c.x, c.y}, second};
            ASSERT_TRUE(relax_seeds(seeds, fill, p, 1, nullptr, 1).has_value());
            const double along = (seeds[1].x - second.x) * c.ux + (seeds[1].y - second.y) * c.uy;
            if (reach < N) {
                EXPECT_LT(along, -0.01) << c.x << " " << c.y << " " << c.ux << " " << c.uy;
            } else {
                EXPECT_EQ(seeds[1].x, second.x) << c.x << " " << c.y << " " << c.ux << " " << c.uy;
                EXPECT_EQ(seeds[1].y, second.y) << c.x << " " << c.y << " " << c.ux << " " << c.uy;
            }
        }
    }
}

// A pair that pushes apart by about the step limit (0.2 P): each move is cut to the limit exactly
// when its rounded length passes it, as the literal length, root and scale give it, to the last
// bit. The second seed is stepped one representable place at a time across the distance whose push
// is the limit, so that some moves pass it by a few units in the last place and others fall short.
TEST(FieldFillRelax, StepLimitCutsOnlyMovesPastIt) {
    const PlacementParams p = params_over(100, 100);
    const auto fill = uniform_fill(100, 100.0F);
    const RelaxConstants k = relax_constants(p.P, p.r, p.t);
    const double x0 = 40.0;
    const auto expected_x = [&](double from, double other) {
        const double ux = from - other;
        const double d = std::sqrt(ux * ux);
        double hx = 0.0 + (k.M - d) * 0.56 * (ux / d);
        const double length = std::sqrt(hx * hx);
        if (length > k.step_limit) hx *= k.step_limit / length;
        return from + hx;
    };
    std::size_t cut = 0;
    std::size_t kept = 0;
    double x1 = x0 + (k.M - k.step_limit / 0.56);
    for (int place = 0; place < 300; ++place) x1 = std::nextafter(x1, 0.0);
    for (int place = 0; place < 600; ++place, x1 = std::nextafter(x1, 100.0)) {
        const double push = std::fabs(expected_x(x0, x1) - x0);
        (std::fabs((k.M - (x1 - x0)) * 0.56) > k.step_limit ? cut : kept) += 1;
        for (const RelaxKernel kernel : {RelaxKernel::portable, RelaxKernel::wide}) {
            if (!relax_kernel_available(kernel)) continue;
            SeedList seeds = {{x0, 50.0}, {x1, 50.0}};
            ASSERT_TRUE(relax_seeds(seeds, fill, p, 1, nullptr, 1, kernel).has_value());
            EXPECT_EQ(std::bit_cast<std::uint64_t>(seeds[0].x), std::bit_cast<std::uint64_t>(expected_x(x0, x1)))
                << place << " " << push;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(seeds[1].x), std::bit_cast<std::uint64_t>(expected_x(x1, x0)))
                << place << " " << push;
            EXPECT_EQ(seeds[0].y, 50.0);
        }
    }
    EXPECT_GT(cut, 100u);
    EXPECT_GT(kept, 100u);
}

// A seed pushed out across the frame band stops on the band's edge of its own axis: r and width - r
// across, r and height - r up and down. Frames wider than tall and taller than wide, so that an edge
// taken from the other axis would leave the seed elsewhere; both kernels.
TEST(FieldFillRelax, MovesStopOnTheFrameBandOfTheirOwnAxis) {
    struct Frame {
        double width;
        double height;
    };
    for (const Frame frame : {Frame{120.0, 60.0}, Frame{60.0, 120.0}}) {
        const PhysicalSettings physical = test::physical(frame.width, frame.height, 2.8, 0.2, 0.5, 100);
        const auto W = static_cast<std::uint64_t>(2.0 * frame.width);
        const auto H = static_cast<std::uint64_t>(2.0 * frame.height);
        const PlacementParams p = placement_params(physical, W, H, 65);
        const std::vector<float> fill(W * H, 100.0F);
        const double P = p.P;
        const double r = p.r;
        const double mid_x = frame.width / 2.0;
        const double mid_y = frame.height / 2.0;
        // Per band edge: the outer seed 0.05 P inside it and its pusher 0.5 P further in, which moves
        // it outwards by the step limit (0.2 P); where it should stop.
        struct Case {
            SeedPoint outer;
            SeedPoint pusher;
            SeedPoint stop;
        };
        const Case cases[] = {
            {{r + 0.05 * P, mid_y}, {r + 0.55 * P, mid_y}, {r, mid_y}},
            {{frame.width - r - 0.05 * P, mid_y}, {frame.width - r - 0.55 * P, mid_y}, {frame.width - r, mid_y}},
            {{mid_x, r + 0.05 * P}, {mid_x, r + 0.55 * P}, {mid_x, r}},
            {{mid_x, frame.height - r - 0.05 * P}, {mid_x, frame.height - r - 0.55 * P}, {mid_x, frame.height - r}},
        };
        for (const RelaxKernel kernel : {RelaxKernel::portable, RelaxKernel::wide}) {
            if (!relax_kernel_available(kernel)) continue;
            for (std::size_t c = 0; c < std::size(cases); ++c) {
                SeedList seeds = {cases[c].outer, cases[c].pusher};
                ASSERT_TRUE(relax_seeds(seeds, fill, p, 1, nullptr, 1, kernel).has_value());
                EXPECT_EQ(seeds[0].x, cases[c].stop.x) << frame.width << " x " << frame.height << " case " << c;
                EXPECT_EQ(seeds[0].y, cases[c].stop.y) << frame.width << " x " << frame.height << " case " << c;
            }
        }
    }
}

TEST(FieldFillRelax, CoincidentSeedsExertNoForce) {
    const PlacementParams p = params_over(100, 100);
    const auto fill = uniform_fill(100, 100.0F);
    SeedList seeds = {{30.0, 30.0}, {30.0, 30.0}};
    ASSERT_TRUE(relax_seeds(seeds, fill, p, 3, nullptr, 1).has_value());
    EXPECT_EQ(seeds[0].x, 30.0);
    EXPECT_EQ(seeds[1].y, 30.0);
}

TEST(FieldFillRelax, OnlySixNearestPull) {
    const PlacementParams p = params_over(100, 100);
    const auto fill = uniform_fill(100, 100.0F);
    const double P = p.P;
    // Six pulling neighbours between M and N, all on the right; a seventh further out on the left.
    SeedList six = {{50.0, 50.0}};
    for (int k = 0; k < 6; ++k) {
        const double angle = -0.6 + 0.24 * k;
        const double d = (1.1 + 0.02 * k) * P;
        six.push_back({50.0 + d * std::cos(angle), 50.0 + d * std::sin(angle)});
    }
    SeedList seven = six;
    seven.push_back({50.0 - 1.5 * P, 50.0});
    SeedList seven_near = six;
    seven_near.push_back({50.0 - 1.05 * P, 50.0});
    for (SeedList* list : {&six, &seven, &seven_near}) ASSERT_TRUE(relax_seeds(*list, fill, p, 1, nullptr, 1).has_value());
    EXPECT_GT(six[0].x, 50.0);
    EXPECT_EQ(six[0].x, seven[0].x);
    EXPECT_EQ(six[0].y, seven[0].y);
    EXPECT_NE(six[0].x, seven_near[0].x);
}

TEST(FieldFillRelax, MoveOffTheFillRegionIsDropped) {
    const PlacementParams p = params_over(100, 1000);  // 0.1 mm pixels
    std::vector<float> fill(1000 * 1000, 100.0F);
    for (std::uint64_t y = 0; y < 1000; ++y)
        for (std::uint64_t x = 500; x < 1000; ++x) fill[y * 1000 + x] = -100.0F;
    SeedList seeds = {{49.99 - p.P, 50.0}, {49.99, 50.0}};
    ASSERT_GE(sample_raster_bilinear(fill, p, 49.99, 50.0), 0.95 * p.P + p.t);
    ASSERT_TRUE(relax_seeds(seeds, fill, p, 1, nullptr, 1).has_value());
    EXPECT_EQ(seeds[1].x, 49.99);
    EXPECT_LT(seeds[0].x, 49.99 - p.P);
}

TEST(FieldFillRelax, SameResultForOneAndEightWorkers) {
    const PlacementParams p = params_over(100, 200);
    std::vector<float> fill(200 * 200);
    for (std::uint64_t y = 0; y < 200; ++y)
        for (std::uint64_t x = 0; x < 200; ++x) {
            const double dx = (x + 0.5) * 0.5 - 50.0, dy = (y + 0.5) * 0.5 - 50.0;
            fill[y * 200 + x] = static_cast<float>(45.0 - std::sqrt(dx * dx + dy * dy));
        }
    std::mt19937_64 gen(3);
    SeedList seeds;
    while (seeds.size() < 700) {
        const double x = 5.0 + static_cast<double>(gen() % 90'000) / 1000.0;
        const double y = 5.0 + static_cast<double>(gen() % 90'000) / 1000.0;
        if (sample_raster_bilinear(fill, p, x, y) >= p.t) seeds.push_back({x, y});
    }
    SeedList one = seeds, eight = seeds;
    ASSERT_TRUE(relax_seeds(one, fill, p, 6, nullptr, 1).has_value());
    ASSERT_TRUE(relax_seeds(eight, fill, p, 6, nullptr, 8).has_value());
    ASSERT_EQ(one.size(), eight.size());
    std::size_t moved = 0;
    for (std::size_t i = 0; i < one.size(); ++i) {
        ASSERT_EQ(one[i].x, eight[i].x) << i;
        ASSERT_EQ(one[i].y, eight[i].y) << i;
        if (one[i].x != seeds[i].x) ++moved;
        ASSERT_GE(sample_raster_bilinear(fill, p, one[i].x, one[i].y), p.t);
    }
    EXPECT_GT(moved, 100u);
}

// Two 200 x 200 fills over the 100 mm frame of params_over(100, 200): a disc of `radius` mm about
// the frame's centre, and noise within the edge term's unclamped band, drawn from gen.
std::pair<std::vector<float>, std::vector<float>> disc_and_noise_fills(const PlacementParams& p, double radius,
                                                                        std::mt19937_64& gen) {
    std::vector<float> disc(200 * 200);
    std::vector<float> noise(200 * 200);
    for (std::uint64_t y = 0; y < 200; ++y)
        for (std::uint64_t x = 0; x < 200; ++x) {
            const double dx = (x + 0.5) * 0.5 - 50.0, dy = (y + 0.5) * 0.5 - 50.0;
            disc[y * 200 + x] = static_cast<float>(radius - std::sqrt(dx * dx + dy * dy));
            noise[y * 200 + x] = static_cast<float>(p.t + 0.001 + 0.19 * p.P * static_cast<double>(gen() % 10'000) / 10'000.0);
        }
    return {std::move(disc), std::move(noise)};
}

// The wide kernel against the portable one, bit for bit, over seeds that meet every branch: a disc
// whose rim is within the edge zone, crowds denser than the pitch (long lists, exact ties of
// mirrored offsets, coincident seeds) and runs of cells of every length around each seed; and a
// fill of noise within the edge term's unclamped band, where every move carries the bits of the
// fill samples.
TEST(FieldFillRelax, WideKernelMovesSeedsAsThePortableOne) {
    if (!relax_kernel_available(RelaxKernel::wide)) GTEST_SKIP() << "no wide kernel on this processor";
    const PlacementParams p = params_over(100, 200);
    std::mt19937_64 gen(5);
    const auto [disc, noise] = disc_and_noise_fills(p, 45.0, gen);
    for (const auto& [fill, spread] : {std::pair{&disc, std::uint64_t{90'000}}, std::pair{&disc, std::uint64_t{20'000}},
                                       std::pair{&disc, std::uint64_t{4'000}}, std::pair{&noise, std::uint64_t{90'000}}}) {
        SeedList seeds;
        while (seeds.size() < 900) {
            const double x = 50.0 - static_cast<double>(spread) / 2000.0 + static_cast<double>(gen() % spread) / 1000.0;
            const double y = 50.0 - static_cast<double>(spread) / 2000.0 + static_cast<double>(gen() % spread) / 1000.0;
            if (sample_raster_bilinear(*fill, p, x, y) < p.t) continue;
            seeds.push_back({x, y});
            // Mirror images in the diagonal through the disc's centre (equal distances to seeds on
            // it) and copies (coincident seeds), now and then.
            if (gen() % 8 == 0) seeds.push_back({y, x});
            if (gen() % 32 == 0) seeds.push_back({x, y});
        }
        SeedList portable = seeds, wide = seeds;
        ASSERT_TRUE(relax_seeds(portable, *fill, p, 4, nullptr, 1, RelaxKernel::portable).has_value());
        ASSERT_TRUE(relax_seeds(wide, *fill, p, 4, nullptr, 3, RelaxKernel::wide).has_value());
        std::size_t moved = 0;
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(portable[i].x), std::bit_cast<std::uint64_t>(wide[i].x)) << spread << " " << i;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(portable[i].y), std::bit_cast<std::uint64_t>(wide[i].y)) << spread << " " << i;
            if (portable[i].x != seeds[i].x) ++moved;
        }
        EXPECT_GT(moved, 100u) << spread;
    }
}

// Whether each seed of `got` holds the bits of the seed at its index in `want`; names the first that
// does not.
testing::AssertionResult same_seed_bits(const SeedList& got, const SeedList& want) {
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::bit_cast<std::uint64_t>(got[i].x) != std::bit_cast<std::uint64_t>(want[i].x) ||
            std::bit_cast<std::uint64_t>(got[i].y) != std::bit_cast<std::uint64_t>(want[i].y)) {
            return testing::AssertionFailure() << std::setprecision(17) << "seed " << i << " at (" << got[i].x
                                               << ", " << got[i].y << "), not (" << want[i].x << ", " << want[i].y
                                               << ")";
        }
    }
    return testing::AssertionSuccess();
}

// One iteration of the relaxation written out plainly: every other seed closer than N is a
// neighbour, whatever cells the seeds lie in, each seed's fill value sampled afresh.
SeedList relax_iteration_by_every_pair(const SeedList& seeds, const std::vector<float>& fill, const PlacementParams& p) {
    const double M = 1.006 * p.P;
    const double N = 1.7 * M;
    SeedList moved(seeds.size());
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        const SeedPoint s = seeds[i];
        struct Near {
            double d2, dx, dy;
            std::size_t index;
        };
        std::vector<Near> list;
        for (std::size_t j = 0; j < seeds.size(); ++j) {
            const double dx = s.x - seeds[j].x, dy = s.y - seeds[j].y;
            const double d2 = dx * dx + dy * dy;
            if (j != i && d2 < N * N) list.push_back({d2, dx, dy, j});
        }
        std::sort(list.begin(), list.end(), [](const Near& a, const Near& b) {
            return a.d2 != b.d2 ? a.d2 < b.d2 : a.index < b.index;
        });
        const double E = sample_raster_bilinear(fill, p, s.x, s.y);
        const bool near_edge = E < 0.95 * p.P + p.t;
        const FillFieldGradient n = near_edge ? unit_fill_normal(fill_field_gradient(fill, p, s.x, s.y)) : FillFieldGradient{};
        double hx = 0.0, hy = 0.0;
        bool backed = false;
        for (std::size_t rank = 0; rank < list.size(); ++rank) {
            const double d = std::sqrt(list[rank].d2);
            if (d > 1e-8 && d < M) {
                hx += (M - d) * 0.56 * (list[rank].dx / d);
                hy += (M - d) * 0.56 * (list[rank].dy / d);
            } else if (rank < 6 && M <= d && d < N) {
                hx -= (d - M) * 0.035 * (list[rank].dx / d);
                hy -= (d - M) * 0.035 * (list[rank].dy / d);
            }
            backed = backed || (d < 1.3 * p.P && n.gx * list[rank].dx + n.gy * list[rank].dy > 0.3 * p.P);
        }
        if (near_edge && (E < 0.55 * p.P + p.t || !backed)) {
            const double steer = clamp_min_max(0.04 * p.P + p.t - E, -0.16 * p.P, 0.14 * p.P) * 0.22;
            hx += steer * n.gx;
            hy += steer * n.gy;
        }
        const double length = std::sqrt(hx * hx + hy * hy);
        if (length > 0.2 * p.P) {
            hx *= 0.2 * p.P / length;
            hy *= 0.2 * p.P / length;
        }
        const SeedPoint q{clamp_min_max(s.x + hx, p.r, p.width - p.r), clamp_min_max(s.y + hy, p.r, p.height - p.r)};
        moved[i] = sample_raster_bilinear(fill, p, q.x, q.y) >= p.t ? q : s;
    }
    return moved;
}

// Neighbour lists kept from one iteration to the next hold, in every iteration, exactly the seeds
// closer than N. Two crowds far denser than the pitch burst apart and into each other, and pairs
// send seeds at each other at twice the step limit an iteration, from beyond any list's reach into
// each other's neighbourhood, with coincident seeds, seeds off the frame and at NaN; and a seed
// jumps from infinity onto the frame among seeds that hardly move. The relaxation must move them
// as every pair tested afresh each iteration does, with both kernels, on one worker and on eight.
TEST(FieldFillRelax, KeptNeighbourListsFollowSeedsThatMoveFar) {
    const PlacementParams p = params_over(100, 200);
    std::mt19937_64 gen(17);
    const auto [disc, noise] = disc_and_noise_fills(p, 45.0, gen);
    // On the disc, two crowds and pairs; moves off the disc are dropped, so seeds beside each other
    // left of and above the frame, in its clamped cells, stay there.
    SeedList bursting;
    for (const double centre_x : {40.0, 60.0}) {
        for (int k = 0; k < 150; ++k) {
            const double x = centre_x - 6.0 + static_cast<double>(gen() % 12'000) / 1000.0;
            const double y = 44.0 + static_cast<double>(gen() % 12'000) / 1000.0;
            bursting.push_back({x, y});
            if (k % 25 == 0) bursting.push_back({x, y});
        }
    }
    // Pairs 0.3 P apart push their members apart at the step limit; two such pairs in a row send
    // their inner members at each other from a little beyond the lists' reach, and these then have
    // few neighbours, so each other's pull counts.
    for (int k = 0; k < 6; ++k) {
        const double x = 25.0 + 19.0 * (k % 3);
        const double y = k < 3 ? 22.0 : 31.0;
        const double gap = (2.05 + 0.08 * k) * p.P;
        for (const double at : {0.0, 0.3 * p.P, 0.3 * p.P + gap, 0.6 * p.P + gap}) bursting.push_back({x + at, y});
    }
    const std::size_t off_frame = bursting.size();
    for (int k = 0; k < 4; ++k) bursting.push_back({-2.0 - k * 0.9, 50.0 + k * 0.5});
    bursting.push_back({50.0, 130.0});
    bursting.push_back({50.5, 131.0});
    bursting.push_back({std::nan(""), 50.0});
    // On the noise every move is taken, and seeds 1.1 P apart hardly move: the seed at infinity jumps
    // onto the frame beside a seed there in the first iteration, the one seed then far from where
    // the lists were built.
    SeedList calm;
    for (int row = 0; row < 17; ++row) {
        for (int column = 0; column < 17; ++column) calm.push_back({20.0 + 1.1 * p.P * column, 20.0 + 1.1 * p.P * row});
    }
    // A seed pulled slowly along a row by one 1.6 P away passes a seed a little farther than N off
    // the row, which comes within N long before any seed has moved far.
    for (int k = 0; k < 6; ++k) {
        const double x = 8.0 + 15.0 * k;
        calm.push_back({x, 96.0});
        calm.push_back({x + 1.6 * p.P, 96.0});
        calm.push_back({x + 0.5 * p.P, 96.0 - (1.66 + 0.01 * k) * p.P});
    }
    const std::size_t from_infinity = calm.size();
    calm.push_back({-std::numeric_limits<double>::infinity(), 20.0});
    calm.push_back({p.r + 1.2 * p.P, 20.0});
    calm.push_back({std::nan(""), 50.0});
    constexpr int kIterations = 12;
    const double N = 1.7 * 1.006 * p.P;
    for (const auto& [fill, seeds] : {std::pair{&disc, &bursting}, std::pair{&noise, &calm}}) {
        SeedList want = *seeds;
        for (int iteration = 0; iteration < kIterations; ++iteration) want = relax_iteration_by_every_pair(want, *fill, p);
        if (fill == &disc) {
            // The fixture does what it is for: seeds end within N of seeds they began beyond the
            // lists' reach from (N + 0.28 P), and the seeds off the frame stay off it.
            std::size_t closed_in = 0;
            for (std::size_t i = 0; i + 1 < off_frame; ++i) {
                for (std::size_t j = i + 1; j < off_frame; ++j) {
                    const SeedPoint a = (*seeds)[i], b = (*seeds)[j];
                    const double before = std::hypot(a.x - b.x, a.y - b.y);
                    const double after = std::hypot(want[i].x - want[j].x, want[i].y - want[j].y);
                    if (before > N + 0.28 * p.P && after < N) ++closed_in;
                }
            }
            EXPECT_GT(closed_in, 20u);
            EXPECT_LT(want[off_frame].x, 0.0);
        } else {
            EXPECT_TRUE(std::isfinite(want[from_infinity].x));
        }
        for (const RelaxKernel kernel : {RelaxKernel::portable, RelaxKernel::wide}) {
            if (!relax_kernel_available(kernel)) continue;
            for (const std::size_t processors : {std::size_t{1}, std::size_t{8}}) {
                SeedList got = *seeds;
                ASSERT_TRUE(relax_seeds(got, *fill, p, kIterations, nullptr, processors, kernel).has_value());
                ASSERT_TRUE(same_seed_bits(got, want)) << processors;
            }
        }
    }
}

// A seed that the last step left where it was, among candidates it left where they were, would step
// as it did, and is not stepped again: it must still move once any candidate of its list has moved.
// On a fill that rises to the right, seeds far apart stand still deep inside it (no neighbour, no
// edge term), and so do seeds on the frame's left band, steered outwards onto it (their fill values
// carried from step to step). Pairs 0.3 P apart send their members towards them at the step limit,
// from within N, from between N and the lists' reach, and from beyond it, so that they stand for
// none, one, two or more steps before the pair's member comes within N (or never). Every seed must
// move as every pair tested afresh each iteration moves it, after each of the iterations, with
// both kernels, on one worker and on eight (the seeds cut into slices, each with lists of its own).
TEST(FieldFillRelax, StandingSeedsMoveOnceACandidateMoves) {
    constexpr std::uint64_t kPixels = 400;
    const PlacementParams p = params_over(200, kPixels);
    std::vector<float> rising(kPixels * kPixels);
    for (std::uint64_t y = 0; y < kPixels; ++y)
        for (std::uint64_t x = 0; x < kPixels; ++x) {
            const double at = (static_cast<double>(x) + 0.5) * 0.5;
            rising[y * kPixels + x] = static_cast<float>(p.t + 0.1 * p.P + 0.3 * (at - p.r));
        }
    SeedList seeds;
    std::vector<std::size_t> standing;
    const auto pusher = [&](double x, double y) {
        seeds.push_back({x, y});
        seeds.push_back({x + 0.3 * p.P, y});
    };
    double y = 6.0;
    for (int repeat = 0; repeat < 3; ++repeat) {
        for (const double from : {1.5, 1.65, 1.8, 1.95, 2.1, 2.3}) {
            for (const double x : {p.r, 30.0, 60.0, 90.0, 120.0, 150.0, 180.0}) {
                standing.push_back(seeds.size());
                seeds.push_back({x, y});
                pusher(x + from * p.P, y);
            }
            y += 3.0 * p.P;
        }
    }
    constexpr int kIterations = 12;
    std::vector<SeedList> want{seeds};
    for (int iteration = 0; iteration < kIterations; ++iteration)
        want.push_back(relax_iteration_by_every_pair(want.back(), rising, p));
    // The fixture does what it is for: seeds that stand for a step or more and then move.
    const auto same = [](const SeedPoint& a, const SeedPoint& b) {
        return std::bit_cast<std::uint64_t>(a.x) == std::bit_cast<std::uint64_t>(b.x) &&
               std::bit_cast<std::uint64_t>(a.y) == std::bit_cast<std::uint64_t>(b.y);
    };
    std::size_t stood_then_moved = 0;
    for (const std::size_t i : standing) {
        int stood = 0;
        while (stood < kIterations && same(want[stood + 1][i], seeds[i])) ++stood;
        if (stood >= 1 && stood < kIterations) ++stood_then_moved;
    }
    EXPECT_GE(stood_then_moved, 40u);
    ASSERT_GE(seeds.size(), kRelaxSeedsThreadedMinimum);
    for (const RelaxKernel kernel : {RelaxKernel::portable, RelaxKernel::wide}) {
        if (!relax_kernel_available(kernel)) continue;
        for (const std::size_t processors : {std::size_t{1}, std::size_t{8}}) {
            for (int iterations = 1; iterations <= kIterations; ++iterations) {
                SCOPED_TRACE(testing::Message() << processors << " processors, " << iterations << " iterations");
                SeedList got = seeds;
                ASSERT_TRUE(relax_seeds(got, rising, p, iterations, nullptr, processors, kernel).has_value());
                for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same(got[i], want[iterations][i])) << i;
            }
        }
    }
}

// The last step's moves as a step on kept lists reads them: a seed that stood among candidates that
// stood stands again, unstepped; one candidate that moved, wherever it sits in the seed's list, has
// the seed stepped. A patch of the lattice squeezed to 0.9 P and jittered by up to 0.06 P (every
// seed pushed, no two pushes cancelling) has its lists built
// by one step; the next step from the same positions is told that nothing moved, or that one
// candidate of the middle seed did (each of its candidates in turn, 18 of them), or that the seed
// itself did: the middle seed must stand in the first case and move as an uninformed step moves it
// in the others, with both kernels.
TEST(FieldFillRelax, OneMovedCandidateAnywhereInTheListHasTheSeedStepped) {
    const PlacementParams p = params_over(100, 200);
    const RelaxConstants k = relax_constants(p.P, p.r, p.t);
    const auto fill = uniform_fill(200, 100.0F);
    const double spacing = 0.9 * p.P;
    SeedList seeds;
    for (int row = -3; row <= 3; ++row) {
        for (int column = -3; column <= 3; ++column) {
            const auto i = static_cast<double>(seeds.size());
            const double jitter_x = 0.03 * p.P * (std::fmod(7.0 * i, 5.0) - 2.0);
            const double jitter_y = 0.03 * p.P * (std::fmod(3.0 * i, 5.0) - 2.0);
            seeds.push_back({50.0 + spacing * (column + 0.5 * (row & 1)) + jitter_x,
                             50.0 + spacing * 0.8660254037844386 * row + jitter_y});
        }
    }
    const std::size_t n = seeds.size();
    const std::size_t middle = n / 2;
    std::vector<std::size_t> candidates;
    for (std::size_t j = 0; j < n; ++j) {
        const double dx = seeds[middle].x - seeds[j].x;
        const double dy = seeds[middle].y - seeds[j].y;
        if (j != middle && dx * dx + dy * dy < k.list_radius * k.list_radius) candidates.push_back(j);
    }
    ASSERT_EQ(candidates.size(), 18u);
    std::vector<double> at_seeds(n);
    for (std::size_t i = 0; i < n; ++i) at_seeds[i] = sample_raster_bilinear(fill, p, seeds[i].x, seeds[i].y);
    const PointGrid grid = create_point_grid(1.1 * p.P, p.width, p.height, n);
    FiledPoints filed;
    file_points(grid, seeds, filed);
    for (const RelaxKernel kernel : {RelaxKernel::portable, RelaxKernel::wide}) {
        if (!relax_kernel_available(kernel)) continue;
        RelaxNeighbours lists;
        lists.d2.push_back(-std::numeric_limits<double>::infinity());
        lists.place.push_back(0);
        SeedList moved(n);
        std::vector<std::uint32_t> cells(n);
        std::vector<double> values(n);
        std::vector<std::uint8_t> moved_now(n);
        const auto step = [&](std::span<const std::uint8_t> moved_before, bool build) {
            relax_step(0, n, seeds, moved, cells, SeedFillValues{at_seeds, values, moved_before, moved_now}, grid,
                       filed, fill, p, k, lists, build, kernel);
            return moved[middle];
        };
        const SeedPoint want = step({}, true);
        ASSERT_TRUE(want.x != seeds[middle].x || want.y != seeds[middle].y);
        std::vector<std::uint8_t> flags(n, 0);
        const SeedPoint stood = step(flags, false);
        EXPECT_EQ(stood.x, seeds[middle].x) << static_cast<int>(kernel);
        EXPECT_EQ(stood.y, seeds[middle].y) << static_cast<int>(kernel);
        std::vector<std::size_t> told = candidates;
        told.push_back(middle);
        for (const std::size_t j : told) {
            SCOPED_TRACE(testing::Message() << "kernel " << static_cast<int>(kernel) << ", moved seed " << j);
            flags.assign(n, 0);
            flags[j] = 1;
            const SeedPoint got = step(flags, false);
            EXPECT_EQ(got.x, want.x);
            EXPECT_EQ(got.y, want.y);
        }
    }
}

// Whether the kept lists may be kept once a seed has moved half the skin: the displacements of
// seeds in the same or in neighbouring regions (8 x 8 cells of 1 mm here, a region boundary at
// every 8 mm) must differ by less than the skin (0.28 mm at P = 1, less the margin), wherever the
// seeds' slices are; a displacement from off the finite plane, or past the bound, never passes;
// a seed off the plane now is no one's neighbour.
TEST(FieldFillRelax, KeptListsStayOnlyWhileNearbySeedsMoveAlike) {
    const RelaxConstants k = relax_constants(1.0, 0.3, 0.5);
    const PointGrid grid = create_point_grid(1.0, 40.0, 40.0, 8);
    const ShiftRegions regions = shift_regions(grid);
    ASSERT_EQ(regions.side, 8u);
    const double inf = std::numeric_limits<double>::infinity();
    const double under = 0.2799;  // the skin less more than the margin
    struct Moved {
        SeedPoint built, now;
    };
    struct Case {
        const char* what;
        std::vector<Moved> seeds;
        std::size_t second_slice;  // the first seed of the second slice (the count: one slice)
        bool kept;
    };
    const std::vector<Case> cases = {
        {"every seed moved alike, far", {{{4, 4}, {7, 2}}, {{5, 4}, {8, 2}}, {{20, 4}, {23, 2}}}, 3, true},
        {"one region, under the skin", {{{4, 4}, {4, 4}}, {{5, 4}, {5 + under, 4}}}, 2, true},
        {"one region, the skin", {{{4, 4}, {4, 4}}, {{5, 4}, {5.28, 4}}}, 2, false},
        {"one region, the skin, left for another and come back to",
         {{{4, 4}, {4, 4}}, {{20, 4}, {20, 4}}, {{5, 4}, {5.28, 4}}}, 3, false},
        {"one region, under the skin along each axis but not together",
         {{{4, 4}, {4.2, 4}}, {{5, 5}, {5, 5.2}}}, 2, false},
        {"neighbouring regions along a row", {{{7.5, 3}, {7.5, 3}}, {{8.2, 3}, {8.48, 3}}}, 2, false},
        {"neighbouring regions along a column", {{{3, 7.5}, {3, 7.5}}, {{3, 8.2}, {3, 8.48}}}, 2, false},
        {"neighbouring regions down and right", {{{7.5, 7.5}, {7.5, 7.5}}, {{8.2, 8.2}, {8.2, 8.48}}}, 2, false},
        {"neighbouring regions down and left", {{{8.2, 7.5}, {8.2, 7.5}}, {{7.5, 8.2}, {7.5, 8.48}}}, 2, false},
        {"neighbouring regions, under the skin", {{{7.5, 7.5}, {7.5, 7.5}}, {{8.2, 8.2}, {8.2, 8.2 + under}}}, 2,
         true},
        {"neighbouring regions of two slices", {{{7.5, 3}, {7.5, 3}}, {{8.2, 3}, {8.48, 3}}}, 1, false},
        {"one region of two slices", {{{4, 4}, {4, 4}}, {{5, 4}, {5.28, 4}}}, 1, false},
        {"from infinity onto the plane", {{{4, 4}, {7, 2}}, {{-inf, 4}, {5, 4}}}, 2, false},
        {"from NaN onto the plane", {{{4, 4}, {7, 2}}, {{std::nan(""), 4}, {5, 4}}}, 1, false},
        {"onto NaN and infinity, no one's", {{{4, 4}, {7, 2}}, {{5, 4}, {std::nan(""), 4}}, {{5, 5}, {inf, 5}}}, 1,
         true},
        {"alike past the bound", {{{4, 4}, {4 + 2000 * k.list_radius, 4}}, {{5, 4}, {5 + 2000 * k.list_radius, 4}}},
         2, false},
    };
    std::vector<ShiftBox> merged;
    // The same scratch and slices from case to case: what one check leaves must not reach the next.
    std::vector<RelaxNeighbours> slices(2);
    for (const Case& c : cases) {
        std::vector<SeedPoint> now;
        for (const Moved& m : c.seeds) now.push_back(m.now);
        const std::size_t cut = c.second_slice;
        const std::size_t ends[2][2] = {{0, cut}, {cut, now.size()}};
        for (std::size_t k_slice = 0; k_slice < 2; ++k_slice) {
            const auto [begin, end] = ends[k_slice];
            slices[k_slice].built_at.clear();
            for (std::size_t i = begin; i < end; ++i) slices[k_slice].built_at.push_back(c.seeds[i].built);
            bound_seed_shifts(std::span<const SeedPoint>(now).subspan(begin, end - begin), regions, k,
                              slices[k_slice]);
        }
        EXPECT_EQ(seed_shifts_within_skin(slices, regions, k, merged), c.kept) << c.what;
        for (const ShiftBox& box : merged) {
            for (const double reach : box.reach) ASSERT_EQ(reach, -inf) << c.what;
        }
    }
}

// A step cut by work bounds the displacements of the runs a member stepped, of several slices'
// seeds, into one record: the runs taken in turn must give the regions, their span and the
// unbounded flag that one bound over all their seeds gives, whatever the record held before (the
// same record goes from case to case), in any order of regions, with an empty first run, and with a
// seed past the bound in any run.
TEST(FieldFillRelax, RunsBoundTogetherAsTheirSeedsDo) {
    const RelaxConstants k = relax_constants(1.0, 0.3, 0.5);
    const PointGrid grid = create_point_grid(1.0, 40.0, 40.0, 8);
    const ShiftRegions regions = shift_regions(grid);
    const double far = 2000 * k.list_radius;
    struct Moved {
        SeedPoint built, now;
    };
    struct Case {
        const char* what;
        std::vector<Moved> seeds;
        std::vector<std::size_t> cuts;  // where each run after the first begins
    };
    const std::vector<Moved> scattered = {{{4, 4}, {4.1, 4}},     {{5, 4}, {5, 3.9}},   {{20, 4}, {20.2, 4.1}},
                                          {{33, 30}, {33, 30.1}}, {{12, 17}, {12, 17}}, {{4.5, 4.5}, {4.4, 4.6}},
                                          {{36, 2}, {35.8, 2}}};
    std::vector<Moved> far_first = scattered;
    far_first[1].now.x += far;
    std::vector<Moved> far_last = scattered;
    far_last[6].now.y -= far;
    const std::vector<Case> cases = {
        {"one run", scattered, {}},
        {"a run a seed", scattered, {1, 2, 3, 4, 5, 6}},
        {"later regions first, then an earlier one again", scattered, {3, 5}},
        {"an empty first run", scattered, {0, 4}},
        {"past the bound in the first run", far_first, {2, 5}},
        {"past the bound in the last run", far_last, {2, 5}},
        {"back to bounded runs after a case past the bound", scattered, {2}},
    };
    RelaxNeighbours runs;
    RelaxNeighbours whole;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SeedPoint> now;
        for (const Moved& m : c.seeds) now.push_back(m.now);
        whole.built_at.clear();
        for (const Moved& m : c.seeds) whole.built_at.push_back(m.built);
        bound_seed_shifts(now, regions, k, whole);
        std::vector<std::size_t> begins = {0};
        begins.insert(begins.end(), c.cuts.begin(), c.cuts.end());
        for (std::size_t run = 0; run < begins.size(); ++run) {
            const std::size_t begin = begins[run];
            const std::size_t end = run + 1 < begins.size() ? begins[run + 1] : now.size();
            bound_run_shifts(std::span<const SeedPoint>(now).subspan(begin, end - begin),
                             whole.built_at.data() + begin, regions, k, runs, run > 0);
        }
        ASSERT_EQ(runs.shifts_unbounded, whole.shifts_unbounded);
        if (whole.shifts_unbounded) continue;
        ASSERT_EQ(runs.shifts_first, whole.shifts_first);
        ASSERT_EQ(runs.shifts_end, whole.shifts_end);
        ASSERT_LT(whole.shifts_first, whole.shifts_end);
        for (std::size_t r = 0; r < runs.shifts.size(); ++r) {
            for (std::size_t lane = 0; lane < 4; ++lane) {
                // Outside the span a region's box is never read; inside, it must be the whole's.
                if (r < whole.shifts_first || r >= whole.shifts_end) continue;
                ASSERT_EQ(runs.shifts[r].reach[lane], whole.shifts[r].reach[lane]) << r << " " << lane;
            }
        }
    }
}

// Steps on kept lists are cut among the team by the last step's work, so a member may step runs of
// other slices' seeds with those slices' lists. Seeds farther apart than N stand for good; pairs
// among them, 1.3 M apart, pull together by a little each step, far less than the lists' skin over
// the iterations, so the lists hold and every step after the first two is cut by work. With the
// pairs in the first slice's rows, or the last's, the members' runs cross into slices not their
// own; with no pair no seed steps at all. Every team size moves the seeds as every pair tested
// afresh each iteration does, on teams of their own and on a kept team (of one as well).
TEST(FieldFillRelax, StepsCutByWorkMoveSeedsAsEveryPairDoesForAnyTeam) {
    const PlacementParams p = params_over(200, 400);
    const std::vector<float> fill = uniform_fill(400, 100.0F);
    const double M = 1.006 * p.P;
    constexpr int kSide = 32;  // a slice of eight holds four rows
    const auto seeds_with_pairs = [&](int first_row, int end_row) {
        SeedList seeds;
        for (int row = 0; row < kSide; ++row)
            for (int column = 0; column < kSide; ++column) {
                const bool paired = row >= first_row && row < end_row && column % 2 == 0;
                seeds.push_back({5.0 + 1.72 * M * column + (paired ? 0.42 * M : 0.0), 5.0 + 1.72 * M * row});
            }
        return seeds;
    };
    struct Case {
        const char* what;
        SeedList seeds;
    };
    const Case cases[] = {{"pairs in the first slice's rows", seeds_with_pairs(0, 4)},
                          {"pairs in the last slice's rows", seeds_with_pairs(kSide - 4, kSide)},
                          {"no pairs", seeds_with_pairs(0, 0)}};
    constexpr int kIterations = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeedList want = c.seeds;
        for (int iteration = 0; iteration < kIterations; ++iteration) want = relax_iteration_by_every_pair(want, fill, p);
        for (const RelaxKernel kernel : {RelaxKernel::portable, RelaxKernel::wide}) {
            if (!relax_kernel_available(kernel)) continue;
            for (const std::size_t processors : {1, 2, 3, 4, 8}) {
                for (const bool on_kept_team : {false, true}) {
                    SCOPED_TRACE(testing::Message() << processors << (on_kept_team ? " on a kept team" : ""));
                    SeedList got = c.seeds;
                    const auto relax = [&](const ParallelRun& team) {
                        ASSERT_TRUE(relax_seeds(got, fill, p, kIterations, nullptr, processors, kernel, {}, nullptr, team));
                    };
                    if (on_kept_team) {
                        run_on_kept_team(processors, relax);
                    } else {
                        relax({});
                    }
                    if (HasFatalFailure()) return;
                    ASSERT_TRUE(same_seed_bits(got, want));
                }
            }
        }
    }
}

// Edge seeds steered as one (the ramp's edge term at its clamp, no neighbours) move half the skin
// within a few iterations, so the kept lists stay while the seeds about them move alike; steered
// seeds close on still ones that lay a little beyond the lists' reach in neighbouring regions,
// along a row and across the regions' corners both ways, by more than the skin but less than twice
// it. The relaxation must move them as every pair tested afresh each iteration does, with both
// kernels, on one worker and on eight.
TEST(FieldFillRelax, KeptListsFollowSeedsSteeredAsOne) {
    const PlacementParams p = params_over(100, 200);
    const double L = relax_constants(p.P, p.r, p.t).list_radius;
    // Still seeds 0.01 P beyond the reach, and 0.001 P beyond it: those come within N in the very
    // step after the one that has moved the steered seeds past the skin, so a test of the
    // displacements that lags a step behind the seeds misses them.
    for (const double beyond : {0.01, 0.001}) {
        SCOPED_TRACE(beyond);
        // The regions are 8 cells of 1.1 P a side; the column stands right of the first boundary (and stays),
        // where the ramp is 0.75 P past the inset, and is steered outwards (to the left) by the clamped
        // edge term, 0.0352 P an iteration, for all the iterations.
        const double boundary = 8 * 1.1 * p.P;
        const double column = boundary + 2.0;
        const double ramp_zero = column - p.t - 0.75 * p.P;
        std::vector<float> ramp(200 * 200);
        for (std::uint64_t y = 0; y < 200; ++y)
            for (std::uint64_t x = 0; x < 200; ++x) ramp[y * 200 + x] = static_cast<float>((x + 0.5) * 0.5 - ramp_zero);
        // Steered seeds 2.99 P apart (no neighbours among them), one just below the second row of
        // regions and one just above the third.
        const double spacing = (boundary + 0.6) / 3.0;
        SeedList seeds;
        for (int k = 0; k < 9; ++k) seeds.push_back({column, boundary - 0.3 + spacing * (k - 2)});
        // Still seeds (off the fill region: their moves are dropped) a little beyond the lists' reach to
        // the left of steered ones: along a row across the region boundary, and across the regions'
        // corners up and to the left, and down and to the left.
        const double reach = L + beyond * p.P;
        const double half = 0.5 * reach, across = std::sqrt(3.0) / 2.0 * reach;
        ASSERT_LT(column - across, boundary);
        ASSERT_GT(seeds[2].y + half, boundary);
        ASSERT_LT(seeds[5].y - half, 2 * boundary);
        const std::vector<SeedPoint> still = {
            {column - reach, seeds[1].y}, {column - across, seeds[2].y + half}, {column - across, seeds[5].y - half}};
        const std::size_t steered = seeds.size();
        seeds.insert(seeds.end(), still.begin(), still.end());
        // More still seeds far to the left fill the iterations out to eight workers' worth (long lists
        // among themselves).
        for (int row = 0; row < 99; ++row) {
            for (int k = 0; k < 5; ++k) seeds.push_back({1.0 + k, 1.0 + row});
        }
        constexpr int kIterations = 12;
        SeedList want = seeds;
        for (int iteration = 0; iteration < kIterations; ++iteration) want = relax_iteration_by_every_pair(want, ramp, p);
        // The fixture does what it is for: the steered seeds moved alike, past the skin, and came within
        // N of the still ones.
        EXPECT_GT(seeds[0].x - want[0].x, 0.3 * p.P);
        EXPECT_LT(seeds[0].x - want[0].x, 0.5 * p.P);
        EXPECT_EQ(seeds[0].x - want[0].x, seeds[3].x - want[3].x);
        std::size_t closed_in = 0;
        for (std::size_t a = 0; a < steered; ++a) {
            for (std::size_t b = steered; b < steered + still.size(); ++b) {
                const double before = std::hypot(seeds[a].x - seeds[b].x, seeds[a].y - seeds[b].y);
                const double after = std::hypot(want[a].x - want[b].x, want[a].y - want[b].y);
                if (before > L && after < 1.7 * 1.006 * p.P) ++closed_in;
            }
        }
        EXPECT_EQ(closed_in, still.size());
        for (const RelaxKernel kernel : {RelaxKernel::portable, RelaxKernel::wide}) {
            if (!relax_kernel_available(kernel)) continue;
            for (const std::size_t processors : {std::size_t{1}, std::size_t{8}}) {
                SeedList got = seeds;
                ASSERT_TRUE(relax_seeds(got, ramp, p, kIterations, nullptr, processors, kernel).has_value());
                ASSERT_TRUE(same_seed_bits(got, want)) << processors;
            }
        }
    }
}

// Each iteration takes the fill value at a seed's position from the iteration before (the sample its
// accepted move took, or its own when the move was dropped): iterations run at once move the seeds as
// the same iterations run one call at a time, each sampling afresh, with both kernels. A disc whose
// rim is within the edge zone (moves dropped off the fill region) and a fill of noise within the edge
// term's unclamped band, where every move carries the bits of the fill samples.
TEST(FieldFillRelax, IterationsCarryTheFillValuesTheySampled) {
    const PlacementParams p = params_over(100, 200);
    std::mt19937_64 gen(9);
    const auto [disc, noise] = disc_and_noise_fills(p, 20.0, gen);
    const double edge_zone = 0.95 * p.P + p.t;
    for (const std::vector<float>* fill : {&disc, &noise}) {
        SeedList seeds;
        while (seeds.size() < 400) {
            const double x = 28.0 + static_cast<double>(gen() % 44'000) / 1000.0;
            const double y = 28.0 + static_cast<double>(gen() % 44'000) / 1000.0;
            if (sample_raster_bilinear(*fill, p, x, y) >= p.t) seeds.push_back({x, y});
        }
        for (const RelaxKernel kernel : {RelaxKernel::portable, RelaxKernel::wide}) {
            if (!relax_kernel_available(kernel)) continue;
            SeedList at_once = seeds, one_by_one = seeds;
            ASSERT_TRUE(relax_seeds(at_once, *fill, p, 5, nullptr, 1, kernel).has_value());
            std::size_t stayed_near_edge = 0;
            for (int iteration = 0; iteration < 5; ++iteration) {
                const SeedList before = one_by_one;
                ASSERT_TRUE(relax_seeds(one_by_one, *fill, p, 1, nullptr, 1, kernel).has_value());
                for (std::size_t i = 0; i < seeds.size(); ++i) {
                    if (one_by_one[i].x == before[i].x && one_by_one[i].y == before[i].y &&
                        sample_raster_bilinear(*fill, p, before[i].x, before[i].y) < edge_zone) {
                        ++stayed_near_edge;
                    }
                }
            }
            for (std::size_t i = 0; i < seeds.size(); ++i) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(at_once[i].x), std::bit_cast<std::uint64_t>(one_by_one[i].x)) << i;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(at_once[i].y), std::bit_cast<std::uint64_t>(one_by_one[i].y)) << i;
            }
            if (fill == &disc) {
                EXPECT_GT(stayed_near_edge, 0u);
            }
        }
    }
}

// The lists one relaxation leaves are taken over by the next one over the same seeds while they
// still hold: with the seeds as the first left them, and with every seed shifted alike by less
// than half the skin (seeds off the disc, whose moves are dropped, then stand in other cells than
// they did). A seed moved far or a seed added between the two has the second start afresh, as do
// other constants. The second goes on from the first's last fill values and moves only with the
// seeds where the first left them, on the same field: not after the seeds were shifted, nor over a
// disc drawn smaller in a buffer of its own (the lists still hold, but the values sampled on the first
// disc do not), nor over the smaller disc written into the first one's buffer, which only the caller
// can tell apart and so does not say the field is unchanged. The caller's word holds for one
// relaxation: a third, over the field rewritten in place after the second, starts from values of its own.
// A lattice near its spacing (no list built again once built) and one with a
// crowd that bursts apart through both relaxations (lists built again in each). The two must move
// the seeds as every pair tested afresh each iteration does, with both kernels, on one worker and on
// eight, each on a team of its own or both on one kept team handed to them; lists taken over keep
// the places they were built at, and the filing left keeps the cells of the seeds as they end.
TEST(FieldFillRelax, NextRelaxationTakesOverTheListsWhileTheyHold) {
    const PlacementParams p = params_over(100, 200);
    std::mt19937_64 gen(23);
    const auto fills = disc_and_noise_fills(p, 45.0, gen);
    const std::vector<float>& disc = fills.first;
    std::uniform_real_distribution<double> settle(-0.05 * p.P, 0.05 * p.P);
    std::uniform_real_distribution<double> shake(-0.75 * p.P, 0.75 * p.P);
    SeedList calm;
    for (int row = 0; row * 0.866 * p.P < 90.0; ++row)
        for (int column = 0; column * p.P < 90.0; ++column)
            calm.push_back({5.0 + (column + 0.5 * (row % 2)) * p.P + settle(gen), 5.0 + row * 0.866 * p.P + settle(gen)});
    SeedList bursting = calm;
    for (int k = 0; k < 40; ++k) bursting.push_back({50.0 + shake(gen), 50.0 + shake(gen)});
    std::vector<float> smaller_disc = disc;
    for (float& v : smaller_disc) v -= 0.2F * static_cast<float>(p.P);
    struct Between {
        const char* what;
        void (*change)(SeedList&, PlacementParams&);
        bool calm_taken;  // whether the calm lattice's second relaxation keeps the first's lists
        bool smaller = false;   // the second relaxation over the smaller disc, in a buffer of its own
        bool in_place = false;  // the smaller disc's values written over the first one's buffer
    };
    const Between cases[] = {
        {"nothing", [](SeedList&, PlacementParams&) {}, true},
        {"every seed shifted alike",
         [](SeedList& seeds, PlacementParams& q) {
             for (SeedPoint& s : seeds) s = {s.x + 0.12 * q.P, s.y - 0.1 * q.P};
         },
         true},
        {"one seed moved far", [](SeedList& seeds, PlacementParams& q) { seeds[seeds.size() / 2].x += 1.5 * q.P; },
         false},
        {"a seed added", [](SeedList& seeds, PlacementParams&) { seeds.push_back({50.3, 49.1}); }, false},
        {"another fill threshold", [](SeedList&, PlacementParams& q) { q.t += 0.01; }, false},
        {"a smaller disc", [](SeedList&, PlacementParams&) {}, true, true},
        {"the disc's values changed in place", [](SeedList&, PlacementParams&) {}, true, false, true},
    };
    constexpr int kFirst = 4;
    constexpr int kSecond = 3;
    constexpr int kThird = 2;  // after the field is rewritten in place with no word from the caller
    for (const SeedList* fixture : {&calm, &bursting}) {
        for (const Between& between : cases) {
            SCOPED_TRACE(testing::Message() << (fixture == &calm ? "calm: " : "bursting: ") << between.what);
            SeedList want = *fixture;
            PlacementParams second = p;
            for (int iteration = 0; iteration < kFirst; ++iteration) want = relax_iteration_by_every_pair(want, disc, p);
            between.change(want, second);
            const std::vector<float>& second_fill = between.smaller || between.in_place ? smaller_disc : disc;
            for (int iteration = 0; iteration < kSecond; ++iteration)
                want = relax_iteration_by_every_pair(want, second_fill, second);
            for (int iteration = 0; iteration < kThird; ++iteration)
                want = relax_iteration_by_every_pair(want, smaller_disc, second);
            for (const RelaxKernel kernel : {RelaxKernel::portable, RelaxKernel::wide}) {
                if (!relax_kernel_available(kernel)) continue;
                for (const auto& [processors, on_kept_team] :
                     {std::pair{std::size_t{1}, false}, std::pair{std::size_t{8}, false},
                      std::pair{std::size_t{8}, true}}) {
                    SCOPED_TRACE(on_kept_team ? "on one kept team" : "on teams of their own");
                    SeedList got = *fixture;
                    PlacementParams got_second = p;
                    RelaxLists lists;
                    std::vector<std::vector<SeedPoint>> built;
                    std::vector<float> field = disc;
                    bool kept = false;  // whether the second relaxation kept the first's lists
                    const auto relaxations = [&](const ParallelRun& team) {
                        ASSERT_TRUE(relax_seeds(got, field, p, kFirst, nullptr, processors, kernel, {}, &lists, team));
                        ASSERT_EQ(lists.seeds, got.size());
                        for (const RelaxNeighbours& slice : lists.neighbours) built.push_back(slice.built_at);
                        between.change(got, got_second);
                        // A caller that rewrote the field does not say it is unchanged; the one with a
                        // field of its own does, and the field's place refuses it.
                        lists.fill_unchanged = !between.in_place;
                        if (between.in_place) std::copy(smaller_disc.begin(), smaller_disc.end(), field.begin());
                        ASSERT_TRUE(relax_seeds(got, between.smaller ? smaller_disc : field, got_second, kSecond,
                                                nullptr, processors, kernel, {}, &lists, team));
                        kept = lists.neighbours.size() == built.size();
                        for (std::size_t k = 0; kept && k < built.size(); ++k) {
                            kept = lists.neighbours[k].built_at.size() == built[k].size() &&
                                   std::equal(built[k].begin(), built[k].end(), lists.neighbours[k].built_at.begin(),
                                              [](const SeedPoint& a, const SeedPoint& b) {
                                                  return a.x == b.x && a.y == b.y;
                                              });
                        }
                        // The caller's word held for that relaxation alone: a third, over the field
                        // rewritten in place with no word, must not go on from the second's values.
                        std::copy(smaller_disc.begin(), smaller_disc.end(), field.begin());
                        ASSERT_TRUE(relax_seeds(got, field, got_second, kThird, nullptr, processors, kernel, {},
                                                &lists, team));
                    };
                    if (on_kept_team) {
                        run_on_kept_team(processors, relaxations);
                    } else {
                        relaxations({});
                    }
                    if (HasFatalFailure()) return;
                    ASSERT_EQ(got.size(), want.size());
                    ASSERT_TRUE(same_seed_bits(got, want)) << processors;
                    if (fixture == &calm) {
                        EXPECT_EQ(kept, between.calm_taken) << processors;
                    } else {
                        EXPECT_FALSE(kept) << processors;
                    }
                    const PointGrid grid = create_point_grid(1.1 * p.P, p.width, p.height, 0);
                    ASSERT_EQ(lists.filed.cell.size(), got.size());
                    for (std::size_t i = 0; i < got.size(); ++i) {
                        const PointGridCell cell = point_grid_cell(grid, got[i].x, got[i].y);
                        ASSERT_EQ(lists.filed.cell[i], cell.cx + cell.cy * grid.columns) << processors << " " << i;
                    }
                }
            }
        }
    }
}

// Work after the relaxation on its team: run once, after the last iteration (it sees the relaxed
// seeds and may add to them), every body of each of its rounds exactly once, fewer and more bodies
// than members, on no more threads than the team has (on the threads of a kept team handed to the
// relaxation, when one is); with one seed on plain workers; never after a cancel; a body's failure
// is the relaxation's worker failure.
TEST(FieldFillRelax, WorkAfterTheIterationsRunsOnTheTeam) {
    const PlacementParams p = params_over(100, 200);
    const auto fill = uniform_fill(200, 100.0F);
    std::mt19937_64 gen(13);
    const auto scattered = [&](std::size_t n) {
        SeedList seeds;
        for (std::size_t i = 0; i < n; ++i) {
            seeds.push_back({5.0 + static_cast<double>(gen() % 90'000) / 1000.0,
                             5.0 + static_cast<double>(gen() % 90'000) / 1000.0});
        }
        return seeds;
    };
    struct Case {
        std::size_t seeds;
        std::size_t processors;
        std::size_t team;  // threads the rounds may use
        bool kept_team;    // whether the relaxation is handed a kept team of `team` threads
    };
    for (const Case& c : {Case{1, 8, 8, false}, Case{100, 8, 1, false}, Case{700, 8, 8, false},
                          Case{700, 3, 3, false}, Case{1, 8, 8, true}, Case{100, 8, 8, true}, Case{700, 8, 8, true},
                          Case{700, 3, 3, true}}) {
        SCOPED_TRACE(c.kept_team ? "on a kept team" : "on a team of its own");
        const SeedList start = scattered(c.seeds);
        SeedList plain = start;
        ASSERT_TRUE(relax_seeds(plain, fill, p, 3, nullptr, c.processors).has_value());
        SeedList seeds = start;
        int calls = 0;
        std::set<std::thread::id> kept_threads;  // the kept team's, when there is one
        const auto after = [&](const ParallelRun& run) {
            ++calls;
            ASSERT_EQ(seeds.size(), plain.size());
            for (std::size_t i = 0; i < seeds.size(); ++i) {
                ASSERT_EQ(seeds[i].x, plain[i].x) << c.seeds << " " << i;
                ASSERT_EQ(seeds[i].y, plain[i].y) << c.seeds << " " << i;
            }
            for (const std::size_t bodies : {std::size_t{0}, std::size_t{2}, std::size_t{8}, std::size_t{19}}) {
                std::vector<std::atomic<int>> ran(bodies);
                std::mutex mutex;
                std::set<std::thread::id> threads;
                run_in_parallel(run, bodies, [&](std::size_t k) {
                    ++ran[k];
                    const std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                });
                for (std::size_t k = 0; k < bodies; ++k) EXPECT_EQ(ran[k].load(), 1) << c.seeds << " " << bodies << " " << k;
                if (c.seeds > 1 || c.kept_team) {
                    EXPECT_LE(threads.size(), c.team) << c.seeds << " " << bodies;
                }
                if (c.kept_team) {
                    EXPECT_TRUE(std::includes(kept_threads.begin(), kept_threads.end(), threads.begin(), threads.end()))
                        << c.seeds << " " << bodies;
                }
            }
            seeds.push_back({50.0, 50.0});
        };
        if (c.kept_team) {
            run_on_kept_team(c.team, [&](const ParallelRun& team) {
                std::mutex mutex;
                run_in_parallel(team, c.team, [&](std::size_t) {
                    const std::lock_guard lock(mutex);
                    kept_threads.insert(std::this_thread::get_id());
                });
                ASSERT_EQ(kept_threads.size(), c.team);
                ASSERT_TRUE(relax_seeds(seeds, fill, p, 3, nullptr, c.processors, best_relax_kernel(), after, nullptr,
                                        team)
                                .has_value());
            });
        } else {
            ASSERT_TRUE(relax_seeds(seeds, fill, p, 3, nullptr, c.processors, best_relax_kernel(), after).has_value());
        }
        EXPECT_EQ(calls, 1) << c.seeds;
        EXPECT_EQ(seeds.size(), c.seeds + 1);
    }
    SeedList seeds = scattered(300);
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    int calls = 0;
    const auto r = relax_seeds(seeds, fill, p, 3, cancel, 8, best_relax_kernel(), [&](const ParallelRun&) { ++calls; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kNextGenCancelled);
    EXPECT_EQ(calls, 0);
    const auto failed = relax_seeds(seeds, fill, p, 1, nullptr, 8, best_relax_kernel(), [](const ParallelRun& run) {
        run_in_parallel(run, 4, [](std::size_t k) {
            if (k == 2) throw std::runtime_error("no room");
        });
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Native NextGen V4 worker failed: no room");
}

TEST(FieldFillRelax, EdgeTermSteersToTheBandUnlessBacked) {
    const PlacementParams p = params_over(100, 100);  // 1 mm pixels
    // Fill falls by 1 per mm to the right: E = 30 - x, inward normal (-1, 0).
    std::vector<float> fill(100 * 100);
    for (std::uint64_t y = 0; y < 100; ++y)
        for (std::uint64_t x = 0; x < 100; ++x) fill[y * 100 + x] = static_cast<float>(30.0 - (x + 0.5));
    const double target = 0.04 * p.P + p.t;
    const double x0 = 30.0 - target - 0.5;  // half a millimetre deeper than the target
    SeedList lone = {{x0, 50.5}, {5.0, 5.0}};
    ASSERT_TRUE(relax_seeds(lone, fill, p, 1, nullptr, 1).has_value());
    EXPECT_NEAR(lone[0].x, x0 + 0.5 * 0.22, 1e-9);
    EXPECT_EQ(lone[0].y, 50.5);
    EXPECT_EQ(lone[1].x, 5.0);
    // Above the push zone and backed (more than 0.3 P further inside than a neighbour, which stands
    // between it and the edge): no edge term; the neighbour, between M and N away, only pulls.
    const double x1 = 30.0 - (0.55 * p.P + p.t) - 0.1;
    ASSERT_LT(30.0 - x1, 0.95 * p.P + p.t);
    SeedList backed = {{x1, 50.5}, {x1 + 1.2 * p.P, 50.5}};
    SeedList unbacked = {{x1, 50.5}, {x1, 50.5 - 1.2 * p.P}};
    ASSERT_TRUE(relax_seeds(backed, fill, p, 1, nullptr, 1).has_value());
    ASSERT_TRUE(relax_seeds(unbacked, fill, p, 1, nullptr, 1).has_value());
    const double pull = (1.2 * p.P - 1.006 * p.P) * 0.035;
    EXPECT_NEAR(backed[0].x, x1 + pull, 1e-9);
    EXPECT_GT(unbacked[0].x, x1 + 0.1);  // steered outwards towards the target
}

// The move of a seed with a crowd of pushing and pulling neighbours, summed in the specified order
// (squared distance, equal distances by index, only the first six pulling), for a short list and
// for one beyond the insertion limit. The crowd holds pairs at exactly equal distances, the higher
// index walked first in some, and the sum with those ties the other way round gives other bits, so
// a walk or sort that loses the order shows.
TEST(FieldFillRelax, ForcesAddUpNearestFirstThenByIndex) {
    const PlacementParams p = params_over(100, 100);
    const auto fill = uniform_fill(100, 100.0F);
    const double M = 1.006 * p.P;
    const double N = 1.7 * M;
    const SeedPoint centre{4.0, 4.0};  // near the corner, where the move keeps the most of its bits
    std::size_t neighbours = 0;
    const auto expected_move = [&](const SeedList& seeds, bool ties_by_index) {
        struct Near {
            double d2, dx, dy;
            std::size_t index;
        };
        std::vector<Near> list;
        for (std::size_t j = 1; j < seeds.size(); ++j) {
            const double dx = centre.x - seeds[j].x, dy = centre.y - seeds[j].y;
            const double d2 = dx * dx + dy * dy;
            if (d2 < N * N) list.push_back({d2, dx, dy, j});
        }
        neighbours = list.size();
        std::sort(list.begin(), list.end(), [&](const Near& a, const Near& b) {
            if (a.d2 != b.d2) return a.d2 < b.d2;
            return ties_by_index ? a.index < b.index : a.index > b.index;
        });
        double hx = 0.0, hy = 0.0;
        for (std::size_t rank = 0; rank < list.size(); ++rank) {
            const double d = std::sqrt(list[rank].d2);
            if (d > 1e-8 && d < M) {
                hx += (M - d) * 0.56 * (list[rank].dx / d);
                hy += (M - d) * 0.56 * (list[rank].dy / d);
            } else if (rank < 6 && M <= d && d < N) {
                hx -= (d - M) * 0.035 * (list[rank].dx / d);
                hy -= (d - M) * 0.035 * (list[rank].dy / d);
            }
        }
        const double length = std::sqrt(hx * hx + hy * hy);
        if (length > 0.2 * p.P) {
            hx *= 0.2 * p.P / length;
            hy *= 0.2 * p.P / length;
        }
        return SeedPoint{centre.x + hx, centre.y + hy};
    };
    std::mt19937_64 gen(11);
    const auto crowd = [&](std::size_t pairs) {
        SeedList seeds = {centre};
        for (std::size_t k = 0; k < pairs; ++k) {
            // Offsets on a 1/64 or 1/16 mm grid, so that a point and its mirror image in the diagonal
            // are exact and equally far: every other pair within 2.2 mm (pushing), the others out to
            // 6.6 mm (pulling, or beyond N); either of the two may come first in the walk.
            const double step = k % 2 == 0 ? 64.0 : 16.0;
            const std::uint64_t reach = k % 2 == 0 ? 100 : 75;
            const double a = static_cast<double>(1 + gen() % reach) / step;
            const double b = static_cast<double>(1 + gen() % reach) / step;
            const double sx = gen() % 2 == 0 ? 1.0 : -1.0;
            const double sy = gen() % 2 == 0 ? 1.0 : -1.0;
            SeedPoint first{centre.x + sx * a, centre.y + sy * b};
            SeedPoint second{centre.x + sx * b, centre.y + sy * a};
            if (gen() % 2 == 0) std::swap(first, second);
            seeds.push_back(first);
            seeds.push_back(second);
        }
        return seeds;
    };
    for (const std::size_t pairs : {std::size_t{5}, std::size_t{16}}) {
        // The first crowd whose sum the order of its ties decides (and, for the long list, with more
        // than 20 neighbours).
        SeedList seeds;
        SeedPoint want;
        bool found = false;
        for (int attempt = 0; attempt < 100 && !found; ++attempt) {
            seeds = crowd(pairs);
            want = expected_move(seeds, true);
            const SeedPoint other = expected_move(seeds, false);
            found = (want.x != other.x || want.y != other.y) && (pairs < 10 || neighbours > 20);
        }
        ASSERT_TRUE(found) << pairs;
        for (const RelaxKernel kernel : {RelaxKernel::portable, RelaxKernel::wide}) {
            if (!relax_kernel_available(kernel)) continue;
            SeedList moved = seeds;
            ASSERT_TRUE(relax_seeds(moved, fill, p, 1, nullptr, 1, kernel).has_value());
            EXPECT_EQ(moved[0].x, want.x) << pairs;
            EXPECT_EQ(moved[0].y, want.y) << pairs;
        }
    }
}

// One step of every seed on one worker's lists (built anew when `build` is set), each seed's fill
// value sampled afresh.
SeedList relax_step_once(const SeedList& seeds, const std::vector<float>& fill, const PlacementParams& p,
                         RelaxNeighbours& lists, bool build, RelaxKernel kernel) {
    if (lists.d2.empty()) {
        lists.d2.push_back(-std::numeric_limits<double>::infinity());
        lists.place.push_back(0);
    }
    const PointGrid grid = create_point_grid(1.1 * p.P, p.width, p.height, seeds.size());
    FiledPoints filed;
    file_points(grid, seeds, filed);
    SeedList moved(seeds.size());
    std::vector<std::uint32_t> cells(seeds.size());
    std::vector<double> values(seeds.size());
    relax_step(0, seeds.size(), seeds, moved, cells, SeedFillValues{{}, values, {}, {}}, grid, filed, fill, p,
               relax_constants(p.P, p.r, p.t), lists, build, kernel);
    return moved;
}

// The wide step takes a list's neighbours as the last step sorted them when they are still the
// seed's neighbours, in order, and no other candidate has come within N. A crowd about one seed,
// on offsets of 1/64 mm (so that mirror images are exactly as far), is stepped once to set the
// lists, then moved by less than the lists' skin allows and stepped again on the kept lists: it
// must move as the portable step on lists built afresh does. The moves take candidates across N
// both ways, swap neighbours' order, make ties whose higher index came first, and give lists of up
// to and past eight neighbours with the sixth to eighth pulling; some crowds lie at the edge, whose
// seeds never keep their neighbours so.
TEST(FieldFillRelax, WideStepKeepsItsNeighboursOnlyWhileTheyStand) {
    if (!relax_kernel_available(RelaxKernel::wide)) GTEST_SKIP() << "no wide kernel on this processor";
    const PlacementParams p = params_over(100, 200);
    const RelaxConstants k = relax_constants(p.P, p.r, p.t);
    const auto inside = uniform_fill(200, 100.0F);
    // Inside from x = 45 mm on, the crowd's centre within the edge zone.
    std::vector<float> edge(200 * 200);
    for (std::uint64_t y = 0; y < 200; ++y)
        for (std::uint64_t x = 0; x < 200; ++x) edge[y * 200 + x] = static_cast<float>((x + 0.5) * 0.5 - 45.0);
    const double grain = 1.0 / 64.0;
    const double step = std::floor(std::sqrt(k.moved_limit2) / std::sqrt(2.0) / grain) * grain;  // per axis
    std::mt19937_64 gen(23);
    // A whole number of grains within +-reach.
    const auto offset = [&](double reach) {
        return std::round((static_cast<double>(gen() % 20'001) / 10'000.0 - 1.0) * reach / grain) * grain;
    };
    enum class Kind { jitter, across_the_radius, ties_appear, eight_neighbours, at_the_edge };
    for (const Kind kind : {Kind::jitter, Kind::across_the_radius, Kind::ties_appear, Kind::eight_neighbours,
                            Kind::at_the_edge}) {
        for (int trial = 0; trial < 150; ++trial) {
            const SeedPoint centre{kind == Kind::at_the_edge ? 47.0 : 50.0, 50.0};
            SeedList before = {centre};
            SeedList after = {centre};
            const std::size_t crowd = kind == Kind::eight_neighbours ? 8 + gen() % 3 : 2 + gen() % 9;
            for (std::size_t j = 0; j < crowd; ++j) {
                // Eight neighbours: four pushing and four pulling, the nearest of each four by a
                // little; otherwise anywhere within the lists' radius.
                double dx, dy;
                if (kind == Kind::eight_neighbours) {
                    const double d = (j < 4 ? 0.8 : 1.45) * k.M + offset(0.05);
                    const double angle = static_cast<double>(j) * 1.5707963 + (j < 4 ? 0.3 : 1.1) + offset(0.2);
                    dx = std::round(d * std::cos(angle) / grain) * grain;
                    dy = std::round(d * std::sin(angle) / grain) * grain;
                } else if (kind == Kind::across_the_radius) {
                    // Just inside or outside N, to cross it with the move.
                    const double d = k.N + offset(1.5 * step);
                    const double angle = offset(3.14159);
                    dx = std::round(d * std::cos(angle) / grain) * grain;
                    dy = std::round(d * std::sin(angle) / grain) * grain;
                } else {
                    dx = offset(k.list_radius - 2 * step);
                    dy = offset(k.list_radius - 2 * step);
                }
                before.push_back({centre.x + dx, centre.y + dy});
                after.push_back({centre.x + dx + offset(step), centre.y + dy + offset(step)});
                if (kind == Kind::ties_appear && j % 2 == 1) {
                    // The seed now exactly as far as the one before it, which stays (its mirror
                    // image in the diagonal), having stood a little nearer.
                    const SeedPoint other = before[before.size() - 2];
                    after[after.size() - 2] = other;
                    after.back() = {centre.x + (other.y - centre.y), centre.y + (other.x - centre.x)};
                    const double nearer = 1.0 - 4 * grain / std::max(std::hypot(dx, dy), 1.0);
                    before.back() = {centre.x + std::round((after.back().x - centre.x) * nearer / grain) * grain,
                                     centre.y + std::round((after.back().y - centre.y) * nearer / grain) * grain};
                }
            }
            const std::vector<float>& fill = kind == Kind::at_the_edge ? edge : inside;
            RelaxNeighbours kept;
            relax_step_once(before, fill, p, kept, true, RelaxKernel::wide);
            const SeedList wide = relax_step_once(after, fill, p, kept, false, RelaxKernel::wide);
            RelaxNeighbours fresh;
            const SeedList portable = relax_step_once(after, fill, p, fresh, true, RelaxKernel::portable);
            for (std::size_t i = 0; i < after.size(); ++i) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(portable[i].x), std::bit_cast<std::uint64_t>(wide[i].x))
                    << static_cast<int>(kind) << " " << trial << " " << i;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(portable[i].y), std::bit_cast<std::uint64_t>(wide[i].y))
                    << static_cast<int>(kind) << " " << trial << " " << i;
            }
        }
    }
}

// The wide step's edge normal picks the pixel of the portable one: the position over the pixel
// size less a half, rounded half away from zero, clamped to the second and the last but one pixel.
// Seeds by the edge of a shallow fill whose differences change from pixel to pixel are steered
// along the normal (and pushed by each other); they stand on pixel halves (0.5 mm pixels: x =
// 20.5 mm is 40.5 pixels), next to them, before the first pixel and past the last. Both kernels
// must move every seed alike, to the bit. The seeds at NaN only show that both kernels leave them
// alike: a NaN position has no fill value below the edge's, so its normal is never asked for.
TEST(FieldFillRelax, WideEdgeNormalTakesThePortablePixel) {
    if (!relax_kernel_available(RelaxKernel::wide)) GTEST_SKIP() << "no wide kernel on this processor";
    constexpr std::uint64_t kPixels = 200;
    const PlacementParams p = params_over(100, kPixels);
    std::vector<float> shallow(kPixels * kPixels);
    for (std::uint64_t y = 0; y < kPixels; ++y)
        for (std::uint64_t x = 0; x < kPixels; ++x)
            shallow[y * kPixels + x] = static_cast<float>(p.t + 0.2 + 0.05 * static_cast<double>((x * 7 + y * 13) % 17));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double xs[] = {20.5, 21.0, 21.5, 22.6, 22.7, 1.5, 0.25, -3.0, 99.9, 120.0};
    const double ys[] = {30.5, 31.5, 32.0, 0.75, 99.75};
    SeedList seeds;
    for (const double x : xs)
        for (const double y : ys) seeds.push_back({x, y});
    seeds.push_back({nan, 50.0});
    seeds.push_back({50.0, nan});
    const SeedList& spread = seeds;
    SeedList portable = seeds;
    SeedList wide = seeds;
    ASSERT_TRUE(relax_seeds(portable, shallow, p, 1, nullptr, 1, RelaxKernel::portable).has_value());
    ASSERT_TRUE(relax_seeds(wide, shallow, p, 1, nullptr, 1, RelaxKernel::wide).has_value());
    std::size_t moved = 0;
    for (std::size_t i = 0; i < spread.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "seed " << i << " at " << spread[i].x << ", " << spread[i].y);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(wide[i].x), std::bit_cast<std::uint64_t>(portable[i].x));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(wide[i].y), std::bit_cast<std::uint64_t>(portable[i].y));
        if (portable[i].x != spread[i].x || portable[i].y != spread[i].y) ++moved;
    }
    EXPECT_GE(moved, 30u);
}

TEST(FieldFillRelax, CopyPoints) {
    const std::vector<SeedPoint> points = {{1, 2}, {3, 4}};
    const auto copy = copy_points(points);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy[1].x, 3.0);
}

}  // namespace
}  // namespace corv
