/*
 * Turns a regenerated mixed document into the two results a preview carries, the hole radii and
 * the spacing report, and supplies small helpers for cancellation and colour layers. The
 * projection borrows the document's lists into one owner model, computes the radii from it, then
 * hands the same model to the spacing check, so both results describe one layout. Failures travel
 * as error texts, and the first one ends the run.
 */
#include "owned/owned_image_projection.hpp"

#include <utility>

#include "color/image_color_mapping.hpp"
#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/typed_reader.hpp"
#include "document/mixed_export.hpp"
#include "document/owner_model.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace corv {

using nlohmann::json;

std::expected<void, std::string> check_image_job_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kImageRegenerationCancelled);
    return {};
}

json color_layers_from_colors(const json& colors) {
    if (!colors.is_array()) return json::array();
    return image_color_layers_from_palette(colors.get_ref<const json::array_t&>());
}

// The result points into `list`, so it holds only while that list is neither destroyed nor
// resized. With duplicates the first entry wins: a probe of "#FF00aa" finds "#ff00AA".
const json* find_object_with_color(const json& list, const json& probe) {
    const json* wanted = member(probe, "color");
    if (wanted == nullptr || !wanted->is_string() || !list.is_array()) return nullptr;
    const std::string& text = wanted->get_ref<const std::string&>();
    for (const json& entry : list) {
        const json* color = member(entry, "color");
        if (color != nullptr && color->is_string() &&
            equal_ignoring_ascii_case(color->get_ref<const std::string&>(), text))
            return &entry;
    }
    return nullptr;
}

std::expected<ImageProjection, std::string> project_owned_image(const ActivationContext& context,
                                                                const json& document, const CancelFlag& cancel) {
    if (auto c = check_image_job_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    const json* base = member(document, "base");
    const json* stones = member(base, "stones");
    if (stones == nullptr || !stones->is_array()) return fail("Missing native mixed image records");
    const json* layers = member(base, "layers");
    if (layers == nullptr || !layers->is_array()) return fail("Missing image palette");
    const json* mixed = member(document, "mixed");
    // A JSON null counts as an absent size model, so both spellings reach the owner model as a
    // null pointer.
    if (mixed != nullptr && mixed->is_null()) mixed = nullptr;

    // The document outlives both records, so they share its lists rather than copy them.
    const DocumentOwnerModel model = borrowed_owner_model(context, *stones, *layers, mixed);
    // The radii come first, so a document that fails here never starts the spacing check.
    auto radii = stone_hole_radii(model);
    if (!radii) return std::unexpected(std::move(radii.error()));

    // The inspection of the whole layout with no colour layers: every stone counts, hidden or not.
    // Built in place: each member already has the type the request reader would demand.
    RadiusRequest request;
    request.schema = 1;
    request.algorithm = std::string(kRadiusAlgorithm);
    request.operation = "inspect";
    request.points = model.stones;
    request.options = model.options;  // empty reads as null
    request.model = model.mixed;
    auto report = run_mixed_size_validation(request, cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    // The flag may have been raised while the check was finishing; a completed report is then
    // dropped.
    if (auto c = check_image_job_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    return ImageProjection{std::move(*radii), std::move(*report)};
}

}  // namespace corv
