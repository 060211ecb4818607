/*
 * Tries candidate positions for a single stone in a small ring, first the cell centres of a grid
 * over its bounding box, then points stepped off each edge, and wraps the best one as a one-point
 * route result. Both passes feed rescue_candidate_ok through one shared context, which ties
 * together the seen set, the stone grid, the ring and the best candidate so far. Unusable input,
 * an oversized or already covered ring, and a search without a best candidate all end in JSON
 * null.
 */
#include "outline/raw_exact_rescue.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "common/json.hpp"

#include "outline/exact_pair_tests.hpp"
#include "outline/placement_helpers.hpp"
#include "outline/point_location.hpp"
#include "outline/ring_arc.hpp"
#include "outline/ring_edges.hpp"
#include "outline/route_result.hpp"

namespace corv {

nlohmann::json solve_raw_exact_rescue(RingView ring, double hole_diameter, double pitch, const ExactStoneGrid& grid) {
    if (!std::isfinite(pitch) || !(pitch > 0) || !std::isfinite(hole_diameter) || !(hole_diameter > 0)) return nullptr;
    if (ring.size() < 3) return nullptr;
    // Checked before the box is built, because RingBox::add silently skips a NaN coordinate.
    for (const OutlinePoint& q : ring) {
        if (!std::isfinite(q.x) || !std::isfinite(q.y)) return nullptr;
    }
    const RingBox box = ring_box(ring);
    const double W = box.max_x - box.min_x;
    const double H = box.max_y - box.min_y;
    const std::vector<double> cumulative = cumulative_ring_lengths(ring);
    const double L = cumulative.back();
    const double area = polygon_signed_area(ring);
    // The negated comparisons also reject NaN. With a pitch of 2 the box may measure up to 5 a
    // side and the perimeter up to 10.
    if (!(W > 0) || !(H > 0) || !(std::fabs(area) > 1e-8) || std::max(W, H) > 2.5 * pitch || L > 5 * pitch) {
        return nullptr;
    }
    const double c = 0.65 * pitch;
    // Widened by slightly more than c, so rounding cannot push a stone at distance c from the ring
    // out of the box.
    RingBox wide = box;
    wide.min_x -= c + 1e-8;
    wide.min_y -= c + 1e-8;
    wide.max_x += c + 1e-8;
    wide.max_y += c + 1e-8;
    if (any_point_in_ring(wide, ring, c, append_flattened_points(grid, 0))) return nullptr;

    CandidateSeenSet seen;
    std::optional<RescueBest> best;
    RescueContext rc{seen, grid, ring, best};
    const auto cells = [](double extent) {
        // Cells are about 0.01 wide: an extent of 0.5 gives 50, 0.1 is raised to 32 and 3 is cut
        // to 128. Clamping comes before the cast, which keeps the conversion in range.
        return static_cast<std::size_t>(std::clamp(std::ceil(extent / 0.01), 32.0, 128.0));
    };
    const std::size_t nx = cells(W);
    const std::size_t ny = cells(H);
    for (std::size_t i = 0; i < ny; ++i) {
        for (std::size_t j = 0; j < nx; ++j) {
            rescue_candidate_ok(rc, box.min_x + (static_cast<double>(j) + 0.5) * W / static_cast<double>(nx),
                                box.min_y + (static_cast<double>(i) + 0.5) * H / static_cast<double>(ny));
        }
    }
    constexpr std::array<double, 7> kOffsets = {0.001, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2};
    constexpr std::array<double, 5> kFractions = {0.125, 0.25, 0.5, 0.75, 0.875};
    // A positive area selects the left normal, otherwise the right, so the offsets step into the
    // ring. Each edge longer than 1e-9 offers 7 x 5 = 35 candidates, some only 0.001 from the
    // edge, where the cell centres may miss a sliver.
    each_ring_edge_normal(ring, area > 0, 1e-9, [&](OutlinePoint a, OutlinePoint b, OutlinePoint u) {
        const double ex = b.x - a.x;
        const double ey = b.y - a.y;
        for (const double d : kOffsets) {
            for (const double f : kFractions) rescue_candidate_ok(rc, a.x + f * ex + d * u.x, a.y + f * ey + d * u.y);
        }
    });
    if (!best) return nullptr;
    RouteRecord r;
    r.points = {{best->x, best->y}};
    r.topologyType = "small_feature_dot";
    r.source = "p2_v265_raw_exact_rescue";
    r.meta = nlohmann::json::object();
    r.meta["selectedRoute"] = "raw_exact_rescue";
    r.meta["strictlyInteriorVerified"] = true;
    r.meta["usedBoundaryFallback"] = false;
    r.meta["medialActivated"] = false;
    r.perimeterCount = 1;
    return write_route_result_v26(r, L);
}

}  // namespace corv
