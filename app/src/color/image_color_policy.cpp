/*
 * Decides which stones of a layout may be recoloured automatically and rewrites their colours
 * within a cap on distinct colours. After the checks on contract, cancellation and input size, one
 * of three operations runs: "prepare" reports the free stones and the colours left, "finish"
 * recolours the free stones, and "single" gives one colour to the stones that are not text. They
 * share judge_stone, and the first two share plan_color_allocation, so the same input gives them
 * the same free list in the same order. "finish" and "single" end in compose_policy_result, which
 * moves the rewritten stones out of the request. Failures travel back as text, and cancellation is
 * polled before each stone is judged.
 */
#include "color/image_color_policy.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "color/named_stone_colors.hpp"
#include "color/text_composition_limits.hpp"
#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/number_text.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/short_text.hpp"
#include "common/stone_protection.hpp"
#include "common/undefined_marker.hpp"

namespace corv {
namespace {

using Json = nlohmann::json;

constexpr const char* kPolicyContract = "Unsupported native color policy contract";
constexpr const char* kPolicyOperation = "Unsupported native color policy operation";
constexpr const char* kPolicyCancelled = "Native color policy cancelled";
constexpr const char* kPolicyColor = "Unsupported color policy color";
constexpr const char* kPolicyIndex = "Unsupported color index";
constexpr const char* kPolicyOutsidePalette = "Color index outside palette";
constexpr const char* kPolicyCoordinate = "Unsupported finite color-policy coordinate";
constexpr const char* kPolicyIdentity = "Unsupported source color identity";
constexpr const char* kPolicyCap = "Unsupported combined color cap";
constexpr const char* kPolicyLayoutIdentity = "Missing layout identity";
constexpr const char* kPolicyCapTooSmall =
    "The selected color cap cannot preserve manual/protected/text colors and allocate image colors. Choose a "
    "larger cap or explicitly merge colors.";
constexpr const char* kPolicySampledCount = "Native sampled color count mismatch";
constexpr const char* kPolicyRecord = "Unsupported color record";
constexpr const char* kPolicyFinishBudget =
    "This mode would exceed the selected whole-design color budget. No colors changed.";
constexpr const char* kPolicySingleReserved =
    "Image contains manual, hidden or protected colors. Recolor selected stones explicitly instead.";
constexpr const char* kPolicySingleCap = "Image and text exceed the reviewed whole-design cap.";
constexpr const char* kPolicyEightColors = "This project supports eight colors. Merge a color or choose one already used.";
constexpr double kPolicyMaxCoordinate = 1200.0;

template <class T>
using PolicyResult = std::expected<T, std::string>;

using LentMembers = LentPolicyMembers;

// The input as the operations read it: its own members and the ones its caller lent.
struct PolicyInput {
    // Both members are references and nothing is cached, so a view made before writable_list moves
    // the list from `lent` into `own` still finds it afterwards.
    const Json& own;
    const LentMembers& lent;

    // A lent member wins over an own member of the same name.
    const Json* get(std::string_view key) const {
        for (const auto& [name, value] : lent) {
            if (name == key) return value;
        }
        return member(own, key);
    }
};

struct PolicyContext {
    // A view into the request's token: the request has to outlive the context, and an operation
    // may rewrite the request's input but not its token.
    std::string_view token;
    const CancelFlag& cancel;

    bool set(const Json* value) const { return truthy_defined(value, token); }
    bool marker(const Json& value) const { return is_undefined_marker(value, token); }
    PolicyResult<void> poll() const {
        if (is_cancelled(cancel)) return fail(kPolicyCancelled);
        return {};
    }
};

// An array member of at most `limit` entries; the sentence names the member.
PolicyResult<const Json*> policy_array(const Json* value, std::string_view key, std::size_t limit) {
    // The limit itself is still accepted. On success the pointer is never null and points into the
    // input without a copy, which is why callers dereference it unchecked. A missing "list" gives
    // "Unsupported color policy list".
    if (value == nullptr || !value->is_array() || value->size() > limit) {
        return std::unexpected("Unsupported color policy " + std::string(key));
    }
    return value;
}

// Looks in the given object only. Lent members exist only at the top level of the input, which the
// PolicyInput overload searches; nested objects such as a lettering come here.
PolicyResult<const Json*> read_policy_array(const Json& object, std::string_view key, std::size_t limit) {
    return policy_array(member(object, key), key, limit);
}

PolicyResult<const Json*> read_policy_array(const PolicyInput& input, std::string_view key, std::size_t limit) {
    return policy_array(input.get(key), key, limit);
}

// Checks type, byte length and ASCII, and returns a copy with its case kept. Callers that compare
// colours or count them without regard to case have to lower the text themselves or use
// read_policy_color_lower.
PolicyResult<std::string> read_policy_color(const Json* value) {
    if (value == nullptr || !value->is_string()) return fail(kPolicyColor);
    const std::string& text = value->get_ref<const std::string&>();
    if (text.size() > kColorPolicyMaxColorBytes) return fail(kPolicyColor);
    for (char c : text) {
        // char may be signed, and a byte from 0x80 up would then be negative and pass the
        // comparison without the cast.
        if (static_cast<unsigned char>(c) >= 0x80) return fail(kPolicyColor);
    }
    return text;
}

void lower_policy_color(std::string& text) { text = ascii_lower(text); }

PolicyResult<std::string> read_policy_color_lower(const Json* value) {
    auto color = read_policy_color(value);
    if (color) lower_policy_color(*color);
    return color;
}

// The palette entry a stone's `color` member names.
PolicyResult<const Json*> palette_entry_at(const Json* color, const Json& layers) {
    // The index is compared at its full 64-bit width before it is narrowed. `layers` must be an
    // array, which read_policy_array has ensured for the callers here.
    const auto index = unsigned_value(color);
    if (!index) return fail(kPolicyIndex);
    if (*index >= layers.size()) return fail(kPolicyOutsidePalette);
    return &layers[static_cast<std::size_t>(*index)];
}

PolicyResult<const Json*> palette_entry_of(const Json& stone, const Json& layers) {
    return palette_entry_at(member(stone, "color"), layers);
}

// Strings keep their JSON quotes, so the number 1 gives 1 and the string "1" gives "1" with
// quotes, and the two never name the same cluster. An integer reads the same whether it is stored
// signed or unsigned. Arrays, objects and binary values would add nothing here, so
// source_color_identity refuses them first.
void append_identity_text(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_unsigned: append_decimal(out, value.get<std::uint64_t>()); break;
        case Json::value_t::number_integer: append_decimal(out, value.get<std::int64_t>()); break;
        case Json::value_t::number_float: append_json_double_text(out, value.get<double>()); break;
        // A text that is not valid UTF-8 cannot come from the page; written as it stands it still
        // differs from every other identity.
        case Json::value_t::string:
            if (!append_json_string(out, value.get_ref<const std::string&>())) {
                // This replaces the whole of `out`, which drops whatever the failed call may have
                // written; it relies on the caller passing an empty string.
                out = "\"" + value.get_ref<const std::string&>() + "\"";
            }
            break;
        default: break;
    }
}

// Identity text -> whether the cluster is manual; the first cluster of an identity decides.
using ManualClusters = std::unordered_map<std::string, bool>;

PolicyResult<ManualClusters> read_manual_clusters(const PolicyInput& input, const PolicyContext& ctx) {
    auto clusters = read_policy_array(input, "clusters", kColorPolicyMaxClusters);
    if (!clusters) return std::unexpected(std::move(clusters.error()));
    ManualClusters map;
    map.reserve((*clusters)->size());
    for (const Json& cluster : **clusters) {
        if (!cluster.is_object()) {
            // A cluster that is no object shares the identity of one without an id. emplace does
            // not overwrite, so for the clusters 5 and then {"manual": true}, "undefined" stays
            // false and the second has no effect. Stones without a sourceColorId look up this same
            // identity.
            map.emplace("undefined", false);
            continue;
        }
        auto identity = source_color_identity(member(cluster, "id"), ctx.token);
        if (!identity) return std::unexpected(std::move(identity.error()));
        map.emplace(std::move(*identity), ctx.set(member(cluster, "manual")));
    }
    return map;
}

// The bound is inclusive on both sides: 1200 and -1200 pass, 1200.5 does not. A missing or
// non-numeric value fails as well.
bool finite_policy_coordinate(const Json* value) {
    if (value == nullptr || !value->is_number()) return false;
    const double v = value->get<double>();
    return std::isfinite(v) && std::fabs(v) <= kPolicyMaxCoordinate;
}

// The members of a stone the judgement reads, found in one walk over its members: every stone of
// a layout is judged in each policy step, and a lookup per member costs more than the walk. The
// protection rule's members are filed as the rule files them.
struct JudgedMembers {
    // The pointers lead into the stone and hold only while it is unchanged; null means the stone
    // has no such member.
    StoneProtectionMembers protection;
    const Json* color = nullptr;
    const Json* text = nullptr;            // text65
    const Json* manual = nullptr;          // perStoneManual59
    const Json* automatic = nullptr;       // autoColor70
    const Json* source = nullptr;          // sourceColorId
};

JudgedMembers judged_members(const Json& stone) {
    JudgedMembers m;
    const auto* object = stone.get_ptr<const Json::object_t*>();
    // A stone that is no object leaves every pointer null, so it has no palette index to offer
    // when judge_stone looks up its layer.
    if (object == nullptr) return m;
    for (const auto& [key, value] : *object) {
        // A member taken by the protection rule is not looked at again below, so a name used by
        // both would reach only the protection members.
        if (note_protection_member(m.protection, key, value)) continue;
        // By length first: most other members of a stone are told apart by their length alone.
        switch (key.size()) {
            // A case value must equal the length of the name inside it, such as 6 for "text65"; a
            // name filed under another length would never match and the member would silently
            // count as missing.
            case 5:
                if (same_short_text(key, "color")) m.color = &value;
                break;
            case 6:
                if (same_short_text(key, "text65")) m.text = &value;
                break;
            case 11:
                if (same_short_text(key, "autoColor70")) m.automatic = &value;
                break;
            case 13:
                if (same_short_text(key, "sourceColorId")) m.source = &value;
                break;
            case 16:
                if (same_short_text(key, "perStoneManual59")) m.manual = &value;
                break;
            default: break;
        }
    }
    return m;
}

// The protection test on the stone's protection members, undefined markers left out.
PolicyResult<bool> protected_without_markers(const JudgedMembers& m, const PolicyContext& ctx) {
    // A copy, because the markers are blanked out in it while the caller's members stay as found.
    StoneProtectionMembers members = m.protection;
    // These are the pointers tested for the marker. A member added to the protection rule has to
    // be listed here too, or its marker would be judged as a real value.
    const Json** all[] = {&members.flags[0], &members.flags[1], &members.flags[2], &members.flags[3], &members.role,
                          &members.anchor,   &members.home_x,   &members.home_y,   &members.x,        &members.y};
    for (const Json** value : all) {
        if (*value != nullptr && ctx.marker(**value)) *value = nullptr;
    }
    // Tested after the markers are gone, so an x or y that holds the marker is refused just like a
    // missing one.
    if (!finite_policy_coordinate(members.x) || !finite_policy_coordinate(members.y)) return fail(kPolicyCoordinate);
    return is_protected_stone(members);
}

struct StoneJudgement {
    std::string color;  // the layer colour, lower-cased
    bool free = false;
};

// What a judgement reads of a palette layer, read once when a stone first names it: the layer's
// colour lower-cased (or the failure of reading it) and whether it is hidden. A layout's stones
// name a few layers.
class PaletteReading {
public:
    // `read_` gets its full size here and never grows, so the Layer pointers handed out stay valid
    // as long as this object. The layers and the context are held by reference and have to outlive
    // it.
    PaletteReading(const Json& layers, const PolicyContext& ctx) : layers_(layers), ctx_(ctx), read_(layers.size()) {}

    struct Layer {
        // Tells a layer not yet read from one that was read, since an unread `color` already holds
        // an empty text and not an error.
        bool ready = false;
        PolicyResult<std::string> color;
        bool hidden = false;
    };

    // The layer a stone's `color` member names (palette_entry_at's failures).
    PolicyResult<const Layer*> named_by(const Json* color) {
        auto entry = palette_entry_at(color, layers_);
        if (!entry) return std::unexpected(std::move(entry.error()));
        // The slot is the entry's offset from the start of the array, so layer 3 of the palette
        // uses slot 3. get_ref requires `layers` to be an array.
        Layer& layer = read_[static_cast<std::size_t>(*entry - layers_.get_ref<const Json::array_t&>().data())];
        if (!layer.ready) {
            // A colour that cannot be read is stored, not returned: named_by itself fails only on
            // a bad index, and the caller has to test `color`. Later stones on the same layer then
            // get the same failure without a second reading.
            layer.color = read_policy_color_lower(member(**entry, "color"));
            if (layer.color) layer.hidden = ctx_.set(member(**entry, "hidden"));
            layer.ready = true;
        }
        return &layer;
    }

private:
    const Json& layers_;
    const PolicyContext& ctx_;
    std::vector<Layer> read_;
};

// The first rule that holds a stone back ends the judgement: hidden layer, text, manual mark,
// protection, a differing automatic colour, then a manual cluster. The order also decides which
// failures can show: index and colour are checked for every stone, but coordinates and identity
// only for stones that get that far, so a text stone with a bad x is reserved and not refused.
PolicyResult<StoneJudgement> judge_stone(const Json& stone, PaletteReading& palette, const ManualClusters& manual,
                                   const PolicyContext& ctx) {
    const JudgedMembers m = judged_members(stone);
    auto layer = palette.named_by(m.color);
    if (!layer) return std::unexpected(std::move(layer.error()));
    // Copied and not moved, because the cached layer must keep its error for the next stone that
    // names it.
    if (!(*layer)->color) return std::unexpected((*layer)->color.error());
    StoneJudgement judged{*(*layer)->color, false};
    if ((*layer)->hidden || ctx.set(m.text) || ctx.set(m.manual)) {
        return judged;
    }
    auto guarded = protected_without_markers(m, ctx);
    if (!guarded) return std::unexpected(std::move(guarded.error()));
    if (*guarded) return judged;
    const Json* automatic = m.automatic;
    // A stone with an automatic colour stays free only while that text equals its lower-cased
    // layer colour. With autoColor70 "#ff0000" on a layer that is now "#00ff00", the stone counts
    // as reserved.
    if (ctx.set(automatic) && !(automatic->is_string() && automatic->get_ref<const std::string&>() == judged.color)) {
        return judged;
    }
    // Without clusters no identity is manual, and only its kind is checked.
    if (manual.empty()) {
        // Refuses the same kinds as source_color_identity, the marker excepted, but skips building
        // the text. The two tests must stay alike, or an input would pass or fail depending on
        // whether it has clusters.
        if (m.source != nullptr && (m.source->is_structured() || m.source->is_binary()) && !ctx.marker(*m.source))
            return fail(kPolicyIdentity);
        judged.free = true;
        return judged;
    }
    auto identity = source_color_identity(m.source, ctx.token);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto it = manual.find(*identity);
    // An identity that no cluster carries leaves the stone free.
    judged.free = it == manual.end() || !it->second;
    return judged;
}

PolicyResult<std::uint64_t> read_combined_cap(const PolicyInput& input) {
    const auto cap = unsigned_value(member(input.get("config"), "cap"));
    if (!cap || *cap < 1 || *cap > kColorPolicyMaxCap) return fail(kPolicyCap);
    return *cap;
}

struct AllocationPlan {
    std::vector<std::string> colors;  // per stone of `list`, lower-cased
    std::vector<std::size_t> free;    // ascending
    std::uint64_t available_cap = 0;
};

using PolicyColorSet = std::unordered_set<std::string>;

// The members every operation starts from: the stones, their palette and the manual clusters.
struct PolicyDesign {
    // Both pointers lead into the input or a lent value, so they hold only while those stay in
    // place.
    const Json* list = nullptr;
    const Json* layers = nullptr;
    ManualClusters manual;
};

PolicyResult<PolicyDesign> read_policy_design(const PolicyInput& input, const PolicyContext& ctx) {
    auto list = read_policy_array(input, "list", kColorPolicyMaxStones);
    if (!list) return std::unexpected(std::move(list.error()));
    auto layers = read_policy_array(input, "layers", kColorPolicyMaxLayers);
    if (!layers) return std::unexpected(std::move(layers.error()));
    auto manual = read_manual_clusters(input, ctx);
    if (!manual) return std::unexpected(std::move(manual.error()));
    return PolicyDesign{*list, *layers, std::move(*manual)};
}

// Collects the colours that must survive from four sources: the excluded ones, the reserved stones
// of `list`, those of the current layout when it is another one, and the prepared lettering. They
// are kept lower-cased in one set, so a colour found in several sources or in another case uses up
// the cap once.
PolicyResult<AllocationPlan> plan_color_allocation(const PolicyInput& input, const PolicyContext& ctx) {
    auto design = read_policy_design(input, ctx);
    if (!design) return std::unexpected(std::move(design.error()));
    const Json& list = *design->list;
    const Json& layers = *design->layers;
    const ManualClusters& manual = design->manual;
    auto excluded = read_policy_array(input, "excluded", kColorPolicyMaxStones);
    if (!excluded) return std::unexpected(std::move(excluded.error()));

    PolicyColorSet reserved;
    for (const Json& entry : **excluded) {
        auto color = read_policy_color_lower(member(entry, "hex"));
        if (!color) return std::unexpected(std::move(color.error()));
        reserved.insert(std::move(*color));
    }

    AllocationPlan plan;
    plan.colors.reserve(list.size());
    PaletteReading palette(layers, ctx);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (auto polled = ctx.poll(); !polled) return std::unexpected(std::move(polled.error()));
        auto judged = judge_stone(list[i], palette, manual, ctx);
        if (!judged) return std::unexpected(std::move(judged.error()));
        if (judged->free) plan.free.push_back(i);
        else reserved.insert(judged->color);
        // Has to stay after the insert above, which copies the colour that is moved away here.
        plan.colors.push_back(std::move(judged->color));
    }

    // Required even though it only switches the next block on: a missing or non-boolean value is
    // refused and not taken as false.
    const Json* same_list = input.get("sameList");
    if (same_list == nullptr || !same_list->is_boolean()) return fail(kPolicyLayoutIdentity);
    if (!same_list->get<bool>()) {
        auto current = read_policy_array(input, "current", kColorPolicyMaxStones);
        if (!current) return std::unexpected(std::move(current.error()));
        auto current_layers = read_policy_array(input, "currentLayers", kColorPolicyMaxLayers);
        if (!current_layers) return std::unexpected(std::move(current_layers.error()));
        // The stones of the current layout index their own palette, so they need a separate
        // reading; the manual clusters are the same for both layouts.
        PaletteReading current_palette(**current_layers, ctx);
        for (const Json& stone : **current) {
            if (auto polled = ctx.poll(); !polled) return std::unexpected(std::move(polled.error()));
            // Text stones of the current layout add nothing to the set; the lettering colours are
            // taken from `prepared` below.
            if (ctx.set(member(stone, "text65"))) continue;
            auto judged = judge_stone(stone, current_palette, manual, ctx);
            if (!judged) return std::unexpected(std::move(judged.error()));
            if (!judged->free) reserved.insert(std::move(judged->color));
        }
    }

    auto prepared = read_policy_array(input, "prepared", kColorPolicyMaxPrepared);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    for (const Json& lettering : **prepared) {
        auto points = read_policy_array(lettering, "points", kColorPolicyMaxStones);
        if (!points) return std::unexpected(std::move(points.error()));
        for (const Json& point : **points) {
            if (auto polled = ctx.poll(); !polled) return std::unexpected(std::move(polled.error()));
            const Json* literal = member(point, "literalHex65");
            // A point's own colour goes before its lettering's. The lettering's `hex` is read only
            // for a point without one, so a lettering with no points neither reserves a colour nor
            // has its `hex` checked.
            auto color = read_policy_color_lower(ctx.set(literal) ? literal : member(lettering, "hex"));
            if (!color) return std::unexpected(std::move(color.error()));
            reserved.insert(std::move(*color));
        }
    }

    auto cap = read_combined_cap(input);
    if (!cap) return std::unexpected(std::move(cap.error()));
    const std::uint64_t reserved_count = reserved.size();
    // Free stones need at least one colour beyond the reserved ones. With 5 reserved colours, a
    // cap of 8 leaves 3, a cap of 5 passes only when no stone is free, and a cap of 4 always
    // fails. This also keeps the subtraction below from wrapping around.
    if (*cap < reserved_count || (*cap == reserved_count && !plan.free.empty())) return fail(kPolicyCapTooSmall);
    plan.available_cap = *cap - reserved_count;
    return plan;
}

// Compares the texts byte for byte: "#FF0000" and "#ff0000" count as two unless the caller has
// lowered them.
std::size_t distinct_policy_colors(const std::vector<std::string>& colors) {
    PolicyColorSet seen(colors.begin(), colors.end());
    return seen.size();
}

// The palette of first use along the stones; each stone's `color` becomes its colour's index, each
// layer keeps only the `hidden` of the first old layer of that colour (compared lower-cased).
PolicyResult<Json> compose_policy_result(Json& stones, const Json& old_layers, const std::vector<std::string>& colors,
                                   const PolicyContext& ctx) {
    // Requires one colour per stone, in the order of the stones. emplace keeps the first index per
    // colour, so of two old layers with the same colour the earlier one decides on `hidden`.
    std::unordered_map<std::string, std::size_t> first_old;
    for (std::size_t i = 0; i < old_layers.size(); ++i) {
        const Json* color = member(old_layers[i], "color");
        // Skipped and not refused, because a layer that no stone names has not been checked by
        // anyone before this point.
        if (color == nullptr || !color->is_string()) continue;
        std::string lowered = color->get<std::string>();
        lower_policy_color(lowered);
        first_old.emplace(std::move(lowered), i);
    }
    // The keys are views into `colors`, which must therefore not change while this map is in use.
    std::unordered_map<std::string_view, std::size_t> index;
    Json layers = Json::array();
    for (std::size_t i = 0; i < colors.size(); ++i) {
        Json& stone = stones[i];
        if (!stone.is_object()) return fail(kPolicyRecord);
        // The size is taken before the insertion, so a new colour gets the next free number, which
        // is also its place in `layers`. Colours a, b, a give the stones 0, 1, 0 and a palette of
        // a, b.
        auto [it, added] = index.emplace(colors[i], index.size());
        if (added) {
            Json hidden = false;
            if (auto old = first_old.find(colors[i]); old != first_old.end()) {
                const Json* value = member(old_layers[old->second], "hidden");
                if (ctx.set(value)) hidden = *value;
            }
            layers.push_back(Json{{"color", colors[i]}, {"hidden", std::move(hidden)}});
        }
        stone["color"] = it->second;
    }
    // The stones are moved, so the list inside the request is no longer usable once the result is
    // built.
    return Json{{"layers", std::move(layers)}, {"stones", std::move(stones)}};
}

// The order of `free` matters to the caller: in "original" mode, "finish" pairs its `assigned`
// colours with this list by position.
PolicyResult<Json> run_prepare(const PolicyInput& input, const PolicyContext& ctx) {
    auto plan = plan_color_allocation(input, ctx);
    if (!plan) return std::unexpected(std::move(plan.error()));
    Json free = Json::array();
    for (std::size_t i : plan->free) free.push_back(i);
    return Json{{"availableCap", plan->available_cap}, {"free", std::move(free)}};
}

// The list an operation rewrites: the input's own, or a copy of a lent one, which the input then
// holds (and lends no more).
Json& writable_list(Json& input, LentMembers& lent) {
    for (auto it = lent.begin(); it != lent.end(); ++it) {
        if (it->first != "list") continue;
        // The copy is made before the entry is erased, and the caller's lent list itself stays
        // unchanged. Once erased, the name resolves to the input's own copy in every later lookup.
        Json& list = input["list"] = *it->second;
        lent.erase(it);
        return list;
    }
    return input["list"];
}

// Judges the stones afresh from the input and does not take a free list from it. "original" mode
// applies the colours given in `assigned`; any other mode puts back the colour kept in
// legacyHex70, or leaves the stone's colour as it is when there is none.
PolicyResult<Json> run_finish(Json& input, LentMembers& lent, const PolicyContext& ctx) {
    const PolicyInput view{input, lent};
    auto plan = plan_color_allocation(view, ctx);
    if (!plan) return std::unexpected(std::move(plan.error()));
    Json& list = writable_list(input, lent);
    const Json& layers = *view.get("layers");

    std::vector<std::string> fresh;
    fresh.reserve(plan->free.size());
    const Json* mode = member(view.get("config"), "mode");
    if (text_equals(mode, "original")) {
        auto assigned = read_policy_array(view, "assigned", kColorPolicyMaxStones);
        if (!assigned) return std::unexpected(std::move(assigned.error()));
        // The colours are matched to the free stones by position alone, so a different count is
        // refused before any stone is written.
        if ((*assigned)->size() != plan->free.size()) return fail(kPolicySampledCount);
        for (const Json& color : **assigned) {
            auto read = read_policy_color(&color);
            if (!read) return std::unexpected(std::move(read.error()));
            fresh.push_back(std::move(*read));
        }
    } else {
        for (std::size_t i : plan->free) {
            const Json* legacy = member(list[i], "legacyHex70");
            if (!ctx.set(legacy)) {
                fresh.push_back(plan->colors[i]);
                continue;
            }
            auto read = read_policy_color(legacy);
            if (!read) return std::unexpected(std::move(read.error()));
            fresh.push_back(std::move(*read));
        }
    }

    for (std::size_t k = 0; k < plan->free.size(); ++k) {
        if (auto polled = ctx.poll(); !polled) return std::unexpected(std::move(polled.error()));
        const std::size_t i = plan->free[k];
        Json& stone = list[i];
        if (!stone.is_object()) return fail(kPolicyRecord);
        // The colour before the first recolouring is kept and not overwritten later. A stone at
        // "#112233" assigned "#445566" gets legacyHex70 "#112233" and autoColor70 "#445566"; a
        // later run in another mode finds it still free and restores "#112233". This must come
        // before plan->colors[i] is replaced below.
        if (!ctx.set(member(stone, "legacyHex70"))) stone["legacyHex70"] = plan->colors[i];
        stone["autoColor70"] = fresh[k];
        plan->colors[i] = std::move(fresh[k]);
    }

    auto cap = read_combined_cap(view);
    if (!cap) return std::unexpected(std::move(cap.error()));
    // Counts the colours of the whole list, reserved stones included. The stones have been
    // rewritten by now, so after this refusal, or a cancellation in the loop above, the request's
    // input is not what it was.
    if (distinct_policy_colors(plan->colors) > *cap) return fail(kPolicyFinishBudget);
    return compose_policy_result(list, layers, plan->colors, ctx);
}

// Either every stone that is not text can take the colour, or the whole operation is refused. The
// list is not written until the checks have passed, so an earlier refusal leaves the input
// unchanged.
PolicyResult<Json> run_single(Json& input, LentMembers& lent, const PolicyContext& ctx) {
    const PolicyInput view{input, lent};
    auto design = read_policy_design(view, ctx);
    if (!design) return std::unexpected(std::move(design.error()));
    const Json& list = *design->list;
    const Json& layers = *design->layers;
    const ManualClusters& manual = design->manual;
    auto hex = read_policy_color_lower(view.get("hex"));
    if (!hex) return std::unexpected(std::move(hex.error()));

    std::vector<std::string> colors;
    colors.reserve(list.size());
    PaletteReading palette(layers, ctx);
    for (const Json& stone : list) {
        if (auto polled = ctx.poll(); !polled) return std::unexpected(std::move(polled.error()));
        // Has to come before judge_stone, which calls a text stone not free and would so refuse
        // the whole design. Text stones keep the colour of their layer.
        if (ctx.set(member(stone, "text65"))) {
            auto layer = palette_entry_of(stone, layers);
            if (!layer) return std::unexpected(std::move(layer.error()));
            auto color = read_policy_color(member(**layer, "color"));
            if (!color) return std::unexpected(std::move(color.error()));
            colors.push_back(std::move(*color));
            continue;
        }
        auto judged = judge_stone(stone, palette, manual, ctx);
        if (!judged) return std::unexpected(std::move(judged.error()));
        if (!judged->free) return fail(kPolicySingleReserved);
        colors.push_back(*hex);
    }

    auto cap = read_combined_cap(view);
    if (!cap) return std::unexpected(std::move(cap.error()));
    if (distinct_policy_colors(colors) > *cap) return fail(kPolicySingleCap);
    // Follows the cap test, which sees the text colours as their layers write them; the
    // eight-colour test and the new palette work on lower-cased ones.
    for (std::string& color : colors) lower_policy_color(color);
    if (distinct_policy_colors(colors) > kProjectColorCount) return fail(kPolicyEightColors);
    // May add a member to the input. A nlohmann::json object is a std::map by default, whose other
    // elements stay in place, so `layers` remains valid.
    Json& stones = writable_list(input, lent);
    return compose_policy_result(stones, layers, colors, ctx);
}

// The input walk over the input as if it held its lent members, in the order it would hold them.
std::expected<void, std::string> check_policy_input_limits(const Json& input, const LentMembers& lent,
                                                           const CancelFlag& cancel) {
    TextMetadataCounters counters;
    const auto* own = input.get_ptr<const Json::object_t*>();
    if (lent.empty() || own == nullptr) return check_text_composition_limits(input, 0, counters, cancel);
    std::vector<TextMetadataMember> members;
    members.reserve(own->size() + lent.size());
    for (const auto& [key, value] : *own) members.emplace_back(key, &value);
    for (const auto& [key, value] : lent) members.emplace_back(key, value);
    // The default JSON object keeps its members sorted by name; with the lent ones appended, the
    // sort restores the order one merged object would have.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return check_text_composition_limits_of_members(members, 0, counters, cancel);
}

// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<ColorPolicyRequest, 5> kPolicyRequestDecl{
    "Request", text_core_request_fields<ColorPolicyRequest>()};

}  // namespace

// The word for a missing value or the marker carries no quotes, so it stays apart from the JSON
// string "undefined", which is written with them.
std::expected<std::string, std::string> source_color_identity(const nlohmann::json* value, std::string_view token) {
    if (value == nullptr || is_undefined_marker(*value, token)) return std::string("undefined");
    if (value->is_array() || value->is_object() || value->is_binary()) return fail(kPolicyIdentity);
    std::string out;
    append_identity_text(out, *value);
    return out;
}

std::expected<ColorPolicyRequest, std::string> read_color_policy_request(const nlohmann::json& v, RepeatCursor at) {
    return kPolicyRequestDecl.read(v, at);
}

// Takes the request by value, so the rewriting touches only this function's own copy. No members
// are lent.
std::expected<nlohmann::json, std::string> apply_color_policy_g136(ColorPolicyRequest request,
                                                                   const CancelFlag& cancel) {
    return apply_color_policy_in_place(request, cancel);
}

// `lent` is a copy of the caller's list of pointers, so writable_list may erase from it. The
// request's input is consumed: "finish" and "single" move its stones into the reply.
std::expected<nlohmann::json, std::string> apply_color_policy_in_place(ColorPolicyRequest& request,
                                                                       const CancelFlag& cancel,
                                                                       LentPolicyMembers lent) {
    if (!text_core_request_in_contract(request, kColorPolicyAlgorithm)) return fail(kPolicyContract);
    const PolicyContext ctx{request.undefined_token, cancel};
    if (auto polled = ctx.poll(); !polled) return std::unexpected(std::move(polled.error()));
    if (auto walked = check_policy_input_limits(request.input, lent, cancel); !walked) {
        return std::unexpected(std::move(walked.error()));
    }

    // The refusal for an unknown operation is the starting value and stays when none of the three
    // names matches.
    PolicyResult<Json> out = fail(kPolicyOperation);
    if (request.operation == "prepare") out = run_prepare(PolicyInput{request.input, lent}, ctx);
    else if (request.operation == "finish") out = run_finish(request.input, lent, ctx);
    else if (request.operation == "single") out = run_single(request.input, lent, ctx);
    if (!out) return std::unexpected(std::move(out.error()));
    // A cancellation that arrives after the last stone still discards the finished result.
    if (auto polled = ctx.poll(); !polled) return std::unexpected(std::move(polled.error()));
    return text_core_reply(kColorPolicyAlgorithm, request.operation, std::move(*out));
}

}  // namespace corv
