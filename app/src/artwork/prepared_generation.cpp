/*
 * Generates the layout of a prepared source and readies it for the editor. run_prepared_generation
 * takes the registry lock, picks an engine contract from the identity's mode, and composes effects
 * after the lock is released. Outline and contour go through finalize_prepared_job_r21, which
 * generates, attributes and colours the layout; fill and silhouette go straight to
 * generate_filled_nextgen_v5. The functions that take a PreparedSourceTable do no locking
 * themselves, so their caller must hold the registry lock. They look the source up by handle and
 * identity at each stage and pass failures up as text.
 */
#include "artwork/prepared_generation.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "artwork/prepared_color_jobs.hpp"
#include "artwork/source_isolation.hpp"
#include "color/color_math_profile.hpp"
#include "color/color_pipeline.hpp"
#include "color/image_color_mapping.hpp"
#include "color/color_policies.hpp"
#include "common/elapsed_time.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/json_number_reading.hpp"
#include "common/mask_bits.hpp"
#include "contour/frame_mapping.hpp"
#include "filled/field_fill_engine.hpp"
#include "outline/precision_contract.hpp"
#include "outline/outline_entry.hpp"
#include "studio/effect_composition.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using WallClock = std::chrono::steady_clock;

// The age is measured on the table's own clock, and an age equal to the expiry counts as expired.
// Long steps call this after their work, so that a result finished too late is not handed out.
bool source_expired(const PreparedSource& source, const PreparedSourceTable& table) {
    return is_cancelled(source.cancel) || elapsed_since(source.created, table.clock()) >= table.expiry;
}

// A member of a JSON value that is an object; null for anything else.
const json* json_member(const SharedJson& value, std::string_view key) {
    // An unset SharedJson reads like a missing member, which leaves callers a single null check.
    return value ? member(*value, key) : nullptr;
}

// Passes null through, so lookups can be chained and tested once at the end: a break at any level
// comes out as null.
const json* nested(const json* value, std::string_view key) { return value ? member(*value, key) : nullptr; }

// The contour mode: rows along the contours, following the label raster of the source's colours
// (or the foreground alone for a single-colour source).
std::expected<json, std::string> contour_layout(PreparedSourceTable& table, std::uint64_t handle,
                                                const Identity& identity) {
    // The checks run from cheap to costly: framing and cancellation first, then the label raster,
    // then the remaining settings, and the engine last.
    auto found = find_prepared_source(table, handle, identity);
    if (!found) return std::unexpected(std::move(found.error()));
    PreparedSource& source = **found;
    const json* edge = json_member(identity.framing, "contourEdge");
    if (edge == nullptr || !edge->is_number()) return fail("Missing contour edge sensitivity");
    if (is_cancelled(source.cancel)) return fail(kCombinedColorCancelled);
    const double sensitivity = edge->get<double>();
    // The finite test has to be there because both range comparisons are false for NaN, which
    // would otherwise pass. The bounds 0 and 255 themselves are accepted.
    if (!std::isfinite(sensitivity) || sensitivity < 0 || sensitivity > 255) {
        return fail("Unsupported contour edge sensitivity");
    }

    const PreparedColorRecord& color = source.color;
    // A single colour's labels are its foreground mask, lent as it is: a copy would be a megabyte
    // allocated, written and freed on every generation of a 1000 x 1000 source.
    std::vector<std::uint8_t> labels;
    // Points at the mask by default and is redirected to the labels vector for a source of several
    // colours. That vector is declared outside the branch because the pointer is still read when
    // the engine call is built.
    const std::vector<std::uint8_t>* label_raster = &color.request.mask;
    if (!color.single_color) {
        if (!table.stages.label_raster) return fail("Prepared color analysis is unavailable");
        auto made = table.stages.label_raster(color);
        if (!made) return std::unexpected(std::move(made.error()));
        labels = std::move(*made);
        label_raster = &labels;
    } else {
        const json* clusters = member(color.analysis.result, "clusters");
        if (clusters == nullptr || !clusters->is_array()) return fail("Missing contour source clusters");
        // With zero or one cluster there is nothing to check against another, so the stage is
        // needed, and its absence is an error, from two clusters up.
        if (clusters->size() >= 2) {
            if (!table.stages.check_clusters) return fail("Prepared color analysis is unavailable");
            if (auto checked = table.stages.check_clusters(color, source.cancel); !checked) {
                return std::unexpected(std::move(checked.error()));
            }
        }
    }
    if (!source.preparation) return fail("Missing Contour source domain");
    const PreparedSourceData& domain = *source.preparation;
    const json* detail = nested(json_member(identity.source_policy, "settings"), "detail");
    if (detail == nullptr || !detail->is_number()) return fail("Missing contour detail");
    const json* size = json_member(identity.framing, "contourSize");
    if (size == nullptr || !size->is_string()) return fail("Missing contour stone size");
    if (!table.engines.contour) return fail(kPreparedEngineUnavailable);

    // The initialisers are positional and several neighbours share a type, such as the two rasters
    // and the width and height, so a swapped pair would still compile.
    const PreparedContourCall call{color.request.rgba,      color.request.mask, domain.variant.distance,
                                   domain.variant.paths,     *label_raster,      detail->get<double>(),
                                   size->get_ref<const std::string&>(), domain.physical, domain.width,
                                   domain.height};
    // The clock runs around the engine alone; building the labels before it and the precision pass
    // after it are not part of nativePackedMS.
    const auto start = WallClock::now();
    auto result = table.engines.contour(call, source.cancel);
    const double engine_ms = elapsed_ms(start);
    if (!result) return std::unexpected(std::move(result.error()));
    // The two members below are set by text key, which throws on an array or a number, so the
    // shape is tested first.
    if (!result->is_object()) return fail("Missing contour result");
    (*result)["nativePackedMS"] = finite_or_null(engine_ms);
    (*result)["maskBits"] = pack_mask_bits_base64(color.request.mask);
    // The contour stones get their precision pass here, before any colour policy sees them;
    // finalize_prepared_job_r21 relies on that and does not repeat it.
    return finalize_prepared_generation(table, handle, identity, std::move(*result));
}

// A non-negative integer member, else 0.
std::uint64_t count_or_zero(const json& object, std::string_view key) {
    return unsigned_value(member(object, key)).value_or(0);
}

// Integers and floating-point numbers are both accepted and returned as double. The caller
// supplies the failure text, so the error can tell a bad x from a bad y.
std::expected<double, std::string> ring_coordinate(const json& value, std::string_view failure) {
    if (!value.is_number()) return fail(failure);
    const double v = value.get<double>();
    if (!std::isfinite(v)) return fail(failure);
    return v;
}

// The outline mode: the rings of the outline engine as stones of the one default colour.
std::expected<json, std::string> outline_layout(PreparedSourceTable& table, std::uint64_t handle,
                                                const Identity& identity) {
    auto found = find_prepared_source(table, handle, identity);
    if (!found) return std::unexpected(std::move(found.error()));
    PreparedSource& source = **found;
    if (!source.preparation) return fail("Missing outline source domain");
    const PreparedSourceData& domain = *source.preparation;
    const json* size_value = json_member(identity.framing, "outlineSize");
    // The size name appears in the warning text and nowhere else here: the engine gets its
    // dimensions from the physical settings. A missing name is therefore no error, unlike in the
    // contour mode.
    const std::string size = size_value != nullptr && size_value->is_string() ? size_value->get<std::string>() : "SS10";
    if (!table.engines.outline) return fail(kPreparedEngineUnavailable);

    const PreparedOutlineCall call{source.color.request.mask, domain.width, domain.height, domain.physical};
    const auto start = WallClock::now();
    auto result = table.engines.outline(call, source.cancel);
    const double engine_ms = elapsed_ms(start);
    if (!result) return std::unexpected(std::move(result.error()));
    // A cancelled run is refused even when the engine has returned a complete result.
    if (is_cancelled(source.cancel)) return fail("Outline generation cancelled");

    const json* rings = member(*result, "finalStoneRingsFixed4");
    if (rings == nullptr || !rings->is_array()) return fail("Missing V2.6.5 rings");
    // The rings are flattened into one list in ring order, so the stones no longer show where a
    // ring ends; the contour counts below are taken from the rings for that reason. Colour 0 is
    // the index of the single palette entry. One malformed point fails the whole layout.
    json stones = json::array();
    for (const json& ring : *rings) {
        if (!ring.is_array()) return fail("Invalid V2.6.5 ring");
        for (const json& point : ring) {
            if (!point.is_array() || point.size() != 2) return fail("Invalid V2.6.5 point");
            auto x = ring_coordinate(point[0], "Invalid V2.6.5 x");
            if (!x) return std::unexpected(std::move(x.error()));
            auto y = ring_coordinate(point[1], "Invalid V2.6.5 y");
            if (!y) return std::unexpected(std::move(y.error()));
            stones.push_back(json{{"x", *x}, {"y", *y}, {"color", 0}});
        }
    }
    // The flattened total must equal the engine's own count: rings of 12 and 8 points need a
    // stoneCount of 20. A missing stoneCount reads as 0, so then just an empty layout passes.
    if (stones.size() > kMaxOutlineStones || stones.size() != count_or_zero(*result, "stoneCount")) {
        return fail("V2.6.5 invalid layout count");
    }
    // An absent counter adds 0. With 2 major and 1 small contour omitted and 5 rings kept,
    // "omitted" is 3 and "extracted" below is 8.
    const std::uint64_t omitted =
        count_or_zero(*result, "omittedMajorContours") + count_or_zero(*result, "omittedSmallContours");
    const std::string warning =
        omitted == 0 ? std::string()
                     : "Some outline details may not fit " + size +
                           " at this design size. Inspect the preview; try smaller stones or a larger design.";
    const PhysicalSettings& p = domain.physical;
    // The pitch from stone to stone, widened as density falls below 100. A diameter of 2.75, a
    // hole extra of 0.15 and a gap of 0.1 make 3.0 at density 100; at density 56.25 the divisor is
    // 0.75 and the pitch 4.0. A density of 0 gives infinity, which is reported as null.
    const double spacing = (p.diameter + p.hole_extra + p.gap) / std::sqrt(p.density / 100.0);
    const json* topology = member(*result, "spacingMetrics");
    // The stones are moved into the reply, so their count had to be checked before this point. The
    // rings and the topology still live in the engine's result and are read in place.
    json reply = {
        {"stones", std::move(stones)},
        {"palette", json::array({"#7655c5"})},
        {"w", domain.width},
        {"h", domain.height},
        {"outlineWarning", warning},
        {"outlineMetrics",
         {{"contours", collect_contour_counts(rings->get_ref<const json::array_t&>())},
          {"omitted", omitted},
          {"extracted", omitted + rings->size()},
          {"requiredSpacing", finite_or_null(spacing)},
          {"v265Topology", topology != nullptr ? *topology : json(nullptr)}}},
        {"qaOutlineEngine", "outline_v265"},
        {"nativePackedMS", finite_or_null(engine_ms)},
        {"maskBits", pack_mask_bits_base64(source.color.request.mask)},
    };
    return finalize_prepared_generation(table, handle, identity, std::move(reply));
}

// The filled mode: the filled engine over the prepared contours and the source's colour labels,
// then the isolation step that drops stones cut off from the source's component.
std::expected<json, std::string> filled_layout(PreparedSourceTable& table, std::uint64_t handle,
                                               const Identity& identity, bool isolation) {
    auto found = find_prepared_source(table, handle, identity);
    if (!found) return std::unexpected(std::move(found.error()));
    // A pointer, not a reference, because it is set again after the second lookup below.
    PreparedSource* source = *found;
    if (!source->preparation) return fail("Prepared source has no native contour domain");
    // A copy of the flag, so the label loop and the packing do not depend on the table entry for
    // it.
    const CancelFlag cancel = source->cancel;
    if (is_cancelled(cancel)) return fail(kCombinedColorCancelled);

    const PreparedColorRecord& color = source->color;
    const ColorAnalysisRequest& request = color.request;
    // Every cell starts with label 0 and keeps it for a single-colour source or one whose colour
    // count is 0.
    std::vector<std::uint8_t> labels(request.mask.size(), 0);
    // The stage is tested for presence before it is called. The next line then turns an absent
    // stage into a failure for a multi-colour source, which would otherwise be packed as if it had
    // one colour.
    const bool coloured = !color.single_color && table.stages.color_count && table.stages.color_count(color) != 0;
    if (!color.single_color && !table.stages.color_count) return fail("Prepared color analysis is unavailable");
    if (coloured) {
        if (!table.stages.label_at) return fail("Prepared color analysis is unavailable");
        const double width_px = static_cast<double>(request.width);
        const double height_px = static_cast<double>(request.height);
        // Cancellation is polled once per row, which bounds the delay to one row of lookups
        // without a test at each cell.
        for (std::uint64_t r = 0; r < request.height; ++r) {
            if (is_cancelled(cancel)) return fail(kCombinedColorCancelled);
            for (std::uint64_t c = 0; c < request.width; ++c) {
                // The half cell moves the sample to the cell's centre. For a design 50 wide over
                // 100 cells, cell 0 is sampled at 0.25 and cell 99 at 49.75, so no sample falls on
                // the frame's edge.
                const double x = (static_cast<double>(c) + 0.5) * request.options.width / width_px;
                const double y = (static_cast<double>(r) + 0.5) * request.options.height / height_px;
                const std::size_t at = static_cast<std::size_t>(r * request.width + c);
                // The labels are sized from the mask, not from width times height; the bound keeps
                // a short mask from causing a write past the end.
                if (at < labels.size()) labels[at] = table.stages.label_at(color, x, y);
            }
        }
    }

    const PreparedSourceData& domain = *source->preparation;
    const PhysicalSettings& p = domain.physical;
    FilledRequest filled;
    filled.contract_version = 1;
    filled.kernel = kFilledKernel;
    filled.area = kFilledAreaTag;
    filled.mask = kFilledMaskTag;
    filled.method = domain.mode;
    for (const SourcePath& path : domain.variant.paths) {
        // The reference stays valid because nothing is added to the outer list until this ring is
        // filled.
        PlaneRing& ring = filled.contours.emplace_back();
        ring.reserve(path.size());
        for (const SourcePoint& point : path) ring.push_back({point.x, point.y});
    }
    filled.plane = SourceRegionPlane{std::move(labels), domain.width, domain.height};
    filled.job_id = identity.job_id;
    // Assigns the physical base part of the request in one step and leaves the members set above
    // and below untouched.
    static_cast<FramePhysical&>(filled) = p;
    filled.trace = false;
    auto packed = generate_filled_v3(filled, cancel);
    if (!packed) return std::unexpected(std::move(packed.error()));
    // Packing can take long, so the source's lifetime is tested again before the isolation step is
    // started.
    if (source_expired(*source, table)) return fail("Prepared source cancelled or expired during packing");
    const json report_value = serialize_prepared_layout_report(*packed);
    const json* report = &report_value;

    auto again = find_prepared_source(table, handle, identity);
    if (!again) return std::unexpected(std::move(again.error()));
    source = *again;
    if (!source->preparation) return fail("Missing editor contour domain");
    const json* report_points = member(*report, "points");
    if (report_points == nullptr || !report_points->is_array()) return fail("Missing packed points");
    // The isolation request below takes a span over this array, so it has to stay alive and
    // unchanged until isolate_source_component70e returns. The seeds carry x and y from the
    // report, with colour 0.
    const json seeds(encode_prepared_points_xy(report_points->get_ref<const json::array_t&>()));
    const json* white = nested(json_member(identity.source_policy, "settings"), "white");
    if (white == nullptr || !white->is_number()) return fail("Missing source white threshold");
    const json* profile_name = json_member(identity.dependencies, "mathProfile");
    if (profile_name == nullptr || !profile_name->is_string()) return fail("Missing retained color math profile");
    auto profile = parse_color_math_profile(profile_name->get_ref<const std::string&>());
    if (!profile) return std::unexpected(std::move(profile.error()));

    IsolationRequest isolate;
    isolate.version = 1;
    isolate.contract = std::string(kIsolationContract);
    isolate.width = domain.width;
    isolate.height = domain.height;
    isolate.rgba = source->color.request.rgba;
    isolate.mask = source->color.request.mask;
    isolate.seeds = std::span<const json>(seeds.get_ref<const json::array_t&>());
    // The profile named by the identity is reduced to one of two byte profiles, depending on
    // whether it uses the rounded cube root.
    isolate.source_math_profile =
        std::string(uses_rounded_cube_root(*profile) ? kRoundedByteProfile : kLegacyByteProfile);
    isolate.width_mm = p.width;
    isolate.height_mm = p.height;
    isolate.diameter = p.diameter;
    isolate.allowance_mm = p.hole_extra;
    isolate.gap = p.gap;
    isolate.density = p.density;
    isolate.white = white->get<double>();
    // The isolation step runs whatever this flag says; the flag just switches its exact check.
    isolate.exact_check = isolation;
    auto isolated = isolate_source_component70e(isolate, source->cancel);
    if (!isolated) return std::unexpected(std::move(isolated.error()));

    const json kept = member_or_null(*isolated, "points");
    // A result without a point list counts as nothing kept, so all packed points are then reported
    // as removed.
    const std::size_t kept_count = kept.is_array() ? kept.size() : 0;
    const double spacing = (p.diameter + p.hole_extra + p.gap) / std::sqrt(p.density / 100.0);
    // Both sizes are made signed before subtracting, since unsigned values would wrap if more
    // points came back than went in. With 120 packed and 113 kept the result is 7.
    const auto removed = static_cast<std::int64_t>(report_points->size()) - static_cast<std::int64_t>(kept_count);
    // This layout is returned without a precision pass, unlike the contour and outline ones;
    // finalize_prepared_job_r21 adds it after colouring. packedCount and interiorCount are both
    // the number left after isolation, not the number the engine packed.
    return json{
        {"stones", kept},
        {"palette", json::array({"#7655c5"})},
        {"w", domain.width},
        {"h", domain.height},
        {"maskBits", pack_mask_bits_base64(source->color.request.mask)},
        {"outlineWarning", ""},
        {"geometryMetrics",
         {{"mode", domain.mode},
          {"isolation70e", member_or_null(*isolated, "metrics")},
          {"requiredSpacing", finite_or_null(spacing)},
          {"packedCount", kept_count},
          {"interiorCount", kept_count},
          {"removedIsolated", removed},
          {"interiorCandidateTests", member_or_null(*report, "candidateTests")},
          {"relaxationPasses", member_or_null(*report, "relaxations")},
          {"repairAdded", member_or_null(*report, "repairAdded")},
          {"fillCleanup", member_or_null(*report, "cleanup")}}},
        {"nativePackedMS", member_or_null(*report, "nativeMs")},
    };
}

// A strategy that is neither outline nor contour falls through to the filled contract, so an
// unknown one raises no error here.
std::string_view editor_contract(std::string_view strategy) {
    if (strategy == kOutlineStrategy) return kOutlineEditorContract;
    if (strategy == kContourStrategy) return kContourEditorContract;
    return kFilledEditorContract;
}

}  // namespace

// Builds the two engine hooks that contour_layout and outline_layout call. Both lambdas capture
// nothing and translate a call into the engine's own request, so the engines can be replaced in
// the table without touching the layout code.
PreparedLayoutEngines program_prepared_layout_engines() {
    PreparedLayoutEngines engines;
    engines.contour = [](const PreparedContourCall& call, const CancelFlag& cancel) {
        const PhysicalSettings& p = call.physical;
        ContourRequest request;
        request.contract = std::string(kContourStrategy);
        request.sizeName = std::string(call.size);
        request.mask = call.mask;
        request.labels = call.label_raster;
        request.palette = {"#7655c5"};
        request.rasterWidth = call.width;
        request.rasterHeight = call.height;
        request.frameWidthMm = p.width;
        request.frameHeightMm = p.height;
        request.diameter = p.diameter;
        request.holeExtra = p.hole_extra;
        request.gap = p.gap;
        request.density = p.density;
        request.spaceX = p.space_x;
        request.spaceY = p.space_y;
        request.detail = call.detail;
        request.frameKind = 1;
        // The mapper is given a raw pointer to the flag, so the caller's CancelFlag must outlive
        // the call; the outline contract below stores the flag itself instead.
        return map_contour_raster_frame(request, cancel.get());
    };
    engines.outline = [](const PreparedOutlineCall& call, const CancelFlag& cancel) {
        const PhysicalSettings& p = call.physical;
        OutlineContract contract;
        contract.mask = call.mask;
        contract.width = call.width;
        contract.height = call.height;
        contract.widthMm = p.width;
        contract.heightMm = p.height;
        contract.diameter = p.diameter;
        contract.holeExtra = p.hole_extra;
        contract.gap = p.gap;
        contract.density = p.density;
        contract.cancel = cancel;
        return run_outline_v265(contract);
    };
    return engines;
}

// An absent mode equals none of these texts and so ends in the same failure as an unknown one.
std::expected<std::string_view, std::string> engine_contract_for_mode(std::optional<std::string_view> mode) {
    if (mode == "outline") return kEngineOutline;
    if (mode == "contour") return kEngineContour;
    if (mode == "silhouette" || mode == "fill") return kEngineFilled;
    return fail(kGenerationModeUnavailable);
}

PreparedJobParams prepared_job_params(const PreparedJobRecord& job) {
    // Filled by position, so the order must follow the struct's declaration. The three switches at
    // the end are the easiest to swap unnoticed.
    return PreparedJobParams{job.math_profile,        job.options,           job.settings,
                             job.policy.enabled57b,   job.policy.enabled60, job.policy.isolation};
}

// Chooses by the mode stored in the source's preparation, not by the identity's policy. A source
// without a preparation reaches filled_layout, which refuses it.
std::expected<json, std::string> generate_prepared_layout(PreparedSourceTable& table, std::uint64_t handle,
                                                          const Identity& identity, bool isolation) {
    auto found = find_prepared_source(table, handle, identity);
    if (!found) return std::unexpected(std::move(found.error()));
    if ((*found)->preparation && (*found)->preparation->mode == "contour") {
        return contour_layout(table, handle, identity);
    }
    auto again = find_prepared_source(table, handle, identity);
    if (!again) return std::unexpected(std::move(again.error()));
    if ((*again)->preparation && (*again)->preparation->mode == "outline") {
        return outline_layout(table, handle, identity);
    }
    return filled_layout(table, handle, identity, isolation);
}

// Works in two stages. The precision result must say that its final check passed, for any layout;
// after that, a layout marked with the contour research algorithm must also come back with its
// coordinates unchanged.
std::expected<void, std::string> check_finalized_geometry(const json& reply, const json& checked) {
    const json* pass = nested(nested(member(checked, "metrics"), "final"), "pass");
    if (pass == nullptr || !pass->is_boolean() || !pass->get<bool>()) {
        return fail("Native editor precision did not validate final geometry");
    }
    const json* research = nested(member(reply, "geometryMetrics"), "researchAlgorithm");
    if (research == nullptr || !research->is_string() || research->get_ref<const std::string&>() != kContourResearchAlgorithm) {
        // Other layouts may have been moved by the precision pass, so their points are not
        // compared.
        return {};
    }
    const json* stones = member(reply, "stones");
    const json* points = member(checked, "points");
    // Equal sizes are required before the loop, since it indexes both lists with one counter.
    if (points == nullptr || !points->is_array() || stones == nullptr || points->size() != stones->size()) {
        return fail("Missing checked Contour points");
    }
    for (std::size_t i = 0; i < stones->size(); ++i) {
        const json* px = member((*points)[i], "x");
        const json* py = member((*points)[i], "y");
        const json* sx = member((*stones)[i], "x");
        const json* sy = member((*stones)[i], "y");
        // The comparison is exact and has no tolerance: a stone at x 12.3 that comes back as 12.31
        // refuses the whole layout. A missing coordinate on either side counts as a difference.
        const bool same = px != nullptr && py != nullptr && sx != nullptr && sy != nullptr &&
                          json_equal_exact(*px, *sx) && json_equal_exact(*py, *sy);
        if (!same) return fail("GM06 precision changed frozen Contour geometry; preview refused");
    }
    return {};
}

std::expected<json, std::string> finalize_prepared_generation(PreparedSourceTable& table, std::uint64_t handle,
                                                              const Identity& identity, json reply) {
    // Sends the reply's stones and the source's contours through the precision operation, then
    // puts the checked points in place of the stones. Apart from "stones" and "precision57b" the
    // reply passes through as it came.
    auto found = find_prepared_source(table, handle, identity);
    if (!found) return std::unexpected(std::move(found.error()));
    const PreparedSource& source = **found;
    if (!source.preparation) return fail("Missing editor contour domain");
    const json* stones = member(reply, "stones");
    if (stones == nullptr || !stones->is_array()) return fail("Missing final stones");

    const PreparedSourceData& domain = *source.preparation;
    // The request gets its own copy of the stones; the reply keeps the originals, which the
    // geometry check below still needs.
    PrecisionRequest request = make_precision_request(make_shared_json(*stones), domain.physical);
    std::vector<std::vector<PrecisionPathPoint>> paths;
    paths.reserve(domain.variant.paths.size());
    for (const SourcePath& path : domain.variant.paths) {
        std::vector<PrecisionPathPoint>& out = paths.emplace_back();
        out.reserve(path.size());
        for (const SourcePoint& p : path) out.push_back({p.x, p.y});
    }
    request.paths = std::move(paths);
    auto checked = run_precision_operation(std::move(request), "finalize", false, source.cancel);
    if (!checked) return std::unexpected(std::move(checked.error()));

    // Must come before the stones are overwritten: afterwards the checked points would be compared
    // with themselves and any change would pass.
    if (auto kept = check_finalized_geometry(reply, *checked); !kept) return std::unexpected(std::move(kept.error()));
    const json* metrics = member(*checked, "metrics");
    const json* points = member(*checked, "points");
    reply["stones"] = points != nullptr ? *points : json(nullptr);
    reply["precision57b"] = metrics != nullptr ? *metrics : json(nullptr);
    // Tested last, so a source that ran out during the precision operation yields a failure and
    // not a layout.
    if (source_expired(source, table)) return fail("Native editor generation cancelled or expired");
    return reply;
}

std::expected<json, std::string> finalize_prepared_job_r21(PreparedSourceTable& table, std::uint64_t handle,
                                                           const Identity& identity, const PreparedJobParams& job,
                                                           const CancelFlag& cancel, MonotonicInstant started) {
    // The profile is compared before anything is generated, so a mismatch costs no engine run.
    const json* profile = json_member(identity.dependencies, "mathProfile");
    if (profile == nullptr || !profile->is_string() || profile->get_ref<const std::string&>() != job.math_profile) {
        return fail("Prepared color math profile mismatch; layout retained");
    }
    auto generated = generate_prepared_layout(table, handle, identity, job.isolation);
    if (!generated) return generated;
    // The engine may have run for a long time, so the source is checked again here. The value that
    // comes back wraps the layout in "result", next to what the attribution adds.
    auto attributed = check_prepared_source_alive(table, handle, identity, *generated);
    if (!attributed) return attributed;
    if (!attributed->is_object()) return fail("Missing attributed layout");

    // These enriched settings, with the clusters of the colour analysis when there are any, are
    // stored in the layout as sourceColorSettings. The policies below are still called with
    // job.settings as it came.
    json settings = job.settings;
    const json* clusters = nested(nested(member(*attributed, "result"), "colorAnalysis"), "clusters");
    if (clusters != nullptr && settings.is_object()) settings["clusters"] = *clusters;
    // Indexing creates a null slot when "result" is missing, and a slot that is no object becomes
    // an empty one, so the next assignment cannot throw.
    json& result_slot = (*attributed)["result"];
    if (!result_slot.is_object()) result_slot = json::object();
    result_slot["sourceColorSettings"] = std::move(settings);
    // The layout is moved out, and the emptied member is then erased so that no hollow value is
    // left in the attributed object.
    json layout = std::move(result_slot);
    attributed->erase("result");

    auto colored = apply_configured_color_policies(std::move(layout), job.math_profile, job.physical, job.settings,
                                                   job.enabled57b, job.enabled60, cancel);
    if (!colored) return colored;

    json result;
    // Outline and contour layouts had their precision pass while they were generated. Other
    // strategies get it here, on the coloured layout, so the stones the policies return are the
    // ones checked.
    if (identity.strategy == kOutlineStrategy || identity.strategy == kContourStrategy) {
        result = std::move(*colored);
    } else {
        auto finalized = finalize_prepared_generation(table, handle, identity, std::move(*colored));
        if (!finalized) return finalized;
        result = std::move(*finalized);
    }
    // This tests the job's own flag and start time; the source's flag and expiry are tested
    // separately in the steps above.
    if (is_cancelled(cancel) || elapsed_since(started, table.clock()) >= kPreparedJobIdleLimit) {
        return fail("Native editor job cancelled or expired");
    }
    if (!result.is_object()) return fail("Missing final stones");
    result["nativeJobId"] = identity.job_id;
    // The two native members are written after the policies and the precision pass, so neither
    // step can replace them. Erasing a key that is absent, as for a contour layout, does nothing.
    result["nativeContract"] = editor_contract(identity.strategy);
    result.erase("qaOutlineEngine");
    return result;
}

namespace {

// The engine run, with the registry lock held for all of it.
std::expected<json, std::string> generate_with_registry_lock(PreparedSourceRegistry& registry, std::uint64_t handle,
                                                             const Identity& identity, const PreparedJobRecord& job) {
    // The table, the source and its buffers are used through references from here on, so the guard
    // has to last until the function returns.
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    PreparedSourceTable& table = registry.table;

    const json* mode_value = json_member(identity.source_policy, "mode");
    // A mode that is missing or not text stays unset, and engine_contract_for_mode turns that into
    // its failure.
    std::optional<std::string_view> mode;
    if (mode_value != nullptr && mode_value->is_string()) mode = mode_value->get_ref<const std::string&>();
    auto contract = engine_contract_for_mode(mode);
    if (!contract) return std::unexpected(std::move(contract.error()));

    // Outline and contour contracts leave by this branch. A strategy that is neither of the two is
    // refused, and the contour strategy also needs the contour contract.
    if (*contract != kEngineFilled) {
        const bool agrees = identity.strategy == kOutlineStrategy ||
                            (*contract == kEngineContour && identity.strategy == kContourStrategy);
        if (!agrees) return fail("Prepared mode and engine contract disagree");
        return finalize_prepared_job_r21(table, handle, identity, prepared_job_params(job), job.cancel, job.started);
    }

    auto found = find_prepared_source(table, handle, identity);
    if (!found) return std::unexpected(std::move(found.error()));
    PreparedSource& source = **found;
    // The contract came from the identity's policy; this confirms that the source itself was
    // prepared for a filled mode before its buffers go to the engine.
    if (!source.preparation || (source.preparation->mode != "fill" && source.preparation->mode != "silhouette")) {
        return fail("Prepared mode and source disagree");
    }
    const PreparedSourceData& domain = *source.preparation;
    // Detail is optional here and has a default, whereas the contour mode fails without it.
    const json* detail_value = nested(json_member(identity.source_policy, "settings"), "detail");
    const double detail =
        detail_value != nullptr && detail_value->is_number() ? detail_value->get<double>() : kDefaultFilledDetail;
    // The engine reads the source's buffers in place: they never leave the source, so every exit
    // leaves them where they were.
    auto result = generate_filled_nextgen_v5(source.color.request.rgba, source.color.request.mask, domain.width,
                                             domain.height, domain.physical, detail, job.settings, identity.job_id,
                                             source.cancel, 0.0);
    if (!result) return result;
    // The engine watches the source's flag while it runs; this also catches a source that expired
    // meanwhile.
    if (source_expired(source, table)) return fail("Native Filled generation cancelled or expired");
    // The qa members are removed before the reply leaves; erasing is done on an object, since
    // erase by key throws on other JSON types.
    if (result->is_object()) {
        result->erase("qaEngine");
        result->erase("qaEngineTimings");
    }
    return result;
}

}  // namespace

std::expected<json, std::string> run_prepared_generation(PreparedSourceRegistry& registry, std::uint64_t handle,
                                                         const Identity& identity, const PreparedJobRecord& job,
                                                         const std::optional<std::vector<EffectLayer>>& effects) {
    // The physical settings for the effects come from the identity, not from the table, so they
    // can be used after the lock is gone. A missing member is passed on as null.
    const json* physical_member = json_member(identity.source_policy, "physical");
    const json physical = physical_member != nullptr ? *physical_member : json(nullptr);
    auto result = generate_with_registry_lock(registry, handle, identity, job);
    // A failure and a request without effects both end here. An effect list that is present but
    // empty still goes through the composition.
    if (!result || !effects) return result;
    // The effects are composed with the lock released: other prepared commands need not wait.
    auto composed = compose_scatter_effect(*result, physical, *effects, job.cancel);
    // A failed composition fails the whole request: the finished layout is not returned without
    // its effects.
    if (!composed) return std::unexpected(std::move(composed.error()));
    // Every engine answers with an object; anything else has no member to hold the layers.
    if (result->is_object()) (*result)["effectLayers"] = std::move(*composed);
    return result;
}

// The gate before run_prepared_generation: it starts no work and hands back the job record that
// call needs. Effects are accepted just for a project id with the detached preview prefix; without
// effects the project id is not looked at.
std::expected<PreparedJobRecord, std::string> check_prepared_generation(
    PreparedJobRegistry& jobs, const Identity& identity, const std::optional<std::vector<EffectLayer>>& effects) {
    auto job = copy_prepared_job(jobs, identity.job_id, "Unknown prepared editor job");
    if (!job) return job;
    if (!job->policy.editor) return fail("Prepared job is not an editor-generation contract");
    if (effects && !identity.project_id.starts_with(kDetachedPreviewPrefix)) return fail(kEffectsNeedPreview);
    return job;
}

}  // namespace corv
