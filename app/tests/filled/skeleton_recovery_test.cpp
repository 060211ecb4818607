#include "filled/skeleton_recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>

#include "contour/thinning.hpp"
#include "field_fill_fixtures.hpp"

namespace corv {
namespace {

using v5_test::Raster;

class PlainScan final : public CentreNearness {
public:
    explicit PlainScan(std::span<const SeedPoint> centres) : centres_(centres) {}
    bool any_within(double x, double y, double limit_sq) const override {
        for (const SeedPoint& p : centres_) {
            const double dx = x - p.x;
            const double dy = y - p.y;
            if (dx * dx + dy * dy <= limit_sq) return true;
        }
        return false;
    }

private:
    std::span<const SeedPoint> centres_;
};

// The thinning step of the full-pass tests: hands back a prepared skeleton and counts its calls.
std::vector<std::uint8_t> g_skeleton;
int g_thin_calls = 0;
std::optional<std::vector<std::uint8_t>> given_skeleton(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t,
                                                        CancelSignal) {
    ++g_thin_calls;
    return g_skeleton;
}
std::optional<std::vector<std::uint8_t>> counted_thin(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                      std::uint64_t h, CancelSignal cancel) {
    ++g_thin_calls;
    return thin_mask(mask, w, h, cancel);
}

// A straight run of samples from (x0, y) to (x0 + length, y), every 0.1 mm, ends included.
std::vector<RunSample> straight_run(double x0, double y, double length, double depth) {
    std::vector<RunSample> run;
    const int steps = static_cast<int>(std::round(length / 0.1));
    for (int i = 0; i <= steps; ++i) run.push_back({x0 + length * i / std::max(steps, 1), y, depth});
    if (length == 0.0) run.resize(1);
    return run;
}

// A 200 x 20 mm frame of 1 mm pixels, all on the mask; r 1, P 10: F1 depths are [0.48, 0.76).
struct RunBench {
    Raster raster = v5_test::blank(200, 20, 200.0, 20.0);
    std::vector<SeedPoint> existing;
    RecoveryInput input;
    PlacedGroups guard;
    std::vector<std::pair<std::int64_t, std::int64_t>> footprint;

    explicit RunBench(double r = 1.0) {
        std::fill(raster.mask.begin(), raster.mask.end(), 1);
        input.w = raster.w;
        input.h = raster.h;
        input.width = raster.width;
        input.height = raster.height;
        input.r = r;
        input.t = 0.755 * r;
        input.pitch = 10.0;
        footprint = footprint_offsets(r, 1.0, 1.0);
    }
    std::vector<SeedPoint> place(std::vector<RunSample> run) {
        input.mask = raster.mask;
        input.existing = existing;
        const PlainScan scan(existing);
        const RunPlacement placement{&input, &scan, &guard, static_cast<std::int64_t>(input.r * 10000), footprint};
        std::vector<SeedPoint> out;
        place_along_skeleton_run(placement, run, out);
        EXPECT_TRUE(run.empty());
        return out;
    }
};

// Five rings of random places and radii (a disc where the inner radius draws 0) and a two-pixel
// stroke, drawn from `rng`, which the caller may go on drawing from.
void paint_random_rings(Raster& m, std::mt19937& rng) {
    for (int k = 0; k < 5; ++k) {
        const double cx = std::uniform_real_distribution<double>(5, 40)(rng);
        const double cy = std::uniform_real_distribution<double>(5, 30)(rng);
        const double ro = std::uniform_real_distribution<double>(1.5, 8)(rng);
        const double ri = std::uniform_real_distribution<double>(0.0, ro - 0.8)(rng);
        v5_test::paint_annulus(m, cx, cy, ri, ro);
    }
    v5_test::paint_rect(m, 3, 60, 85, 62);
}

TEST(RecoveryRuns, CentresAlongFreeRuns) {
    struct Case {
        double length;
        std::vector<double> xs;
    };
    const Case cases[] = {
        {6.4, {}},
        {6.5, {23.25}},
        {7.0, {23.5}},
        {12.0, {20.0, 32.0}},
        {31.0, {20.0, 20.0 + 31.0 / 3.0, 20.0 + 62.0 / 3.0, 51.0}},
        {0.0, {}},
    };
    for (const Case& c : cases) {
        RunBench bench;
        const std::vector<SeedPoint> out = bench.place(straight_run(20.0, 10.0, c.length, 0.6));
        ASSERT_EQ(out.size(), c.xs.size()) << c.length;
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_NEAR(out[i].x, c.xs[i], 1e-9) << c.length;
            EXPECT_EQ(out[i].y, 10.0);
        }
    }
}

TEST(RecoveryRuns, AnEndNearAStoneNeedsALongerRun) {
    for (const double length : {8.0, 8.9, 9.0, 9.5}) {
        RunBench bench;
        bench.existing = {{10.0, 10.0}};  // 1.0 P before the run's start
        EXPECT_EQ(bench.place(straight_run(20.0, 10.0, length, 0.6)).size(), length >= 9.0 ? 1u : 0u) << length;
        RunBench free_bench;
        EXPECT_EQ(free_bench.place(straight_run(20.0, 10.0, length, 0.6)).size(), 1u) << length;
    }
    // A stone just beyond 1.15 P leaves the run free.
    RunBench bench;
    bench.existing = {{20.0 - 11.5001, 10.0}};
    EXPECT_EQ(bench.place(straight_run(20.0, 10.0, 8.0, 0.6)).size(), 1u);
}

TEST(RecoveryRuns, SamplesAreRefusedByCrowdingFrameAndGuard) {
    {  // Crowded: a stone exactly 0.8 P from the first sample refuses it.
        RunBench bench;
        bench.existing = {{20.0, 18.0}};
        EXPECT_EQ(bench.place(straight_run(20.0, 10.0, 12.0, 0.6)).size(), 1u);
        bench.existing = {{20.0, 18.0001}};
        EXPECT_EQ(bench.place(straight_run(20.0, 10.0, 12.0, 0.6)).size(), 2u);
    }
    {  // Outside the frame band (r = 1): the first sample at x = 0.9 is dropped, the second kept.
        RunBench bench;
        const std::vector<SeedPoint> out = bench.place(straight_run(0.9, 10.0, 12.0, 0.6));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_NEAR(out[0].x, 12.9, 1e-9);
    }
    {  // A counter anchor within r + margin of the sample blocks it.
        RunBench bench;
        PlacedGroup g;
        g.points = {{235000 + 15000, 100000}};
        g.min_x = 235000;
        g.max_x = 260000;
        g.min_y = 90000;
        g.max_y = 110000;
        bench.guard = PlacedGroups{{g}, 5000};
        EXPECT_TRUE(bench.place(straight_run(20.0, 10.0, 7.0, 0.6)).empty());
        bench.guard.margin = 4999;
        EXPECT_EQ(bench.place(straight_run(20.0, 10.0, 7.0, 0.6)).size(), 1u);
    }
}

TEST(RecoveryRuns, ClassSwitchesDecideDeepAndShallowSamples) {
    RunBench bench;
    bench.input.settings.f1 = false;
    EXPECT_TRUE(bench.place(straight_run(20.0, 10.0, 7.0, 0.6)).empty());
    EXPECT_EQ(bench.place(straight_run(20.0, 10.0, 7.0, 0.3)).size(), 1u);
    bench.input.settings.f1 = true;
    bench.input.settings.f2 = false;
    EXPECT_TRUE(bench.place(straight_run(20.0, 10.0, 7.0, 0.3)).empty());
    // A sample's class is taken from its interpolated depth, whatever the upper F1 bound.
    EXPECT_EQ(bench.place(straight_run(20.0, 10.0, 7.0, 5.0)).size(), 1u);
}

TEST(RecoveryRuns, TwinsAcrossTheAxis) {
    struct Case {
        double axis;
        double middle;
        bool twin;
    };
    // P = 10: a twin needs |x2 - x| >= 6, so the centre at least 3 from the axis, and the frame band.
    const Case cases[] = {{100.0, 102.9, false}, {100.0, 103.0, true}, {100.0, 97.0, true},
                          {100.0, 100.0, false}, {100.0, 150.0, true},  {100.0, 198.5, true},
                          {60.0, 150.0, false},  {150.0, 101.0, true},  {150.0, 100.5, false}};
    for (const Case& c : cases) {
        RunBench bench;
        bench.input.symmetric = true;
        bench.input.axis = c.axis;
        const std::vector<SeedPoint> out = bench.place(straight_run(c.middle - 3.5, 10.0, 7.0, 0.6));
        ASSERT_EQ(out.size(), c.twin ? 2u : 1u) << c.middle;
        EXPECT_NEAR(out[0].x, c.middle, 1e-9);
        if (c.twin) {
            EXPECT_NEAR(out[1].x, 2.0 * c.axis - c.middle, 1e-9);
            EXPECT_EQ(out[1].y, out[0].y);
        }
    }
    // The twin keeps its own crowding test.
    RunBench bench;
    bench.input.symmetric = true;
    bench.input.axis = 100.0;
    bench.existing = {{50.0, 14.0}};
    EXPECT_EQ(bench.place(straight_run(146.5, 10.0, 7.0, 0.6)).size(), 1u);
}

TEST(RecoveryRuns, ShallowSamplesNeedTheFootprintOnTheMask) {
    RunBench probe(5.6);
    const std::size_t n = probe.footprint.size();
    const std::size_t refused = static_cast<std::size_t>(std::ceil(0.24 * static_cast<double>(n))) - 1;
    for (const std::size_t on : {refused, refused + 1}) {
        RunBench bench(5.6);
        std::fill(bench.raster.mask.begin(), bench.raster.mask.end(), 0);
        for (std::size_t k = 0; k < on; ++k) {
            const auto [dx, dy] = bench.footprint[k];
            bench.raster.at(static_cast<std::uint64_t>(50 + dx), static_cast<std::uint64_t>(10 + dy)) = 1;
        }
        const double ratio = footprint_fill_ratio(bench.footprint, bench.raster.mask, 200, 20, 1.0, 1.0, 50.5, 10.5);
        EXPECT_DOUBLE_EQ(ratio, static_cast<double>(on) / static_cast<double>(n));
        bench.input.pitch = 10.0;
        const std::vector<SeedPoint> out = bench.place(straight_run(47.0, 10.5, 7.0, 1.0));
        EXPECT_EQ(out.size(), on == refused ? 0u : 1u) << on << " of " << n;
    }
}

TEST(RecoveryRuns, FootprintOffsets) {
    const auto unit = footprint_offsets(1.0, 1.0, 1.0);
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{0, -1}, {-1, 0}, {0, 0}, {1, 0}, {0, 1}};
    EXPECT_EQ(unit, expected);
    EXPECT_EQ(footprint_offsets(-1.0, 1.0, 1.0), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));
    // Offsets beyond the raster count in the divisor only.
    Raster corner = v5_test::blank(3, 3, 3.0, 3.0);
    std::fill(corner.mask.begin(), corner.mask.end(), 1);
    EXPECT_DOUBLE_EQ(footprint_fill_ratio(unit, corner.mask, 3, 3, 1.0, 1.0, 0.5, 0.5), 3.0 / 5.0);
}

// Two strips of 1 mm pixels (rows 4-6), columns 0-19 and 21-39, with a given depth everywhere on
// them and a skeleton along row 5 from column 1 to 38.
struct StripPass {
    Raster raster = v5_test::blank(40, 11, 40.0, 11.0);
    std::vector<float> depth;
    RecoveryInput input;
    StripPass() {
        v5_test::paint_rect(raster, 0, 4, 20, 7);
        v5_test::paint_rect(raster, 21, 4, 40, 7);
        depth.assign(raster.mask.size(), 0.0f);
        for (std::size_t i = 0; i < depth.size(); ++i) depth[i] = raster.mask[i] != 0 ? 0.6f : 0.0f;
        g_skeleton.assign(raster.mask.size(), 0);
        for (std::uint64_t x = 1; x <= 38; ++x) g_skeleton[5 * 40 + x] = 1;
        input.w = raster.w;
        input.h = raster.h;
        input.width = raster.width;
        input.height = raster.height;
        input.r = 1.0;
        input.t = 0.755;
        input.pitch = 5.0;
    }
    std::expected<std::vector<double>, std::string> xs(CancelSignal cancel = nullptr) {
        input.mask = raster.mask;
        input.edge = depth;
        const PlainScan scan(input.existing);
        auto out = recover_filled_f1f2_with(input, scan, &given_skeleton, cancel);
        if (!out) return std::unexpected(out.error());
        std::vector<double> xs;
        for (const SeedPoint& p : *out) {
            EXPECT_EQ(p.y, 5.5);
            xs.push_back(p.x);
        }
        std::sort(xs.begin(), xs.end());
        return xs;
    }
};

void expect_xs(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << i;
}

TEST(RecoveryPass, BranchesSplitAtUnlabelledAndRefusedPixels) {
    {
        StripPass pass;
        const auto xs = pass.xs();
        ASSERT_TRUE(xs.has_value());
        // Runs 1.5-19.5 (18 mm, 4 centres) and 21.5-38.5 (17 mm, 4 centres).
        expect_xs(*xs, {1.5, 7.5, 13.5, 19.5, 21.5, 21.5 + 17.0 / 3.0, 21.5 + 34.0 / 3.0, 38.5});
    }
    {
        StripPass pass;
        pass.depth[5 * 40 + 10] = 0.1f;  // below the F2 range: refused
        pass.depth[5 * 40 + 30] = 0.9f;  // above the F1 range: refused
        const auto xs = pass.xs();
        ASSERT_TRUE(xs.has_value());
        expect_xs(*xs, {1.5, 9.5, 11.5, 19.5, 21.5, 29.5, 31.5, 38.5});
    }
    {  // A crowded pixel splits the run too.
        StripPass pass;
        const std::vector<SeedPoint> existing = {{10.5, 9.5}};  // exactly 0.8 P from pixel 10's centre
        pass.input.existing = existing;
        const auto xs = pass.xs();
        ASSERT_TRUE(xs.has_value());
        // Only pixel 10 is crowded; the runs beside it end near the stone and need 4.5 mm.
        expect_xs(*xs, {1.5, 9.5, 11.5, 19.5, 21.5, 21.5 + 17.0 / 3.0, 21.5 + 34.0 / 3.0, 38.5});
    }
}

TEST(RecoveryPass, SwitchedOffOrWithoutBranchesGivesNothing) {
    {
        StripPass pass;
        pass.input.settings.f1 = false;
        pass.input.settings.f2 = false;
        g_thin_calls = 0;
        const auto xs = pass.xs();
        ASSERT_TRUE(xs.has_value());
        EXPECT_TRUE(xs->empty());
        EXPECT_EQ(g_thin_calls, 0);
    }
    {
        StripPass pass;
        std::fill(g_skeleton.begin(), g_skeleton.end(), 0);
        g_thin_calls = 0;
        const auto xs = pass.xs();
        ASSERT_TRUE(xs.has_value());
        EXPECT_TRUE(xs->empty());
        EXPECT_EQ(g_thin_calls, 1);
    }
}

TEST(RecoveryPass, CancellationSentences) {
    const std::atomic<bool> set{true};
    {  // At the start of a branch.
        StripPass pass;
        EXPECT_EQ(pass.xs(&set).error(), "Filled skeleton recovery cancelled");
    }
    {  // While the guard is built: a ring with a large counter.
        Raster ring = v5_test::blank(60, 60, 60.0, 60.0);
        v5_test::paint_annulus(ring, 30.0, 30.0, 10.0, 20.0);
        const std::vector<float> edge = v5_test::edge_field(ring);
        g_skeleton = thin_mask(ring.mask, 60, 60, nullptr).value();
        RecoveryInput input{ring.mask, edge, 60, 60, 60.0, 60.0, 1.0, 0.755, 3.0, false, 0.0, {}, {}};
        const PlainScan scan({});
        EXPECT_EQ(recover_filled_f1f2_with(input, scan, &given_skeleton, &set).error(),
                  "Filled counter guard cancelled");
        // The real thinning sees the flag on a mask that takes eight passes or more.
        Raster disc = v5_test::blank(60, 60, 60.0, 60.0);
        v5_test::paint_disc(disc, 30.0, 30.0, 25.0);
        input.mask = disc.mask;
        EXPECT_EQ(recover_filled_f1f2(input, &set).error(), "Filled skeleton recovery cancelled");
    }
}

TEST(RecoveryPass, CountersKeepStonesAwayAndTheRealThinningIsUsed) {
    // A thin ring around a wide counter: with a hole radius about the counter's size the guard
    // refuses every skeleton sample; with a small one the ring gets stones.
    Raster ring = v5_test::blank(80, 80, 40.0, 40.0);
    v5_test::paint_annulus(ring, 20.0, 20.0, 8.0, 9.2);
    const std::vector<float> edge = v5_test::edge_field(ring);
    RecoveryInput input{ring.mask, edge, 80, 80, 40.0, 40.0, 0.9, 0.68, 2.0, false, 0.0, {}, {}};
    g_thin_calls = 0;
    const PlainScan scan({});
    const auto small = recover_filled_f1f2_with(input, scan, &counted_thin, nullptr);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(g_thin_calls, 1);
    EXPECT_GE(small->size(), 6u);
    for (const SeedPoint& p : *small) {
        const double d = std::hypot(p.x - 20.0, p.y - 20.0);
        EXPECT_GT(d, 7.5);
        EXPECT_LT(d, 9.7);
    }
    input.r = 8.0;
    input.t = 6.0;
    input.pitch = 2.0;
    const auto wide = recover_filled_f1f2(input, nullptr);
    ASSERT_TRUE(wide.has_value());
    EXPECT_TRUE(wide->empty());
}

// The analysis with the program's own thinning, read as bits over the foreground's box, against the
// analysis of thin_mask's whole raster: branches, labels, counters and the guard's verdicts alike.
TEST(RecoveryPass, AnalysisOfTheThinnedBitsIsTheRastersAnalysis) {
    struct Case {
        const char* name;
        std::uint64_t w, h;
        std::function<void(Raster&)> paint;
    };
    const auto rings = [](std::uint32_t seed) {
        return [seed](Raster& m) {
            std::mt19937 rng(seed);
            paint_random_rings(m, rng);
        };
    };
    const std::vector<Case> cases = {
        {"empty", 90, 70, [](Raster&) {}},
        {"one pixel", 90, 70, [](Raster& m) { m.mask[35 * 90 + 45] = 1; }},
        {"whole frame", 90, 70, [](Raster& m) { std::fill(m.mask.begin(), m.mask.end(), std::uint8_t{1}); }},
        {"last row and column", 90, 70,
         [](Raster& m) {
             for (std::uint64_t x = 0; x < 90; ++x) m.mask[69 * 90 + x] = 1;
             for (std::uint64_t y = 0; y < 70; ++y) m.mask[y * 90 + 89] = 1;
         }},
        {"square off the box's origin", 90, 70, [](Raster& m) { v5_test::paint_rect(m, 17, 9, 61, 52); }},
        {"ring with a counter", 60, 60, [](Raster& m) { v5_test::paint_annulus(m, 15.0, 15.0, 5.0, 10.0); }},
        {"rings 1", 90, 70, rings(1)},
        {"rings 2", 90, 70, rings(2)},
        {"rings 3", 90, 70, rings(3)},
        {"rings 7", 90, 70, rings(7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Raster m = v5_test::blank(c.w, c.h, static_cast<double>(c.w) / 2.0, static_cast<double>(c.h) / 2.0);
        c.paint(m);
        const std::vector<float> edge = v5_test::edge_field(m);
        const std::vector<SeedPoint> existing = v5_test::random_points(5, 40, m.width, m.height);
        RecoveryInput input{m.mask, edge, c.w, c.h, m.width, m.height, 0.9, 0.7, 2.2, false, 0.0, existing, {}};
        for (const bool with_guard : {false, true}) {
            const auto raster = analyse_recovery_mask(input, &thin_mask, nullptr, with_guard);
            const auto bits = analyse_recovery_mask(input, nullptr, with_guard);
            ASSERT_TRUE(raster.has_value() && bits.has_value());
            EXPECT_EQ(bits->branches, raster->branches);
            EXPECT_TRUE(bits->plane == raster->plane);
            EXPECT_EQ(bits->guard.has_value(), raster->guard.has_value());
            const auto from_raster = recover_filled_f1f2_from(input, *raster, nullptr);
            const auto from_bits = recover_filled_f1f2_from(input, *bits, nullptr);
            ASSERT_TRUE(from_raster.has_value() && from_bits.has_value());
            ASSERT_EQ(from_bits->size(), from_raster->size());
            for (std::size_t i = 0; i < from_bits->size(); ++i) {
                EXPECT_EQ((*from_bits)[i].x, (*from_raster)[i].x);
                EXPECT_EQ((*from_bits)[i].y, (*from_raster)[i].y);
            }
        }
        // A set flag: the thinning's sentence, or none where there is nothing to thin.
        const std::atomic<bool> set{true};
        const auto raster = analyse_recovery_mask(input, &thin_mask, &set, false);
        const auto bits = analyse_recovery_mask(input, &set, false);
        ASSERT_EQ(bits.has_value(), raster.has_value());
        if (!bits) {
            EXPECT_EQ(bits.error(), raster.error());
        }
        // Switched off, neither reads the mask.
        input.settings.f1 = false;
        input.settings.f2 = false;
        const auto off = analyse_recovery_mask(input, nullptr);
        ASSERT_TRUE(off.has_value());
        EXPECT_TRUE(off->branches.empty());
    }
}

TEST(RecoveryPass, GridAnswersLikeThePlainScan) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        std::mt19937 rng(seed);
        Raster m = v5_test::blank(90, 70, 45.0, 35.0);
        paint_random_rings(m, rng);
        const std::vector<float> edge = v5_test::edge_field(m);
        const double pitch = std::uniform_real_distribution<double>(1.2, 3.5)(rng);
        const std::vector<SeedPoint> existing =
            v5_test::random_points(seed, 10 * seed, 45.0, 35.0);
        RecoveryInput input{m.mask, edge, 90, 70, 45.0, 35.0, pitch * 0.4, pitch * 0.3, pitch, seed % 2 == 0,
                            22.5, existing, {}};
        const PlainScan scan(existing);
        const auto plain = recover_filled_f1f2_with(input, scan, &thin_mask, nullptr);
        const auto grid = recover_filled_f1f2(input, nullptr);
        // The walk on a mask analysed beforehand gives the plain scan's seeds through its grid filed on demand.
        const auto analysed = analyse_recovery_mask(input, &thin_mask, nullptr);
        ASSERT_TRUE(analysed.has_value());
        const auto on_demand = recover_filled_f1f2_from(input, *analysed, nullptr);
        ASSERT_TRUE(plain.has_value() && grid.has_value() && on_demand.has_value());
        ASSERT_EQ(plain->size(), grid->size()) << seed;
        ASSERT_EQ(plain->size(), on_demand->size()) << seed;
        for (std::size_t i = 0; i < plain->size(); ++i) {
            EXPECT_EQ((*plain)[i].x, (*grid)[i].x);
            EXPECT_EQ((*plain)[i].y, (*grid)[i].y);
            EXPECT_EQ((*plain)[i].x, (*on_demand)[i].x);
            EXPECT_EQ((*plain)[i].y, (*on_demand)[i].y);
        }
        // The grid itself, on questions right at the limits.
        const SeedCentreGrid cells(existing, 45.0, 35.0, 1.2 * pitch);
        std::mt19937 q(seed + 100);
        for (int k = 0; k < 2000; ++k) {
            const SeedPoint& base = existing[static_cast<std::size_t>(k) % existing.size()];
            const double angle = std::uniform_real_distribution<double>(0, 6.283)(q);
            const double limit = (k % 2 == 0 ? 0.8 : 1.15) * pitch;
            const double x = base.x + limit * std::cos(angle);
            const double y = base.y + limit * std::sin(angle);
            EXPECT_EQ(cells.any_within(x, y, limit * limit), scan.any_within(x, y, limit * limit));
        }
    }
}

}  // namespace
}  // namespace corv
