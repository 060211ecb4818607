#include "lettering/text_composition.hpp"

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "color/named_stone_colors.hpp"
#include "color/text_composition_limits.hpp"
#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/undefined_marker.hpp"
#include "lettering/text_conversions.hpp"
#include "lettering/text_identity_filter.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::string_view kCompositionContract = "Unsupported text composition contract";
constexpr std::string_view kCompositionOperation = "Unsupported text composition operation";
constexpr std::string_view kCompositionPreparedRecord = "Unsupported prepared text record";
constexpr std::string_view kCompositionBudgetOutput = "Missing text budget output";
constexpr std::string_view kCompositionSourcePresence = "Missing source presence";
constexpr std::string_view kCompositionCap = "Unsupported whole-design color cap";
constexpr std::string_view kCompositionColorIndex = "Unsupported text color index";
constexpr std::string_view kCompositionIndexOutside = "Text color index outside palette";
constexpr std::string_view kCompositionBudgetExceeded =
    "Text and image together exceed the chosen Original Image Colors budget. Reuse an existing color or explicitly "
    "increase the cap.";

// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<CompositionRequest, 5> kCompositionRequestDecl{
    "Request", text_core_request_fields<CompositionRequest>()};

// The input's arrays are taken over: the request is consumed by the call, so the base stones and
// the prepared stones move into the output instead of being copied.
std::expected<json*, std::string> take_composition_array(json& value, std::string_view member, std::size_t max) {
    if (value.is_object()) {
        const auto it = value.find(member);
        if (it != value.end() && it->is_array() && it->size() <= max) return &*it;
    }
    return fail(std::string("Unsupported text composition ") + std::string(member));
}

// The first fault of an operation done as the limits walk passes its values: it is answered only
// once the walk has passed the whole input, since the walk's own faults come first.
class FirstFault {
public:
    bool found() const { return sentence_.has_value(); }
    void note(std::string sentence) {
        if (!sentence_) sentence_ = std::move(sentence);
    }
    std::expected<void, std::string> result() const {
        if (sentence_) return fail(*sentence_);
        return {};
    }

private:
    std::optional<std::string> sentence_;
};

// "assemble": each prepared stone is placed as the limits walk passes it (the walk reads every value
// of the input, about a million for the largest design, and a stone placed right after its count is
// still in cache). The input's arrays and the base layers' keys are read before the walk, each row
// when its first stone is reached or, if it has none, after the walk; the faults are reported in that
// order, after the walk's.
std::expected<json, std::string> assemble_text_rows(json& input, std::string_view token, TextMetadataCounters& counters,
                                                    const CancelFlag& cancel) {
    FirstFault fault;
    json* base_points = nullptr;
    json* base_layers = nullptr;
    json* prepared = nullptr;
    std::vector<std::string> keys;
    [&] {
        auto points = take_composition_array(input, "basePoints", kCompositionMaxStones);
        if (!points) return fault.note(std::move(points.error()));
        auto layers = take_composition_array(input, "baseLayers", kCompositionMaxLayers);
        if (!layers) return fault.note(std::move(layers.error()));
        auto rows = take_composition_array(input, "prepared", kCompositionMaxRows);
        if (!rows) return fault.note(std::move(rows.error()));
        auto collected = collect_composition_colors(**layers);
        if (!collected) return fault.note(std::move(collected.error()));
        base_points = *points;
        base_layers = *layers;
        prepared = *rows;
        keys = std::move(*collected);
    }();

    // The base arrays move into the answer once the walk has passed them: their names sort before
    // "prepared", so they have been counted when the first prepared stone is reached. That holds
    // only while an object keeps its members sorted by name, whatever order the text listed them in.
    static_assert(std::is_same_v<json::object_t, std::map<std::string, json, json::object_t::key_compare,
                                                          json::object_t::allocator_type>> &&
                      (std::is_same_v<json::object_t::key_compare, std::less<>> ||
                       std::is_same_v<json::object_t::key_compare, std::less<std::string>>),
                  "the assembly walk relies on members sorted by name");
    json out_points;
    json out_layers;
    bool started = false;
    auto start = [&] {
        if (started) return;
        out_points = std::move(*base_points);
        out_layers = std::move(*base_layers);
        started = true;
    };
    std::size_t entered = 0;  // rows checked so far
    const json* row_hex = nullptr;
    constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);
    std::size_t row_index = kNoIndex;  // the layer of the entered row's own colour, once read
    auto enter_rows = [&](std::size_t end) {
        while (!fault.found() && entered < end) {
            json& row = (*prepared)[entered];
            if (auto stones = take_composition_array(row, "points", kCompositionMaxStones); !stones) {
                return fault.note(std::move(stones.error()));
            }
            row_hex = text_record_member(row, "hex");
            row_index = kNoIndex;
            ++entered;
        }
    };
    // The layer of a colour key, added when new and allowed.
    auto layer_of = [&](std::string key) -> std::expected<std::size_t, std::string> {
        std::size_t index = 0;
        while (index < keys.size() && keys[index] != key) ++index;
        if (index == keys.size()) {
            if (keys.size() >= kProjectColorCount) return fail(kCompositionEightColors);
            out_layers.get_ref<json::array_t&>().push_back(json{{"color", key}, {"hidden", false}});
            keys.push_back(std::move(key));
        }
        return index;
    };
    const auto place = [&](json& stone, std::span<const std::size_t> at) {
        if (fault.found()) return;
        enter_rows(at[0] + 1);
        if (fault.found()) return;
        start();
        if (auto polled = check_composition_cancel(cancel); !polled) return fault.note(std::move(polled.error()));
        const json* literal = text_record_member(stone, "literalHex65");
        const bool own = truthy_defined(literal, token);
        std::size_t index = row_index;
        if (own || index == kNoIndex) {
            auto key = read_composition_color(own ? literal : row_hex);
            if (!key) return fault.note(std::move(key.error()));
            auto layer = layer_of(std::move(*key));
            if (!layer) return fault.note(std::move(layer.error()));
            index = *layer;
            if (!own) row_index = index;
        }
        if (!stone.is_object()) return fault.note(std::string(kCompositionPreparedRecord));
        json placed = std::move(stone);
        placed.erase("literalHex65");
        placed["color"] = static_cast<std::uint64_t>(index);
        auto& points = out_points.get_ref<json::array_t&>();
        points.push_back(std::move(placed));
        if (points.size() > kCompositionMaxStones) return fault.note(std::string(kCompositionStoneLimit));
    };
    static constexpr TextMetadataStep kStones[] = {{"prepared"}, {"", true}, {"points"}, {"", true}};
    if (auto walked = check_text_composition_limits_along(input, kStones, place, counters, cancel); !walked) {
        return std::unexpected(std::move(walked.error()));
    }
    if (!fault.found()) enter_rows(prepared->size());
    if (auto placed = fault.result(); !placed) return std::unexpected(std::move(placed.error()));
    start();
    return json{{"layers", std::move(out_layers)}, {"points", std::move(out_points)}};
}

// What "budget" checks of its design: nothing without a source, else the cap and each point's
// colour. A layer's key is read at the first point that uses it; the keys are the same each time.
struct BudgetCheck {
    std::uint64_t cap = 0;
    const json* points = nullptr;
    const json* layers = nullptr;
    std::vector<bool> counted;
    std::unordered_set<std::string> used;

    std::expected<void, std::string> point(const json& point, const CancelFlag& cancel) {
        if (auto polled = check_composition_cancel(cancel); !polled) return polled;
        const auto index = unsigned_value(text_record_member(point, "color"));
        if (!index) return fail(kCompositionColorIndex);
        if (*index >= layers->size()) return fail(kCompositionIndexOutside);
        const auto at = static_cast<std::size_t>(*index);
        if (counted[at]) return {};
        auto key = read_composition_color(text_record_member((*layers)[at], "color"));
        if (!key) return std::unexpected(std::move(key.error()));
        used.insert(std::move(*key));
        counted[at] = true;
        return {};
    }
    std::expected<void, std::string> total() const {
        if (used.size() > cap) return fail(kCompositionBudgetExceeded);
        return {};
    }
};

// The checks of "budget" before its points, in order; nothing when the design has no source.
std::expected<std::optional<BudgetCheck>, std::string> read_budget_check(const json& input) {
    const json* out = text_record_member(input, "out");
    if (out == nullptr) return fail(kCompositionBudgetOutput);
    const json* has_source = text_record_member(input, "hasSource");
    if (has_source == nullptr || !has_source->is_boolean()) return fail(kCompositionSourcePresence);
    if (!has_source->get<bool>()) return std::nullopt;
    const auto cap = unsigned_value(text_record_member(input, "cap"));
    if (!cap || *cap < 1 || *cap > kCompositionMaxCap) return fail(kCompositionCap);
    auto points = read_composition_array(*out, "points", kCompositionMaxStones);
    if (!points) return std::unexpected(std::move(points.error()));
    auto layers = read_composition_array(*out, "layers", kCompositionMaxLayers);
    if (!layers) return std::unexpected(std::move(layers.error()));
    BudgetCheck check;
    check.cap = *cap;
    check.points = *points;
    check.layers = *layers;
    check.counted.assign((*layers)->size(), false);
    return check;
}

// Every check of "budget"; the caller answers `out` itself.
std::expected<void, std::string> check_budget_input(const json& input, const CancelFlag& cancel) {
    auto read = read_budget_check(input);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return {};
    BudgetCheck& check = **read;
    for (const json& point : *check.points) {
        if (auto checked = check.point(point, cancel); !checked) return checked;
    }
    return check.total();
}

// The same checks, each point's made as the limits walk passes it; their first fault after the
// walk's.
std::expected<void, std::string> check_budget_along_limits(json& input, TextMetadataCounters& counters,
                                                           const CancelFlag& cancel) {
    FirstFault fault;
    auto read = read_budget_check(input);
    if (!read) fault.note(std::move(read.error()));
    BudgetCheck* check = read && *read ? &**read : nullptr;
    const auto count = [&](json& point, std::span<const std::size_t>) {
        if (check == nullptr || fault.found()) return;
        if (auto checked = check->point(point, cancel); !checked) fault.note(std::move(checked.error()));
    };
    static constexpr TextMetadataStep kPoints[] = {{"out"}, {"points"}, {"", true}};
    if (auto walked = check_text_composition_limits_along(input, kPoints, count, counters, cancel); !walked) {
        return walked;
    }
    if (auto checked = fault.result(); !checked) return checked;
    if (check != nullptr) return check->total();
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
    // Each operation walks the input's limits first, with its own work on the walk's way.
    TextMetadataCounters counters;
    std::expected<json, std::string> out = fail(kCompositionOperation);
    if (request.operation == "assemble") {
        out = assemble_text_rows(request.input, request.undefined_token, counters, cancel);
    } else if (request.operation == "budget") {
        if (auto checked = check_budget_along_limits(request.input, counters, cancel); !checked) {
            out = std::unexpected(std::move(checked.error()));
        } else {
            out = std::move(request.input.at("out"));
        }
    } else if (auto walked = check_text_composition_limits(request.input, 0, counters, cancel); !walked) {
        return std::unexpected(std::move(walked.error()));
    }
    if (!out) return out;
    if (auto polled = check_composition_cancel(cancel); !polled) return std::unexpected(std::move(polled.error()));
    return text_core_reply(kTextCompositionAlgorithm, std::move(request.operation), std::move(*out));
}

}  // namespace corv
