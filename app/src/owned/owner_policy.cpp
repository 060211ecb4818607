/*
 * Prepares a mixed project for regenerating its image stones with a new stone size and hole
 * allowance, without changing the project. It first refuses documents of the wrong form, a bad
 * allowance, and stones whose manual work would be lost. It then writes a new image owner into a
 * copy of the mixed model, resolves the hole diameter through the size catalog, and returns model,
 * options, source and retained text together. The reply is only a preparation: it reports
 * generationCompleted and canApply as false.
 */
#include "owned/owner_policy.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/project_formats.hpp"
#include "common/stone_protection.hpp"
#include "lettering/retained_text.hpp"
#include "project/value_sets.hpp"

namespace corv {

using nlohmann::json;

namespace {

constexpr std::string_view kMixedEnvelopeRequired = "Native image-owner preparation requires an existing mixed envelope";

std::expected<void, std::string> check_owner_policy_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kOwnerPolicyCancelled);
    return {};
}

bool is_version_one(const json* version) {
    // The number must be stored as an integer: a version written as 1.0 parses as floating point
    // and is refused.
    return version != nullptr && version->is_number_integer() && version->get<std::int64_t>() == 1;
}

// Millimetres of a hole diameter in 0.0001 mm units; null when not finite.
json millimetres(double units) {
    const double mm = units / 10000.0;
    return std::isfinite(mm) ? json(mm) : json(nullptr);
}

}  // namespace

std::expected<json, std::string> apply_owner_policy(const ActivationContext& context, StoneSizeName size,
                                                    double hole_extra, const CancelFlag& cancel) {
    if (auto c = check_owner_policy_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    if (!context.document) return fail(kMixedEnvelopeRequired);
    const json& document = *context.document;
    const json* mixed = member(document, "mixed");
    if (!text_equals(member(document, "format"), kMixedDevelopmentFormat) ||
        context.body_path != std::vector<std::string>{"base"} || mixed == nullptr ||
        !is_version_one(member(*mixed, "version")))
        return fail(kMixedEnvelopeRequired);
    // The finite test comes first because NaN would pass both range comparisons. Both ends, 0 and
    // 2, are allowed, and a value with more than four decimals is refused: 0.15 passes, 0.12345
    // does not.
    if (!std::isfinite(hole_extra) || hole_extra < 0 || hole_extra > 2 || round_to_4_decimals(hole_extra) != hole_extra)
        return fail("Invalid image hole allowance or precision");
    const json* base = member(document, "base");
    const json* source = member(base, "source");
    const json* source_type = member(source, "type");
    if (!text_equals(source_type, "image") && !text_equals(source_type, "sample"))
        return fail("Load image or sample artwork first");
    const json* typography = member(document, "typography");
    const json* excluded = member(typography, "excluded");
    // The list must be present and empty: a missing "excluded" is refused just like one with
    // entries.
    if (excluded == nullptr || !excluded->is_array() || !excluded->empty())
        return fail("Restore exclusions before image regeneration");
    const json* stones = member(base, "stones");
    // The limit applies to the whole array, lettering stones included, and a count equal to the
    // limit still passes.
    if (stones == nullptr || !stones->is_array() || stones->size() > kMaxRetainedImagePoints)
        return fail("Invalid retained image points");

    // The image stones are rebuilt from scratch: any work done on one of them by hand would be lost.
    for (const json& stone : *stones) {
        if (auto c = check_owner_policy_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
        // Lettering stones are not rebuilt, so their overrides and protection do not matter here.
        // The reply carries them separately in textStones.
        if (json_truthy(member(stone, "text65"))) continue;
        if (json_truthy(member(stone, "size70a")) || json_truthy(member(stone, "perStoneManual59")) ||
            is_protected_stone(stone))
            return fail("Image overrides, manual edits or protected stones cannot be discarded");
    }

    const json size_name = stone_size_value(size);
    const json* objects = member(*mixed, "objects");
    if (objects == nullptr || !objects->is_object() || !member(*objects, "image") ||
        !member(*objects, "image")->is_object())
        return fail("Missing retained image owner");
    // This object replaces the old image owner entirely, so fields of the earlier one, such as an
    // old diameter70s, do not survive unless they are written again below.
    json owner = {{"kind", "image"}, {"size", size_name}, {"holeExtra", hole_extra}};

    json model = *mixed;
    const json* catalog = member(*mixed, "catalog70s");
    const bool calibrated = catalog != nullptr;
    std::optional<double> diameter;
    if (calibrated) {
        if (!text_equals(catalog, kNominalCatalog)) return fail("Unknown mixed-size catalog");
        const json probe = {{"owner70a", "image"}, {"size70a", size_name}};
        // The probe asks with a holeExtra of 0 to get the bare size, because the allowance is
        // added by hand below. With the real allowance here it could be counted twice.
        const json probe_model = {{"catalog70s", kNominalCatalog},
                                  {"objects", {{"image", {{"size", size_name}, {"holeExtra", 0}}}}}};
        auto nominal = read_stone_size_catalog(probe, probe_model);
        if (!nominal) return std::unexpected(std::move(nominal.error()));
        const auto units = static_cast<double>(nominal->cutting_hole_units);
        owner["diameter70s"] = millimetres(units);
        // The allowance is rounded to whole units of 0.0001 mm before it is added. For example,
        // 0.15 gives floor(1500.5) = 1500, so a nominal 20000 units becomes 21500, or 2.15 mm.
        owner["holeDiameter70s"] = millimetres(units + std::floor(hole_extra * 10000.0 + 0.5));
        if (owner["diameter70s"].is_number()) diameter = owner["diameter70s"].get<double>();
    }
    model["objects"]["image"] = std::move(owner);
    // The resolved value is not used: this only proves that an image stone can be looked up in the
    // finished model before that model is returned.
    if (auto resolved = read_stone_size_catalog(json{{"owner70a", "image"}}, model); !resolved)
        return std::unexpected(std::move(resolved.error()));
    // Without a catalog the owner gets no diameter fields, but the options still need the bare
    // diameter. It is read from a copy with holeExtra 0, so the returned model keeps the requested
    // allowance.
    if (!calibrated) {
        json bare = model;
        bare["objects"]["image"]["holeExtra"] = 0;
        auto nominal = read_stone_size_catalog(json{{"owner70a", "image"}, {"size70a", size_name}}, bare);
        if (!nominal) return std::unexpected(std::move(nominal.error()));
        const double mm = static_cast<double>(nominal->cutting_hole_units) / 10000.0;
        if (std::isfinite(mm)) diameter = mm;
    }

    // Other settings in the caller's options are kept; only the three keys below are overwritten.
    // Options that are missing or not an object start out empty.
    json options = context.options && context.options->is_object() ? *context.options : json::object();
    // The diameter excludes the allowance, which travels separately as holeExtra, and it is null
    // when no finite value was found.
    options["size"] = size_name;
    options["diameter"] = diameter ? json(*diameter) : json(nullptr);
    options["holeExtra"] = hole_extra;
    if (auto c = check_owner_policy_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));

    return json{
        {"schema", 1},
        {"algorithm", kOwnerPolicyAlgorithm},
        {"model", std::move(model)},
        {"options", std::move(options)},
        {"source", source != nullptr ? *source : json(nullptr)},
        {"textObjects", member_or_null(*typography, "objects")},
        {"textStones", list_retained_owner_points(*stones)},
        {"generationCompleted", false},
        {"canApply", false},
    };
}

}  // namespace corv
