/*
 * Counts, for a set of stone centres, how many lie too near the edge of the area and how many sit
 * too close to an earlier stone. One entry point turns JSON stones into points; another takes
 * points and settings and fills two sets of counts. The settings are checked in full before the
 * counter runs, since it divides by the cell size and relies on bounded coordinates. The same
 * counter then runs twice with different spacing and edge tolerance, and a cancelled run returns
 * an error instead of partial counts.
 */
#include "quality/layout_diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "common/physical_settings.hpp"
#include "common/json.hpp"

#include "common/finite_fields.hpp"
#include "common/geometry_indexes.hpp"
#include "outline/precision_cell_map.hpp"

namespace corv {

using nlohmann::json;

namespace {

constexpr std::string_view kCancelled = "Native layout diagnostics cancelled";

// Cell coordinates near the 64-bit ends wrap instead of overflowing; such points are refused by
// the range checks before any count runs, so only the direct calls of the counter can meet them.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    // Signed overflow would be undefined, so the sum is taken unsigned, where it wraps, and
    // converted back.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}


std::expected<void, std::string> read_xy(const json& stone, PlanePoint& out) {
    const RecordDecl<PlanePoint, 2> point{"Point",
                                          {field<&PlanePoint::x, read_f64>("x"), field<&PlanePoint::y, read_f64>("y")}};
    detail::FieldTable<PlanePoint, 2> table(point.fields, out);
    RecordShape shape = point.shape();
    // A stone may carry members besides x and y; without this they would be refused.
    shape.refuse_unknown = false;
    return walk_record(stone, shape, table, {});
}

}  // namespace

std::expected<std::vector<PlanePoint>, std::string> read_diagnostic_points(std::span<const json> stones) {
    std::vector<PlanePoint> points;
    points.reserve(stones.size());
    for (const json& stone : stones) {
        PlanePoint p;
        // The first unreadable stone ends the read, so no shortened list is returned.
        if (auto read = read_xy(stone, p); !read) return std::unexpected(std::move(read.error()));
        points.push_back(p);
    }
    return points;
}

std::expected<double, std::string> read_layout_diagnostic_field(const json& physical, std::string_view name) {
    return read_finite_member(physical, name, "layout diagnostic");
}

// Each stone adds at most one to either count, however many neighbours it conflicts with. `cell`
// must be above zero.
std::expected<ConflictCounts, std::string> count_layout_conflicts(std::span<const PlanePoint> points,
                                                                  double width, double height, double radius,
                                                                  double cell, double required, double tolerance,
                                                                  const CancelFlag& cancel) {
    // The number of cells to search each way. With cell 4 and required 4.1 it is 2: stones at x
    // 3.99 and 8.05 are 4.06 apart, yet lie in columns 0 and 2.
    const std::int64_t range = saturating_to_i64(std::ceil(required / cell));
    // The small slack keeps stones placed exactly at the required distance from counting through
    // rounding.
    const double near = required - 0.0002;
    const double near2 = near * near;
    std::unordered_map<PrecisionCellKey, std::vector<std::uint32_t>, PrecisionCellKeyHash> cells;
    cells.reserve(points.size());
    ConflictCounts counts;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (is_cancelled(cancel)) return std::unexpected(std::string(kCancelled));
        const PlanePoint p = points[i];
        if (p.x < radius - tolerance || p.y > height - radius + tolerance || p.x > width - radius + tolerance ||
            p.y < radius - tolerance)
            ++counts.outside;
        const PrecisionCellKey home{saturating_to_i64(std::floor(p.x / cell)), saturating_to_i64(std::floor(p.y / cell))};
        bool found = false;
        // Only stones already stored are found, so a pair counts once, for its later stone: three
        // stones at one point give two overlaps.
        for (std::int64_t dy = -range; dy <= range && !found; ++dy) {
            for (std::int64_t dx = -range; dx <= range && !found; ++dx) {
                const auto it = cells.find(PrecisionCellKey{wrapping_add(home.column, dx), wrapping_add(home.row, dy)});
                if (it == cells.end()) continue;
                for (const std::uint32_t j : it->second) {
                    if (is_cancelled(cancel)) return std::unexpected(std::string(kCancelled));
                    const double ex = p.x - points[j].x;
                    const double ey = p.y - points[j].y;
                    if (near2 > ex * ex + ey * ey) {
                        found = true;
                        break;
                    }
                }
            }
        }
        if (found) ++counts.overlaps;
        // Stored after the search, so a stone never meets itself, and stored even when it
        // overlaps, so later stones are still compared with it.
        cells[home].push_back(static_cast<std::uint32_t>(i));
    }
    return counts;
}

std::expected<LayoutDiagnostics, std::string> run_layout_diagnostics(const DiagnosticsRequest& request,
                                                                     const CancelFlag& cancel) {
    if (request.contract != kLayoutDiagnosticsContract || request.points.size() > kMaxDiagnosticPoints)
        return std::unexpected(std::string("Unsupported layout diagnostics contract"));
    if (is_cancelled(cancel)) return std::unexpected(std::string(kCancelled));
    const json empty = json::object();
    // `empty` lives as long as this function, so the reference stays valid when no settings were
    // given.
    const json& physical = request.physical ? *request.physical : empty;
    double values[6];
    // The order fixes the indexes used below and which bad field is reported first.
    const std::string_view names[6] = {"width", "height", "diameter", "holeExtra", "gap", "density"};
    for (std::size_t k = 0; k < 6; ++k) {
        auto v = read_layout_diagnostic_field(physical, names[k]);
        if (!v) return std::unexpected(std::move(v.error()));
        values[k] = *v;
    }
    const double width = values[0], height = values[1], gap = values[4], density = values[5];
    const double hole = values[2] + values[3];
    // Written as conditions that must hold, so a NaN fails them. The hole limits apply to the sum
    // of diameter and holeExtra.
    bool supported = width >= 10 && width <= 600 && height >= 10 && height <= 600 && hole >= 0.8 && hole <= 14 &&
                     gap >= 0.1 && gap <= 10 && density >= 10 && density <= 100;
    for (const PlanePoint& p : request.points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::fabs(p.x) > 1200 || std::fabs(p.y) > 1200)
            supported = false;
    }
    if (!supported) return std::unexpected(std::string("Unsupported finite layout diagnostic settings"));

    const double radius = hole / 2;
    LayoutDiagnostics out;
    // The gap is at least 0.1 by now, so this is always hole + 0.1.
    const double legacy_required = hole + std::min(gap, 0.1);
    auto legacy = count_layout_conflicts(request.points, width, height, radius, hole, legacy_required, 0.001, cancel);
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    out.legacy = *legacy;

    // Lower density widens the spacing by the inverse square root: 25 gives a divisor of 0.5 and
    // doubles the distance, 100 leaves it unchanged.
    const double physical_required = (hole + effective_stone_gap(gap, hole)) / std::sqrt(density / 100);
    // The cell equals the required distance here, so the search covers one cell each way.
    auto counted = count_layout_conflicts(request.points, width, height, radius, physical_required,
                                          physical_required, 0.00005, cancel);
    if (!counted) return std::unexpected(std::move(counted.error()));
    out.physical = *counted;
    return out;
}

}  // namespace corv
