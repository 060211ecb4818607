/*
 * Turns a contour request into solver input and the solved stones into result JSON.
 * plan_contour_request refuses requests outside the supported limits and yields lengths in units
 * of 0.0001 mm; that plan sets the solver's frame and is used again by write_contour_result to
 * check and scale the stones. No state is kept between calls, and the first failing step ends the
 * run with its message. The cancel flag is read before planning, after the solve and during
 * serialization, and is handed to the solver as well.
 */
#include "contour/research_adapter.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "common/finite_range.hpp"
#include "common/json.hpp"

#include "contour/contour_numbers.hpp"
#include "contour/contour_units.hpp"

#include "common/exact_rounding.hpp"

namespace corv {
namespace {

using Clock = std::chrono::steady_clock;

std::string adapter_failure(std::string_view detail) { return "NextGen research adapter: " + std::string(detail); }

bool frame_side_ok(double mm) { return finite_within(mm, 10, 600); }

// Tells whether a length is a whole number of units, allowing 0.000001 unit of floating-point
// noise. 100.00005 mm is 1000000.5 units and fails whichever way it was rounded.
bool on_unit_grid(double mm, std::int64_t units) {
    return !(std::fabs(mm * 10000 - static_cast<double>(units)) > 0.000001);
}

struct HoleProfile {
    std::string_view name;
    double nominal;
};
// Nominal stone diameters in mm, without the hole allowance: SS8 at 2.4 with the 0.2 allowance
// means a 2.6 mm hole.
constexpr std::array<HoleProfile, 8> kHoleProfiles{{{"SS3", 1.4},
                                                    {"SS4", 1.6},
                                                    {"SS5", 1.8},
                                                    {"SS8", 2.4},
                                                    {"SS12", 3.1},
                                                    {"SS16", 3.9},
                                                    {"SS20", 4.7},
                                                    {"SS30", 6.4}}};

bool hole_supported(const ContourRequest& q) { return contour_hole_supported(q.sizeName, q.diameter, q.holeExtra); }

std::int64_t ceil_to_units(double v) { return saturating_to_i64(std::ceil(v)); }

const char* chain_kind_name(ChainKind kind) {
    switch (kind) {
        case ChainKind::closed_ring: return "closed_ring";
        case ChainKind::open_arc: return "open_arc";
        case ChainKind::medial: return "medial";
        case ChainKind::repair: return "repair";
        case ChainKind::bridge: return "bridge";
    }
    // Reached only for a value that is none of the enumerators above.
    return "closed_ring";
}

}  // namespace

bool contour_hole_supported(std::string_view size_name, double diameter, double hole_extra) {
    const double hole = diameter + hole_extra;
    // An exact comparison of doubles: the sum must round to the same double as the literal, as 2.0
    // + 0.2 does for 2.2. These two holes pass before the name is looked at.
    if (hole == 2.2 || hole == 3.0) return true;
    for (const HoleProfile& p : kHoleProfiles) {
        if (size_name == p.name) {
            // A matching name settles the answer. SS12 with 3.1 and 0.2 passes, while SS12 with
            // 3.2 and 0.2 is refused without trying another row.
            return std::fabs(diameter - p.nominal) < 0.000000001 && std::fabs(hole_extra - 0.2) < 0.000000001;
        }
    }
    return false;
}

// The order of the checks matters: the raster limits come before the products of its sides, and
// the finite test before the hole and pitch arithmetic. The scan over the label plane, the one
// check whose cost grows with the image, runs last.
std::expected<ContourAdapterPlan, std::string> plan_contour_request(const ContourRequest& q) {
    if (q.frameKind != 1 || q.rasterWidth < 1 || q.rasterWidth > 1000 || q.rasterHeight < 1 ||
        q.rasterHeight > 1000 || !frame_side_ok(q.frameWidthMm) || !frame_side_ok(q.frameHeightMm)) {
        return std::unexpected(adapter_failure("only bounded frames up to 1000 pixels"));
    }
    ContourAdapterPlan plan;
    plan.frame_w = round_to_units(q.frameWidthMm * 10000);
    plan.frame_h = round_to_units(q.frameHeightMm * 10000);
    // Pixels must be exactly square, so the two ratios are compared by cross-multiplying integers
    // instead of dividing. 100 x 50 mm at 400 x 200 pixels gives 1000000 * 200 = 500000 * 400 and
    // passes; 201 rows would not.
    if (!on_unit_grid(q.frameWidthMm, plan.frame_w) || !on_unit_grid(q.frameHeightMm, plan.frame_h) ||
        static_cast<i128>(plan.frame_w) * static_cast<i128>(q.rasterHeight) !=
            static_cast<i128>(plan.frame_h) * static_cast<i128>(q.rasterWidth)) {
        return std::unexpected(adapter_failure("anisotropic pixels require a separate exact geometry solver"));
    }
    // Comparisons with NaN are false, so a NaN density or gap would slip through the range tests
    // below without this explicit check.
    const bool finite = std::isfinite(q.diameter) && std::isfinite(q.holeExtra) && std::isfinite(q.gap) &&
                        std::isfinite(q.density) && std::isfinite(q.spaceX) && std::isfinite(q.spaceY);
    if (!finite || q.density < 10 || q.density > 100 || q.spaceX != 0 || q.spaceY != 0 || q.gap < 0.6 ||
        q.optionalPairs.has_value()) {
        return std::unexpected(adapter_failure("unsupported physical, single-color edge or spacing policy"));
    }
    if (!hole_supported(q)) return std::unexpected(adapter_failure("unsupported cutting hole profile"));
    const double hole = q.diameter + q.holeExtra;
    // Half the hole in units, hence 5000 rather than 10000: a 2.6 mm hole gives 13000.
    plan.hole_radius = round_to_units(5000 * hole);
    // Density scales stones per area, so spacing changes with its square root. A 2.6 mm hole with
    // a 0.9 mm gap at density 25 needs 3.5 / 0.5 = 7 mm, about 70000 units. Rounding up keeps the
    // pitch from falling below the requested spacing.
    plan.pitch = ceil_to_units((q.gap + hole) / std::sqrt(q.density / 100) * 10000);
    // The pitch may be at most 20 mm and must leave at least 0.6 mm between hole edges, tested on
    // the rounded integers that the solver receives.
    if (plan.pitch > 200000 || static_cast<i128>(plan.pitch) < 2 * static_cast<i128>(plan.hole_radius) + 6000) {
        return std::unexpected(adapter_failure("unsupported pitch"));
    }
    const std::uint64_t pixels = q.rasterWidth * q.rasterHeight;
    bool partition = q.labels.size() == pixels && q.mask.size() == pixels;
    // The size test above guards the indexing, and the loop ends at the first pixel that breaks
    // the rule.
    for (std::uint64_t i = 0; partition && i < pixels; ++i) {
        const std::uint8_t label = q.labels[i], m = q.mask[i];
        // Labels run from 0 to 16, and 0 must appear exactly where the mask is 0.
        partition = label <= 16 && m <= 1 && (label != 0) == (m != 0);
    }
    if (!partition) return std::unexpected(adapter_failure("native label plane must partition all foreground"));
    return plan;
}

std::expected<nlohmann::json, std::string> write_contour_result(const ContourRequest& request,
                                                                const ContourAdapterPlan& plan,
                                                                const ContourSolveOutput& output,
                                                                const std::atomic<bool>* cancel,
                                                                std::chrono::steady_clock::time_point start) {
    const std::int64_t r = plan.hole_radius;
    // A centre must lie at least one hole radius inside all four frame edges. A single stone
    // outside fails the whole result; it is not dropped or moved.
    for (const ResearchStone& s : output.stones) {
        const bool inside = static_cast<i128>(s.x) >= r && static_cast<i128>(s.x) <= static_cast<i128>(plan.frame_w) - r &&
                            static_cast<i128>(s.y) >= r && static_cast<i128>(s.y) <= static_cast<i128>(plan.frame_h) - r;
        if (!inside) return std::unexpected(adapter_failure("rectangle geometry exceeded original frame"));
    }
    if (cancel_requested(cancel)) return std::unexpected(adapter_failure("cancelled after generation"));
    if (output.stones.size() > kContourStoneLimit) {
        return std::unexpected(adapter_failure("stone count exceeds editor limit"));
    }
    std::uint64_t perimeter = 0;
    // Row 0 means perimeter here and in placementRole below; both tests must agree or the counts
    // in the metrics would not match the stones.
    for (const ResearchStone& s : output.stones) perimeter += s.row == 0 ? 1 : 0;
    nlohmann::json stones = nlohmann::json::array();
    stones.get_ref<nlohmann::json::array_t&>().reserve(output.stones.size());
    for (const ResearchStone& s : output.stones) {
        if (cancel_requested(cancel)) return std::unexpected(adapter_failure("cancelled during serialization"));
        nlohmann::json stone = nlohmann::json::object();
        stone["x"] = static_cast<double>(s.x) / 10000;
        stone["y"] = static_cast<double>(s.y) / 10000;
        stone["color"] = 0;
        stone["placementRole"] = s.row == 0 ? "perimeter" : "region";
        stone["researchRegion"] = static_cast<std::uint64_t>(s.region);
        stone["researchRow"] = static_cast<std::int64_t>(s.row);
        stone["researchRing"] = s.ring;
        stone["researchChainKind"] = chain_kind_name(s.chain_kind);
        stones.push_back(std::move(stone));
    }
    nlohmann::json result = nlohmann::json::object();
    result["stones"] = std::move(stones);
    result["palette"] = request.palette;
    result["w"] = request.rasterWidth;
    result["h"] = request.rasterHeight;
    result["outlineWarning"] =
        output.skipped > 0 ? "Some source regions cannot fit fully contained cutting holes under the research policy."
                           : "";
    nlohmann::json metrics = nlohmann::json::object();
    metrics["mode"] = "contour";
    metrics["researchAlgorithm"] = "gm06-v5-final-native-rect-v1";
    metrics["requiredSpacing"] = static_cast<double>(plan.pitch) / 10000;
    metrics["perimeterCount"] = perimeter;
    metrics["regionCount"] = static_cast<std::uint64_t>(output.stones.size()) - perimeter;
    metrics["interiorCount"] = 0;
    metrics["certifiedSkippedRegions"] = output.skipped;
    // The time covers the solve, the checks and the building of the stone array, because start was
    // taken before the solve.
    metrics["nativeKernelMs"] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    result["geometryMetrics"] = std::move(metrics);
    return result;
}

std::expected<nlohmann::json, std::string> run_nextgen_research_adapter_using(const ContourRequest& request,
                                                                              const std::atomic<bool>* cancel,
                                                                              unsigned budget) {
    if (cancel_requested(cancel)) return std::unexpected(adapter_failure("cancelled before generation"));
    const auto plan = plan_contour_request(request);
    if (!plan) return std::unexpected(plan.error());
    // Taken after planning, so the reported time leaves out the request checks.
    const auto start = Clock::now();
    const ContourFrame frame{request.rasterWidth, request.rasterHeight, plan->frame_w, plan->frame_h,
                             plan->hole_radius, plan->pitch};
    const auto output = solve_gm06_er02_c2_using(request.labels, frame, cancel, budget);
    // A solver error is passed on as it came, without the adapter's prefix.
    if (!output) return std::unexpected(output.error());
    return write_contour_result(request, *plan, *output, cancel, start);
}

std::expected<nlohmann::json, std::string> run_nextgen_research_adapter(const ContourRequest& request,
                                                                        const std::atomic<bool>* cancel) {
    return run_nextgen_research_adapter_using(request, cancel, contour_worker_count());
}

}  // namespace corv
