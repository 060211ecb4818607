/*
 * Judges how much of its canvas an imported picture fills and how finely it samples the design
 * area. run_quality_metadata checks the contract, then either compares the analysed box with the
 * canvas or hands over to framing_metadata. There the bounds review and the sampling estimate run
 * one after the other, both through project_framing_box, and add to one warning list. The first
 * failed read or projection ends the call with its sentence, and the warnings gathered so far are
 * dropped.
 */
#include "artwork/quality_metadata.hpp"

#include <cmath>
#include <utility>

#include "common/json.hpp"

#include "artwork/framing_plan.hpp"
#include "common/failure.hpp"
#include "common/finite_fields.hpp"
#include "common/json_access.hpp"
#include "common/number_text.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr double kMinContentShare = 0.65;
constexpr double kMinPixelsPerHole = 4.0;
constexpr double kMillimetresPerInch = 25.4;

// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<QualityMetadataRequest, 7> kQualityMetadataRecord{
    "Request",
    {field<&QualityMetadataRequest::operation, read_optional_string>("operation", false),
     field<&QualityMetadataRequest::schema, read_u32>("schema"),
     field<&QualityMetadataRequest::algorithm, read_string>("algorithm"),
     field<&QualityMetadataRequest::width, read_u64>("width"),
     field<&QualityMetadataRequest::height, read_u64>("height"),
     field<&QualityMetadataRequest::analysis, read_any_json>("analysis"),
     field<&QualityMetadataRequest::options, read_any_json>("options")}};

json metadata_warning(std::string_view id, std::string_view text, std::string advice) {
    return json{{"id", std::string(id)}, {"text", std::string(text)}, {"advice", std::move(advice)}};
}

// Compares sizes only; the position of the box is not read. The match is exact, so 799.5 against a
// width of 800 answers false, and a missing box or a side that is not a number answers false
// instead of failing.
bool content_spans_canvas(const json& analysis, std::uint64_t width, std::uint64_t height) {
    const json* box = member(analysis, "box");
    if (box == nullptr || !box->is_object()) return false;
    const json* w = member(*box, "width");
    const json* h = member(*box, "height");
    return w != nullptr && h != nullptr && w->is_number() && h->is_number() &&
           w->get<double>() == static_cast<double>(width) && h->get<double>() == static_cast<double>(height);
}

std::expected<json, std::string> framing_metadata(const QualityMetadataRequest& request) {
    std::uint64_t pixels = 0;
    // Checked before the pixel limit is applied: a wrapped product could look small, as 2^32 by
    // 2^32 wraps to 0, and would pass as a picture small enough to review.
    if (__builtin_mul_overflow(request.width, request.height, &pixels)) return fail("Quality source dimensions overflow");
    const double width = static_cast<double>(request.width);
    const double height = static_cast<double>(request.height);
    const json& analysis = shared_or_null(request.analysis);
    const json& options = shared_or_null(request.options);
    json warnings = json::array();
    json projected = nullptr;

    // The limit itself is still reviewed: 1600 by 1600 is exactly 2,560,000. Above it the analysis
    // is not read and projected stays null, but the sampling part below still runs.
    if (pixels > kMaxBoundsReviewPixels) {
        warnings.push_back(metadata_warning("bounds-limit", "Full-resolution bounds review was skipped for this large source.",
                                   "The preview is still checked. Use existing framing controls; no downsampled crop "
                                   "suggestion is applied."));
    } else {
        const json* declined = member(analysis, "declined");
        // Only a non-empty string counts as declined. It then outranks a box sent along with it,
        // so nothing is projected and neither margins nor clipping are judged.
        const bool uncertain = declined != nullptr && declined->is_string() && !declined->get_ref<const std::string&>().empty();
        if (uncertain) {
            warnings.push_back(metadata_warning("ambiguous-background", "Automatic visible bounds are uncertain.",
                                       declined->get_ref<const std::string&>() +
                                           " Review Artwork Bounds or use the existing manual controls. No crop is "
                                           "suggested automatically."));
        }
        const json* box = member(analysis, "box");
        if (!uncertain && box != nullptr && !box->is_null()) {
            auto projection = project_framing_box(*box, width, height, options);
            if (!projection) return std::unexpected(std::move(projection.error()));
            projected = std::move(*projection);
            auto box_width = read_metadata_number(*box, "width");
            if (!box_width) return std::unexpected(std::move(box_width.error()));
            auto box_height = read_metadata_number(*box, "height");
            if (!box_height) return std::unexpected(std::move(box_height.error()));
            const double share = (*box_width * *box_height) / (width * height);
            // Written as a negated range so that NaN, which fails both comparisons, would be
            // refused as well. A box larger in area than the canvas is refused, not clamped to 1.
            if (!(share >= 0 && share <= 1)) return fail("Unsupported quality content box");
            if (share < kMinContentShare) {
                warnings.push_back(metadata_warning(
                    "excess-margins", "Much of the imported canvas is outside the detected content bounds.",
                    "Content occupies " + format_one_decimal(share * 100) +
                        "% of the canvas bounding area. Review Artwork Bounds to decide whether a tighter frame would "
                        "help. Empty margins may be intentional."));
            }
            const json* clipped = member(projected, "clipped");
            if (is_true_boolean(clipped)) {
                warnings.push_back(metadata_warning("clipping", "Some detected original content extends beyond the design area.",
                                           "Review the existing crop, scale and offset controls. This includes "
                                           "original content that your current crop may intentionally hide."));
            }
        }
    }

    // Sampling: the whole canvas projected without rotation, which would only enlarge the bounds.
    if (!options.is_null() && !options.is_object()) return fail("Unsupported quality metadata field: options");
    // Works on a copy, so the request's own options keep their rotation. Null becomes an empty
    // object; other types were turned away above, since setting a member by name on an array or a
    // string throws.
    json unrotated = options.is_object() ? options : json::object();
    unrotated["rotation"] = 0;
    const json canvas = {{"x", 0}, {"y", 0}, {"width", request.width}, {"height", request.height}};
    auto whole = project_framing_box(canvas, width, height, unrotated);
    if (!whole) return std::unexpected(std::move(whole.error()));
    auto projected_width = read_metadata_number(*whole, "width");
    if (!projected_width) return std::unexpected(std::move(projected_width.error()));
    auto projected_height = read_metadata_number(*whole, "height");
    if (!projected_height) return std::unexpected(std::move(projected_height.error()));
    auto diameter = read_metadata_number(options, "diameter");
    if (!diameter) return std::unexpected(std::move(diameter.error()));
    auto hole_extra = read_metadata_number(options, "holeExtra");
    if (!hole_extra) return std::unexpected(std::move(hole_extra.error()));
    // Source pixels per projected millimetre on each axis. A picture 3000 pixels wide projected to
    // 300 mm gives 10, which is 254 pixels per inch after the conversion below.
    const double across = width / *projected_width;
    const double down = height / *projected_height;
    double ppi = 0;
    // The coarser axis decides. NaN is sorted out first because std::min would return it or the
    // other value depending on the order of its arguments.
    if (std::isnan(across)) ppi = down;
    else if (std::isnan(down)) ppi = across;
    else ppi = std::min(across, down);
    ppi *= kMillimetresPerInch;
    // Back in pixels per millimetre, times the full width of the cut hole: at 1.5 pixels per
    // millimetre, a diameter of 2 with 0.2 extra spans 3.3 pixels and is warned about.
    if ((*diameter + *hole_extra) * (ppi / kMillimetresPerInch) < kMinPixelsPerHole) {
        warnings.push_back(metadata_warning(
            "low-sampling", "The source has fewer than four pixels across one cutting-hole diameter.",
            "Edge and thin-detail estimates may be unreliable. Use a higher-resolution original if available; "
            "enlarging the physical output does not add source detail."));
    }
    return json{{"imported", json::array({request.width, request.height})},
                {"warnings", std::move(warnings)},
                {"projected", std::move(projected)},
                {"ppi", finite_or_null(ppi)}};
}

}  // namespace

std::expected<QualityMetadataRequest, std::string> read_quality_metadata_request(const json& v, RepeatCursor at) {
    return kQualityMetadataRecord.read(v, at);
}

std::expected<double, std::string> read_metadata_number(const json& object, std::string_view key) {
    return read_finite_member(object, key, "quality metadata");
}

std::expected<json, std::string> run_quality_metadata(const QualityMetadataRequest& request) {
    // Zero sides must be stopped here: framing_metadata divides by the canvas area and does not
    // test for it.
    if (request.schema != 1 || request.algorithm != kQualityMetadataContract || request.width == 0 ||
        request.height == 0) {
        return fail("Unsupported quality metadata contract");
    }
    const std::string operation = request.operation.value_or("");
    json result;
    if (operation == "needsWhite") {
        result = json{{"needsWhite", content_spans_canvas(shared_or_null(request.analysis), request.width, request.height)}};
    } else if (operation.empty() || operation == "metadata") {
        auto made = framing_metadata(request);
        if (!made) return std::unexpected(std::move(made.error()));
        result = std::move(*made);
    } else {
        return fail("Unsupported quality metadata operation");
    }
    return json{{"schema", 1}, {"algorithm", std::string(kQualityMetadataContract)}, {"result", std::move(result)}};
}

}  // namespace corv
