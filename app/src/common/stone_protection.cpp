/*
 * Judges stones and layers from their JSON without changing them. For a stone, the JSON overloads
 * turn away anything but an object, gather the relevant members as pointers in one walk, and leave
 * the verdict to the overloads on those pointers, which a caller with its own walk can use
 * directly. The layer questions stand apart and read `hidden` in two ways: by truthiness, or
 * strictly as a boolean.
 */
#include "common/stone_protection.hpp"

#include <cmath>

#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/safe_hypot.hpp"

namespace corv {

namespace {

// One walk over the members instead of a lookup each: the rules are asked of every stone of a
// whole layout, and the lookups cost more than the walk.
StoneProtectionMembers gather_protection_members(const nlohmann::json& stone) {
    // `stone` must be an object, since get_ref throws on another type; both callers test that
    // first. The result points into `stone`, so it is valid only while the stone lives unchanged.
    StoneProtectionMembers m;
    for (const auto& [key, value] : stone.get_ref<const nlohmann::json::object_t&>())
        note_protection_member(m, key, value);
    return m;
}

}  // namespace

bool is_protected_stone(const nlohmann::json& stone) {
    if (!stone.is_object()) return false;
    return is_protected_stone(gather_protection_members(stone));
}

bool stone_has_protection_flag(const nlohmann::json& stone) {
    if (!stone.is_object()) return false;
    return stone_has_protection_flag(gather_protection_members(stone));
}

bool stone_has_protection_flag(const StoneProtectionMembers& m) {
    for (const nlohmann::json* flag : m.flags) {
        if (json_truthy(flag)) return true;
    }
    return false;
}

bool layer_is_hidden(const nlohmann::json& layer) {
    return layer.is_object() && json_truthy(member(layer, "hidden"));
}

bool layer_visibility_is_explicit(const nlohmann::json& layer) {
    const nlohmann::json* hidden = member(layer, "hidden");
    return hidden != nullptr && hidden->is_boolean();
}

// Not the opposite of layer_is_hidden: with `hidden` missing or 1 this is false, though the first
// counts as shown and the second as hidden.
bool layer_is_explicitly_shown(const nlohmann::json& layer) {
    const nlohmann::json* hidden = member(layer, "hidden");
    return hidden != nullptr && hidden->is_boolean() && !hidden->get<bool>();
}

bool any_without_boolean_hidden(const nlohmann::json& layers) {
    if (!layers.is_array()) return false;
    for (const nlohmann::json& layer : layers) {
        if (!layer_visibility_is_explicit(layer)) return true;
    }
    return false;
}

bool is_explicit_layer_record(const nlohmann::json& layer) {
    const nlohmann::json* color = member(layer, "color");
    return layer_visibility_is_explicit(layer) && color != nullptr && color->is_string() &&
           is_hex_color(color->get_ref<const std::string&>());
}

bool is_protected_stone(const StoneProtectionMembers& m) {
    // Flags and role settle the matter before any coordinate is read, so a locked stone is
    // protected even when it sits exactly at its home.
    if (stone_has_protection_flag(m)) return true;
    const nlohmann::json* role = m.role;
    if (text_equals(role, "manual")) return true;
    if (!json_truthy(m.anchor)) return false;

    const nlohmann::json* home_y = m.home_y;
    const nlohmann::json* home_x = m.home_x;
    if (home_y == nullptr || !home_y->is_number() || home_x == nullptr || !home_x->is_number()) return true;
    const double hx = home_x->get<double>();
    const double hy = home_y->get<double>();
    if (!std::isfinite(hx) || !std::isfinite(hy)) return true;
    // An anchored stone whose own centre cannot be read cannot be shown to sit at its home, so it
    // is kept where it is.
    const nlohmann::json* x = m.x;
    const nlohmann::json* y = m.y;
    if (x == nullptr || !x->is_number() || y == nullptr || !y->is_number()) return true;
    const double dx = x->get<double>() - hx;
    const double dy = y->get<double>() - hy;
    if (std::isnan(dx) || std::isnan(dy)) return false;
    // With home (10, 10), a centre at (10.00005, 10) is 0.00005 mm off and stays unprotected; one
    // at (10.0002, 10) is protected.
    return safe_hypot(dx, dy) > 0.0001;
}

}  // namespace corv
