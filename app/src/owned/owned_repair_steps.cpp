/*
 * Builds Smart Repair settings from an uploaded frame, runs the repair calculation with them, and
 * decides whether a stored proposal may be written to the project. The prepared settings leave the
 * first step in a shared pointer and come back in the engine payload beside the stones. For a
 * mixed project both the proposal and the apply path run the mixed geometry check; a uniform
 * project gets the precision inspection instead, and only at apply. The prepare, dispatch and
 * validate steps test the cancel flag before any other work and return failures as text.
 */
#include "owned/owned_repair_steps.hpp"

#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "artwork/source_preparation.hpp"
#include "artwork/source_upload_finish.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/project_formats.hpp"
#include "common/shared_arg_records.hpp"
#include "outline/precision_contract.hpp"
#include "outline/precision_request.hpp"
#include "owned/repair_identity.hpp"
#include "project/mixed_repair_preconditions.hpp"
#include "repair/smart_repair_source.hpp"

namespace corv {
namespace {

using nlohmann::json;

// The span points into the array held by the value, so the value must outlive it. Anything that is
// not an array, null included, gives an empty span, which lets callers loop or count without a
// test of their own.
std::span<const json> list_of(const json& value) {
    if (!value.is_array()) return {};
    return value.get_ref<const json::array_t&>();
}

// This count splits a proposal: indexes below it are the job's existing stones, the rest are
// additions. With 120 stones and a proposal of 125, the added ones are 120 to 124.
std::size_t repair_count(const RepairEnginePayload& payload) {
    return list_of(shared_or_null(payload.stones)).size();
}

std::expected<void, std::string> check_owned_repair_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kOwnedRepairCancelled);
    return {};
}

// The preview policy of the project: the layout's colour count and foreground choice, and the saved
// colour settings' foreground.
json foreground_request(const json& options, const json& color_settings) {
    // The layout stores its foreground under a key with two leading underscores, while the request
    // expects the plain key. A setting that is absent goes in as null, so the four members are
    // present in each request.
    return {
        {"colors", member_or_null(options, "colors")},
        {"foreground70d", member_or_null(options, "__foreground70d")},
        {"independentForeground", false},
        {"config", {{"foreground70d", member_or_null(color_settings, "foreground70d")}}},
    };
}

// Smart Repair's own calculation on its own copy of the settings record.
std::expected<json, std::string> calculate(const RepairEnginePayload& payload, std::string_view operation,
                                           const json* proposal, const IdentityProof* proofs,
                                           const RepairCalculation& calculation) {
    // The settings pointer stays null until the prepare step has delivered. Both callers read the
    // settings themselves only after this call has succeeded, so they rely on this test.
    if (!payload.settings) return fail("Native repair source not ready");
    const SmartRepairSettings copy = clone_json_record(*payload.settings, payload.cancel);
    return calculation(list_of(shared_or_null(payload.stones)), copy, shared_or_null(payload.run_settings), operation,
                       proposal, proofs);
}

// The counts of a summary: an unsigned integer, anything else 0.
bool changes_nothing(const json& preview) {
    const json* summary = member(preview, "summary");
    const auto moved = unsigned_value(member(summary, "moved")).value_or(0);
    const auto added = unsigned_value(member(summary, "added")).value_or(0);
    return moved == 0 && added == 0;
}

// The exact inspection of a uniform project's proposal at the settings' physical values.
std::expected<void, std::string> inspect_uniform_repair(const json& stones, const SmartRepairSettings& settings,
                                                        const CancelFlag& cancel) {
    // Only the six named options are copied, so other settings of the record do not reach the
    // precision reader. The stones go in exactly as proposed.
    const json request = {
        {"schema", 1},
        {"algorithm", kPrecisionAlgorithm},
        {"points", stones},
        {"options", copied_members(settings.options, {"width", "height", "diameter", "holeExtra", "gap", "density"})},
        {"enabled", false},
    };
    auto read = read_outline_request(request);
    if (!read) return fail("Unsupported native repair precision settings");
    auto report = run_precision_operation(std::move(*read), "inspect", false, cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    const json* pass = member(*report, "pass");
    // Only a boolean true passes. A report without the member, or with another type in it, is
    // refused like a false one.
    if (pass == nullptr || !pass->is_boolean() || !pass->get<bool>()) {
        return fail("Final exact native repair clearance refused; project retained");
    }
    return {};
}

}  // namespace

std::expected<std::shared_ptr<const SmartRepairSettings>, std::string> prepare_owned_repair_source(
    RepairPreparePayload payload) {
    if (auto live = check_owned_repair_cancelled(payload.cancel); !live) return std::unexpected(std::move(live.error()));
    const json& options = shared_or_null(payload.options);
    const json& color_settings = shared_or_null(payload.color_settings);
    auto policy = read_preview_policy(foreground_request(options, color_settings));
    // The reader's own message is replaced by one fixed sentence here, while the failures of the
    // following steps are passed on word for word.
    if (!policy) return fail("Invalid native repair preview policy");
    auto artwork = check_preview_foreground_policy(*policy);
    if (!artwork) return std::unexpected(std::move(artwork.error()));
    auto preview = prepare_source_preview70y(payload.source, *artwork, payload.cancel);
    if (!preview) return std::unexpected(std::move(preview.error()));

    // A mixed project repairs its image layer only; a uniform one hands over every layer.
    const json& layers = shared_or_null(payload.layers);
    std::vector<json> selected;
    if (payload.model) {
        auto image = find_visible_layer_by_color(layers, payload.model->image_color);
        // Without a matching layer the step refuses. Falling back to the whole list would hand the
        // lettering to Smart Repair.
        if (!image) return fail("Missing mixed source color");
        selected.push_back(layers[*image]);
    } else {
        for (const json& layer : list_of(layers)) selected.push_back(layer);
    }
    // This is a view of the payload's pixels, not a copy, so the upload must stay in place until
    // the source has been prepared.
    const std::span<const std::uint8_t> pixels(payload.source.rgba);
    auto source = prepare_smart_repair_source(preview->width, preview->height, preview->mask, pixels, options, selected,
                                              color_settings, payload.cancel, payload.scatter_layers);
    if (!source) return std::unexpected(std::move(source.error()));
    auto settings = read_smart_repair_settings(options, *source, payload.cancel);
    if (!settings) return std::unexpected(std::move(settings.error()));
    return std::make_shared<const SmartRepairSettings>(std::move(*settings));
}

// A failure is stored inside the returned value, so the pointer itself is set either way. A null
// pointer in the payload therefore means that no identities were written, and apply then collects
// them from the stones.
std::shared_ptr<const std::expected<TextList, std::string>> write_repair_identities(const SharedJson& stones) {
    return std::make_shared<const std::expected<TextList, std::string>>(
        collect_repair_identities(list_of(shared_or_null(stones))));
}

std::expected<json, std::string> dispatch_owned_repair(const RepairEnginePayload& payload, bool propose,
                                                       const RepairCalculation& calculation) {
    if (auto live = check_owned_repair_cancelled(payload.cancel); !live) return std::unexpected(std::move(live.error()));
    auto result = calculate(payload, propose ? "propose" : "analyze", nullptr, nullptr, calculation);
    if (!result) return std::unexpected(std::move(result.error()));
    // An analysis, or the proposal of a uniform project, is returned as calculated. The steps
    // below need both a mixed model and proposed stones.
    if (!payload.model || !propose) return result;

    const std::size_t n = repair_count(payload);
    // The pointer leads into the result itself, so the hole sizes and colours written below appear
    // in the proposal that is returned.
    json* stones = nullptr;
    if (result->is_object()) {
        const auto it = result->find("stones");
        if (it != result->end() && it->is_array()) stones = &*it;
    }
    if (stones == nullptr) return fail("Missing mixed repair proposal");
    // The settings hold a radius but stones carry a diameter: a radius of 1.1 gives 2.2. A value
    // that is not finite becomes null.
    const json hole = finite_or_null(2.0 * payload.settings->standard_hole_radius);
    // Smart Repair was given the image layer alone, so it colours an added stone 0, its index among
    // the layers it saw; the project knows that layer by its own index.
    const auto image_layer = find_visible_layer_by_color(shared_or_null(payload.model->layers), payload.model->image_color);
    // Starting at the old count leaves the existing stones as the calculation returned them. If
    // the proposal is not longer than that count, nothing is changed.
    for (std::size_t i = n; i < stones->size(); ++i) {
        json& stone = (*stones)[i];
        if (!stone.is_object()) continue;
        stone["holeDiameter"] = hole;
        // Only a colour that reads as the unsigned number 0 is replaced. With the image layer at
        // index 2, an added stone of colour 0 becomes 2, while one with no colour stays without.
        if (image_layer && unsigned_value(member(stone, "color")) == 0u) stone["color"] = *image_layer;
    }
    // The check must follow the loop, because it is given the stones with their final hole sizes
    // and layer indexes.
    auto geometry = run_owned_repair(payload.model, n, *stones, payload.cancel);
    (*result)["mixedGeometry176"] =
        geometry ? json{{"pass", true}} : json{{"pass", false}, {"reason", std::move(geometry.error())}};
    return result;
}

std::expected<SharedJson, std::string> validate_owned_repair_apply(const RepairEnginePayload& payload,
                                                                   const json& preview,
                                                                   const RepairCalculation& calculation) {
    if (auto live = check_owned_repair_cancelled(payload.cancel); !live) return std::unexpected(std::move(live.error()));
    // A preview without a summary counts as zero moved and zero added, so it is refused here too.
    // One moved stone and no added count is enough to go on.
    if (!preview.is_object() || changes_nothing(preview)) return fail("Native repair found no changes to apply");
    const std::size_t n = repair_count(payload);
    const json* proposed = member(preview, "stones");
    // The lower bound is also what allows the first N stones to be cut from the list below; a
    // shorter proposal would make that call undefined.
    if (proposed == nullptr || !proposed->is_array() || proposed->size() < n ||
        proposed->size() > kMaxMixedRepairStones) {
        return fail("Invalid native repair points");
    }
    // A mixed project's rebuild reads the proposed stones' identities and centres on the walk that
    // writes their identity texts, so that the proposal is walked once for both.
    ProposalReadings readings;
    // The old stones' identities are compared with just the first N proposed stones, since
    // additions have no earlier identity. Identities written when the job began are used if there
    // are any; otherwise they are collected from the stones now.
    auto proofs = !payload.identities ? collect_identity_proof(list_of(shared_or_null(payload.stones)), list_of(*proposed).first(n))
                  : payload.model     ? collect_identity_proof(*payload.identities, list_of(*proposed).first(n), readings)
                                      : collect_identity_proof(*payload.identities, list_of(*proposed).first(n));
    if (!proofs) return std::unexpected(std::move(proofs.error()));

    auto validation = calculate(payload, "validate", &preview, &*proofs, calculation);
    if (!validation) return std::unexpected(std::move(validation.error()));
    const json* valid = member(*validation, "valid");
    if (valid == nullptr || !valid->is_boolean() || !valid->get<bool>()) {
        const json* reason = member(*validation, "reason");
        // The calculation's own reason is appended when it is text. A reason of "overlap" gives
        // "Native repair validation refused: overlap"; a missing one gives "unsafe proposal".
        const std::string why = reason != nullptr && reason->is_string() ? reason->get<std::string>() : "unsafe proposal";
        return fail("Native repair validation refused: " + why);
    }
    if (payload.model) {
        // Here a failed geometry check stops the apply, whereas the propose step only records the
        // same kind of failure in its answer.
        if (auto geometry = run_owned_repair(payload.model, n, *proposed, readings, payload.cancel); !geometry) {
            return std::unexpected(std::move(geometry.error()));
        }
    } else if (auto exact = inspect_uniform_repair(*proposed, *payload.settings, payload.cancel); !exact) {
        return std::unexpected(std::move(exact.error()));
    }
    return make_shared_json(*proposed);
}

}  // namespace corv
