/*
 * Checks how probes taken along a closed path become band decisions. weigh_band_sample files a
 * probe in a BandSeries as a ridge entry, an edge entry, both or neither. Ridge entries sharing a
 * partner form runs around the loop: next_band_sample finds where runs break, collect_band_run
 * accepts or refuses a single run, and mark_band_runs marks those of a whole series. Edge entries
 * go to twin_band_partner, which picks at most one later path as the twin. Tests after the
 * weighing ones fill weights, partners and widths by hand, so each limit can be hit exactly
 * without any geometry.
 */
#include "contour/band_series.hpp"
#include "contour/band_stage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "contour/ring_scene.hpp"

namespace corv {
namespace {

constexpr std::int64_t kBandSeriesHole = 15'000;
constexpr std::int64_t kBandSeriesPitch = 36'000;

// The point and the unit normal are fixed, so a test can recognise them in the series: the ridge
// arrays hold the point minus the sample's position, the edge arrays hold the normal itself.
BandProbe probe_with(double value, std::optional<std::uint64_t> partner, bool far_tested = true) {
    BandProbe p;
    p.partner = partner;
    p.value = value;
    p.point = {1000, 2000};
    p.normal = {0.6, 0.8};
    p.far_tested = far_tested;
    return p;
}

TEST(WeighBandSample, RidgeWindow) {
    const BandWeightLimits lim = band_weight_limits(true, true, 1, kBandSeriesHole, kBandSeriesPitch);
    // The window runs from 20760 to 30192 units: the hole plus 0.16 and 0.422 of the pitch.
    EXPECT_DOUBLE_EQ(lim.low, 36'000 * 0.16 + 15'000);
    EXPECT_DOUBLE_EQ(lim.high, 36'000 * 0.422 + 15'000);
    struct Case {
        double value;
        bool kept;
        double weight;  // checked when kept and >= 0
    };
    // The weight climbs from low to rise_end, stays at 1 up to fall_start and falls to nothing at
    // high. Being inside the window is not enough: a value a millionth above low has a vanishing
    // weight and is dropped like low itself.
    const std::vector<Case> cases{
        {lim.low, false, 0},
        {lim.low + 0.000001, false, 0},
        {lim.rise_end, true, 1},
        {0.5 * (lim.rise_end + lim.fall_start), true, 1},
        {lim.fall_start, true, 1},
        {0.5 * (lim.low + lim.rise_end), true, 0.5},  // the smoothstep's midpoint
        {lim.high, false, 0},
    };
    for (const Case& c : cases) {
        // A fresh series for each case, because ridge_found speaks for the whole series and would
        // carry over from an earlier kept value.
        BandSeries s = new_band_series(8);
        weigh_band_sample(lim, s, 3, 900, 1700, probe_with(c.value, 2));
        EXPECT_EQ(s.ridge_found, c.kept) << c.value;
        if (c.kept) {
            EXPECT_DOUBLE_EQ(s.ridge_weight[3], c.weight) << c.value;
            EXPECT_EQ(s.ridge_value[3], c.value);
            // The shift is the probe's point minus the sample: 1000 - 900 = 100 across and 2000 -
            // 1700 = 300 down.
            EXPECT_EQ(s.ridge_dx[3], 100);
            EXPECT_EQ(s.ridge_dy[3], 300);
            EXPECT_EQ(s.ridge_partner[3], 2u);
        } else {
            EXPECT_EQ(s.ridge_weight[3], 0) << c.value;
            // A dropped sample must keep the no-partner mark, or it could pass for part of a run.
            EXPECT_EQ(s.ridge_partner[3], kNoBandPartner);
        }
    }
}

TEST(WeighBandSample, PartnersAndTheEdgeWindow) {
    const BandWeightLimits lim = band_weight_limits(true, true, 1, kBandSeriesHole, kBandSeriesPitch);
    const double in_both = lim.twin_low;  // also inside the ridge window (below high)
    ASSERT_LT(in_both, lim.high);
    struct Case {
        double value;
        std::optional<std::uint64_t> partner;
        bool far_tested;
        bool ridge;
        bool edge;
    };
    // The sampled path has index 1. A ridge entry needs a partner with a higher index, while an
    // edge entry takes any path but its own, so partner 0 gives an edge entry alone. Without a
    // partner or a tested far point the probe leaves no entry, however good its value.
    const std::vector<Case> cases{
        {in_both, 1, true, false, false},          // partner = the path itself
        {in_both, 0, true, false, true},           // an earlier path: the edge series only
        {in_both, 2, true, true, true},
        {lim.twin_high, 2, true, false, true},     // both ends of the edge window are inside
        {lim.twin_high + 0.001, 2, true, false, false},
        {in_both, std::nullopt, true, false, false},
        {in_both, 2, false, false, false},
    };
    for (const Case& c : cases) {
        BandSeries s = new_band_series(4);
        weigh_band_sample(lim, s, 0, 0, 0, probe_with(c.value, c.partner, c.far_tested));
        EXPECT_EQ(s.ridge_found, c.ridge) << c.value;
        EXPECT_EQ(s.edge_count, c.edge ? 1u : 0u) << c.value;
        EXPECT_EQ(s.edge_mark[0], c.edge ? 1 : 0);
        if (c.edge) {
            EXPECT_EQ(s.edge_normal[0], (PathPoint{0.6, 0.8}));
            EXPECT_EQ(s.edge_value[0], c.value);
            EXPECT_EQ(s.edge_partner[0], *c.partner);
        }
    }
    // Switched off, nothing is weighed.
    BandSeries s = new_band_series(4);
    weigh_band_sample(band_weight_limits(false, false, 1, kBandSeriesHole, kBandSeriesPitch), s, 0, 0, 0, probe_with(in_both, 2));
    EXPECT_FALSE(s.ridge_found);
    EXPECT_EQ(s.edge_count, 0u);
}

TEST(NextBandSample, FindsARunStart) {
    const std::vector<double> all{0.5, 0.5, 0.5, 0.5};
    const std::vector<std::uint64_t> same{3, 3, 3, 3};
    BandCursor cursor{0, 4};
    // Four weighted samples with one partner have no break anywhere, sample 3 joining sample 0
    // included, so nothing is found and the cursor stops at its end, 4.
    EXPECT_FALSE(next_band_sample(cursor, 4, all, same));
    EXPECT_EQ(cursor.next, 4u);

    const std::vector<double> gap{0, 0.5, 0.5, 0.5};
    cursor = {0, 4};
    // The sample returned may have no weight itself: sample 0 is a gap, which makes it a place
    // that no run crosses. The cursor moves one past it, so the next call goes on from there.
    EXPECT_EQ(next_band_sample(cursor, 4, gap, same), 0u);
    EXPECT_EQ(cursor.next, 1u);

    const std::vector<std::uint64_t> switch_partner{3, 3, 4, 4};
    cursor = {0, 4};
    EXPECT_EQ(next_band_sample(cursor, 4, all, switch_partner), 0u);  // sample 3's partner differs
    // Sample 1 continues sample 0's partner and is passed over; sample 2 changes from partner 3 to
    // 4.
    EXPECT_EQ(next_band_sample(cursor, 4, all, switch_partner), 2u);
    EXPECT_FALSE(next_band_sample(cursor, 4, all, switch_partner));
}

struct RunSetup {
    std::vector<ContourPath> paths;
    std::vector<double> width;
    BandRunLimits limits;
};

// n samples of `step` units; partner 1's perimeter P1.
RunSetup run_setup(std::size_t n, double step, double partner_perimeter, std::uint64_t min_samples) {
    RunSetup r;
    // Only indices 0 and 1 exist. A square with a quarter of the wanted perimeter as its side
    // gives partner 1 exactly that perimeter.
    r.paths = {test::rectangle_path(0, 0, 1000, 1000), test::rectangle_path(0, 0, partner_perimeter / 4, partner_perimeter / 4)};
    r.width.assign(n, 20'000);
    // The last value is the median limit, 14940 + 15000 = 29940. The default width of 20000 lies
    // below it, so a run fails on width only where a test raises one.
    r.limits = BandRunLimits{min_samples, {}, step, 36'000, {}, n, 36'000 * 0.415 + 15'000};
    return r;
}

// run_setup leaves the paths and widths in the limits empty, so this must come before the limits
// are used. The tests call it again after changing a width.
void bind(RunSetup& r) {
    r.limits.paths = r.paths;
    r.limits.width = r.width;
}

TEST(CollectBandRun, AcceptanceRules) {
    // Step 1000: 3.2 pitches = 115.2 samples.
    {
        RunSetup r = run_setup(200, 1000, 1e9, 10);
        bind(r);
        std::vector<std::uint8_t> marks(200, 0);
        // 116 samples are 116000 units, just over 3.2 * 36000 = 115200. One sample fewer gives
        // 115000, and against a partner of 1e9 units the share rule cannot rescue it.
        collect_band_run(r.limits, 0, 116, 1, marks);  // long enough whatever the partner's size
        EXPECT_EQ(marks[115], 1);
        std::fill(marks.begin(), marks.end(), 0);
        collect_band_run(r.limits, 0, 115, 1, marks);  // shorter than 3.2 pitch and under 22 %
        EXPECT_EQ(marks[0], 0);
        collect_band_run(r.limits, 0, 116, 2, marks);  // no such path
        EXPECT_EQ(marks[0], 0);
    }
    {
        // Partner perimeter 100000: 22 samples cover 0.22 of it; exactly min_samples passes.
        RunSetup r = run_setup(200, 1000, 100'000, 22);
        bind(r);
        std::vector<std::uint8_t> marks(200, 0);
        // The run covers 22000 units, far less than 3.2 pitches, so it passes by its share of the
        // partner alone. Starting at 10, its last sample is 31.
        collect_band_run(r.limits, 10, 22, 1, marks);
        EXPECT_EQ(marks[10], 1);
        EXPECT_EQ(marks[31], 1);
        EXPECT_EQ(marks[32], 0);
        std::fill(marks.begin(), marks.end(), 0);
        collect_band_run(r.limits, 10, 21, 1, marks);  // under min_samples
        EXPECT_EQ(marks[10], 0);
    }
    {
        // Median: the upper of two; equal to the limit still marks; wrapping past n - 1.
        RunSetup r = run_setup(50, 10'000, 1000, 2);
        r.width[48] = r.limits.median_limit - 5000;
        r.width[49] = r.limits.median_limit;
        bind(r);
        std::vector<std::uint8_t> marks(50, 0);
        collect_band_run(r.limits, 48, 2, 1, marks);
        EXPECT_EQ(marks[48], 1);
        EXPECT_EQ(marks[49], 1);
        // The widths are now 24940 and 29941; the upper one counts and is over the limit by 1.
        r.width[49] = r.limits.median_limit + 1;
        bind(r);
        std::fill(marks.begin(), marks.end(), 0);
        collect_band_run(r.limits, 48, 2, 1, marks);
        EXPECT_EQ(marks[48], 0);
        r.width[49] = 0;
        bind(r);
        // Sorted, the widths are 0, 20000, 20000 and 24940, so the upper median is 20000 and the
        // run passes. Indices past 49 must wrap to 0 and 1.
        collect_band_run(r.limits, 48, 4, 1, marks);  // 48, 49, 0, 1
        EXPECT_EQ(marks[48] + marks[49] + marks[0] + marks[1], 4);
        EXPECT_EQ(marks[2], 0);
    }
}

TEST(MarkBandRuns, RunsAroundTheLoop) {
    const std::size_t n = 40;
    RunSetup r = run_setup(n, 10'000, 1000, 4);
    bind(r);
    BandSeries s = new_band_series(n);
    // Writes a run modulo n, so it may cross the loop's end. The values of 20000 match the setup's
    // widths, which leaves the sample count to decide.
    auto set_run = [&](std::size_t from, std::size_t len, std::uint64_t partner) {
        for (std::size_t k = 0; k < len; ++k) {
            s.ridge_weight[(from + k) % n] = 1;
            s.ridge_partner[(from + k) % n] = partner;
            s.ridge_value[(from + k) % n] = 20'000;
        }
    };
    set_run(36, 8, 1);  // wraps across sample 0: one run of 8
    set_run(10, 3, 1);  // too short
    std::vector<std::uint8_t> marks(n, 0);
    mark_band_runs(r.limits, s, marks);
    for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(marks[k], (k >= 36 || k < 4) ? 1 : 0) << k;

    // Every sample in one run around the whole loop.
    BandSeries full = new_band_series(n);
    for (std::size_t k = 0; k < n; ++k) {
        full.ridge_weight[k] = 1;
        full.ridge_partner[k] = 1;
        full.ridge_value[k] = 20'000;
    }
    std::vector<std::uint8_t> all(n, 0);
    // This is the series in which next_band_sample finds no start, yet the entire loop has to be
    // marked as one run of n.
    mark_band_runs(r.limits, full, all);
    EXPECT_EQ(std::count(all.begin(), all.end(), 1), static_cast<long>(n));
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

TEST(TwinBandPartner, CountsLengthsAndMedian) {
    const double p = kBandSeriesPitch, r = kBandSeriesHole;
    // The accepted median half-widths run from 28968 to 35160 units, both ends included.
    const double lo = p * 0.388 + r, hi = p * 0.56 + r;
    // Paths 0 .. 3: path 0 is the one sampled; 1 and 2 are candidate partners.
    auto square = [](double perimeter) { return test::rectangle_path(0, 0, perimeter / 4, perimeter / 4); };
    const std::vector<ContourPath> paths{square(10 * p), square(8 * p), square(8 * p), square(2.9 * p)};
    // n = 20 samples; `marks` (partner, value) for the first samples.
    auto series_of = [](std::vector<std::pair<std::uint64_t, double>> marks) {
        BandSeries s = new_band_series(20);
        for (std::size_t k = 0; k < marks.size(); ++k) {
            s.edge_mark[k] = 1;
            s.edge_partner[k] = marks[k].first;
            s.edge_value[k] = marks[k].second;
            // The count has to agree with the marks, since a count under 4 ends the search
            // whatever the marks say.
            ++s.edge_count;
        }
        return s;
    };
    auto run = [&](std::vector<std::pair<std::uint64_t, double>> marks, double perimeter = 10.0 * kBandSeriesPitch,
                   std::size_t index = 0) {
        return twin_band_partner(series_of(std::move(marks)), index, paths, perimeter, kBandSeriesHole, kBandSeriesPitch);
    };
    const std::vector<std::pair<std::uint64_t, double>> nine_at_lo(9, {1, lo});
    auto with = [](std::vector<std::pair<std::uint64_t, double>> a, std::vector<std::pair<std::uint64_t, double>> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    // 9 of 20 samples = 0.45, median exactly at the lower bound.
    auto ok = run(nine_at_lo);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->partner, 1u);
    EXPECT_EQ(ok->median_half_width, lo);
    EXPECT_TRUE(run(std::vector<std::pair<std::uint64_t, double>>(9, {1, hi})));
    EXPECT_FALSE(run(std::vector<std::pair<std::uint64_t, double>>(9, {1, hi + 0.01})));
    EXPECT_FALSE(run(std::vector<std::pair<std::uint64_t, double>>(9, {1, lo - 0.01})));
    EXPECT_FALSE(run(std::vector<std::pair<std::uint64_t, double>>(8, {1, lo})));  // 0.4 of the samples
    // Equal counts: the smaller index.
    auto tie = run(with(std::vector<std::pair<std::uint64_t, double>>(9, {2, lo}), nine_at_lo));
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->partner, 1u);
    // Upper median of an even count: 5 at lo and 5 above hi → the element at index 5.
    EXPECT_FALSE(run(with(std::vector<std::pair<std::uint64_t, double>>(5, {1, lo}),
                          std::vector<std::pair<std::uint64_t, double>>(5, {1, hi + 1}))));
    // Partner too short, this path too long for it, or not a later path.
    EXPECT_FALSE(run(std::vector<std::pair<std::uint64_t, double>>(9, {3, lo})));
    EXPECT_TRUE(run(nine_at_lo, 1.42 * paths[1].perimeter));
    // The limit on this path's length lies between 1.42 and 1.43 times the partner's perimeter.
    EXPECT_FALSE(run(nine_at_lo, 1.43 * paths[1].perimeter));
    EXPECT_FALSE(run(nine_at_lo, 10 * p, 1));
    // Fewer than 4 edge samples: no pair test at all.
    BandSeries three = series_of(std::vector<std::pair<std::uint64_t, double>>(9, {1, lo}));
    three.edge_count = 3;
    EXPECT_FALSE(twin_band_partner(three, 0, paths, 10 * p, kBandSeriesHole, kBandSeriesPitch));
}

}  // namespace
}  // namespace corv
