/*
 * Generates replacement centres for a stone on rings of 12 directions around it, filters them with
 * passes_common and returns a short sorted list. The two searches differ in their radii and
 * ranking: one prefers points near a target, the other the smallest move, with a direction test on
 * its outer rings. Neither moves a stone; they only read the context, so the caller decides which
 * candidate to apply.
 */
#include "contour/relocation_search.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/direction_table.hpp"
#include "contour/disc_tests.hpp"
#include "contour/field_sampling.hpp"

namespace corv {
namespace {

// Carries the distance to the target for sorting only; the returned candidate does not contain it.
struct Probe {
    RelocationCandidate candidate;
    i128 target_sq = 0;
};

bool passes_common(const RelocationContext& c, UnitPoint p, UnitPoint anchor, bool skip_length, bool skip_mask) {
    const RegionRaster& r = c.raster;
    if (!disc_fits_distance_field(r.mask, r.field, r.w, r.h, r.frame_w, r.frame_h, p.x, p.y, c.disc_radius)) {
        return false;
    }
    // Both stones of the link are ignored here, because either may move. Their distance from each
    // other is therefore untested, and a caller that moves both must check it, as
    // apply_best_pair_move does.
    if (!stone_grid_is_clear(*c.grid, p.x, p.y, c.ignore_a, c.ignore_b)) return false;
    if (!skip_mask && !segment_in_mask(r.mask, r.w, r.h, r.frame_w, r.frame_h, anchor.x, anchor.y, p.x, p.y)) {
        return false;
    }
    // Integer form of distance > 1.5 pitch, which avoids a square root. With pitch 100, a distance
    // of 150 gives 90000 > 90000, so exactly 1.5 pitch still passes.
    if (!skip_length && 4 * squared_distance(anchor, p) > 9 * c.pitch_sq) return false;
    return true;
}

}  // namespace

std::vector<RelocationCandidate> relocate_by_ring_search(const RelocationContext& context, std::size_t stone,
                                                         UnitPoint anchor, UnitPoint target, bool skip_link_length,
                                                         bool skip_link_mask) {
    static constexpr std::array<double, 4> kRadii{0.14, 0.26, 0.34, 0.4};
    const UnitPoint own{context.stones[stone].x, context.stones[stone].y};
    const DirectionTable<12>& dirs = direction_table<12>();
    std::vector<Probe> probes;
    probes.reserve(1 + kRadii.size() * 12);
    // The present centre enters without being tested, so the list is not empty even when every
    // ring point fails.
    probes.push_back({{own.x, own.y, 0}, squared_distance(own, target)});
    const double x0 = static_cast<double>(own.x), y0 = static_cast<double>(own.y);
    for (const double f : kRadii) {
        const double length = f * context.pitch;
        for (std::size_t k = 0; k < 12; ++k) {
            const UnitPoint c{round_to_units(x0 + dirs.cos[k] * length), round_to_units(y0 + dirs.sin[k] * length)};
            if (!passes_common(context, c, anchor, skip_link_length, skip_link_mask)) continue;
            probes.push_back({{c.x, c.y, squared_distance(c, own)}, squared_distance(c, target)});
        }
    }
    std::stable_sort(probes.begin(), probes.end(), [](const Probe& a, const Probe& b) {
        if (a.target_sq != b.target_sq) return a.target_sq < b.target_sq;
        // Among points equally far from the target, the one nearest the present centre comes
        // first.
        return a.candidate.displacement_sq < b.candidate.displacement_sq;
    });
    std::vector<RelocationCandidate> out;
    out.reserve(std::min<std::size_t>(probes.size(), 14));
    for (std::size_t i = 0; i < probes.size() && i < 14; ++i) out.push_back(probes[i].candidate);
    return out;
}

std::vector<RelocationCandidate> relocate_by_gradient(const RelocationContext& context, std::size_t stone,
                                                      UnitPoint anchor, bool skip_link_length, bool skip_link_mask) {
    static constexpr std::array<double, 5> kRadii{0.14, 0.26, 0.38, 0.5, 0.56};
    const UnitPoint own{context.stones[stone].x, context.stones[stone].y};
    const DirectionTable<12>& dirs = direction_table<12>();
    const RegionRaster& r = context.raster;
    const double x0 = static_cast<double>(own.x), y0 = static_cast<double>(own.y);
    const FieldGradient g = distance_gradient_at(r.field, r.w, r.h, r.frame_w, r.frame_h, x0, y0);
    std::vector<RelocationCandidate> out;
    out.reserve(1 + kRadii.size() * 12);
    out.push_back({own.x, own.y, 0});
    for (const double f : kRadii) {
        const double length = f * context.pitch;
        for (std::size_t k = 0; k < 12; ++k) {
            const UnitPoint c{round_to_units(x0 + dirs.cos[k] * length), round_to_units(y0 + dirs.sin[k] * length)};
            // On a small pitch, rounding can bring a ring point back to the centre, which is
            // already listed.
            if (c == own) continue;
            if (!passes_common(context, c, anchor, skip_link_length, skip_link_mask)) continue;
            // The rings at 0.14 and 0.26 are exempt. Farther out, a step needs a positive part
            // along the gradient or any part across the chord: with normal (0, 1) and gradient
            // (-1, 0), the step (50, 0) gives 0 and is dropped, while (43, 25) gives 25 and stays.
            if (f > 0.26) {
                const double dx = static_cast<double>(c.x - own.x), dy = static_cast<double>(c.y - own.y);
                const double m = std::fmax(g.gx * dx + g.gy * dy, std::fabs(context.normal_x * dx + context.normal_y * dy));
                if (!(m > 0)) continue;
            }
            out.push_back({c.x, c.y, squared_distance(c, own)});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const RelocationCandidate& a, const RelocationCandidate& b) {
        return a.displacement_sq < b.displacement_sq;
    });
    // The present centre has displacement 0 and every other entry more, so it is first and
    // survives the cut.
    if (out.size() > 18) out.resize(18);
    return out;
}

}  // namespace corv
