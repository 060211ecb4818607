#include "lettering/fit_assessment.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/finite_range.hpp"
#include "common/physical_settings.hpp"
#include "common/json.hpp"
#include "common/json_access.hpp"
#include "lettering/feature_support.hpp"
#include "lettering/fit_ink.hpp"
#include "lettering/fit_layout.hpp"
#include "lettering/fit_verdict.hpp"
#include "lettering/glyph_anatomy.hpp"
#include "lettering/glyph_fit_audit.hpp"
#include "lettering/glyph_study.hpp"
#include "lettering/lateral_resolution.hpp"
#include "lettering/lettering_measure.hpp"
#include "lettering/letter_separation.hpp"
#include "lettering/work_budget.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::size_t kFitBoxLimit = 4;
constexpr std::size_t kFitGlyphLimit = 100;
constexpr std::size_t kFitSampleLimit = 50'000;
// The slack a region may stick out of the frame, and the cutting circles out of the region.
constexpr double kEdgeSlackMM = 0.00001;

using Failure = std::unexpected<std::string>;

bool fit_spec_in_contract(const LetteringSpec& s) {
    return finite_within(s.co, -1, 1) && finite_within(s.si, -1, 1) && finite_within(s.size, 1, 250) &&
           finite_within(s.x, -600, 1200) && finite_within(s.y, -600, 1200);
}

bool region_in_contract(const Region& r, const PhysicalSettings& p) {
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height)) return false;
    return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x + r.width <= p.width + kEdgeSlackMM &&
           r.y + r.height <= p.height + kEdgeSlackMM;
}

bool fit_box_in_contract(const TextBox& b) {
    constexpr double kLimit = 100'000;
    for (double v : {b.width, b.ink_height, b.left, b.right, b.top, b.bottom}) {
        if (!finite_within(v, -kLimit, kLimit)) return false;
    }
    return true;
}

// At least 2 × 2 pixels and at most 3,000,000 in all, checked without multiplying first.
bool raster_size_in_limit(std::uint64_t width, std::uint64_t height) {
    return width >= 2 && height >= 2 && height <= kFitRasterPixelLimit && width <= kFitRasterPixelLimit / height;
}

double ink_figure(const json& object, std::string_view outer, std::string_view inner) {
    return number_or_nan(member_or_null(object, outer), inner);
}

std::expected<json, std::string> probe_indices(const FitRequest& request, WorkBudget& work) {
    if (!raster_size_in_limit(request.width, request.height)) {
        return Failure("Invalid fit probe dimensions");
    }
    if (!request.generated) return Failure("Missing fit probe glyphs");
    const json& generated = *request.generated;
    const json* points = member(generated, "points");
    if (points == nullptr || !points->is_array()) return Failure("Missing fit points");
    const SavedAudit audit = find_saved_audit(generated);
    if (!validate_saved_glyphs(audit.glyphs, json::array())) return Failure("Invalid fit probe diagnostics");

    std::vector<std::uint64_t> indices;
    for (const json& glyph : audit.glyphs) {
        auto parts = sample_glyph_anatomy(glyph, request.spec, request.physical.width, request.physical.height,
                                          request.width, request.height, work);
        if (!parts) return Failure(std::move(parts.error()));
        for (const PartSamples& part : *parts)
            for (const AnatomySample& s : part.samples) indices.push_back(s.index);
    }
    // The page reads and sends back each pixel once, in ascending order.
    std::ranges::sort(indices);
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    return json{{"indices", std::move(indices)}};
}

// The sampled pixels of a final call; the first sample outside the raster, of an oversized raster,
// or repeating an earlier index refuses them all.
std::expected<std::unordered_map<std::uint64_t, std::uint8_t>, std::string> sample_map(const FitRequest& request) {
    std::unordered_map<std::uint64_t, std::uint8_t> map;
    if (request.samples.empty()) return map;
    if (request.width < 2 || request.height < 2) return Failure("Invalid or duplicate fit alpha sample");
    const bool raster_fits = raster_size_in_limit(request.width, request.height);
    map.reserve(request.samples.size());
    for (const FitAlphaSample& s : request.samples) {
        if (!raster_fits || s.index >= request.width * request.height || !map.emplace(s.index, s.alpha).second) {
            return Failure("Invalid or duplicate fit alpha sample");
        }
    }
    return map;
}

// The "final" operation on R, up to and including the verdict.
std::expected<void, std::string> assess_final(const FitRequest& request, const json& measured, json& result,
                                              WorkBudget& work) {
    if (request.error) {
        result["reasons"].push_back(*request.error);
        return {};
    }
    if (!request.generated) return {};
    const json& generated = *request.generated;
    auto points = read_fit_points(member_or_null(generated, "points"));
    if (!points) return Failure(std::move(points.error()));
    const SavedAudit audit = find_saved_audit(generated);
    if (!validate_saved_glyphs(audit.glyphs, audit.counters)) {
        return Failure("Invalid saved glyph diagnostics for fit assessment");
    }

    std::unordered_map<std::uint64_t, std::uint8_t> samples;
    FitAlphaSource source{request.alpha, nullptr};
    if (!request.alpha.empty()) {
        if (!request.samples.empty()) return Failure("Ambiguous fit source transport");
    } else {
        auto map = sample_map(request);
        if (!map) return Failure(std::move(map.error()));
        samples = std::move(*map);
        source.samples = &samples;
    }
    auto evaluation = assess_feature_support(source, request.width, request.height, request.spec, request.physical,
                                             *points, audit.glyphs, audit.counters, work);
    if (!evaluation) return Failure(std::move(evaluation.error()));

    const PhysicalSettings& physical = request.physical;
    const double hole = physical.diameter + physical.hole_extra;
    result["generated"] = generated;
    result["glyphs"] = audit.glyphs;
    result["letterSeparation"] =
        measure_letter_separation(request.spec, physical.diameter, physical.hole_extra, *points, audit.glyphs);
    result["occupied"] = occupied_rectangle(*points, hole);
    result["features"] = std::move((*evaluation)["features"]);
    result["counters"] = std::move((*evaluation)["counters"]);

    const json& occupied = result["occupied"];
    if (occupied.is_object()) {
        const double x = occupied["x"].get<double>();
        const double y = occupied["y"].get<double>();
        const double w = occupied["width"].get<double>();
        const double h = occupied["height"].get<double>();
        const Region& r = request.region;
        if (x < r.x || y < r.y || x + w > r.x + r.width + kEdgeSlackMM || y + h > r.y + r.height + kEdgeSlackMM) {
            result["reasons"].push_back(kCuttingOutsideReason);
        }
    }
    result["state"] = decide_fit_state(result["glyphs"], result["features"], result["counters"],
                                       measured.at("issues"), result["reasons"]);
    return {};
}

// The "projected" operation on R: the diagnostic canvas studied, refined and evaluated; its state
// stays unsuitable whatever the evaluation finds.
std::expected<void, std::string> assess_projected(const FitRequest& request, json& result, const CancelFlag& cancel,
                                                  WorkBudget& work) {
    if (!request.study) return Failure("Missing projected fit source");
    if (!request.projected_spec) return Failure("Missing projected fit metrics");
    const GlyphStudyRequest& study_request = *request.study;
    const LetteringSpec& projected = *request.projected_spec;

    auto study = run_glyph_study(study_request, cancel);
    if (!study) return Failure(std::move(study.error()));
    if (auto ok = work.check(); !ok) return Failure(std::move(ok.error()));
    auto points = read_fit_points(write_plane_points(study->alternatives[study->best].points));
    if (!points) return Failure(std::move(points.error()));

    auto refined = refine_typography_for_fit(projected, study_request.physical, *points, study->skeleton,
                                             request.glyphs, cancel);
    if (!refined) return Failure(std::move(refined.error()));
    json glyphs = write_glyph_audit(*refined);

    auto evaluation =
        assess_feature_support(FitAlphaSource{study_request.alpha, nullptr}, study_request.width, study_request.height,
                               projected, study_request.physical, *points, glyphs,
                               write_glyph_counters(study->counters), work);
    if (!evaluation) return Failure(std::move(evaluation.error()));

    result["glyphs"] = std::move(glyphs);
    result["features"] = std::move((*evaluation)["features"]);
    result["counters"] = std::move((*evaluation)["counters"]);
    result["diagnosticOnly"] = true;
    result["expectedCenters"] = points->size();
    result["diagnosticNote"] = kProjectedFitNote;
    return {};
}

}  // namespace

bool fit_request_in_contract(const FitRequest& r) {
    if (r.schema != 1 || r.algorithm != kFitAlgorithm) return false;
    if (r.operation != "final" && r.operation != "probes" && r.operation != "measure" && r.operation != "projected") {
        return false;
    }
    if (r.boxes.empty() || r.boxes.size() > kFitBoxLimit || r.glyphs.size() > kFitGlyphLimit ||
        r.samples.size() > kFitSampleLimit) {
        return false;
    }
    return fit_spec_in_contract(r.spec) && frame_physical_in_range(r.physical) &&
           region_in_contract(r.region, r.physical) && std::ranges::all_of(r.boxes, fit_box_in_contract);
}

json fit_diagnostic_canvas(const json& measured, const PhysicalSettings& physical) {
    const json* issues = member(measured, "issues");
    const double ink_width = ink_figure(measured, "ink", "width");
    const double ink_height = ink_figure(measured, "ink", "height");
    // Plain comparisons, so that an unmeasured ink proposes nothing.
    if (issues == nullptr || !issues->is_array() || issues->empty() || !(ink_width < 560) || !(ink_height < 300)) {
        return nullptr;
    }
    const double margin =
        4 * stone_pitch(physical.diameter, physical.hole_extra, physical.gap, physical.density);
    const double w = std::min(std::max(ink_width + margin, 40.0), 600.0);
    const double h = std::min(std::max(ink_height + margin, 40.0), 400.0);
    return json{{"options", json{{"height", h}, {"width", w}}},
                {"spec", json{{"align", "center"}, {"rotation", 0}, {"x", w / 2}, {"y", h / 2}}}};
}

std::expected<json, std::string> assess_fit(const FitRequest& request, const CancelFlag& cancel,
                                            const MonotonicClock& clock) {
    WorkBudget work(kFitWork, cancel, clock);
    if (auto ok = work.check(); !ok) return Failure(std::move(ok.error()));
    if (!fit_request_in_contract(request)) return Failure(std::string(kFitContractRefused));
    auto measured = measure_text_ink(request);
    if (!measured) return Failure(std::move(measured.error()));

    if (request.operation == "measure") {
        json diagnostic = fit_diagnostic_canvas(*measured, request.physical);
        return json{{"diagnostic", std::move(diagnostic)}, {"measured", std::move(*measured)}};
    }
    if (request.operation == "probes") return probe_indices(request, work);

    json result{{"spec", request.original_spec ? *request.original_spec : json(nullptr)},
                {"ink", member_or_null(*measured, "ink")},
                {"lines", member_or_null(*measured, "lines")},
                {"pitchMM", member_or_null(*measured, "pitchMM")},
                {"issues", measured->at("issues")},
                {"state", kFitUnsuitable},
                {"reasons", measured->at("issues")},
                {"generated", nullptr},
                {"glyphs", json::array()},
                {"features", json::array()},
                {"counters", json::array()}};
    auto assessed = request.operation == "projected" ? assess_projected(request, result, cancel, work)
                                                     : assess_final(request, *measured, result, work);
    if (!assessed) return Failure(std::move(assessed.error()));

    const std::string state = result["state"].get<std::string>();
    if (state == kFitUnsuitable) result["generated"] = nullptr;
    result["label"] = fit_label(state);
    apply_lateral_resolution_policy(result, request.physical);
    // A cancel that came after the last check still ends the job, although the answer was complete.
    if (auto ok = work.check(); !ok) return Failure(std::move(ok.error()));
    return result;
}

}  // namespace corv
