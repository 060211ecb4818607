/*
 * Turns stone positions and neighbour links into one JSON object of spacing figures. The link
 * lengths are gathered first and then reduced in separate passes, because the variance needs the
 * finished mean. The overlap count does not use the links: it searches the positions through a
 * cell grid. With no links the length figures keep their starting values, so the share within
 * tolerance reads 1.
 */
#include "filled/spacing_metrics.hpp"

#include <cmath>
#include <cstdint>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/safe_hypot.hpp"
#include "filled/cell_grid.hpp"

namespace corv {

namespace {

// A stone enters the grid after its own query, so it meets earlier stones and never itself. The
// result counts stones, not pairs: three stones on one spot give 2.
std::int64_t count_overlaps(const std::vector<PlanePoint>& positions, const FillContext& context) {
    const double t = context.pitch;
    // Squared to spare a root per pair. The slack of 0.0002 keeps rounding from turning stones one
    // pitch apart into overlaps: with a pitch of 2 the limit is 1.9998.
    const double near = (t - 0.0002) * (t - 0.0002);
    CellGrid grid = new_cell_grid(t, context.width, context.height, positions.size());
    std::vector<std::uint64_t> around;
    std::int64_t overlaps = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const PlanePoint a = positions[i];
        query_cell_grid(grid, a.x, a.y, t, around);
        for (const std::uint64_t k : around) {
            const double dx = positions[k].x - a.x;
            const double dy = positions[k].y - a.y;
            if (near > dx * dx + dy * dy) {
                ++overlaps;
                break;
            }
        }
        cell_grid_insert(grid, i, a.x, a.y);
    }
    return overlaps;
}

}  // namespace

nlohmann::json measure_filled_spacing_v3(const std::vector<PlanePoint>& positions, const FillContext& context,
                                         const std::vector<NeighborLink>& links) {
    const double t = context.pitch;
    std::vector<double> lengths;
    lengths.reserve(links.size());
    for (const NeighborLink& link : links) {
        const PlanePoint a = positions[link.i];
        const PlanePoint b = positions[link.j];
        const double dx = a.x - b.x;
        const double dy = a.y - b.y;
        // A NaN difference stays NaN here; the standard hypot would give infinity when the other
        // difference is infinite.
        lengths.push_back(std::isnan(dx) || std::isnan(dy) ? std::nan("") : safe_hypot(dx, dy));
    }
    const double n = static_cast<double>(lengths.size());
    // Negative zero is the neutral start of a floating sum: adding to it leaves even -0.0
    // unchanged.
    double mean = -0.0, variance = -0.0, squared_error = -0.0, maximum = 0.0, minimum = 0.0, within = 1.0;
    if (!lengths.empty()) {
        double sum = -0.0;
        for (const double d : lengths) sum += d;
        mean = sum / n;
        double spread = -0.0;
        for (const double d : lengths) spread += (d - mean) * (d - mean);
        // Divides by n, not n - 1: lengths 1 and 3 give mean 2 and variance 1.
        variance = spread / n;
        bool have_minimum = false;
        std::uint64_t inside = 0;
        for (const double d : lengths) {
            // A NaN length is left out of the extremes but still counts in n, and it makes the
            // mean, the variance and the squared error NaN.
            if (!std::isnan(d)) {
                maximum = maximum < d ? d : maximum;
                if (!have_minimum || d < minimum) minimum = d;
                have_minimum = true;
            }
            if (std::fabs(d - t) <= 0.05 * t) ++inside;
            squared_error += (d - t) * (d - t);
        }
        // Every length NaN: the first length stands.
        if (!have_minimum) minimum = lengths.front();
        within = static_cast<double>(inside) / n;
    }
    // The excess of the longest link over 105 % of the pitch: pitch 2 and maximum 2.5 give 0.4,
    // maximum 2.05 gives 0. The negated test below also turns NaN into 0.
    double gap = maximum + (-1.05 * t);
    if (!(gap >= 0.0)) gap = 0.0;

    nlohmann::json out = nlohmann::json::object();
    out["largestAbnormalGap"] = finite_or_null(gap);
    out["maximum"] = finite_or_null(maximum);
    out["mean"] = finite_or_null(mean);
    out["minimum"] = finite_or_null(minimum);
    out["neighborLinks"] = static_cast<std::uint64_t>(links.size());
    out["overlaps"] = count_overlaps(positions, context);
    out["standardDeviation"] = finite_or_null(std::sqrt(variance));
    out["stoneCount"] = static_cast<std::uint64_t>(positions.size());
    out["target"] = finite_or_null(t);
    out["targetSquaredError"] = finite_or_null(squared_error);
    out["tolerancePercent"] = std::uint64_t{5};
    out["variance"] = finite_or_null(variance);
    out["withinTargetTolerance"] = finite_or_null(within);
    return out;
}

}  // namespace corv
