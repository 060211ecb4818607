#include "lettering/text_composition.hpp"

#include <optional>
#include <unordered_set>
#include <utility>

#include "common/json.hpp"

#include "color/text_composition_limits.hpp"
#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/undefined_marker.hpp"
#include "lettering/text_conversions.hpp"
#include "lettering/text_identity_filter.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::string_view kCompositionContract = "Unsupported text composition contract";
constexpr std::string_view kCompositionOperation = "Unsupported text composition operation";
constexpr std::string_view kCompositionEightColors =
    "Text would exceed the eight-color limit. Choose an existing design color or explicitly remove unused layers "
    "first.";
constexpr std::string_view kCompositionPreparedRecord = "Unsupported prepared text record";
constexpr std::string_view kCompositionStoneLimit = "Combined artwork and text exceed the supported stone limit. Nothing changed.";
constexpr std::string_view kCompositionBudgetOutput = "Missing text budget output";
constexpr std::string_view kCompositionSourcePresence = "Missing source presence";
constexpr std::string_view kCompositionCap = "Unsupported whole-design color cap";
constexpr std::string_view kCompositionColorIndex = "Unsupported text color index";
constexpr std::string_view kCompositionIndexOutside = "Text color index outside palette";
constexpr std::string_view kCompositionBudgetExceeded =
    "Text and image together exceed the chosen Original Image Colors budget. Reuse an existing color or explicitly "
    "increase the cap.";

const RecordDecl<CompositionRequest, 5> kCompositionRequestDecl{
    "CompositionRequest", text_core_request_fields<CompositionRequest>()};

// The input's arrays are taken over: the request is consumed by the call, so the base stones and
// the prepared stones move into the output instead of being copied.
std::expected<json*, std::string> take_composition_array(json& value, std::string_view member, std::size_t max) {
    if (value.is_object()) {
        const auto it = value.find(member);
        if (it != value.end() && it->is_array() && it->size() <= max) return &*it;
    }
    return fail(std::string("Unsupported text composition ") + std::string(member));
}

std::expected<json, std::string> assemble_text_rows(json& input, std::string_view token, const CancelFlag& cancel) {
    auto base_points = take_composition_array(input, "basePoints", kCompositionMaxStones);
    if (!base_points) return std::unexpected(std::move(base_points.error()));
    auto base_layers = take_composition_array(input, "baseLayers", kCompositionMaxLayers);
    if (!base_layers) return std::unexpected(std::move(base_layers.error()));
    auto prepared = take_composition_array(input, "prepared", kCompositionMaxRows);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto keys = collect_composition_colors(**base_layers);
    if (!keys) return std::unexpected(std::move(keys.error()));

    json out_points = std::move(**base_points);
    json out_layers = std::move(**base_layers);
    auto& points = out_points.get_ref<json::array_t&>();
    auto& layers = out_layers.get_ref<json::array_t&>();
    for (json& row : **prepared) {
        auto stones = take_composition_array(row, "points", kCompositionMaxStones);
        if (!stones) return std::unexpected(std::move(stones.error()));
        const json* row_hex = text_record_member(row, "hex");
        for (json& stone : (*stones)->get_ref<json::array_t&>()) {
            if (auto polled = check_composition_cancel(cancel); !polled) return std::unexpected(std::move(polled.error()));
            const json* literal = text_record_member(stone, "literalHex65");
            auto key = read_composition_color(truthy_defined(literal, token) ? literal : row_hex);
            if (!key) return std::unexpected(std::move(key.error()));
            std::size_t index = 0;
            while (index < keys->size() && (*keys)[index] != *key) ++index;
            if (index == keys->size()) {
                if (keys->size() >= kCompositionMaxColors) return fail(kCompositionEightColors);
                layers.push_back(json{{"color", *key}, {"hidden", false}});
                keys->push_back(std::move(*key));
            }
            if (!stone.is_object()) return fail(kCompositionPreparedRecord);
            json placed = std::move(stone);
            placed.erase("literalHex65");
            placed["color"] = static_cast<std::uint64_t>(index);
            points.push_back(std::move(placed));
            if (points.size() > kCompositionMaxStones) return fail(kCompositionStoneLimit);
        }
    }
    return json{{"layers", std::move(out_layers)}, {"points", std::move(out_points)}};
}

// Every check of "budget"; the caller answers `out` itself.
std::expected<void, std::string> check_budget_input(const json& input, const CancelFlag& cancel) {
    const json* out = text_record_member(input, "out");
    if (out == nullptr) return fail(kCompositionBudgetOutput);
    const json* has_source = text_record_member(input, "hasSource");
    if (has_source == nullptr || !has_source->is_boolean()) return fail(kCompositionSourcePresence);
    if (!has_source->get<bool>()) return {};
    const auto cap = json_non_negative_integer(text_record_member(input, "cap"));
    if (!cap || *cap < 1 || *cap > kCompositionMaxCap) return fail(kCompositionCap);
    auto points = read_composition_array(*out, "points", kCompositionMaxStones);
    if (!points) return std::unexpected(std::move(points.error()));
    auto layers = read_composition_array(*out, "layers", kCompositionMaxLayers);
    if (!layers) return std::unexpected(std::move(layers.error()));
    std::unordered_set<std::string> used;
    for (const json& point : **points) {
        if (auto polled = check_composition_cancel(cancel); !polled) return polled;
        const auto index = json_non_negative_integer(text_record_member(point, "color"));
        if (!index) return fail(kCompositionColorIndex);
        if (*index >= (*layers)->size()) return fail(kCompositionIndexOutside);
        auto key = read_composition_color(text_record_member((**layers)[static_cast<std::size_t>(*index)], "color"));
        if (!key) return std::unexpected(std::move(key.error()));
        used.insert(std::move(*key));
    }
    if (used.size() > *cap) return fail(kCompositionBudgetExceeded);
    return {};
}

}  // namespace

std::expected<CompositionRequest, std::string> read_composition_request(const json& v, RepeatCursor at) {
    return kCompositionRequestDecl.read(v, at);
}

std::optional<std::string> fold_color_key(const json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    if (text.size() > kCompositionMaxColorBytes) return std::nullopt;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    return ascii_lower(text);
}

std::expected<std::string, std::string> read_composition_color(const json* value) {
    auto key = fold_color_key(value);
    if (!key) return fail(kCompositionColorFailure);
    return std::move(*key);
}

std::expected<std::vector<std::string>, std::string> collect_composition_colors(const json& layers) {
    std::vector<std::string> keys;
    if (!layers.is_array()) return keys;
    keys.reserve(layers.size());
    for (const json& layer : layers) {
        auto key = read_composition_color(text_record_member(layer, "color"));
        if (!key) return std::unexpected(std::move(key.error()));
        keys.push_back(std::move(*key));
    }
    return keys;
}

std::expected<const json*, std::string> read_composition_array(const json& value, std::string_view member,
                                                               std::size_t max) {
    if (const json* found = text_record_member(value, member); found != nullptr && found->is_array() && found->size() <= max) {
        return found;
    }
    return fail(std::string("Unsupported text composition ") + std::string(member));
}

std::expected<void, std::string> check_composition_cancel(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kCompositionCancelled);
    return {};
}

std::expected<json, std::string> check_text_color_budget(const json& input, const CancelFlag& cancel) {
    if (auto checked = check_budget_input(input, cancel); !checked) return std::unexpected(std::move(checked.error()));
    return input.at("out");
}

std::expected<json, std::string> run_text_composition(CompositionRequest request, const CancelFlag& cancel) {
    if (!text_core_request_in_contract(request, kTextCompositionAlgorithm)) return fail(kCompositionContract);
    if (auto polled = check_composition_cancel(cancel); !polled) return std::unexpected(std::move(polled.error()));
    TextMetadataCounters counters;
    if (auto walked = check_text_composition_limits(request.input, 0, counters, cancel); !walked) {
        return std::unexpected(std::move(walked.error()));
    }
    std::expected<json, std::string> out = fail(kCompositionOperation);
    if (request.operation == "assemble") {
        out = assemble_text_rows(request.input, request.undefined_token, cancel);
    } else if (request.operation == "budget") {
        if (auto checked = check_budget_input(request.input, cancel); !checked) {
            out = std::unexpected(std::move(checked.error()));
        } else {
            out = std::move(request.input.at("out"));
        }
    }
    if (!out) return out;
    if (auto polled = check_composition_cancel(cancel); !polled) return std::unexpected(std::move(polled.error()));
    return text_core_reply(kTextCompositionAlgorithm, std::move(request.operation), std::move(*out));
}

}  // namespace corv
