#include "owned/reviewed_color_work.hpp"

#include <memory>
#include <utility>

#include "common/json.hpp"

#include "color/image_color_policy.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/undefined_marker.hpp"
#include "document/mixed_export.hpp"
#include "document/owner_model.hpp"
#include "document/save_validation.hpp"
#include "spacing/mixed_size_validation.hpp"

namespace corv {

using nlohmann::json;

namespace {

const json* body_of(const json& document, const std::vector<std::string>& path) {
    const json* level = &document;
    for (const std::string& name : path) {
        level = member(*level, name);
        if (level == nullptr) return nullptr;
    }
    return level;
}

}  // namespace

std::expected<void, std::string> check_colors_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kReviewedColorsCancelled);
    return {};
}

std::expected<std::vector<double>, std::string> validate_owned_colors_layout(const ActivationContext& context,
                                                                             const json& document,
                                                                             const CancelFlag& cancel) {
    if (auto c = check_colors_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    const json* body = body_of(document, context.body_path);
    const json* stones = body != nullptr ? member(*body, "stones") : nullptr;
    if (stones == nullptr || !stones->is_array()) return fail("Missing retained color records");
    const json* layers = member(*body, "layers");
    if (layers == nullptr || !layers->is_array()) return fail("Missing retained color layers");

    auto record = find_document_mixed_record(document, context.body_path);
    if (!record) return std::unexpected(std::move(record.error()));
    DocumentOwnerModel model;
    model.owner = context.owner;
    model.session = context.session;
    model.revision = context.revision;
    model.stones = borrow_shared_json(*stones);
    model.layers = borrow_shared_json(*layers);
    if (context.options) model.options = borrow_shared_json(*context.options);
    if (*record != nullptr) model.mixed = borrow_shared_json(**record);

    auto radii = stone_hole_radii(model);
    if (!radii) return std::unexpected(std::move(radii.error()));
    auto request = build_mixed_radius_request(model, *stones, "inspect", false);
    if (!request) return fail("Invalid reviewed color geometry");
    auto report = run_mixed_size_validation(*request, cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    if (!mixed_report_passes_all(*report, radii->size()))
        return fail("Reviewed colors require valid complete cutting geometry");

    auto text = encode_ordered_project_json(document, &context.order);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto saved = validate_project_save_g139(*text); !saved) return std::unexpected(std::move(saved.error()));
    if (auto c = check_colors_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    return radii;
}

std::expected<json, std::string> run_color_policy_step(std::string_view operation, json input,
                                                       const CancelFlag& cancel) {
    ColorPolicyRequest request;
    request.schema = 1;
    request.algorithm = std::string(kColorPolicyAlgorithm);
    request.undefined_token = collect_value_token_set(input);
    request.operation = std::string(operation);
    request.input = std::move(input);
    auto reply = apply_color_policy_g136(std::move(request), cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const json* out = member(*reply, "out");
    return out != nullptr ? *out : json(nullptr);
}

}  // namespace corv
