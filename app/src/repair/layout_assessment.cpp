/*
 * Judges stones by their spacing, the frame and the source outline. Both entry paths, the full
 * reply and the counts-only check, read the same numbers, obtain the outline through the same
 * helper and run the same scan, so they apply identical rules; only the findings object handed to
 * the scan differs. The outline can be shared between calls: the first successful read stores it
 * and later calls reuse it. Settings and radii are read before the scan, because the scan sizes
 * its grid from the largest radius.
 */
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
#include "filled/field_fill_model.hpp"
#include "repair/repair_rules.hpp"
#include "repair/repair_stone_index.hpp"
#include "repair/ring_crossings.hpp"
#include "repair/smart_repair_source.hpp"
#include "repair/stone_cell_grid.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Slack in millimetres that keeps rounding from turning an exact fit into a violation: a pair that
// needs 3.6 is reported only below 3.5998.
constexpr double kAssessTolerance = 0.0002;
// Neighbours are gathered out to this many grid cells. One cell is already the largest distance
// any pair can require, so the extra reach serves the nearest-distance statistic and the stray
// test, not the violations.
constexpr double kNeighbourReachCells = 2.5;
// In pitches: a nearest neighbour at or beyond this distance is left out of the spacing
// statistics, so isolated stones do not distort them.
constexpr double kSpacingSampleLimit = 1.65;
constexpr double kContourBand = 0.5;

// The outline of the request: each path an array of at least 3 points within +-1200 mm, within
// the path and point budgets. Null without a non-empty "paths" array.
std::expected<std::unique_ptr<SourcePaths>, std::string> read_assess_outline(const json& source, double pitch) {
    // A null pointer is a success here and means there is no outline to judge by; only malformed
    // or oversized paths fail.
    const json* paths = member(source, "paths");
    if (paths == nullptr || !paths->is_array() || paths->empty()) return nullptr;
    if (paths->size() > kMaxSourcePaths) return fail("Smart Repair source path budget exceeded");
    std::vector<PlaneRing> rings;
    rings.reserve(paths->size());
    std::size_t total = 0;
    for (const json& path : *paths) {
        if (!path.is_array()) return fail("Unsupported Smart Repair source path");
        if (path.size() < 3) return fail("Unsupported short Smart Repair source path");
        // The running total is checked before the ring reserves memory, so a path over the budget
        // is refused without allocating for it.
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
    // The pitch is passed to the segment index, so an outline kept for several assessments stays
    // built for the pitch of the one that read it.
    return std::make_unique<SourcePaths>(SourcePaths{build_segment_index(rings, pitch), build_ring_crossings(rings)});
}

// The physical numbers an assessment judges by, read from the request's settings.
struct AssessNumbers {
    double width = 0.0;
    double height = 0.0;
    double gap = 0.0;
    double r0 = 0.0;
    double scale = 1.0;
    double pitch = 0.0;
    double detail_factor = 0.0;
};

std::expected<AssessNumbers, std::string> read_assess_numbers(const json& settings) {
    const auto numbers = read_repair_physical_numbers(settings);
    if (!numbers) return fail(numbers.error());
    const auto detail = read_number_setting(settings, "detail", 65.0);
    if (!detail) return fail(detail.error());
    if (auto in_range = check_repair_physical_ranges(*numbers); !in_range) return fail(in_range.error());
    AssessNumbers out;
    out.width = numbers->width;
    out.height = numbers->height;
    out.gap = numbers->gap;
    out.r0 = (numbers->diameter + numbers->hole_extra) / 2.0;
    out.scale = std::sqrt(numbers->density / 100.0);
    out.pitch = (numbers->diameter + numbers->hole_extra + out.gap) / out.scale;
    out.detail_factor = 0.3 + 0.7 * *detail / 100.0;
    return out;
}

// The outline an assessment judges by: the shared one when already read, otherwise read from
// `source` (and left in `shared`, or in `own`).
std::expected<const SourcePaths*, std::string> assessment_outline(const json& source, double pitch,
                                                                 RepairAssessOutline* shared,
                                                                 std::unique_ptr<SourcePaths>& own) {
    // The read flag decides, not the pointer: a source without paths is stored as read with null
    // paths, so it is not read again. A failed read leaves the flag clear.
    if (shared != nullptr && shared->read) return shared->paths.get();
    auto outline = read_assess_outline(source, pitch);
    if (!outline) return std::unexpected(std::move(outline.error()));
    own = std::move(*outline);
    // The raw pointer is taken before the move, which empties `own` but leaves the object where it
    // is. The result is borrowed, so `own` or `shared` must outlive its use.
    const SourcePaths* paths = own.get();
    if (shared != nullptr) {
        shared->paths = std::move(own);
        shared->read = true;
    }
    return paths;
}

// Whether the centre lies where the traced field reaches its level, sampled as the filled engine
// samples its fields, so a centre that engine may place is inside.
bool inside_traced_interior(const SourceInterior& interior, PlanePoint p) {
    // The raster must match its stated dimensions before it is sampled. The negated comparisons
    // also turn away a NaN frame size, which would otherwise reach the divisions below.
    if (interior.width < 2 || interior.height < 2 || interior.distance.size() != interior.width * interior.height ||
        !(interior.frame_width > 0.0) || !(interior.frame_height > 0.0)) {
        return false;
    }
    // The sampler clamps to the raster: past the source's own frame (a frame larger than the
    // source's) it would read the edge pixels, which a design touching the edge fills.
    if (!(0.0 <= p.x && p.x <= interior.frame_width && 0.0 <= p.y && p.y <= interior.frame_height)) return false;
    const RasterSampler sampler =
        raster_sampler(interior.width, interior.height, static_cast<double>(interior.width) / interior.frame_width,
                       static_cast<double>(interior.height) / interior.frame_height);
    return sample_raster_bilinear(interior.distance, sampler, p.x, p.y) >= interior.level;
}

// These totals are not capped, unlike the lists in the reply. When `complete` is false they cover
// only the stones scanned before the budget ran out.
struct AssessCounts {
    bool complete = true;
    std::uint64_t neighbour_tests = 0;
    std::uint64_t collisions = 0;
    std::uint64_t spacing_violations = 0;
    std::uint64_t boundary_violations = 0;
};

// Takes no findings: for a check that needs only the counts.
struct NoFindings {
    // The empty bodies let the counts-only check share the scan's template without building any
    // JSON.
    void invalid(std::size_t) {}
    void nearest(double) {}
    void pair(std::size_t, std::size_t, double, double, bool) {}
    void stray(std::size_t) {}
    void contour(double) {}
    void boundary(std::size_t, const char*) {}
};

// Every valid stone against its neighbours within the reach (each pair once), the frame and the
// outline (a stone whose `held` is clear only the frame), until the neighbour budget runs out;
// `findings` hears what the reply lists.
template <class Findings>
std::expected<AssessCounts, std::string> scan_layout(const AssessNumbers& k, const std::vector<PlanePoint>& centre,
                                                     const std::vector<std::uint8_t>& valid,
                                                     const std::vector<double>& radius,
                                                     const std::vector<std::uint8_t>& held, double r_max,
                                                     const SourcePaths* paths, const SourceInterior* interior,
                                                     const CancelFlag& cancel, Findings& findings) {
    const double g = k.gap;
    const double s = k.scale;
    // With r_max as the largest radius, no pair can need more than (2 * r_max + g) / s, so every
    // violating pair lies within one cell length and well inside the reach. Passing an r_max below
    // some stone's radius would break that.
    const double cell = (2.0 * r_max + g) / s;
    const double reach = kNeighbourReachCells * cell;
    const StoneCellGrid grid(centre, valid, cell);
    AssessCounts counts;
    std::vector<std::pair<std::size_t, double>> neighbours;
    const std::size_t n = centre.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (is_cancelled(cancel)) return fail("Smart Repair assessment cancelled");
        if (!valid[i]) {
            findings.invalid(i);
            continue;
        }
        const PlanePoint p = centre[i];
        neighbours.clear();
        grid.for_each_candidate(p, reach, [&](std::size_t j) {
            // The grid offers candidates, not confirmed neighbours: the stone itself is skipped
            // and the exact distance decides.
            if (j == i) return;
            const double d = safe_hypot(p.x - centre[j].x, p.y - centre[j].y);
            if (d <= reach) neighbours.emplace_back(j, d);
        });
        // Both stones of a close pair count it, so one pair costs two tests. The check runs before
        // stone i is judged: on overflow that stone and all later ones go unreported, and the
        // returned total is above the budget.
        counts.neighbour_tests += neighbours.size();
        if (counts.neighbour_tests > kAssessNeighbourBudget) {
            counts.complete = false;
            break;
        }
        // Stays infinite when there are no neighbours; a receiver has to filter that out.
        double nearest = std::numeric_limits<double>::infinity();
        for (const auto& [j, d] : neighbours) nearest = std::min(nearest, d);
        findings.nearest(nearest);
        for (const auto& [j, d] : neighbours) {
            // Skipping lower indexes reports each pair once, from its lower stone. The nearest
            // distance above must still look at all neighbours, which is why it has its own loop.
            if (j <= i) continue;
            // Density scales the whole requirement, gap included, while a collision compares the
            // bare radii. With two radii of 1.6, gap 0.4 and scale 1, the need is 3.6: a distance
            // of 3.5 is a spacing violation, 3.1 is a collision, and 3.5999 passes within the
            // tolerance.
            const double need = (radius[i] + radius[j] + g) / s;
            if (!(d < need - kAssessTolerance)) continue;
            const bool collision = d < radius[i] + radius[j] - kAssessTolerance;
            ++(collision ? counts.collisions : counts.spacing_violations);
            findings.pair(i, j, d, need, collision);
        }
        if (neighbours.empty()) findings.stray(i);
        const double r = radius[i];
        // The whole hole must fit, not just its centre, and no tolerance applies: radius 1.6 in a
        // width of 100 allows x from 1.6 to 98.4.
        const bool in_frame = r <= p.x && p.x <= k.width - r && r <= p.y && p.y <= k.height - r;
        const char* violation = nullptr;
        if (paths == nullptr) {
            if (!in_frame) violation = "workspace";
        } else {
            const SegmentHit hit = nearest_segment_point(paths->segments, p.x, p.y);
            // Without a hit the distance is infinite, so only ring containment can put the centre
            // on the outline, and the contour statistic skips the stone.
            const double dc = hit.found ? hit.distance : std::numeric_limits<double>::infinity();
            bool outline_ok = true;
            if (held[i]) {
                // A centre marginally outside the rings still counts as on the outline when it is
                // within the tolerance of a segment.
                const bool on_outline = rings_contain(paths->crossings, p.x, p.y) || !(dc > kAssessTolerance);
                const bool interior_only =
                    !on_outline && interior != nullptr && inside_traced_interior(*interior, p);
                outline_ok = on_outline || interior_only;
                // Off the smoothed outline, dc runs outward: the traced interior vouches for the centre
                // alone, with no clearance inside the outline for a stone larger than the settings' size.
                const double depth = interior_only ? 0.0 : dc;
                // Stones up to r0 need only their centre inside. A larger one needs clearance for
                // part of its extra radius: with r0 1.6, radius 2.0 and factor 0.755 that is
                // 0.302. A centre vouched for by the traced interior alone has depth 0 and fails
                // this.
                if (outline_ok && r > k.r0) outline_ok = depth + kAssessTolerance >= k.detail_factor * (r - k.r0);
            }
            // At most one violation is recorded per stone, and the frame takes precedence over the
            // outline.
            if (!in_frame) violation = "workspace";
            else if (!outline_ok) violation = "source boundary";
            // Applies on both sides of the outline and to stones not held to it, since it measures
            // how closely stones follow the contour rather than judging them.
            if (dc < kContourBand * k.pitch) findings.contour(dc);
        }
        if (violation != nullptr) {
            ++counts.boundary_violations;
            findings.boundary(i, violation);
        }
    }
    return counts;
}

// The reply's lists and statistics, kept as the scan reports them.
struct ReplyFindings {
    // Must be set before the scan, because the sample filter and the relative deviations both use
    // it.
    double pitch = 0.0;
    std::uint64_t invalid_count = 0;
    json pairs = json::array();
    json boundary_list = json::array();
    json invalid_list = json::array();
    std::vector<std::uint64_t> strays;
    std::vector<double> samples;
    double contour_sum = 0.0;
    std::uint64_t contour_count = 0;

    void invalid(std::size_t i) {
        ++invalid_count;
        if (invalid_list.size() < kAssessFindingLimit) invalid_list.push_back(static_cast<std::uint64_t>(i));
    }
    void nearest(double d) {
        // Stores the deviation as a fraction of the pitch: at pitch 4.0 a nearest distance of 4.2
        // gives 0.05, and distances from 6.6 up are dropped. The finite test removes stones with
        // no neighbour in reach.
        if (std::isfinite(d) && d < kSpacingSampleLimit * pitch) samples.push_back((d - pitch) / pitch);
    }
    void pair(std::size_t i, std::size_t j, double d, double need, bool collision) {
        if (pairs.size() < kAssessFindingLimit) {
            pairs.push_back(json{{"a", static_cast<std::uint64_t>(i)},
                                 {"b", static_cast<std::uint64_t>(j)},
                                 {"distance", finite_or_null(d)},
                                 {"required", finite_or_null(need)},
                                 {"kind", collision ? "collision" : "spacing"}});
        }
    }
    void stray(std::size_t i) { strays.push_back(i); }
    void contour(double dc) {
        contour_sum += dc;
        ++contour_count;
    }
    void boundary(std::size_t i, const char* violation) {
        if (boundary_list.size() < kAssessFindingLimit) {
            boundary_list.push_back(json{{"id", static_cast<std::uint64_t>(i)}, {"kind", violation}});
        }
    }
};

// Shared body of the two JSON entry points; `shared`, `readings` and `interior` may each be null.
// Any failure returns before `readings` is written, so the caller's copy is then untouched.
std::expected<json, std::string> assess_with_outline(const RepairAssessRequest& request, RepairAssessOutline* shared,
                                                     RepairAssessReadings* readings,
                                                     const SourceInterior* interior = nullptr) {
    if (request.schema != 1 || request.algorithm != kRepairAssessAlgorithm || request.stones.size() > kMaxRepairStones) {
        return fail("Unsupported Smart Repair assess contract");
    }
    const auto numbers = read_assess_numbers(request.settings);
    if (!numbers) return fail(numbers.error());
    const double pitch = numbers->pitch;

    const std::size_t n = request.stones.size();
    std::vector<PlanePoint> centre(n);
    std::vector<std::uint8_t> valid(n, 0);
    std::vector<double> radius(n, 0.0);
    std::vector<std::uint8_t> held(n, 1);
    double r_max = numbers->r0;
    for (std::size_t i = 0; i < n; ++i) {
        if (const auto p = read_repair_point(request.stones[i])) {
            centre[i] = *p;
            valid[i] = 1;
        }
        held[i] = held_to_ink(interior, request.stones[i]);
        // The radius is read even when the centre is not valid, so a bad hole size fails the whole
        // assessment, whereas a bad centre is only listed as a finding.
        const auto r = repair_hole_radius(request.stones[i], request.settings);
        if (!r) return fail(r.error());
        radius[i] = *r;
        r_max = std::max(r_max, *r);
    }

    // Declared in this scope so that an outline that is not shared stays alive through the scan,
    // which uses a borrowed pointer to it.
    std::unique_ptr<SourcePaths> own_outline;
    const auto paths = assessment_outline(request.source, pitch, shared, own_outline);
    if (!paths) return std::unexpected(std::move(paths.error()));

    ReplyFindings found;
    found.pitch = pitch;
    const auto counts = scan_layout(*numbers, centre, valid, radius, held, r_max, *paths,
                                    *paths != nullptr ? interior : nullptr, request.cancel, found);
    if (!counts) return std::unexpected(std::move(counts.error()));
    const bool complete = counts->complete;
    const std::uint64_t neighbour_tests = counts->neighbour_tests;
    const std::uint64_t collisions = counts->collisions, spacing_violations = counts->spacing_violations,
                        boundary_violations = counts->boundary_violations, invalid_count = found.invalid_count;
    json& pairs = found.pairs;
    json& boundary = found.boundary_list;
    json& invalid = found.invalid_list;
    const std::vector<std::uint64_t>& strays = found.strays;
    const std::vector<double>& samples = found.samples;
    const double contour_sum = found.contour_sum;
    const std::uint64_t contour_count = found.contour_count;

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
        // The RMS measures distance from the pitch itself, the deviation measures scatter around
        // the mean. At pitch 4.0, nearest distances 4.2 and 4.6 give samples 0.05 and 0.15, hence
        // an RMS of about 0.447 and a deviation of 0.2. Without samples both stay 0.
        rms = pitch * std::sqrt(squares / count);
        deviation = pitch * std::sqrt(spread / count);
    }
    // Stays JSON null when no stone lies within the contour band, which keeps "nothing measured"
    // distinct from a deviation of 0.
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

    // The vectors are given away here, so this has to follow the scan and every step that can
    // fail; nothing below may read them.
    if (readings != nullptr) *readings = {std::move(centre), std::move(valid), std::move(radius), std::move(held)};

    json stray_list = json::array();
    for (std::size_t k = 0; k < strays.size() && k < kAssessStrayLimit; ++k) stray_list.push_back(strays[k]);
    // Reaching a cap is enough to set this, and so is a scan stopped by the budget. The shortened
    // stray list does not set it; the suspectedStrays metric holds the full number.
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

// Passes no traced interior, so a centre off the outline has nothing else to vouch for it.
std::expected<json, std::string> assess_smart_repair(const RepairAssessRequest& request) {
    return assess_with_outline(request, nullptr, nullptr);
}

std::expected<json, std::string> assess_repair_layout(std::span<const json> stones, const SmartRepairSettings& settings,
                                                      const json& run_settings, RepairAssessOutline* outline,
                                                      RepairAssessReadings* readings) {
    RepairAssessRequest request;
    request.stones = stones;
    // Only the options are taken from the session here; the radius and physical numbers are read
    // from them again on each call.
    request.settings = settings.options;
    // The source's paths are copied only for an assessment that reads them.
    if (outline == nullptr || !outline->read) {
        const json* paths = settings.source.model != nullptr ? member(*settings.source.model, "paths") : nullptr;
        // Absent paths become JSON null, which the outline reader treats as having no outline.
        request.source = json{{"paths", paths != nullptr ? *paths : json()}};
    }
    request.protection = run_settings;
    request.cancel = settings.cancel;
    return assess_with_outline(request, outline, readings, settings.source.interior.get());
}

// The scan indexes the other vectors by position in `centre`, so all four must have the same
// length and order.
std::expected<RepairGeometryCounts, std::string> assess_repair_geometry(const std::vector<PlanePoint>& centre,
                                                                      const std::vector<std::uint8_t>& valid,
                                                                      const std::vector<double>& radius,
                                                                      const std::vector<std::uint8_t>& held,
                                                                      const SmartRepairSettings& settings,
                                                                      RepairAssessOutline* outline) {
    if (centre.size() > kMaxRepairStones) return fail("Unsupported Smart Repair assess contract");
    const auto numbers = read_assess_numbers(settings.options);
    if (!numbers) return fail(numbers.error());
    double r_max = numbers->r0;
    for (const double r : radius) {
        // Checked before the maximum is taken, so an unusable radius cannot reach the cell size of
        // the grid. This covers stones whose centre is not valid as well.
        if (!usable_hole_diameter(2.0 * r)) return fail(kInvalidHoleDiameter);
        r_max = std::max(r_max, r);
    }
    // Left null when the shared outline has already been read, because the helper then returns it
    // without looking at the source.
    json source;
    if (outline == nullptr || !outline->read) {
        const json* paths = settings.source.model != nullptr ? member(*settings.source.model, "paths") : nullptr;
        source = json{{"paths", paths != nullptr ? *paths : json()}};
    }
    std::unique_ptr<SourcePaths> own_outline;
    const auto paths = assessment_outline(source, numbers->pitch, outline, own_outline);
    if (!paths) return std::unexpected(std::move(paths.error()));
    NoFindings none;
    const auto counts = scan_layout(*numbers, centre, valid, radius, held, r_max, *paths,
                                    *paths != nullptr ? settings.source.interior.get() : nullptr, settings.cancel, none);
    if (!counts) return std::unexpected(std::move(counts.error()));
    return RepairGeometryCounts{counts->complete, counts->collisions, counts->spacing_violations,
                                counts->boundary_violations};
}

// Suspected strays are not part of the sum. For a reply whose scan stopped early, the sum covers
// only what was counted until then.
double unresolved_problem_count(const json& reply) {
    const json& metrics = member_or_null(reply, "metrics");
    return number_field_or_zero(metrics, "collisions") + number_field_or_zero(metrics, "spacingViolations") +
           number_field_or_zero(metrics, "boundaryViolations") + number_field_or_zero(metrics, "invalidCoordinates");
}

}  // namespace corv
