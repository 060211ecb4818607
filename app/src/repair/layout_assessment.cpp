#include "repair/layout_assessment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/failure.hpp"
#include "common/geometry_indexes.hpp"
#include "common/int128.hpp"
#include "common/json_access.hpp"
#include "common/safe_hypot.hpp"
#include "repair/repair_rules.hpp"
#include "repair/repair_stone_index.hpp"
#include "repair/ring_crossings.hpp"
#include "repair/stone_cell_grid.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr double kAssessTolerance = 0.0002;
constexpr double kNeighbourReachCells = 2.5;
constexpr double kSpacingSampleLimit = 1.65;
constexpr double kContourBand = 0.5;

// The outline of the request: each path an array of at least 3 points within +-1200 mm, within
// the path and point budgets. Null without a non-empty "paths" array.
std::expected<std::unique_ptr<SourcePaths>, std::string> read_assess_outline(const json& source, double pitch) {
    const json* paths = member(source, "paths");
    if (paths == nullptr || !paths->is_array() || paths->empty()) return nullptr;
    if (paths->size() > kMaxSourcePaths) return fail("Smart Repair source path budget exceeded");
    std::vector<PlaneRing> rings;
    rings.reserve(paths->size());
    std::size_t total = 0;
    for (const json& path : *paths) {
        if (!path.is_array()) return fail("Unsupported Smart Repair source path");
        if (path.size() < 3) return fail("Unsupported short Smart Repair source path");
        total += path.size();
        if (total > kMaxSourcePathPoints) return fail("Smart Repair source segment budget exceeded");
        PlaneRing ring;
        ring.reserve(path.size());
        for (const json& point : path) {
            const auto p = read_repair_point(point);
            if (!p || std::fabs(p->x) > kMaxAssessPathCoordinate || std::fabs(p->y) > kMaxAssessPathCoordinate) {
                return fail(
                    "Unsupported Smart Repair point;invalid-coordinate analysis requires its explicit contract");
            }
            ring.push_back(*p);
        }
        rings.push_back(std::move(ring));
    }
    return std::make_unique<SourcePaths>(SourcePaths{build_segment_index(rings, pitch), build_ring_crossings(rings)});
}

std::expected<json, std::string> assess_with_outline(const RepairAssessRequest& request, RepairAssessOutline* shared) {
    if (request.schema != 1 || request.algorithm != kRepairAssessAlgorithm || request.stones.size() > kMaxRepairStones) {
        return fail("Unsupported Smart Repair assess contract");
    }
    const auto numbers = read_repair_physical_numbers(request.settings);
    if (!numbers) return fail(numbers.error());
    const auto detail = read_number_setting(request.settings, "detail", 65.0);
    if (!detail) return fail(detail.error());
    if (auto in_range = check_repair_physical_ranges(*numbers); !in_range) return fail(in_range.error());
    const double width = numbers->width;
    const double height = numbers->height;
    const double g = numbers->gap;
    const double r0 = (numbers->diameter + numbers->hole_extra) / 2.0;
    const double s = std::sqrt(numbers->density / 100.0);
    const double pitch = (numbers->diameter + numbers->hole_extra + g) / s;

    const std::size_t n = request.stones.size();
    std::vector<PlanePoint> centre(n);
    std::vector<std::uint8_t> valid(n, 0);
    std::vector<double> radius(n, 0.0);
    double r_max = r0;
    for (std::size_t i = 0; i < n; ++i) {
        if (const auto p = read_repair_point(request.stones[i])) {
            centre[i] = *p;
            valid[i] = 1;
        }
        const auto r = repair_hole_radius(request.stones[i], request.settings);
        if (!r) return fail(r.error());
        radius[i] = *r;
        r_max = std::max(r_max, *r);
    }
    const double cell = (2.0 * r_max + g) / s;
    const double reach = kNeighbourReachCells * cell;
    const StoneCellGrid grid(centre, valid, cell);

    std::unique_ptr<SourcePaths> own_outline;
    const SourcePaths* paths = nullptr;
    if (shared != nullptr && shared->read) {
        paths = shared->paths.get();
    } else {
        auto outline = read_assess_outline(request.source, pitch);
        if (!outline) return std::unexpected(std::move(outline.error()));
        own_outline = std::move(*outline);
        paths = own_outline.get();
        if (shared != nullptr) {
            shared->paths = std::move(own_outline);
            shared->read = true;
        }
    }

    bool complete = true;
    std::uint64_t neighbour_tests = 0;
    std::uint64_t collisions = 0, spacing_violations = 0, boundary_violations = 0, invalid_count = 0;
    json pairs = json::array();
    json boundary = json::array();
    json invalid = json::array();
    std::vector<std::uint64_t> strays;
    std::vector<double> samples;
    double contour_sum = 0.0;
    std::uint64_t contour_count = 0;
    std::vector<std::pair<std::size_t, double>> neighbours;
    const double detail_factor = 0.3 + 0.7 * *detail / 100.0;

    for (std::size_t i = 0; i < n; ++i) {
        if (is_cancelled(request.cancel)) return fail("Smart Repair assessment cancelled");
        if (!valid[i]) {
            ++invalid_count;
            if (invalid.size() < kAssessFindingLimit) invalid.push_back(static_cast<std::uint64_t>(i));
            continue;
        }
        const PlanePoint p = centre[i];
        neighbours.clear();
        grid.for_each_candidate(p, reach, [&](std::size_t j) {
            if (j == i) return;
            const double d = safe_hypot(p.x - centre[j].x, p.y - centre[j].y);
            if (d <= reach) neighbours.emplace_back(j, d);
        });
        neighbour_tests += neighbours.size();
        if (neighbour_tests > kAssessNeighbourBudget) {
            complete = false;
            break;
        }
        double nearest = std::numeric_limits<double>::infinity();
        for (const auto& [j, d] : neighbours) nearest = std::min(nearest, d);
        if (std::isfinite(nearest) && nearest < kSpacingSampleLimit * pitch) samples.push_back((nearest - pitch) / pitch);
        for (const auto& [j, d] : neighbours) {
            if (j <= i) continue;
            const double need = (radius[i] + radius[j] + g) / s;
            if (!(d < need - kAssessTolerance)) continue;
            const bool collision = d < radius[i] + radius[j] - kAssessTolerance;
            ++(collision ? collisions : spacing_violations);
            if (pairs.size() < kAssessFindingLimit) {
                pairs.push_back(json{{"a", static_cast<std::uint64_t>(i)},
                                     {"b", static_cast<std::uint64_t>(j)},
                                     {"distance", finite_or_null(d)},
                                     {"required", finite_or_null(need)},
                                     {"kind", collision ? "collision" : "spacing"}});
            }
        }
        if (neighbours.empty()) strays.push_back(i);
        const double r = radius[i];
        const bool in_frame = r <= p.x && p.x <= width - r && r <= p.y && p.y <= height - r;
        const char* violation = nullptr;
        if (paths == nullptr) {
            if (!in_frame) violation = "workspace";
        } else {
            const SegmentHit hit = nearest_segment_point(paths->segments, p.x, p.y);
            const double dc = hit.found ? hit.distance : std::numeric_limits<double>::infinity();
            bool outline_ok = rings_contain(paths->crossings, p.x, p.y) || !(dc > kAssessTolerance);
            if (outline_ok && r > r0) outline_ok = dc + kAssessTolerance >= detail_factor * (r - r0);
            if (!in_frame) violation = "workspace";
            else if (!outline_ok) violation = "source boundary";
            if (dc < kContourBand * pitch) {
                contour_sum += dc;
                ++contour_count;
            }
        }
        if (violation != nullptr) {
            ++boundary_violations;
            if (boundary.size() < kAssessFindingLimit) {
                boundary.push_back(json{{"id", static_cast<std::uint64_t>(i)}, {"kind", violation}});
            }
        }
    }

    double rms = 0.0;
    double deviation = 0.0;
    if (!samples.empty()) {
        const auto count = static_cast<double>(samples.size());
        double squares = 0.0;
        double sum = 0.0;
        for (const double v : samples) {
            squares += v * v;
            sum += v;
        }
        const double mean = sum / count;
        double spread = 0.0;
        for (const double v : samples) spread += (v - mean) * (v - mean);
        rms = pitch * std::sqrt(squares / count);
        deviation = pitch * std::sqrt(spread / count);
    }
    json contour;
    if (contour_count > 0) {
        const double mean = contour_sum / static_cast<double>(contour_count);
        if (std::isfinite(mean)) contour = mean;
    }

    std::uint64_t protected_count = 0;
    for (const json& stone : request.stones) {
        const auto fixed = read_stone_protection(stone, request.protection);
        if (!fixed) return fail(fixed.error());
        if (*fixed) ++protected_count;
    }

    json stray_list = json::array();
    for (std::size_t k = 0; k < strays.size() && k < kAssessStrayLimit; ++k) stray_list.push_back(strays[k]);
    const bool truncated = !complete || pairs.size() >= kAssessFindingLimit || boundary.size() >= kAssessFindingLimit ||
                           invalid.size() >= kAssessFindingLimit;
    json metrics = {{"total", static_cast<std::uint64_t>(n)},
                    {"collisions", collisions},
                    {"spacingViolations", spacing_violations},
                    {"boundaryViolations", boundary_violations},
                    {"invalidCoordinates", invalid_count},
                    {"suspectedStrays", static_cast<std::uint64_t>(strays.size())},
                    {"spacingRMS", finite_or_null(rms)},
                    {"spacingDeviation", finite_or_null(deviation)},
                    {"contourDeviation", contour},
                    {"protected", protected_count}};
    return json{{"metrics", std::move(metrics)},
                {"pairs", std::move(pairs)},
                {"boundary", std::move(boundary)},
                {"invalid", std::move(invalid)},
                {"strays", std::move(stray_list)},
                {"complete", complete},
                {"neighborTests", neighbour_tests},
                {"neighborBudget", kAssessNeighbourBudget},
                {"truncated", truncated}};
}

}  // namespace

std::expected<json, std::string> assess_smart_repair(const RepairAssessRequest& request) {
    return assess_with_outline(request, nullptr);
}

std::expected<json, std::string> assess_repair_layout(std::span<const json> stones, const SmartRepairSettings& settings,
                                                      const json& run_settings, RepairAssessOutline* outline) {
    RepairAssessRequest request;
    request.stones = stones;
    request.settings = settings.options;
    // The source's paths are copied only for an assessment that reads them.
    if (outline == nullptr || !outline->read) {
        const json* paths = settings.source.model != nullptr ? member(*settings.source.model, "paths") : nullptr;
        request.source = json{{"paths", paths != nullptr ? *paths : json()}};
    }
    request.protection = run_settings;
    request.cancel = settings.cancel;
    return assess_with_outline(request, outline);
}

double unresolved_problem_count(const json& reply) {
    const json& metrics = member_or_null(reply, "metrics");
    return number_field_or_zero(metrics, "collisions") + number_field_or_zero(metrics, "spacingViolations") +
           number_field_or_zero(metrics, "boundaryViolations") + number_field_or_zero(metrics, "invalidCoordinates");
}

}  // namespace corv
