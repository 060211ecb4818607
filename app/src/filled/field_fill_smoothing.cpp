/*
 * Settles each stone's final colour from its vote and its neighbours, then packs the used colours
 * into a palette. smooth_stone_colors starts from the voted colours, builds the weighted links
 * once and runs smoothing_pass twice, the second pass reading the first one's output while
 * evidence and links stay the same. compact_stone_palette takes a colour list and renumbers it.
 * Evidence, centres, links and colours share one stone index, so their order has to match.
 */
#include "filled/field_fill_smoothing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/json.hpp"

#include "filled/field_fill_point_grid.hpp"

namespace corv {
namespace {

constexpr std::uint32_t kUnused = std::numeric_limits<std::uint32_t>::max();

// The negated test sends NaN to 0 along with negative values, and the upper bound is compared as a
// double before the cast, so a huge v is not cast out of range. size must be at least 1, because
// size - 1 wraps at 0.
std::size_t clamp_pixel(double v, std::size_t size) {
    if (!(v > 0.0)) return 0;
    const auto last = static_cast<double>(size - 1);
    return v >= last ? size - 1 : static_cast<std::size_t>(v);
}

// The largest gradient on the pixel walk between two centre pixels (at least 0).
double largest_gradient_between(const PixelPlanes& planes, const StoneColorEvidence& a, const StoneColorEvidence& b) {
    const double x0 = static_cast<double>(a.px);
    const double y0 = static_cast<double>(a.py);
    const double dx = static_cast<double>(b.px) - x0;
    const double dy = static_cast<double>(b.py) - y0;
    // At least two steps keep the divisor nonzero when both stones share a pixel. An offset of (3,
    // 4) gives 5 steps and 6 samples, both ends included.
    const double steps = std::max(std::ceil(std::sqrt(dx * dx + dy * dy)), 2.0);
    const auto m = static_cast<std::uint64_t>(steps);
    double gmax = 0.0;
    for (std::uint64_t q = 0; q <= m; ++q) {
        const double fq = static_cast<double>(q);
        const std::size_t x = clamp_pixel(std::round(x0 + dx * fq / steps), planes.width);
        const std::size_t y = clamp_pixel(std::round(y0 + dy * fq / steps), planes.height);
        gmax = std::max(gmax, static_cast<double>(planes.gradient[y * planes.width + x]));
    }
    return gmax;
}

bool smoothable(const StoneColorEvidence& e) { return !e.flat && !e.region_stone; }

std::vector<std::uint32_t> smoothing_pass(const StoneVotes& votes, const std::vector<std::vector<StoneLink>>& links,
                                          const std::vector<std::uint32_t>& input, std::size_t k) {
    // Starting from a copy keeps the colour of every skipped stone. Scores read only input, so the
    // result does not depend on the order of the stones.
    std::vector<std::uint32_t> output = input;
    std::array<double, kMaxStageColors> scores{};
    for (std::size_t i = 0; i < input.size(); ++i) {
        const StoneColorEvidence& e = votes.evidence[i];
        if (!smoothable(e)) continue;
        const std::vector<StoneLink>& mine = links[i];
        // A stone of high confidence stays as it is once one linked neighbour shares its colour;
        // without such a neighbour it is scored like the rest.
        if (e.confidence >= 0.9 && std::any_of(mine.begin(), mine.end(), [&](const StoneLink& l) {
                return input[l.stone] == input[i];
            })) {
            continue;
        }
        // Each pass starts again from the vote's probabilities, so link weights do not pile up
        // over the passes. With 0.45 for colour 0 and 0.40 for colour 1, one neighbour of colour 1
        // at weight 0.14 lifts it to 0.54 and the stone changes.
        std::copy(e.probabilities.begin(), e.probabilities.end(), scores.begin());
        for (const StoneLink& l : mine) scores[input[l.stone]] += l.weight;
        std::size_t best = 0;
        for (std::size_t j = 1; j < k; ++j) {
            if (scores[j] > scores[best]) best = j;
        }
        output[i] = static_cast<std::uint32_t>(best);
    }
    return output;
}

}  // namespace

std::vector<std::vector<StoneLink>> link_stone_neighbours(const StoneVotes& votes, std::span<const SeedPoint> centres,
                                                          double pitch, double frame_width, double frame_height,
                                                          const PixelPlanes& planes) {
    const std::size_t n = centres.size();
    // A cell is as wide as the reach, so the 3 x 3 block around a stone's cell covers its whole
    // neighbourhood.
    const double cell = 1.5 * pitch;
    const double reach_sq = cell * cell;
    PointGrid grid = point_grid_cells_only(cell, frame_width, frame_height);
    fill_point_grid(grid, centres);

    std::vector<std::vector<StoneLink>> links(n);
    for (std::size_t i = 0; i < n; ++i) {
        const StoneColorEvidence& ei = votes.evidence[i];
        if (!smoothable(ei)) continue;
        const PointGridCell home = point_grid_cell(grid, centres[i].x, centres[i].y);
        const Oklab& colour_i = planes.lab[ei.py * planes.width + ei.px];
        for (std::uint64_t oy = 0; oy < 3; ++oy) {
            // The offset runs from 0 to 2 and the 1 is taken off after the test, because the
            // unsigned row would wrap below 0.
            if (home.cy + oy < 1 || home.cy + oy - 1 >= grid.rows) continue;
            const std::uint64_t cy = home.cy + oy - 1;
            for (std::uint64_t ox = 0; ox < 3; ++ox) {
                if (home.cx + ox < 1 || home.cx + ox - 1 >= grid.columns) continue;
                const std::uint64_t cx = home.cx + ox - 1;
                for (std::uint32_t j = grid.head[cx + cy * grid.columns]; j != kPointGridNone; j = grid.next[j]) {
                    if (j == i) continue;
                    const StoneColorEvidence& ej = votes.evidence[j];
                    // Only flat stones are refused as neighbours: a region stone gets no links of
                    // its own but can still pull others.
                    if (ej.flat) continue;
                    const double dx = centres[j].x - centres[i].x;
                    const double dy = centres[j].y - centres[i].y;
                    if (!(dx * dx + dy * dy <= reach_sq)) continue;
                    const double gmax = largest_gradient_between(planes, ei, ej);
                    const Oklab& colour_j = planes.lab[ej.py * planes.width + ej.px];
                    if (!(gmax < 0.095) || !(std::sqrt(oklab_distance_squared(colour_i, colour_j)) < 0.18)) continue;
                    // The weight falls from 0.14 at gradient 0 to about 0.052 at 0.05. It drops
                    // under the 0.015 floor near 0.075, so weaker links are not stored.
                    const double q = gmax / 0.05;
                    const double w = 0.14 * std::exp(-(q * q));
                    if (w > 0.015) links[i].push_back(StoneLink{j, w});
                }
            }
        }
    }
    return links;
}

std::vector<std::uint32_t> smooth_stone_colors(const StoneVotes& votes, std::span<const SeedPoint> centres,
                                               double pitch, double frame_width, double frame_height,
                                               const PixelPlanes& planes, std::size_t k) {
    std::vector<std::uint32_t> colors(votes.evidence.size());
    for (std::size_t i = 0; i < colors.size(); ++i) colors[i] = votes.evidence[i].color;
    if (votes.non_flat == 0) return colors;
    const std::vector<std::vector<StoneLink>> links =
        link_stone_neighbours(votes, centres, pitch, frame_width, frame_height, planes);
    const std::vector<std::uint32_t> first = smoothing_pass(votes, links, colors, k);
    return smoothing_pass(votes, links, first, k);
}

ColorStageResult compact_stone_palette(std::span<const std::uint32_t> colors, std::span<const StageColor> stage_colors,
                                       std::string_view single_color, std::string_view regime) {
    ColorStageResult out;
    // Maps a stage colour to its palette place, filled at first use: colours 3, 1, 3 become 0, 1,
    // 0 with stage colours 3 and 1 in the palette. Each colour must be a valid index into
    // stage_colors.
    std::array<std::uint32_t, kMaxStageColors> result_index;
    result_index.fill(kUnused);
    out.stone_colors.reserve(colors.size());
    for (const std::uint32_t c : colors) {
        if (result_index[c] == kUnused) {
            result_index[c] = static_cast<std::uint32_t>(out.palette.size());
            out.palette.push_back(stage_colors[c].text);
            out.clusters.push_back(cluster_record(stage_colors[c].cluster));
        }
        out.stone_colors.push_back(result_index[c]);
    }
    // The palette is empty only when there are no stones; it then gets single_color, while
    // clusters stays empty.
    if (out.palette.empty()) out.palette.emplace_back(single_color);
    out.detected_regime = std::string(regime);
    return out;
}

}  // namespace corv
