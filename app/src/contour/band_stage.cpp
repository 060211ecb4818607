/*
 * Builds the sample grid that probes search, and measures one path's bands to derive displaced
 * copies and a twin partner. measure_band_variants probes coarsely, refines around the useful hits
 * and collects everything in one BandSeries. Accepted ridge runs and marked edge samples then
 * become offset series that are smoothed before displace_path applies them. twin_band_partner
 * reads the same edge entries, so it has to run after the series is complete. Lengths scale with
 * the pitch p and the hole radius r.
 */
#include "contour/band_stage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "contour/contour_numbers.hpp"
#include "contour/orderings.hpp"

namespace corv {
namespace {

// Falls from 1 at t = 0 through 0.5 at t = 0.5 to 0 at t = 1, with zero slope at both ends; it is
// meant for t within that range.
double stage_fall(double t) { return 1 - 3 * t * t + 2 * t * t * t; }

}  // namespace

PathSampleGrid build_path_sample_grid(std::span<const ContourPath> paths, std::int64_t pitch, std::int64_t frame_w,
                                      std::int64_t frame_h) {
    // A pitch of 3000 gives a spacing of 1500, so a perimeter of 30000 gets 20 samples; a pitch
    // under 2000 uses the 1000 floor.
    const double spacing = std::max(0.5 * static_cast<double>(pitch), 1000.0);
    std::uint64_t capacity = 0;
    for (const ContourPath& path : paths) capacity += ceil_count(path.perimeter / spacing) + 1;
    capacity = std::min<std::uint64_t>(std::max<std::uint64_t>(capacity, 64), std::uint64_t{1} << 24);
    PathSampleGrid out;
    out.grid = new_stone_grid(pitch, static_cast<std::uint64_t>(std::max<std::int64_t>(frame_w, 0)),
                              static_cast<std::uint64_t>(std::max<std::int64_t>(frame_h, 0)), capacity);
    out.tags.reserve(capacity);
    for (std::size_t t = 0; t < paths.size(); ++t) {
        const ContourPath& path = paths[t];
        // The negated comparison also skips a NaN perimeter. Skipped paths still use up their
        // index, so tags stay valid indices into paths.
        if (!(path.perimeter >= 1) || path.points.size() < 3) continue;
        const std::uint64_t k = std::clamp<std::uint64_t>(ceil_count(path.perimeter / spacing), 4, 1500);
        std::size_t cursor = 0;
        for (std::uint64_t j = 0; j < k; ++j) {
            const PathPoint q =
                path_point_at(path, static_cast<double>(j) * path.perimeter / static_cast<double>(k), cursor);
            // Each insert is paired with one tag, in the same order; breaking that pairing would
            // attribute samples to the wrong path.
            stone_grid_insert(out.grid, round_to_units(q.x), round_to_units(q.y));
            out.tags.push_back(t);
        }
    }
    return out;
}

std::optional<TwinBandCandidate> twin_band_partner(const BandSeries& series, std::size_t path_index,
                                                 std::span<const ContourPath> paths, double perimeter,
                                                 std::int64_t hole_radius, std::int64_t pitch) {
    // This count includes samples facing earlier paths, so passing it does not yet mean that a
    // later path was found.
    if (series.edge_count < 4) return std::nullopt;
    const double p = static_cast<double>(pitch), r = static_cast<double>(hole_radius);
    const std::size_t n = series.edge_mark.size();
    const std::size_t m = paths.size();
    std::vector<std::uint64_t> counts(m, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t j = series.edge_partner[k];
        // Only later paths are counted, so a pair is reported from its lower index only.
        if (series.edge_mark[k] && path_index < j && j < m) ++counts[j];
    }
    // The value m stands for no partner yet. The strict comparison below keeps the smaller index
    // on a tie.
    std::size_t best = m;
    for (std::size_t j = 0; j < m; ++j)
        if (counts[j] > 0 && (best == m || counts[j] > counts[best])) best = j;
    if (best == m) return std::nullopt;
    const double Pj = paths[best].perimeter;
    // The share is taken of all n samples, unmarked ones included: with n = 100, at least 45 must
    // face the partner. The negated form also rejects NaN values.
    if (!(static_cast<double>(counts[best]) / static_cast<double>(n) >= 0.45 && Pj >= 3 * p && perimeter <= 1.42 * Pj))
        return std::nullopt;
    std::vector<double> values;
    values.reserve(counts[best]);
    for (std::size_t k = 0; k < n; ++k)
        if (series.edge_mark[k] && series.edge_partner[k] == best) values.push_back(series.edge_value[k]);
    std::sort(values.begin(), values.end(),
              [](double x, double y) { return total_order_rank(x) < total_order_rank(y); });
    // The list cannot be empty here, because counts[best] counted the same samples. For an even
    // size this is the upper of the two middle values.
    const double median = values[values.size() / 2];
    if (p * 0.388 + r <= median && median <= p * 0.56 + r) return TwinBandCandidate{best, median};
    return std::nullopt;
}

BandStageResult measure_band_variants(const BandStageInput& in) {
    BandStageResult result;
    const ContourPath& path = in.paths[in.path_index];
    const double P = path.perimeter, p = static_cast<double>(in.pitch), r = static_cast<double>(in.hole_radius);
    const RegionRaster& raster = in.raster;
    // Cross-multiplying compares the two pixel sides exactly, without division. A 2000 x 1000
    // frame over a 200 x 100 mask gives 200000 on both sides, and the 128-bit products cannot
    // overflow.
    const bool square = static_cast<i128>(raster.frame_w) * static_cast<i128>(raster.h) ==
                        static_cast<i128>(raster.frame_h) * static_cast<i128>(raster.w);
    if (in.samples == nullptr || !(in.ridge_pairs || in.edge_pairs) || !(P >= 3 * p) || path.points.size() < 4 ||
        !square)
        return result;

    // Samples lie about 0.2 pitch apart. With P = 10000 and p = 1000 there are 50 samples of step
    // 200, and the first pass probes every fourth, 13 in all.
    const std::uint64_t raw = ceil_count(P / (0.2 * p));
    const std::size_t n = std::clamp<std::uint64_t>(raw, 16, 2048);
    const double step = P / static_cast<double>(n);
    const std::size_t stride = raw >= 32 ? 4 : 1;
    const std::uint64_t i = in.path_index;

    // Keeps a coarse probe so that it can be weighed later without probing again.
    struct Record {
        std::size_t k;
        PathPoint q;
        BandProbe probe;
    };
    std::vector<Record> records;
    {
        std::size_t cursor = 0;
        for (std::size_t k = 0; k < n; k += stride) {
            const PathPoint q = path_point_at(path, static_cast<double>(k) * step, cursor);
            const BandProbe probe = march_band_normal(raster, in.hole_radius, in.pitch, q.x, q.y, *in.samples);
            ++result.probes;
            if (!probe.far_tested || !probe.partner) continue;
            const std::uint64_t j = *probe.partner;
            const double v = probe.value;
            // These windows are wider than the ones weigh_band_sample applies. A coarse hit just
            // outside the final limits thus still gets its neighbours probed, though it writes no
            // entry itself.
            const bool ridge = in.ridge_pairs && j > i && p * 0.12 + r <= v && v <= p * 0.46 + r;
            const bool edge = in.edge_pairs && j != i && p * 0.34 + r <= v && v <= p * 0.62 + r;
            if (ridge || edge) records.push_back({k, q, probe});
        }
    }
    if (records.empty()) return result;

    const BandWeightLimits limits = band_weight_limits(in.ridge_pairs, in.edge_pairs, i, in.hole_radius, in.pitch);
    BandSeries series = new_band_series(n);
    for (const Record& rec : records) {
        // Marks six samples on each side, wrapping around the loop: for k = 0 and n = 50 these are
        // 44 to 49 and 0 to 6. Stride 4 implies n >= 32, so the subtraction cannot underflow.
        weigh_band_sample(limits, series, rec.k, rec.q.x, rec.q.y, rec.probe);
        if (stride == 4)
            for (std::size_t d = 0; d <= 12; ++d) series.near_mark[(rec.k + n - 6 + d) % n] = 1;
    }
    if (stride == 4) {
        std::size_t cursor = 0;
        for (std::size_t k = 0; k < n; ++k) {
            // Multiples of 4 were probed in the first pass; taking them again would count their
            // edge marks twice.
            if (k % 4 == 0 || !series.near_mark[k]) continue;
            const PathPoint q = path_point_at(path, static_cast<double>(k) * step, cursor);
            const BandProbe probe = march_band_normal(raster, in.hole_radius, in.pitch, q.x, q.y, *in.samples);
            ++result.probes;
            weigh_band_sample(limits, series, k, q.x, q.y, probe);
        }
    }

    if (series.ridge_found) {
        // With p = 1000 and step 200, a run needs at least 9 samples.
        const BandRunLimits run_limits{ceil_count(1.8 * p / step), in.paths, step, p, series.ridge_value, n,
                                       p * 0.415 + r};
        mark_band_runs(run_limits, series, series.run_mark);
        if (std::find(series.run_mark.begin(), series.run_mark.end(), 1) != series.run_mark.end()) {
            // Samples outside accepted runs keep a zero offset. Smoothing then blends the shift
            // across the run borders instead of leaving a jump in the path.
            std::vector<double> dx(n, 0), dy(n, 0);
            for (std::size_t k = 0; k < n; ++k)
                if (series.run_mark[k]) {
                    dx[k] = series.ridge_weight[k] * series.ridge_dx[k];
                    dy[k] = series.ridge_weight[k] * series.ridge_dy[k];
                }
            const auto [sx, sy] =
                smooth_band_values(dx, dy, std::max<std::int64_t>(round_to_units(0.6 * p / step), 1));
            result.ridge_variant = displace_path(path, step, sx, sy, 0.03 * p, raster, in.hole_radius, in.pitch);
        }
    }

    if (in.edge_pairs && series.edge_count >= 4) {
        // The push is full up to a and fades to nothing at b, the upper end of the edge window.
        // With p = 1000 and r = 500, a half-width of 1065 lies midway between 1040 and 1090 and
        // gets half of it, 360 units.
        const double a = p * 0.54 + r, b = p * 0.59 + r;
        std::vector<double> dx(n, 0), dy(n, 0);
        for (std::size_t k = 0; k < n; ++k) {
            if (!series.edge_mark[k]) continue;
            const double v = series.edge_value[k];
            double w = 0;
            if (v <= a) w = 1;
            else if (v >= b) w = 0;
            else w = stage_fall((v - a) / (b - a));
            // The probe normal points into the shape, so the minus sign moves the sample toward
            // the edge.
            dx[k] = -720.0 * series.edge_normal[k].x * w;
            dy[k] = -720.0 * series.edge_normal[k].y * w;
        }
        const auto [sx, sy] = smooth_band_values(dx, dy, std::max<std::int64_t>(round_to_units(0.5 * p / step), 1));
        result.edge_variant = displace_path(path, step, sx, sy, 120, raster, in.hole_radius, in.pitch);

        // The partner is looked up whether or not an edge variant came out.
        result.pair = twin_band_partner(series, i, in.paths, P, in.hole_radius, in.pitch);
    }
    return result;
}

}  // namespace corv
