#include "filled/field_fill_gap_fill.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>

#include "common/exact_rounding.hpp"
#include "field_fill_fixtures.hpp"

namespace corv {
namespace {

using v5_test::Placement;

// hole 3.0, g 0.51, P 3.51 over 1 mm pixels: the scan visits every pixel.
Placement coarse(std::uint64_t w, std::uint64_t h, bool mask_on = true) {
    v5_test::Raster r = v5_test::blank(w, h, static_cast<double>(w), static_cast<double>(h));
    if (mask_on) std::fill(r.mask.begin(), r.mask.end(), 1);
    return Placement(std::move(r), v5_test::physical(static_cast<double>(w), static_cast<double>(h), 2.8, 0.2, 0.5, 100), 0);
}

// A 60 mm square frame of `pixels` a side: a disc of 26 mm with a hole of 4 mm off its centre.
Placement disc_with_hole(std::uint64_t pixels, double density) {
    v5_test::Raster r = v5_test::blank(pixels, pixels, 60.0, 60.0);
    v5_test::paint_disc(r, 30.0, 30.0, 26.0);
    v5_test::paint_disc(r, 22.0, 25.0, 4.0, 0);
    return Placement(std::move(r), v5_test::physical(60, 60, 2.8, 0.2, 0.5, density), 0);
}

void add(StoneStore& store, const ExactQuantities& q, double x, double y) { insert_exact_stone(store, q, units(x), units(y)); }

bool same_layout(const StoneStore& a, const StoneStore& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a.exact[i].x_u != b.exact[i].x_u || a.exact[i].y_u != b.exact[i].y_u) return false;
        if (a.points[i].x != b.points[i].x || a.points[i].y != b.points[i].y) return false;
    }
    return a.cells == b.cells;
}

TEST(GapFill, CandidatesLieInTheGapBand) {
    struct Case {
        double factor;  // distance of the nearest stones from the only mask pixel, in P
        bool candidate;
    };
    const Case cases[] = {{0.70, false}, {0.725, true}, {1.0, true}, {1.035, true}, {1.045, false}, {2.5, false}};
    for (const Case& c : cases) {
        Placement p = coarse(30, 30, false);
        p.raster.at(15, 15) = 1;  // its centre is (15.5, 15.5)
        ExactAcceptance& a = p.refresh();
        StoneStore store;
        const double d = c.factor * p.params.P;
        add(store, a.q, 15.5 - d, 15.5);
        add(store, a.q, 15.5 + d, 15.5);
        add(store, a.q, 15.5, 15.5 + d * 1.2);
        const auto kept = gap_fill_candidates(store, a);
        EXPECT_EQ(kept.size(), c.candidate ? 1u : 0u) << c.factor;
    }
}

TEST(GapFill, CandidatesAreThinnedToSixtyFiveHundredthsOfAPitch) {
    const double P = 3.51;
    for (const double apart : {0.649, 0.65}) {
        const std::vector<V5CandidateRecord> sorted = {{3.0, 0.0, 10.0}, {2.9, apart * P, 10.0}};
        EXPECT_EQ(thin_gap_candidates(sorted, P).size(), apart >= 0.65 ? 2u : 1u) << apart;
    }
    std::vector<V5CandidateRecord> many;
    for (int i = 0; i < 600; ++i) many.push_back({1.0, 10.0 * i, 0.0});
    EXPECT_EQ(thin_gap_candidates(many, P).size(), kGapFillCandidateCap);
}

TEST(GapFill, SmallAndFullLayoutsAreLeftAlone) {
    Placement p = coarse(40, 40);
    StoneStore two;
    add(two, p.acceptance.q, 10, 10);
    add(two, p.acceptance.q, 20, 20);
    const StoneStore before = two;
    shape_nextgen_v5(two, p.acceptance);
    EXPECT_TRUE(same_layout(two, before));

    // 49,950 stones (most of them far off in a corner of a big frame) around a gap that would take one.
    v5_test::Raster r = v5_test::blank(600, 600, 600.0, 600.0);
    std::fill(r.mask.begin(), r.mask.end(), 1);
    Placement big(std::move(r), v5_test::physical(600, 600, 0.8, 0.0, 0.51, 100), 0);  // P = 1.31
    StoneStore full;
    for (std::size_t i = 0; full.size() < 49'950; ++i) {
        add(full, big.acceptance.q, 1.0 + 1.32 * static_cast<double>(i % 400), 1.0 + 1.32 * static_cast<double>(i / 400));
    }
    const StoneStore full_before = full;
    shape_nextgen_v5(full, big.acceptance);
    EXPECT_TRUE(same_layout(full, full_before));
    full.exact.pop_back();
    full.points.pop_back();
    full.cells.clear();
    StoneStore rebuilt;
    for (const ExactStone& e : full.exact) insert_exact_stone(rebuilt, big.acceptance.q, e.x_u, e.y_u);
    StoneStore mirrored = rebuilt;
    shape_nextgen_v5(rebuilt, big.acceptance);
    EXPECT_GT(rebuilt.size(), 49'949u);
    EXPECT_LE(rebuilt.size(), kNextGenMaxStones);
    // Symmetric: one inserted candidate whose twin would make 50,001 stops at 50,000.
    big.params.symmetric = true;
    big.params.axis_x = 300.0;
    shape_nextgen_v5(mirrored, big.refresh());
    EXPECT_EQ(mirrored.size(), kNextGenMaxStones);
}

TEST(GapFill, AGroupThatCannotReachThePitchChangesNothing) {
    // Fill allowed only in discs of 0.3 mm around the stones and the spot (0.1 mm pixels): nothing
    // can move the 0.2 P it would need.
    v5_test::Raster fine = v5_test::blank(400, 400, 40.0, 40.0);
    std::fill(fine.mask.begin(), fine.mask.end(), 1);
    Placement p(std::move(fine), v5_test::physical(40, 40, 2.8, 0.2, 0.5, 100), 0);
    const double P = p.params.P;
    const double d = 0.8 * P;
    const std::vector<SeedPoint> around = {{20 - d, 20}, {20 + d, 20}, {20, 20 - d}, {20, 20 + d}};
    std::fill(p.fill.begin(), p.fill.end(), 0.0f);
    for (std::uint64_t y = 0; y < 400; ++y) {
        for (std::uint64_t x = 0; x < 400; ++x) {
            const double cx = (x + 0.5) * 0.1, cy = (y + 0.5) * 0.1;
            for (const SeedPoint& s : around) {
                if (std::hypot(cx - s.x, cy - s.y) < 0.3) p.fill[y * 400 + x] = 100.0f;
            }
            if (std::hypot(cx - 20, cy - 20) < 0.3) p.fill[y * 400 + x] = 100.0f;
        }
    }
    ExactAcceptance& a = p.refresh();
    StoneStore store;
    for (const SeedPoint& s : around) add(store, a.q, s.x, s.y);
    const StoneStore before = store;
    EXPECT_FALSE(relax_and_insert_stone(store, a, 20, 20));
    EXPECT_TRUE(same_layout(store, before));

    // With room to move, the same spot takes a stone and the group spreads to the pitch.
    Placement open = coarse(40, 40);
    StoneStore roomy;
    for (const SeedPoint& s : around) add(roomy, open.acceptance.q, s.x, s.y);
    EXPECT_TRUE(relax_and_insert_stone(roomy, open.acceptance, 20, 20));
    ASSERT_EQ(roomy.size(), 5u);
    EXPECT_TRUE(v5_test::all_pairs_clear(roomy, open.acceptance.q));
    EXPECT_TRUE(v5_test::store_consistent(roomy, open.acceptance.q));
    for (std::size_t i = 0; i < around.size(); ++i) {
        EXPECT_LE(std::hypot(roomy.points[i].x - around[i].x, roomy.points[i].y - around[i].y), 0.44 * P + 1e-4);
    }
    // Too close a spot is refused at once.
    EXPECT_FALSE(relax_and_insert_stone(roomy, open.acceptance, around[0].x + 0.7 * P, 20));
}

TEST(GapFill, RandomLayoutsKeepTheRules) {
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
        std::mt19937 rng(seed);
        v5_test::Raster r = v5_test::blank(120, 100, 60.0, 50.0);
        v5_test::paint_disc(r, 30, 25, 22);
        v5_test::paint_disc(r, 30, 25, 6 + seed % 4, 0);
        Placement p(std::move(r), v5_test::physical(60, 50, 2.8, 0.2, 0.5, 100), 50);
        const bool symmetric = seed % 2 == 0;
        p.params.symmetric = symmetric;
        p.params.axis_x = 30.0;
        p.edge = v5_test::edge_field(p.raster);
        p.fill = p.edge;
        ExactAcceptance& a = p.refresh();
        // A loose random layout accepted exactly.
        StoneStore store;
        std::uniform_real_distribution<double> ux(0, 60), uy(0, 50);
        for (int k = 0; k < 4000; ++k) {
            const i128 x = units(ux(rng));
            const i128 y = units(uy(rng));
            if (sample_raster_bilinear(p.fill, p.params, units_to_mm(x), units_to_mm(y)) >= p.params.t) {
                place_exact_stone(store, a, x, y);
            }
        }
        // Single insertions at random spots: each moves no stone further than 0.44 P, and a refused
        // one leaves the layout as it was.
        for (int k = 0; k < 60; ++k) {
            const StoneStore before = store;
            const bool added = relax_and_insert_stone(store, a, ux(rng), uy(rng));
            ASSERT_EQ(store.size(), before.size() + (added ? 1 : 0));
            if (!added) {
                EXPECT_TRUE(same_layout(store, before)) << seed;
                continue;
            }
            for (std::size_t i = 0; i < before.size(); ++i) {
                const double moved = std::hypot(store.points[i].x - before.points[i].x, store.points[i].y - before.points[i].y);
                EXPECT_LE(moved, 0.44 * p.params.P + 1e-4) << seed << " stone " << i;
            }
        }
        const std::size_t count = store.size();
        shape_nextgen_v5(store, a);
        EXPECT_GE(store.size(), count);
        EXPECT_TRUE(v5_test::store_consistent(store, a.q)) << seed;
        EXPECT_TRUE(v5_test::all_pairs_clear(store, a.q)) << seed;
        for (std::size_t i = 0; i < store.size(); ++i) {
            const PixelCoord c = pixel_of(p.params, store.points[i].x, store.points[i].y);
            EXPECT_NE(p.raster.mask[c.row * p.raster.w + c.col], 0);
            EXPECT_TRUE(exact_frame_fits(a.q, store.exact[i].x_u, store.exact[i].y_u));
        }
    }
}

TEST(GapFill, SymmetricCandidatesBeyondTheAxisAreNotTried) {
    // Four stones 0.9 P around a spot; the mask covers small discs around them and the spot, so the
    // spot is the only candidate. Its distance from the axis decides.
    struct Case {
        double offset;  // spot x minus axis, in P
        std::size_t added;
    };
    const Case cases[] = {{0.16, 0}, {0.14, 1}, {-0.5, 1}};
    for (const Case& c : cases) {
        Placement p = coarse(40, 40, false);
        const double P = p.params.P;
        const double d = 0.9 * P;
        const std::vector<SeedPoint> around = {{20.5 - d, 20.5}, {20.5 + d, 20.5}, {20.5, 20.5 - d}, {20.5, 20.5 + d}};
        for (const SeedPoint& s : around) v5_test::paint_disc(p.raster, s.x, s.y, 1.2);
        v5_test::paint_disc(p.raster, 20.5, 20.5, 1.2);
        p.params.symmetric = true;
        p.params.axis_x = 20.5 - c.offset * P;
        ExactAcceptance& a = p.refresh();
        StoneStore store;
        for (const SeedPoint& s : around) add(store, a.q, s.x, s.y);
        const auto kept = gap_fill_candidates(store, a);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].x, 20.5);
        shape_nextgen_v5(store, a);
        EXPECT_EQ(store.size() - around.size(), c.added) << c.offset;
        EXPECT_TRUE(v5_test::all_pairs_clear(store, a.q));
    }
}

// The gap scan as written out plainly: every pixel of the step, and for each the nearest stone among
// all those whose cell lies within two of the pixel's cell, in doubles.
std::vector<V5CandidateRecord> plain_gap_candidates(const StoneStore& store, const ExactAcceptance& a) {
    const PlacementParams& p = *a.params;
    const std::int64_t rounded = round_to_i64(0.14 * p.P * std::min(p.inv_sx, p.inv_sy));
    const std::uint64_t step = rounded >= 1 ? static_cast<std::uint64_t>(rounded) : 1;
    const double low = (0.72 * p.P) * (0.72 * p.P);
    const double high = (1.04 * p.P) * (1.04 * p.P);
    std::vector<V5CandidateRecord> out;
    for (std::uint64_t y = step / 2; y < p.H; y += step) {
        for (std::uint64_t x = step / 2; x < p.W; x += step) {
            const std::uint64_t i = y * p.W + x;
            if (a.fields->mask[i] == 0 || !(static_cast<double>(a.fields->fill[i]) >= p.t)) continue;
            const double cx = (static_cast<double>(x) + 0.5) * p.sx;
            const double cy = (static_cast<double>(y) + 0.5) * p.sy;
            if (!inside_frame_band(p, cx, cy) || !gap_fill_hole_clearance(a, cx, cy, i)) continue;
            const ExactCell cell = exact_cell_of(units(cx), units(cy), a.q.cell_u);
            double nearest = std::numeric_limits<double>::infinity();
            for (std::size_t k = 0; k < store.size(); ++k) {
                const ExactCell other = exact_cell_of(store.exact[k].x_u, store.exact[k].y_u, a.q.cell_u);
                const i128 dc = other.column - cell.column;
                const i128 dr = other.row - cell.row;
                if (dc < -2 || dc > 2 || dr < -2 || dr > 2) continue;
                const double ex = cx - store.points[k].x;
                const double ey = cy - store.points[k].y;
                nearest = std::min(nearest, ex * ex + ey * ey);
            }
            if (low <= nearest && nearest <= high) out.push_back({std::sqrt(nearest), cx, cy});
        }
    }
    sort_v5_records(out);
    return thin_gap_candidates(out, p.P);
}

// Random layouts (stones at random, some beyond the frame) over a mask with holes give the kept
// candidates of the plain scan, bit for bit, at steps 1 and 2: with every stone in the frame's dense
// cells (read in place) and with some rows of stones past them (read through the snapshot).
TEST(GapFill, CandidatesAreThoseOfThePlainScan) {
    struct Case {
        std::uint64_t pixels;  // of a 60 mm square frame
        double density;
        std::size_t stones;
        double y_from = -2.0;  // mm: the rows the stones lie on
        double y_to = 62.0;
    };
    const Case cases[] = {{120, 100, 150}, {120, 80, 90}, {60, 130, 250}, {240, 100, 200}, {120, 100, 150, 30.0, 50.0},
                         {120, 100, 150, -8.0, 68.0}};
    std::mt19937 rng(9);
    for (const Case& c : cases) {
        Placement p = disc_with_hole(c.pixels, c.density);
        std::uniform_real_distribution<double> coordinate(-2.0, 62.0);
        std::uniform_real_distribution<double> row(c.y_from, c.y_to);
        StoneStore store;
        for (std::size_t k = 0; k < c.stones; ++k) {
            // The row first, as the stones of the other cases were always drawn.
            const double y = row(rng);
            add(store, p.acceptance.q, coordinate(rng), y);
        }
        const auto want = plain_gap_candidates(store, p.acceptance);
        EXPECT_FALSE(want.empty());
        // The closing cut into bands of rows on workers: bands that begin inside a stone's disc.
        for (const auto& [workers, least, kept_team] : {std::tuple<std::size_t, std::size_t, bool>{1, 2048, false},
                                                        {3, 1, false}, {8, 7, false}, {8, 7, true}}) {
            p.acceptance.workers = workers;
            p.acceptance.least_band_stones = least;
            decltype(gap_fill_candidates(store, p.acceptance)) got;
            v5_test::on_acceptance_workers(p.acceptance, kept_team,
                                           [&] { got = gap_fill_candidates(store, p.acceptance); });
            ASSERT_EQ(got.size(), want.size()) << c.pixels << " " << c.density << " " << workers;
            for (std::size_t k = 0; k < want.size(); ++k) {
                EXPECT_EQ(got[k].clearance, want[k].clearance);
                EXPECT_EQ(got[k].x, want[k].x);
                EXPECT_EQ(got[k].y, want[k].y);
            }
        }
    }
}


// A scan made before stones are added and brought up to date holds the open positions of a scan made
// after them, whether a few were added (closed around one by one) or many (closed afresh), stones
// beyond the frame and in each other's discs among them; its candidates are the plain scan's. Where it
// serves the fine fill, the fine fill visiting its positions finds the candidates of its own closing,
// with pitches at densities below, at and above 100 and stones closer than the pitch.
TEST(GapFill, AnEarlierScanBroughtUpToDateServesBothFills) {
    struct Case {
        std::uint64_t pixels;  // of a 60 mm square frame
        double density;
        std::size_t stones;
        std::size_t added;
        bool serves;  // the two scans' strides agree
    };
    const Case cases[] = {{120, 100, 150, 3, true}, {120, 80, 90, 40, true},  {120, 130, 200, 1, true},
                          {240, 100, 200, 7, true}, {60, 100, 250, 120, true}, {200, 100, 150, 5, false}};
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        Placement p = disc_with_hole(c.pixels, c.density);
        std::uniform_real_distribution<double> coordinate(-2.0, 62.0);
        std::vector<SeedPoint> stones;
        for (std::size_t k = 0; k < c.stones; ++k) {
            const double y = coordinate(rng);
            stones.push_back({coordinate(rng), y});
        }
        EXPECT_EQ(gap_scan_serves_fine_fill(p.acceptance), c.serves) << c.pixels << " " << c.density;
        for (const auto& [workers, least] : {std::pair<std::size_t, std::size_t>{1, 2048}, {8, 7}}) {
            p.acceptance.workers = workers;
            p.acceptance.least_band_stones = least;
            StoneStore store;
            for (std::size_t k = 0; k + c.added < c.stones; ++k) add(store, p.acceptance.q, stones[k].x, stones[k].y);
            GapScan scan = gap_scan(store, p.acceptance);
            ASSERT_TRUE(scan.closed);
            if (c.serves) {
                const auto want = fine_fill_candidates(store, p.acceptance);
                const auto got = fine_fill_candidates(store, p.acceptance, &scan.open);
                ASSERT_EQ(got.size(), want.size()) << c.pixels << " " << c.density << " " << workers;
                for (std::size_t k = 0; k < want.size(); ++k) {
                    EXPECT_EQ(got[k].clearance, want[k].clearance);
                    EXPECT_EQ(got[k].x, want[k].x);
                    EXPECT_EQ(got[k].y, want[k].y);
                }
            }
            for (std::size_t k = c.stones - c.added; k < c.stones; ++k) add(store, p.acceptance.q, stones[k].x, stones[k].y);
            bring_gap_scan_up_to_date(scan, store, p.acceptance);
            EXPECT_EQ(scan.stones, store.size());
            const GapScan fresh = gap_scan(store, p.acceptance);
            EXPECT_TRUE(std::equal(scan.open.positions.begin(), scan.open.positions.end(), fresh.open.positions.begin(),
                                   fresh.open.positions.end()))
                << c.pixels << " " << c.density << " " << workers;
            // A fresh scan notes exactly the rows with an open position; one brought up to date at
            // least those.
            const std::size_t n = fresh.columns.pixel.size();
            ASSERT_EQ(fresh.open.rows.size(), fresh.rows.pixel.size());
            ASSERT_EQ(scan.open.rows.size(), fresh.rows.pixel.size());
            for (std::size_t row = 0; row < fresh.open.rows.size(); ++row) {
                const auto line = fresh.open.positions.begin() + static_cast<std::ptrdiff_t>(row * n);
                const bool open = std::any_of(line, line + static_cast<std::ptrdiff_t>(n), [](std::uint8_t v) { return v != 0; });
                EXPECT_EQ(fresh.open.rows[row] != 0, open) << row;
                if (open) {
                    EXPECT_NE(scan.open.rows[row], 0) << row;
                }
            }
            const auto want = plain_gap_candidates(store, p.acceptance);
            const auto got = gap_fill_candidates(store, p.acceptance, scan);
            ASSERT_EQ(got.size(), want.size()) << c.pixels << " " << c.density << " " << workers;
            for (std::size_t k = 0; k < want.size(); ++k) {
                EXPECT_EQ(got[k].clearance, want[k].clearance);
                EXPECT_EQ(got[k].x, want[k].x);
                EXPECT_EQ(got[k].y, want[k].y);
            }
        }
    }
}

}  // namespace
}  // namespace corv
