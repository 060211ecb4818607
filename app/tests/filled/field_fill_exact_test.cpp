#include "filled/field_fill_exact.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <tuple>

#include "common/exact_rounding.hpp"
#include "field_fill_fixtures.hpp"

namespace corv {
namespace {

using v5_test::Placement;

// A 100 x 100 mm frame of 1 mm pixels, all on the mask; hole 3.0, g 0.51, density 100.
Placement open_frame(double density = 100) {
    v5_test::Raster r = v5_test::blank(100, 100, 100.0, 100.0);
    std::fill(r.mask.begin(), r.mask.end(), 1);
    return Placement(std::move(r), v5_test::physical(100, 100, 2.8, 0.2, 0.5, density));
}

TEST(ExactUnits, RoundHalfAwayAndSaturate) {
    EXPECT_EQ(units(1.23455), i128{12346});
    EXPECT_EQ(units(-1.23455), i128{-12346});
    EXPECT_EQ(units(0.00004), i128{0});
    EXPECT_EQ(units(-0.00005), i128{-1});
    EXPECT_EQ(units(std::nan("")), i128{0});
    EXPECT_EQ(units(1e300), ~(i128{1} << 127));
    EXPECT_EQ(units(-1e300), i128{1} << 127);
    EXPECT_EQ(units_to_mm(35100), 3.51);
}

TEST(ExactQuantities, WorkedExample) {
    Placement p = open_frame();
    const ExactQuantities& q = p.acceptance.q;
    EXPECT_EQ(q.hd_u, i128{30000});
    EXPECT_EQ(q.gap_u, i128{5100});
    EXPECT_EQ(q.density_u, i128{1000000});
    EXPECT_EQ(q.S, static_cast<i128>(1'232'010'000'000'000LL));
    EXPECT_EQ(q.cell_u, i128{35100});
    EXPECT_EQ(q.W_u, i128{1000000});
    EXPECT_TRUE(exact_quantities_usable(q));
}

TEST(ExactAcceptance, PitchFrameAndMask) {
    struct Case {
        const char* what;
        i128 x, y;
        bool placed;
    };
    const Case cases[] = {
        {"one pitch right", 500000 + 35100, 500000, true},
        {"a unit closer", 500000 + 35099, 500000, false},
        {"one pitch up", 500000, 500000 - 35100, true},
        {"a unit closer up", 500000, 500000 - 35099, false},
        {"diagonal far enough", 500000 + 24820, 500000 + 24820, true},  // 35101.0 apart
        {"diagonal too close", 500000 + 24819, 500000 + 24819, false},  // 35099.6 apart
        {"same units", 500000, 500000, false},
        {"touching the left edge", 15000, 300000, true},
        {"a unit over the left edge", 14999, 300000, false},
        {"touching the bottom edge", 300000, 1000000 - 15000, true},
        {"a unit over the bottom edge", 300000, 1000000 - 14999, false},
        {"off the mask", 700000, 700000, false},
    };
    for (const Case& c : cases) {
        Placement p = open_frame();
        p.raster.at(70, 70) = 0;
        ExactAcceptance& a = p.refresh();
        StoneStore store;
        ASSERT_TRUE(place_exact_stone(store, a, 500000, 500000));
        EXPECT_EQ(place_exact_stone(store, a, c.x, c.y), c.placed) << c.what;
        EXPECT_EQ(store.size(), c.placed ? 2u : 1u) << c.what;
        EXPECT_EQ(store.points.size(), store.exact.size());
        if (c.placed) {
            EXPECT_EQ(store.points[1].x, units_to_mm(c.x));
            EXPECT_EQ(store.points[1].y, units_to_mm(c.y));
        }
    }
}

TEST(ExactAcceptance, DensityScalesThePitch) {
    // Density 80: d^2 x 800000 >= 35100^2 x 10^6, d >= 39242.8...
    Placement p = open_frame(80);
    StoneStore store;
    ASSERT_TRUE(place_exact_stone(store, p.acceptance, 500000, 500000));
    EXPECT_FALSE(place_exact_stone(store, p.acceptance, 500000 + 39242, 500000));
    EXPECT_TRUE(place_exact_stone(store, p.acceptance, 500000 + 39243, 500000));
}

// The 64-bit bound of the 3 x 3 cells gives the verdict of the 128-bit product at every distance
// around the pitch, for densities whose bound divides exactly and for those it rounds up.
TEST(ExactAcceptance, NarrowBoundAgreesWithTheProduct) {
    for (const double density : {100.0, 80.0, 93.7, 137.3333, 250.0}) {
        const ExactQuantities q = open_frame(density).acceptance.q;
        ASSERT_TRUE(q.near_narrow) << density;
        // The smallest squared distance that is far enough.
        EXPECT_GE(static_cast<i128>(q.near_bound) * q.density_u, q.S) << density;
        EXPECT_LT(static_cast<i128>(q.near_bound - 1) * q.density_u, q.S) << density;
        ExactQuantities wide = q;
        wide.near_narrow = false;
        StoneStore store;
        insert_exact_stone(store, q, 500000, 500000);
        int clear = 0;
        for (int dy = 0; dy <= 2 * static_cast<int>(q.cell_u); dy += 997) {
            // Along the row, the distances from a little inside the pitch to a little beyond it.
            const double pitch = std::sqrt(static_cast<double>(q.S) / static_cast<double>(q.density_u));
            const double across = std::sqrt(std::max(pitch * pitch - static_cast<double>(dy) * dy, 0.0));
            for (int step = -3; step <= 3; ++step) {
                const i128 x = 500000 + static_cast<i128>(std::floor(across)) + step;
                const i128 y = 500000 + dy;
                EXPECT_EQ(exact_pitch_clear(store, q, x, y), exact_pitch_clear(store, wide, x, y))
                    << density << " " << dy << " " << step;
                clear += exact_pitch_clear(store, q, x, y) ? 1 : 0;
            }
        }
        EXPECT_GT(clear, 0) << density;
        EXPECT_LT(clear, 7 * 72) << density;
    }
}

TEST(ExactAcceptance, HoleFieldsOnlyWithA) {
    struct Case {
        const char* what;
        std::optional<float> a;  // uniform values, r = 1.5
        std::optional<float> b;
        bool placed;
    };
    const Case cases[] = {
        {"no fields", {}, {}, true},
        {"B without A is never read", {}, 0.0f, true},
        {"A at 0.99 r", 1.485f, {}, true},
        {"A below 0.99 r", 1.4849f, {}, false},
        {"A and B just above their bounds", 1.4851f, 1.5451f, true},
        {"B below 1.03 r", 1.485f, 1.5449f, false},
    };
    for (const Case& c : cases) {
        Placement p = open_frame();
        if (c.a) p.hole = FieldF32(p.fill.size(), *c.a);
        if (c.b) p.wide = FieldF32(p.fill.size(), *c.b);
        StoneStore store;
        EXPECT_EQ(place_exact_stone(store, p.refresh(), 500000, 500000), c.placed) << c.what;
    }
    // The pixel value of A is read at the stone's own pixel: a dip there refuses it.
    Placement p = open_frame();
    p.hole = FieldF32(p.fill.size(), 10.0f);
    (*p.hole)[50 * 100 + 50] = 1.45f;  // below 0.968 r, the bilinear sample at (50.4, 50.4) stays high
    StoneStore store;
    EXPECT_FALSE(place_exact_stone(store, p.refresh(), 504000, 504000));
}

TEST(ExactCells, NegativeCellsAndConflictWalk) {
    ExactQuantities q;
    q.cell_u = 100;
    q.density_u = 1000000;
    q.S = i128{100} * 100 * 1000000;
    EXPECT_EQ(exact_cell_of(-1, -100, 100), (ExactCell{-1, -1}));
    EXPECT_EQ(exact_cell_of(-101, 99, 100), (ExactCell{-2, 0}));
    EXPECT_EQ(exact_cell_of(0, 100, 100), (ExactCell{0, 1}));
    StoneStore store;
    insert_exact_stone(store, q, -1, -1);
    EXPECT_EQ(v5_test::listed(store, ExactCell{-1, -1}), std::vector<std::uint64_t>{0});
    EXPECT_FALSE(exact_pitch_clear(store, q, 50, 50));  // found through the cell left and above
    EXPECT_TRUE(exact_pitch_clear(store, q, 99, -1));    // exactly 100 apart
    EXPECT_TRUE(cell_has_conflict(store.cells, store.exact, 50, 50, ExactCell{0, 0}, -1, -1, q.density_u, q.S));
    EXPECT_FALSE(cell_has_conflict(store.cells, store.exact, 50, 50, ExactCell{0, 0}, 0, -1, q.density_u, q.S));
}

TEST(ExactCells, MovingAcrossACellRefilesTheStone) {
    ExactQuantities q;
    q.cell_u = 100;
    StoneStore store;
    insert_exact_stone(store, q, 10, 10);
    insert_exact_stone(store, q, 20, 20);
    move_exact_stone(store, q, 0, 150, 10);
    EXPECT_EQ(v5_test::listed(store, ExactCell{0, 0}), std::vector<std::uint64_t>{1});
    EXPECT_EQ(v5_test::listed(store, ExactCell{1, 0}), std::vector<std::uint64_t>{0});
    EXPECT_EQ(store.points[0].x, 0.015);
    move_exact_stone(store, q, 1, 160, 20);
    EXPECT_FALSE(store.cells.contains(ExactCell{0, 0}));
    EXPECT_EQ(v5_test::listed(store, ExactCell{1, 0}), (std::vector<std::uint64_t>{0, 1}));
    move_exact_stone(store, q, 1, 170, 30);  // within its cell: the list keeps its order
    EXPECT_EQ(v5_test::listed(store, ExactCell{1, 0}), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(store.exact[1].x_u, i128{170});
}

TEST(ExactSeeds, RasterOrderAndSeedIndexTies) {
    Placement p = open_frame();
    const std::vector<SeedPoint> seeds = {{20, 10}, {10, 10}, {30, 5}, {10.00002, 10.00001}, {40, 40}};
    std::vector<StonePositionRecord> records = collect_exact_seeds(seeds, p.acceptance);
    ASSERT_EQ(records.size(), 5u);
    sort_stone_records_by_position(records);
    EXPECT_EQ(records[1].index, 1u);  // (10, 10) and seed 3 round to the same units
    EXPECT_EQ(records[2].index, 3u);
    StoneStore store;
    accept_exact_seeds(store, p.acceptance, seeds);
    ASSERT_EQ(store.size(), 4u);
    EXPECT_EQ(store.points[0].x, 30.0);
    EXPECT_EQ(store.points[1].x, 10.0);
    EXPECT_EQ(store.points[2].x, 20.0);
    EXPECT_EQ(store.points[3].x, 40.0);
    // Seeds whose fill sample fell below t - 1e-6 are not collected.
    p.fill.assign(p.fill.size(), static_cast<float>(p.params.t - 2e-6));
    EXPECT_TRUE(collect_exact_seeds(seeds, p.refresh()).empty());
}

// Seeds on a coarse grid (many rounding to the same units, some off the frame, chains of seeds each
// too close to the next) are accepted as the records sorted by position and placed one by one would
// be, with their first tests, pitch tests and insertions made in ranges of seeds on any number of
// workers (ranges of one seed and of a few, an odd number of them): the same stones, positions and
// cell lists. In a frame whose positions and seed indices fit one 64-bit key, in one too wide for
// that, and with a pitch longer than a cell (density 64), where a stone closer than the pitch but
// outside the 3 x 3 cells does not count. Seeds on two cell rows only leave some of eight ranges of
// whole cell rows without a seed. On a kept team the frame's cells are laid out by a member of their
// own while the others key the seeds: in one range fewer where the ranges would take the whole team
// (two members: one range), beside them where they leave members idle.
TEST(ExactSeeds, AcceptanceFollowsTheSortedRecords) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> step(-8, 408);
    std::vector<SeedPoint> all_rows;
    for (int k = 0; k < 3000; ++k) all_rows.push_back({0.25 * step(rng), 0.25 * step(rng) + 0.00001 * (k % 3)});
    std::vector<SeedPoint> two_rows;
    for (const SeedPoint& s : all_rows) two_rows.push_back({s.x, 10.6 + s.y * 0.05});  // cell rows 3 and 4
    struct Case {
        const char* what;
        bool wide;
        double density;
        const std::vector<SeedPoint>* seeds;
        std::size_t least_stones;
    };
    const Case cases[] = {{"narrow", false, 100, &all_rows, 100},
                          {"wide", true, 100, &all_rows, 100},
                          {"pitch past a cell", false, 64, &all_rows, 100},
                          {"two cell rows", false, 100, &two_rows, 40}};
    for (const Case& c : cases) {
        const std::vector<SeedPoint>& seeds = *c.seeds;
        Placement p = open_frame(c.density);
        if (c.wide) {
            // 2^40 units a side: the seeds off the raster now pass the frame test, and a key of both
            // positions no longer fits in 64 bits.
            p.acceptance.q.W_u = i128{1} << 40;
            p.acceptance.q.H_u = i128{1} << 40;
        }
        std::vector<StonePositionRecord> records = collect_exact_seeds(seeds, p.acceptance);
        sort_stone_records_by_position(records);
        StoneStore want;
        for (const StonePositionRecord& r : records) place_exact_stone(want, p.acceptance, r.x, r.y);
        ASSERT_GT(want.size(), c.least_stones) << c.what;
        // Workers of their own for each step, or one kept team that every step hands its ranges to.
        struct Cut {
            std::size_t workers;
            std::size_t least;
            bool kept_team;
        };
        for (const auto& [workers, least, kept_team] :
             {Cut{1, 2048, false}, Cut{3, 1, false}, Cut{8, 7, false}, Cut{8, 2048, false}, Cut{5, 600, false},
              Cut{3, 1, true}, Cut{8, 7, true}, Cut{5, 600, true}, Cut{8, 600, true}, Cut{2, 1, true}}) {
            SCOPED_TRACE(kept_team ? "on a kept team" : "on workers of their own");
            p.acceptance.workers = workers;
            p.acceptance.least_range_seeds = least;
            StoneStore got;
            v5_test::on_acceptance_workers(p.acceptance, kept_team,
                                           [&] { accept_exact_seeds(got, p.acceptance, seeds); });
            ASSERT_EQ(got.size(), want.size()) << c.what << " " << workers << " " << least;
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got.exact[i].x_u, want.exact[i].x_u);
                EXPECT_EQ(got.exact[i].y_u, want.exact[i].y_u);
                EXPECT_EQ(got.points[i].x, want.points[i].x);
                EXPECT_EQ(got.points[i].y, want.points[i].y);
            }
            EXPECT_EQ(got.cells.size(), want.cells.size()) << c.what << " " << workers << " " << least;
            EXPECT_TRUE(got.cells == want.cells) << c.what << " " << workers << " " << least;
        }
    }
}

TEST(ExactSeeds, AcceptanceStopsAtTheStoneLimitAndTheFineFillStaysOut) {
    v5_test::Raster r = v5_test::blank(600, 600, 600.0, 600.0);
    std::fill(r.mask.begin(), r.mask.end(), 1);
    Placement p(std::move(r), v5_test::physical(600, 600, 0.8, 0.0, 0.51, 100));  // P = 1.31
    std::vector<SeedPoint> seeds;
    for (double y = 1.0; y < 599.0; y += 1.32) {
        for (double x = 1.0; x < 599.0; x += 1.32) seeds.push_back({x, y});
    }
    ASSERT_GT(seeds.size(), kNextGenMaxStones);
    StoneStore store;
    accept_exact_seeds(store, p.acceptance, seeds);
    EXPECT_EQ(store.size(), kNextGenMaxStones);
    fine_fill_nextgen_v5(store, p.acceptance);
    EXPECT_EQ(store.size(), kNextGenMaxStones);
}

// A 20 x 10 mm frame of 1 mm pixels: the fine fill scans every pixel (stride 1).
Placement small_frame() {
    v5_test::Raster r = v5_test::blank(20, 10, 20.0, 10.0);
    std::fill(r.mask.begin(), r.mask.end(), 1);
    return Placement(std::move(r), v5_test::physical(20, 10, 2.8, 0.2, 0.5, 100), 0);
}

TEST(FineFill, CandidatesWithoutNeighboursRankFirst) {
    Placement p = small_frame();
    StoneStore store;
    insert_exact_stone(store, p.acceptance.q, 155000, 55000);
    const std::vector<V5CandidateRecord> candidates = fine_fill_candidates(store, p.acceptance);
    ASSERT_FALSE(candidates.empty());
    const double far = 4.0 * p.params.P;
    EXPECT_EQ(candidates.front().clearance, far);
    bool seen_near = false;
    for (const V5CandidateRecord& c : candidates) {
        if (c.clearance < far) seen_near = true;
        if (seen_near) {
            EXPECT_LT(c.clearance, far);
        }
        EXPECT_GE(c.clearance, 3.51);
    }
    EXPECT_TRUE(seen_near);
    fine_fill_nextgen_v5(store, p.acceptance);
    EXPECT_GT(store.size(), 5u);
    EXPECT_TRUE(v5_test::all_pairs_clear(store, p.acceptance.q));
}

TEST(FineFill, MirrorImagesFollowTheirCandidate) {
    struct Case {
        double spread;  // distance from the first candidate (1.5, 1.5) to its mirror image
        bool mirrored;
    };
    // P = 3.51: the mirror is tried from 1.002 P = 3.51702 on; at 3.512 it would pass the exact test.
    const Case cases[] = {{17.0, true}, {3.518, true}, {3.512, false}};
    for (const Case& c : cases) {
        Placement p = small_frame();
        p.params.symmetric = true;
        p.params.axis_x = 1.5 + c.spread / 2.0;
        StoneStore store;
        fine_fill_nextgen_v5(store, p.refresh());
        ASSERT_GE(store.size(), 2u);
        EXPECT_EQ(store.points[0].x, 1.5);
        EXPECT_EQ(store.points[0].y, 1.5);
        EXPECT_EQ(store.points[1].x == units_to_mm(units(1.5 + c.spread)), c.mirrored) << c.spread;
        EXPECT_TRUE(v5_test::all_pairs_clear(store, p.acceptance.q));
    }
}

// The fine-fill scan as written out plainly: every pixel of the stride, and for each every stone of
// the store whose cell lies within one of the pixel's cell.
std::vector<V5CandidateRecord> plain_fine_fill_candidates(const StoneStore& store, const ExactAcceptance& a) {
    const PlacementParams& p = *a.params;
    const ExactQuantities& q = a.q;
    const std::int64_t rounded = round_to_i64(0.11 * p.P * p.s_min);
    const std::uint64_t stride = rounded >= 1 ? static_cast<std::uint64_t>(rounded) : 1;
    std::vector<V5CandidateRecord> out;
    for (std::uint64_t y = stride / 2; y < p.H; y += stride) {
        for (std::uint64_t x = stride / 2; x < p.W; x += stride) {
            const std::uint64_t i = y * p.W + x;
            if (a.fields->mask[i] == 0 || !(static_cast<double>(a.fields->fill[i]) >= p.t)) continue;
            const double cx = (static_cast<double>(x) + 0.5) * p.sx;
            const double cy = (static_cast<double>(y) + 0.5) * p.sy;
            if (!inside_frame_band(p, cx, cy)) continue;
            const i128 x_u = units(cx);
            const i128 y_u = units(cy);
            if (!exact_frame_fits(q, x_u, y_u)) continue;
            const ExactCell cell = exact_cell_of(x_u, y_u, q.cell_u);
            bool clear = true;
            bool found = false;
            i128 nearest = 0;
            for (const ExactStone& e : store.exact) {
                const ExactCell other = exact_cell_of(e.x_u, e.y_u, q.cell_u);
                const i128 dc = other.column - cell.column;
                const i128 dr = other.row - cell.row;
                if (dc < -1 || dc > 1 || dr < -1 || dr > 1) continue;
                const i128 d2 = (x_u - e.x_u) * (x_u - e.x_u) + (y_u - e.y_u) * (y_u - e.y_u);
                if (d2 * q.density_u < q.S) clear = false;
                if (!found || d2 < nearest) nearest = d2;
                found = true;
            }
            if (!clear || !acceptance_hole_clearance(a, cx, cy, i)) continue;
            out.push_back({found ? std::sqrt(static_cast<double>(nearest)) / 10000.0 : 4.0 * p.P, cx, cy});
        }
    }
    sort_v5_records(out);
    return out;
}

// Random layouts (stones at random, some beyond the frame, some closer than the pitch) over a mask with
// holes give the candidates of the plain scan, bit for bit, at strides 1 and 2 and at densities
// whose pitch lies below, at and above the cell. Stones on the upper rows alone leave the last band
// of rows (which runs on to the frame's end) open over much of the disc, so a band left unscanned
// shows.
TEST(FineFill, CandidatesAreThoseOfThePlainScan) {
    struct Case {
        std::uint64_t pixels;  // of a 60 mm square frame
        double density;
        std::size_t stones;
        int y_from = -20000;  // units: the rows the stones lie on
        int y_to = 620000;
    };
    const Case cases[] = {{120, 100, 120}, {120, 80, 60}, {120, 130, 200}, {60, 100, 150}, {240, 100, 40},
                          {120, 100, 150, 300000, 500000}, {120, 100, 60, -20000, 250000}};
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        v5_test::Raster r = v5_test::blank(c.pixels, c.pixels, 60.0, 60.0);
        v5_test::paint_disc(r, 30.0, 30.0, 26.0);
        v5_test::paint_disc(r, 22.0, 25.0, 4.0, 0);
        v5_test::paint_rect(r, c.pixels / 2, c.pixels / 3, c.pixels / 2 + 2, c.pixels, 0);
        Placement p(std::move(r), v5_test::physical(60, 60, 2.8, 0.2, 0.5, c.density));
        std::uniform_int_distribution<int> coordinate(-20000, 620000);
        std::uniform_int_distribution<int> row(c.y_from, c.y_to);
        StoneStore store;
        for (std::size_t k = 0; k < c.stones; ++k) {
            // The row first, as the stones of the other cases were always drawn.
            const int y = row(rng);
            insert_exact_stone(store, p.acceptance.q, coordinate(rng), y);
        }
        const std::vector<V5CandidateRecord> want = plain_fine_fill_candidates(store, p.acceptance);
        EXPECT_FALSE(want.empty());
        // The closing cut into bands of rows on workers: bands that begin inside a stone's disc. The
        // kept team first: the scan's positions are left unset until its bands write them, so a run
        // after another of the same layout could find a band's positions where that one left them.
        for (const auto& [workers, least, kept_team] : {std::tuple<std::size_t, std::size_t, bool>{8, 7, true},
                                                        {1, 2048, false}, {3, 1, false}, {8, 7, false}}) {
            p.acceptance.workers = workers;
            p.acceptance.least_band_stones = least;
            std::vector<V5CandidateRecord> got;
            v5_test::on_acceptance_workers(p.acceptance, kept_team,
                                           [&] { got = fine_fill_candidates(store, p.acceptance); });
            ASSERT_EQ(got.size(), want.size()) << c.pixels << " " << c.density << " " << c.stones << " " << workers
                                               << (kept_team ? " on a kept team" : "");
            for (std::size_t k = 0; k < want.size(); ++k) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k].clearance), std::bit_cast<std::uint64_t>(want[k].clearance));
                EXPECT_EQ(got[k].x, want[k].x);
                EXPECT_EQ(got[k].y, want[k].y);
            }
        }
    }
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

// The frame's cells are held apart from the others: stones inside the frame, on its border cells and
// far outside it (placed directly, as the frame test never would), moved between them, answer the
// pitch test as a walk over all stones does, and every cell keeps its list.
TEST(ExactCells, FrameCellsAndOutsideCellsAnswerAlike) {
    const ExactQuantities q = open_frame().acceptance.q;  // a 100 mm frame, pitch 3.51 mm
    ASSERT_EQ(q.cell_u, 35100);
    StoneStore store;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> coordinate(-150000, 1150000);
    for (int k = 0; k < 300; ++k) insert_exact_stone(store, q, coordinate(rng), coordinate(rng));
    insert_exact_stone(store, q, 0, 0);
    insert_exact_stone(store, q, q.W_u, q.H_u);
    insert_exact_stone(store, q, -35101, 500000);  // two cells left of the frame
    move_exact_stone(store, q, 5, -400000, -400000);
    move_exact_stone(store, q, 6, 500000, 500000);
    move_exact_stone(store, q, 302, 40000, 500000);  // from outside into the frame's cells
    ASSERT_TRUE(v5_test::store_consistent(store, q));
    const auto walk_clear = [&](i128 x, i128 y) {
        for (const ExactStone& e : store.exact) {
            if (((x - e.x_u) * (x - e.x_u) + (y - e.y_u) * (y - e.y_u)) * q.density_u < q.S) return false;
        }
        return true;
    };
    int refused = 0;
    for (i128 y = -120000; y <= 1120000; y += 7919) {
        for (i128 x = -120000; x <= 1120000; x += 7919) {
            EXPECT_EQ(exact_pitch_clear(store, q, x, y), walk_clear(x, y)) << static_cast<long>(x) << " " << static_cast<long>(y);
            refused += walk_clear(x, y) ? 0 : 1;
        }
    }
    EXPECT_GT(refused, 1000);
    EXPECT_EQ(v5_test::listed(store, exact_cell_of(-400000, -400000, q.cell_u)), std::vector<std::uint64_t>{5});
    EXPECT_EQ(v5_test::listed(store, exact_cell_of(40000, 500000, q.cell_u)).back(), 302u);
    const std::vector<std::uint64_t> left = v5_test::listed(store, exact_cell_of(-35101, 500000, q.cell_u));
    EXPECT_EQ(std::count(left.begin(), left.end(), 302u), 0);
    // A copy holds the same cells; a moved stone makes it differ.
    StoneStore copy = store;
    EXPECT_TRUE(copy.cells == store.cells);
    move_exact_stone(copy, q, 5, 10, 10);
    EXPECT_FALSE(copy.cells == store.cells);
    const StoneCellSnapshot snapshot = snapshot_stone_cells(store);
    for (i128 row = -14; row <= 34; ++row) {
        for (i128 column = -14; column <= 34; ++column) {
            const std::span<const std::uint64_t> listed = snapshot_cell(snapshot, store, ExactCell{column, row});
            EXPECT_EQ(std::vector<std::uint64_t>(listed.begin(), listed.end()), v5_test::listed(store, ExactCell{column, row}));
        }
    }
}

// A cell's list holds its first three indices in place and the rest in a block of its own: appends,
// removals and copies across that boundary keep the order a plain list keeps.
TEST(ExactCells, CellListKeepsItsOrderAcrossItsSpill) {
    std::mt19937 rng(5);
    CellList list;
    std::vector<std::uint64_t> model;
    for (int step = 0; step < 2000; ++step) {
        if (model.size() < 3 || rng() % 2 == 0) {
            const std::uint64_t index = rng() % 12;
            list.push_back(index);
            model.push_back(index);
        } else {
            const std::uint64_t index = rng() % 14;  // sometimes one the list does not hold
            const auto at = std::find(model.begin(), model.end(), index);
            EXPECT_EQ(list.erase(index), at != model.end());
            if (at != model.end()) model.erase(at);
        }
        if (model.size() > 9) {
            list = CellList{};
            model.clear();
        }
        ASSERT_EQ(std::vector<std::uint64_t>(list.view().begin(), list.view().end()), model) << step;
        ASSERT_EQ(list.size(), model.size());
        if (step % 7 == 0) {
            CellList copy(list);
            CellList assigned;
            assigned.push_back(99);
            assigned = copy;
            copy.push_back(98);  // the copies hold lists of their own
            ASSERT_EQ(std::vector<std::uint64_t>(assigned.view().begin(), assigned.view().end()), model) << step;
            ASSERT_EQ(std::vector<std::uint64_t>(list.view().begin(), list.view().end()), model) << step;
        }
    }
}

TEST(ExactCells, SnapshotListsEveryCellLikeTheMap) {
    ExactQuantities q;
    q.cell_u = 100;
    StoneStore store;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coordinate(-950, 1450);
    for (int k = 0; k < 400; ++k) insert_exact_stone(store, q, coordinate(rng), coordinate(rng));
    move_exact_stone(store, q, 3, 5000, -5000);
    const StoneCellSnapshot snapshot = snapshot_stone_cells(store);
    EXPECT_TRUE(snapshot.dense);
    for (i128 row = -60; row <= 60; ++row) {
        for (i128 column = -60; column <= 60; ++column) {
            const ExactCell cell{column, row};
            const std::span<const std::uint64_t> listed = snapshot_cell(snapshot, store, cell);
            EXPECT_EQ(std::vector<std::uint64_t>(listed.begin(), listed.end()), v5_test::listed(store, cell));
        }
    }
    // Cells too far apart for a dense array: the map answers.
    insert_exact_stone(store, q, i128{1} << 40, 0);
    const StoneCellSnapshot sparse = snapshot_stone_cells(store);
    EXPECT_FALSE(sparse.dense);
    const auto listed = snapshot_cell(sparse, store, exact_cell_of(store.exact[3].x_u, store.exact[3].y_u, 100));
    EXPECT_EQ(std::vector<std::uint64_t>(listed.begin(), listed.end()), std::vector<std::uint64_t>{3});
    EXPECT_TRUE(snapshot_cell(StoneCellSnapshot{}, StoneStore{}, ExactCell{}).empty());
}

}  // namespace
}  // namespace corv
