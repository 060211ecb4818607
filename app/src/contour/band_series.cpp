/*
 * Turns probes across the strip behind a path into per-sample ridge and edge entries, then marks
 * the ridge runs that are long and narrow enough. weigh_band_sample fills the series one sample at
 * a time. Once it is filled, mark_band_runs walks it as a closed loop, cuts it into runs of one
 * partner and hands each run to collect_band_run. The weight threshold 0.05 is shared by the
 * writer and the run tests, so it has to change in all of them together.
 */
#include "contour/band_series.hpp"

#include <algorithm>
#include <cmath>

#include "contour/orderings.hpp"

namespace corv {
namespace {

// The falling smoothstep 1 - 3t^2 + 2t^3, written as 2t^3 - 3t^2 + 1.
double series_fall(double t) { return 2 * t * t * t - 3 * t * t + 1; }

}  // namespace

// Partners start at kNoBandPartner because 0 is a valid path index. Run detection relies on this:
// an unwritten sample differs in partner from any written neighbour.
BandSeries new_band_series(std::size_t n) {
    BandSeries s;
    s.ridge_weight.assign(n, 0);
    s.ridge_value.assign(n, 0);
    s.ridge_dx.assign(n, 0);
    s.ridge_dy.assign(n, 0);
    s.ridge_partner.assign(n, kNoBandPartner);
    s.edge_mark.assign(n, 0);
    s.edge_normal.assign(n, PathPoint{});
    s.edge_value.assign(n, 0);
    s.edge_partner.assign(n, kNoBandPartner);
    s.near_mark.assign(n, 0);
    s.run_mark.assign(n, 0);
    return s;
}

// The values are listed in field order, so reordering BandWeightLimits would silently swap them.
// With p = 1000 and r = 500 the ridge limits are 660, 700, 895 and 922 and the edge window is 882
// to 1090, so a half-width of 900 can produce both entries.
BandWeightLimits band_weight_limits(bool ridge_pairs, bool edge_pairs, std::uint64_t path_index,
                                    std::int64_t hole_radius, std::int64_t pitch) {
    const double p = static_cast<double>(pitch), r = static_cast<double>(hole_radius);
    return BandWeightLimits{ridge_pairs,  edge_pairs,  path_index,   p * 0.16 + r,  p * 0.2 + r,
                            p * 0.395 + r, p * 0.422 + r, p * 0.382 + r, p * 0.59 + r};
}

void weigh_band_sample(const BandWeightLimits& limits, BandSeries& series, std::size_t k, double x, double y,
                       const BandProbe& probe) {
    if (!probe.far_tested || !probe.partner) return;
    const std::uint64_t j = *probe.partner;
    const double c = probe.value;
    // Requiring a larger partner index means a band between two paths is weighed from one side
    // only. A NaN half-width fails the comparisons and writes nothing.
    if (limits.ridge_pairs && j > limits.path_index && limits.low <= c && c < limits.high) {
        double f = 0;
        if (c <= limits.low) f = 1;
        else if (c >= limits.rise_end) f = 0;
        else f = series_fall((c - limits.low) / (limits.rise_end - limits.low));
        double g = 0;
        if (c <= limits.fall_start) g = 1;
        else if (c >= limits.high) g = 0;
        else g = series_fall((c - limits.fall_start) / (limits.high - limits.fall_start));
        // The weight is the lower of the rising and falling ramps. With low 660 and rise_end 700,
        // c = 680 gives f = 0.5 and a weight of 0.5.
        const double w = std::isnan(g) ? 1 - f : std::min(1 - f, g);
        if (w > 0.05) {
            series.ridge_weight[k] = w;
            series.ridge_value[k] = c;
            // The offset runs from the path sample to the ridge point and is stored unweighted.
            series.ridge_dx[k] = probe.point.x - x;
            series.ridge_dy[k] = probe.point.y - y;
            series.ridge_partner[k] = j;
            series.ridge_found = true;
        }
    }
    if (limits.edge_pairs && j != limits.path_index && limits.twin_low <= c && c <= limits.twin_high) {
        series.edge_mark[k] = 1;
        series.edge_normal[k] = probe.normal;
        series.edge_value[k] = c;
        series.edge_partner[k] = j;
        // This counts calls, not distinct samples, so a sample must be weighed only once.
        ++series.edge_count;
    }
}

std::optional<std::size_t> next_band_sample(BandCursor& cursor, std::size_t n, std::span<const double> weights,
                                            std::span<const std::uint64_t> partners) {
    for (std::size_t i = cursor.next; i < cursor.end; ++i) {
        // Sample 0 has sample n - 1 as its predecessor, which lets a run cross the end of the
        // arrays.
        const std::size_t p = (n + i - 1) % n;
        if (weights[i] <= 0.05 || partners[i] != partners[p]) {
            cursor.next = i + 1;
            return i;
        }
    }
    cursor.next = cursor.end;
    return std::nullopt;
}

void collect_band_run(const BandRunLimits& limits, std::size_t start, std::size_t length, std::uint64_t partner,
                      std::span<std::uint8_t> marks) {
    if (length < limits.min_samples || partner >= limits.paths.size()) return;
    const double a = static_cast<double>(length) * limits.step;
    // Either length is enough to pass. With a pitch of 1000 and a partner perimeter of 10000, a
    // run of 2500 is below 3200 but above 2200, so it is kept.
    if (a < 0.22 * limits.paths[partner].perimeter && a < 3.2 * limits.pitch) return;
    std::vector<double> widths(length);
    for (std::size_t k = 0; k < length; ++k) widths[k] = limits.width[(start + k) % limits.n];
    // Ranks are compared because plain < on doubles is no valid ordering for std::sort once a NaN
    // is present.
    std::sort(widths.begin(), widths.end(),
              [](double x, double y) { return total_order_rank(x) < total_order_rank(y); });
    const double median = widths[length / 2];
    if (median > limits.median_limit) return;  // a NaN median passes
    for (std::size_t k = 0; k < length; ++k) marks[(start + k) % limits.n] = 1;
}

// The walk starts at a break between runs, so a run across index 0 stays whole. With n = 10 and a
// run on samples 8, 9, 0 and 1, the first break is 2 and the run is closed at k = 10 with start (2
// + 10 - 4) % 10 = 8. n must be at least 1.
void mark_band_runs(const BandRunLimits& limits, const BandSeries& series, std::span<std::uint8_t> marks) {
    const std::size_t n = limits.n;
    BandCursor cursor{0, n};
    const std::optional<std::size_t> first = next_band_sample(cursor, n, series.ridge_weight, series.ridge_partner);
    // Without a break, the whole loop is one run with a single partner.
    if (!first) {
        collect_band_run(limits, 0, n, series.ridge_partner[0], marks);
        return;
    }
    const std::size_t s = *first;
    std::size_t length = 0;
    std::uint64_t partner = kNoBandPartner;
    auto close = [&](std::size_t k) {
        if (length >= 1 && partner != kNoBandPartner) collect_band_run(limits, (s + k - length) % n, length, partner, marks);
        length = 0;
        partner = kNoBandPartner;
    };
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t idx = (s + k) % n;
        const bool in_run = series.ridge_weight[idx] > 0.05;
        if (in_run && length > 0 && series.ridge_partner[idx] == partner) {
            ++length;
            continue;
        }
        // A change of partner ends the old run here and lets the same sample open the next one.
        close(k);
        if (in_run) {
            length = 1;
            partner = series.ridge_partner[idx];
        }
    }
    // A run that reaches the last step has no following sample to close it.
    close(n);
}

}  // namespace corv
