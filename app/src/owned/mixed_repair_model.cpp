#include "owned/mixed_repair_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/stone_protection.hpp"
#include "common/stone_sizes.hpp"
#include "project/mixed_repair_preconditions.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace corv {
namespace mixed_repair_model_steps {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMixedRepairIdentityLimit = std::uint64_t{1} << 53;  // 2^53
constexpr std::string_view kMixedRepairIdentityPrefix = "s70a-";

const json& array_or_empty(const SharedJson& value) {
    return value && value->is_array() ? *value : empty_array();
}

bool truthy_member(const json& record, std::string_view key) { return json_truthy(member(record, key)); }

// Whether retained record `record` may change its centre; "Invalid mixed repair color" for a free
// record whose layer cannot be read.
std::expected<bool, std::string> repair_record_movable(const json& record, const json& layers,
                                                       std::size_t image_layer) {
    if (is_protected_stone(record) || truthy_member(record, "perStoneManual59") || truthy_member(record, "text65") ||
        truthy_member(record, "size70a"))
        return false;
    const std::optional<std::uint64_t> color = unsigned_value(member(record, "color"));
    if (!color || *color >= layers.size()) return fail("Invalid mixed repair color");
    const json* hidden = member(layers[static_cast<std::size_t>(*color)], "hidden");
    if (hidden == nullptr || (hidden->is_boolean() && hidden->get<bool>())) return false;
    return *color == image_layer;
}

// The counter of an identity "s70a-" + digits; nothing for any other identity; a refusal for a
// counter that is not a safe integer.
std::expected<std::optional<std::uint64_t>, std::string> repair_identity_counter(const json* identity) {
    if (identity == nullptr || !identity->is_string()) return std::nullopt;
    const std::string& text = identity->get_ref<const std::string&>();
    if (text.size() <= kMixedRepairIdentityPrefix.size() || !text.starts_with(kMixedRepairIdentityPrefix)) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = kMixedRepairIdentityPrefix.size(); i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        // Past 2^53 the identity is refused anyway, so the value never needs more than 64 bits.
        if (value < kMixedRepairIdentityLimit) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value >= kMixedRepairIdentityLimit) return fail("Unsafe mixed repair identity");
    return value;
}

json added_centre(const json* value) {
    if (value == nullptr) return nullptr;
    if (value->is_number_float() && !std::isfinite(value->get<double>())) return nullptr;
    return *value;
}

// Hole radius in mm of one stone against the model's sizes.
std::expected<double, std::string> repair_hole_radius(const json& stone, const MixedRepairModel& model) {
    if (!model.size_model || model.size_model->is_null()) return fail("Missing mixed repair model");
    auto size = read_stone_size_catalog(stone, *model.size_model);
    if (!size) return std::unexpected(std::move(size.error()));
    return static_cast<double>(size->cutting_hole_units) / 20'000.0;
}

using TextBox = std::array<double, 4>;  // minX, minY, maxX, maxY

std::expected<std::unordered_map<std::string, TextBox>, std::string> collect_text_reserve(
    const MixedRepairModel& model) {
    std::unordered_map<std::string, TextBox> boxes;
    for (const json& record : array_or_empty(model.retained)) {
        const json* text = member(record, "text65");
        if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
        auto r = repair_hole_radius(record, model);
        if (!r) return std::unexpected(std::move(r.error()));
        const json* x = member(record, "x");
        const json* y = member(record, "y");
        if (x == nullptr || y == nullptr || !x->is_number() || !y->is_number()) return fail("Invalid text bounds");
        const TextBox hole = {x->get<double>() - *r, y->get<double>() - *r, x->get<double>() + *r,
                              y->get<double>() + *r};
        auto [at, fresh] = boxes.try_emplace(text->get<std::string>(), hole);
        if (fresh) continue;
        TextBox& box = at->second;
        box = {std::min(box[0], hole[0]), std::min(box[1], hole[1]), std::max(box[2], hole[2]),
               std::max(box[3], hole[3])};
    }
    return boxes;
}

bool centre_unchanged(const json* now, const json* before) {
    const bool now_number = now != nullptr && now->is_number();
    const bool before_number = before != nullptr && before->is_number();
    if (now_number && before_number) return now->get<double>() == before->get<double>();
    return !now_number && !before_number;
}

std::expected<double, std::string> text_reserve_gap(const MixedRepairModel& model) {
    const json* options = model.radius_options.get();
    if (options == nullptr || !options->is_object() || options->empty()) return fail("Invalid text reserve gap");
    const json* gap = member(*options, "gap");
    if (gap == nullptr || !gap->is_number()) return fail("Invalid text reserve gap");
    return gap->get<double>();
}

// Moved and added image stones must keep clear of every text object's box, widened by their own
// hole radius and the gap.
std::expected<void, std::string> check_text_reserve(const MixedRepairModel& model, const json& rebuilt) {
    auto boxes = collect_text_reserve(model);
    if (!boxes) return std::unexpected(std::move(boxes.error()));
    const json& retained = array_or_empty(model.retained);
    std::optional<double> gap;
    for (std::size_t v = 0; v < rebuilt.size(); ++v) {
        const json& record = rebuilt[v];
        if (!text_equals(member(record, "owner70a"), "image")) continue;
        if (v < retained.size() && centre_unchanged(member(record, "x"), member(retained[v], "x")) &&
            centre_unchanged(member(record, "y"), member(retained[v], "y")))
            continue;
        auto rc = repair_hole_radius(record, model);
        if (!rc) return std::unexpected(std::move(rc.error()));
        if (!gap) {
            auto read = text_reserve_gap(model);
            if (!read) return std::unexpected(std::move(read.error()));
            gap = *read;
        }
        const json* xv = member(record, "x");
        const json* yv = member(record, "y");
        if (xv == nullptr || yv == nullptr || !xv->is_number() || !yv->is_number())
            return fail("Invalid repair text reserve");
        const double x = xv->get<double>();
        const double y = yv->get<double>();
        const double d = *rc + *gap;
        for (const auto& [id, box] : *boxes) {
            if (box[0] - d <= x && x <= box[2] + d && box[1] - d <= y && y <= box[3] + d)
                return fail("Mixed Smart Repair candidate intersects reserved text bounds; project retained");
        }
    }
    return {};
}

}  // namespace
}  // namespace mixed_repair_model_steps

using namespace mixed_repair_model_steps;
using nlohmann::json;

std::optional<MixedRepairModel> mixed_repair_model_of(const EditingSource& context) {
    if (!context.mixed_repair_input) return std::nullopt;
    const DocumentOwnerModel& input = *context.mixed_repair_input;
    return MixedRepairModel{context.single_color, context.image_stone_positions, input.stones, input.layers,
                            input.options, input.mixed};
}

std::vector<std::uint64_t> list_hidden_layers(const json& layers) {
    std::vector<std::uint64_t> hidden;
    if (!layers.is_array()) return hidden;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const json* flag = member(layers[i], "hidden");
        if (flag != nullptr && flag->is_boolean() && flag->get<bool>()) hidden.push_back(i);
    }
    return hidden;
}

std::expected<json, std::string> rebuild_mixed_owners(const std::optional<MixedRepairModel>& model,
                                                      std::size_t repair_count, const json& proposed) {
    if (!model) return fail("Missing mixed repair state");
    const std::size_t count = proposed.is_array() ? proposed.size() : 0;
    if (!proposed.is_array() || count < repair_count || count > kMaxMixedRepairStones)
        return fail("Invalid mixed repair result count");
    const json& retained = array_or_empty(model->retained);
    const json& layers = array_or_empty(model->layers);
    json out = retained;
    const std::optional<std::size_t> image_layer = find_visible_layer_by_color(layers, model->image_color);
    if (!image_layer) return fail("Missing mixed repair image color");
    if (model->index_projection.size() != repair_count) return fail("Invalid mixed repair index projection");

    std::unordered_set<std::uint64_t> used;
    used.reserve(repair_count);
    for (std::size_t i = 0; i < repair_count; ++i) {
        const std::uint64_t k = model->index_projection[i];
        if (!used.insert(k).second) return fail("Duplicate mixed repair index");
        if (k >= retained.size()) return fail("Invalid mixed repair index");
        const json& record = retained[static_cast<std::size_t>(k)];
        const json& stone = proposed[i];
        const json* kept_id = member(record, "id70a");
        const json* proposed_id = member(stone, "id70a");
        const bool same_id = (kept_id == nullptr && proposed_id == nullptr) ||
                             (kept_id != nullptr && proposed_id != nullptr && json_equal_exact(*kept_id, *proposed_id));
        if (!same_id || !text_equals(member(record, "owner70a"), "image") || truthy_member(record, "text65"))
            return fail("Mixed repair identity projection changed");
        auto movable = repair_record_movable(record, layers, *image_layer);
        if (!movable) return std::unexpected(std::move(movable.error()));
        for (const std::string_view key : {std::string_view("x"), std::string_view("y")}) {
            const json* q = member(stone, key);
            if (q == nullptr || !q->is_number() || !std::isfinite(q->get<double>()) ||
                !on_4_decimal_grid(q->get<double>()))
                return fail("Invalid mixed repair center");
            const json* was = member(record, key);
            if (was != nullptr && was->is_number() && was->get<double>() == q->get<double>()) continue;
            if (!*movable) return fail("Mixed Smart Repair cannot move protected/text/manual records");
            out[static_cast<std::size_t>(k)][std::string(key)] = *q;
        }
    }

    std::uint64_t counter = 0;
    for (const json& record : retained) {
        auto found = repair_identity_counter(member(record, "id70a"));
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found && **found > counter) counter = **found;
    }
    for (std::size_t j = repair_count; j < count; ++j) {
        const json& stone = proposed[j];
        const std::optional<std::uint64_t> color = unsigned_value(member(stone, "color"));
        if (!color || *color != *image_layer)
            return fail("Mixed Smart Repair added color differs from retained image color");
        if (counter >= kMixedRepairIdentityLimit - 1) return fail("Mixed repair identity exhausted");
        ++counter;
        out.push_back({{"x", added_centre(member(stone, "x"))},
                       {"y", added_centre(member(stone, "y"))},
                       {"color", *image_layer},
                       {"owner70a", "image"},
                       {"id70a", std::string(kMixedRepairIdentityPrefix) + std::to_string(counter)},
                       {"placementRole", "packed"},
                       {"repairAdded", true}});
    }
    return out;
}

std::expected<void, std::string> check_rebuilt_mixed_repair(const MixedRepairModel& model, const SharedJson& rebuilt,
                                                            const CancelFlag& cancel) {
    const json& records = rebuilt ? *rebuilt : null_json();
    if (auto reserve = check_text_reserve(model, records); !reserve) return reserve;
    // The request is read without its points, which are then the shared list itself: a copy of
    // 50,000 records would cost more than the inspection. The list is always an array here.
    const json request = {{"schema", 1},
                          {"algorithm", kRadiusAlgorithm},
                          {"operation", "inspect"},
                          {"points", json::array()},
                          {"options", model.radius_options ? *model.radius_options : json(nullptr)},
                          {"model", model.size_model ? *model.size_model : json(nullptr)},
                          {"layers", json::array()}};
    auto radius = read_radius_request(request);
    if (!radius || !records.is_array()) return fail("Invalid mixed Smart Repair physical contract");
    radius->points = rebuilt;
    auto report = run_mixed_size_validation(*radius, cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    const json* pass = member(*report, "pass");
    const json* truncated = member(*report, "truncated");
    const bool passed = pass != nullptr && pass->is_boolean() && pass->get<bool>();
    const bool cut_short = truncated != nullptr && truncated->is_boolean() && truncated->get<bool>();
    if (!passed || cut_short || !integer_equals(member(*report, "checked"), records.size()))
        return fail("Final native mixed Smart Repair clearance refused; project retained");
    return {};
}

std::expected<void, std::string> run_owned_repair(const std::optional<MixedRepairModel>& model,
                                                  std::size_t repair_count, const json& proposed,
                                                  const CancelFlag& cancel) {
    if (!model) return fail("Missing mixed repair model");
    auto rebuilt = rebuild_mixed_owners(model, repair_count, proposed);
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    return check_rebuilt_mixed_repair(*model, std::make_shared<const json>(std::move(*rebuilt)), cancel);
}

}  // namespace corv
