/*
 * Measures and reshapes closed contour paths against a raster's distance field. One part probes
 * from a path point towards the middle of its band, and another counts how much of a path is
 * covered by placed centres. The rest builds new paths: an outward push samples the field's slope,
 * smooths the shifts round the ring and hands them to the displacement step, which applies them
 * only as far as a hole's disc still fits. Mirroring copies a path across a vertical axis.
 * Displaced and mirrored paths keep points and cumulative lengths parallel.
 */
#include "contour/band_sampling.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "contour/contour_numbers.hpp"
#include "contour/disc_tests.hpp"
#include "contour/field_sampling.hpp"

namespace corv {
namespace {

// Half the width of a raster column in frame units: a frame 1000 wide with 100 columns gives 5.
double lattice_step(const RegionRaster& r) { return static_cast<double>(r.frame_w) / (2.0 * static_cast<double>(r.w)); }
double lattice_step_y(const RegionRaster& r) {
    return static_cast<double>(r.frame_h) / (2.0 * static_cast<double>(r.h));
}

// ceil of a non-negative value as an unsigned integer, saturating (NaN gives 0).

}  // namespace

// Follows the field uphill from (x, y) and reports the height, place and distance of the ridge. If
// the walk passes a ridge, it also looks on the far side for a path sample to pair with. Early
// returns leave the partner fields untouched.
BandProbe march_band_normal(const RegionRaster& raster, std::int64_t hole_radius, std::int64_t pitch, double x,
                            double y, const PathSampleGrid& samples) {
    const double sx = lattice_step(raster), sy = lattice_step_y(raster);
    const double p = static_cast<double>(pitch), hr = static_cast<double>(hole_radius);
    BandProbe probe;
    probe.point = {x, y};
    FieldReader field(raster.field, raster.w, raster.h, raster.frame_w, raster.frame_h);

    // Central differences over 0.75 lattice step give the uphill direction. Where the field is
    // flat there is no direction, and the probe returns with just its point set.
    const double ox = 0.75 * sx, oy = 0.75 * sy;
    const double gx = field.bilinear_raw(x + ox, y) - field.bilinear_raw(x - ox, y);
    const double gy = field.bilinear_raw(x, y + oy) - field.bilinear_raw(x, y - oy);
    const double glen = std::hypot(gx, gy);
    PathPoint n{0, 0};
    if (glen > 1e-6) n = {gx / glen, gy / glen};
    if (n.x == 0 && n.y == 0) return probe;
    probe.normal = n;

    // Wide band: the point 0.68 pitch inward already has room beyond the probe's reach.
    const std::uint64_t k = ceil_count((0.65 * p + hr) / sx);
    std::uint64_t reach_sq = 4294967295u;
    // The field holds squared distances in lattice steps, so the reach is squared as well. With
    // pitch 1000, hole radius 400 and sx 50, k is 21 and the threshold 441. Testing k first keeps
    // k * k within 64 bits, and the cap matches the 32-bit field value.
    if (k <= 4294967295u) reach_sq = std::min<std::uint64_t>(k * k, 4294967295u);
    const PathPoint wide{x + 0.68 * p * n.x, y + 0.68 * p * n.y};
    const std::uint32_t m = field.cell_min(wide.x, wide.y);
    if (m >= reach_sq) {
        probe.value = std::sqrt(static_cast<double>(m)) * sx;
        probe.point = wide;
        probe.travel = 0.68 * p;
        return probe;
    }

    // The step is at least 0.015 pitch, so 0.78 pitch takes about 52 steps and fits the 63
    // samples; the later cap guards the array bound.
    const double step = std::clamp(0.45 * sx, 0.015 * p, 0.04 * p);
    std::array<double, 63> d{};
    d[0] = field.units(x, y);
    std::uint64_t count = ceil_count(0.78 * p / step);
    if (count == 0) {
        probe.value = d[0];
        return probe;
    }
    count = std::min<std::uint64_t>(count, 62);
    const double drop = std::max(0.3 * sx, 200.0);

    double best = d[0];
    std::uint64_t peak = 0;
    bool passed = false;
    for (std::uint64_t i = 1; i <= count; ++i) {
        const double t = static_cast<double>(i) * step;
        d[i] = field.units(x + t * n.x, y + t * n.y);
        // A rise must exceed one unit to move the peak, so ripples on a plateau do not drag it
        // along.
        if (d[i] > best + 1) {
            best = d[i];
            // Waiting until peak + 2 guarantees that d[peak + 1] is filled for the parabola below,
            // and the drop threshold keeps small dips from counting as the far slope.
            peak = i;
        } else if (i >= peak + 2 && best - drop > d[i]) {
            passed = true;
            break;
        }
    }
    // No clear descent within reach: the best sample is returned without refinement or partner
    // search.
    if (!passed) {
        const double t = static_cast<double>(peak) * step;
        probe.value = best;
        probe.point = {x + t * n.x, y + t * n.y};
        probe.travel = t;
        return probe;
    }
    // The start itself is the ridge, so there is no sample before it to fit a parabola through.
    if (peak == 0) {
        probe.value = best;
        return probe;
    }

    // Vertex of the parabola through the peak and its neighbours, at most half a step away.
    // Samples 900, 1000, 940 give c = -160 and an offset of +0.125, towards the higher neighbour.
    // A nearly straight triple keeps the sample itself.
    const double y0 = d[peak - 1], y1 = d[peak], y2 = d[peak + 1];
    const double c = y0 - 2 * y1 + y2;
    double t = static_cast<double>(peak);
    if (c < -1e-6) t = static_cast<double>(peak) + std::clamp((y0 - y2) * 0.5 / c, -0.5, 0.5);
    const double travel = t * step;
    const PathPoint ridge{x + travel * n.x, y + travel * n.y};
    // The interpolated spot can read lower than the peak sample, so the larger value is kept.
    probe.value = std::fmax(best, field.units(ridge.x, ridge.y));
    probe.point = ridge;
    probe.travel = travel;

    // Twice the travel lands as far beyond the ridge as the start lies before it. Only if the
    // field there has fallen back to near-edge values is the nearest path sample within 0.45 pitch
    // taken as partner; far_tested is set even when none is found.
    const PathPoint far{x + 2 * travel * n.x, y + 2 * travel * n.y};
    const double df = field.units(far.x, far.y);
    if (df <= 0.22 * p + hr && df < probe.value - std::max(0.25 * sx, 150.0)) {
        const std::int64_t fx = round_to_units(far.x), fy = round_to_units(far.y);
        const i128 r = round_to_units(0.45 * p);
        NearestTagged best_entry;
        stone_grid_nearest_within(samples.grid, samples.tags, fx, fy, r * r, best_entry);
        if (best_entry.found) probe.partner = best_entry.tag;
        probe.far_tested = true;
    }
    return probe;
}

// Returns a raw count of covered samples, about four per pitch of length (a path of 10 pitches
// gives 40), so results compare directly only for the same path and pitch. The previous content of
// scratch is lost.
std::uint64_t score_path_coverage(const ContourPath& path, std::span<const UnitPoint> centres, std::int64_t pitch,
                                  StoneGrid& scratch) {
    const double L = path.perimeter;
    if (centres.empty() || L < 1) return 0;
    stone_grid_clear(scratch);
    for (const UnitPoint c : centres) stone_grid_insert(scratch, c.x, c.y);
    const std::uint64_t count = std::max<std::uint64_t>(ceil_count(L / static_cast<double>(pitch) * 4), 2);
    std::size_t cursor = 0;
    std::uint64_t covered = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const PathPoint q = path_point_at(path, static_cast<double>(i) * L / static_cast<double>(count), cursor);
        if (stone_grid_any_crowding(scratch, round_to_units(q.x), round_to_units(q.y))) ++covered;
    }
    return covered;
}

// Triangular weighted mean over a closed ring; b must be at least as long as a. For r = 1 the
// weights are 0.5, 1, 0.5, and r = 0 leaves the values as they are.
std::pair<std::vector<double>, std::vector<double>> smooth_band_values(std::span<const double> a,
                                                                       std::span<const double> b, std::int64_t r) {
    const std::size_t n = a.size();
    if (n == 0) return {};
    if (r < 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {std::vector<double>(n, nan), std::vector<double>(n, nan)};
    }
    std::vector<double> out_a(n), out_b(n);
    const auto sn = static_cast<std::int64_t>(n);
    for (std::int64_t i = 0; i < sn; ++i) {
        double sa = 0, sb = 0, sw = 0;
        for (std::int64_t j = -r; j <= r; ++j) {
            const double w = 1.0 - static_cast<double>(j < 0 ? -j : j) / static_cast<double>(r + 1);
            std::int64_t k = (i + j) % sn;
            // The remainder keeps the sign of i + j: with 16 values, index -1 must become 15.
            if (k < 0) k += sn;
            sa += w * a[static_cast<std::size_t>(k)];
            sb += w * b[static_cast<std::size_t>(k)];
            sw += w;
        }
        out_a[static_cast<std::size_t>(i)] = sa / sw;
        out_b[static_cast<std::size_t>(i)] = sb / sw;
    }
    return {std::move(out_a), std::move(out_b)};
}

// Moves the point at arc length i * step by (dx[i], dy[i]); dy must have at least as many entries
// as dx. Gives nothing when no point moved by min_shift or the result is too small to be a usable
// ring.
std::optional<ContourPath> displace_path(const ContourPath& path, double step, std::span<const double> dx,
                                         std::span<const double> dy, double min_shift, const RegionRaster& raster,
                                         std::int64_t hole_radius, std::int64_t pitch) {
    const std::size_t n = dx.size();
    ContourPath out;
    out.label = path.label;
    out.encloses_background = path.encloses_background;
    out.region_kind = path.region_kind;
    out.points.reserve(n + 1);
    out.cumulative.reserve(n + 1);
    double max_shift = 0;
    std::size_t cursor = 0;
    static constexpr std::array<double, 5> kFractions{1.0, 0.5, 0.25, 0.125, 0.0625};
    for (std::size_t i = 0; i < n; ++i) {
        const PathPoint q = path_point_at(path, static_cast<double>(i) * step, cursor);
        PathPoint candidate = q;
        const double ddx = dx[i], ddy = dy[i];
        if (std::hypot(ddx, ddy) > 30) {
            // The largest fraction that fits wins: a shift of 700 that fails at full and half
            // length is tried at 175. If none fits, the point stays where it was.
            for (const double f : kFractions) {
                const PathPoint moved{q.x + f * ddx, q.y + f * ddy};
                if (disc_fits_distance_field(raster.mask, raster.field, raster.w, raster.h, raster.frame_w,
                                             raster.frame_h, round_to_units(moved.x), round_to_units(moved.y),
                                             hole_radius)) {
                    candidate = moved;
                    max_shift = std::max(max_shift, std::hypot(f * ddx, f * ddy));
                    break;
                }
            }
        }
        if (out.points.empty()) {
            out.points.push_back(candidate);
            out.cumulative.push_back(0);
            continue;
        }
        const PathPoint last = out.points.back();
        const double d = std::hypot(candidate.x - last.x, candidate.y - last.y);
        // Coinciding points would form zero-length segments.
        if (d <= 1e-6) continue;
        out.points.push_back(candidate);
        out.cumulative.push_back(out.cumulative.back() + d);
    }
    if (min_shift > max_shift || out.points.size() < 4) return std::nullopt;
    const PathPoint first = out.points.front(), last = out.points.back();
    const double closing = std::hypot(first.x - last.x, first.y - last.y);
    // Repeats the first point at the end so that the last cumulative length is the full perimeter.
    if (closing > 1e-6) {
        out.points.push_back(first);
        out.cumulative.push_back(out.cumulative.back() + closing);
    }
    out.perimeter = out.cumulative.back();
    if (out.points.size() < 4 || out.perimeter < 2.5 * static_cast<double>(pitch)) return std::nullopt;
    return out;
}

// Shifts the path down the field's slope, towards the edge, by up to 720 units. Returns an
// unchanged copy when displace_path gives nothing.
ContourPath push_path_toward_edge(const ContourPath& path, const RegionRaster& raster, std::int64_t hole_radius,
                                  std::int64_t pitch) {
    const double L = path.perimeter, p = static_cast<double>(pitch);
    const std::uint64_t n = std::clamp<std::uint64_t>(ceil_count(L / (0.2 * p)), 16, 2048);
    const double step = L / static_cast<double>(n);
    const double ox = 0.75 * lattice_step(raster), oy = 0.75 * lattice_step_y(raster);
    std::vector<double> dx(n), dy(n);
    FieldReader field(raster.field, raster.w, raster.h, raster.frame_w, raster.frame_h);
    std::size_t cursor = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const PathPoint q = path_point_at(path, static_cast<double>(i) * step, cursor);
        const double gx = field.units(q.x + ox, q.y) - field.units(q.x - ox, q.y);
        const double gy = field.units(q.x, q.y + oy) - field.units(q.x, q.y - oy);
        const double g = std::hypot(gx, gy);
        if (g > 1e-6) {
            dx[i] = -720.0 * gx / g;
            dy[i] = -720.0 * gy / g;
        } else {
            dx[i] = -0.0;
            dy[i] = -0.0;
        }
    }
    // Averages over about 0.4 pitch to either side, so opposing directions at sharp bends partly
    // cancel instead of tearing the path. With 0.2 pitch steps, half is 2. The minimum of 1 keeps
    // the radius out of the NaN branch.
    const std::int64_t half = std::max<std::int64_t>(round_to_units(0.4 * p / step), 1);
    const auto [sx, sy] = smooth_band_values(dx, dy, half);
    if (auto moved = displace_path(path, step, sx, sy, 80, raster, hole_radius, pitch)) return std::move(*moved);
    return path;
}

ContourPath mirror_polyline(const ContourPath& path, std::int64_t axis, std::uint32_t label, bool encloses_background,
                            std::uint8_t region_kind) {
    // Doubled in 128 bits so that a large axis cannot overflow. With axis 500, x = 300 becomes
    // 700.
    const double twice = static_cast<double>(static_cast<i128>(axis) * 2);
    ContourPath out;
    out.points.reserve(path.points.size());
    for (const PathPoint q : path.points) out.points.push_back({twice - q.x, q.y});
    // Reflection preserves lengths, so these carry over. The point order stays too, which reverses
    // the direction in which the ring turns.
    out.cumulative = path.cumulative;
    out.perimeter = path.perimeter;
    out.label = label;
    out.encloses_background = encloses_background;
    out.region_kind = region_kind;
    return out;
}

}  // namespace corv
