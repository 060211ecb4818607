#include "common/stone_protection.hpp"

#include <cmath>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/safe_hypot.hpp"
#include "common/short_text.hpp"

namespace corv {

bool note_protection_member(StoneProtectionMembers& m, std::string_view key, const nlohmann::json& value) {
    const nlohmann::json** slot = nullptr;
    switch (key.size()) {
        case 1:
            if (key[0] == 'x') slot = &m.x;
            else if (key[0] == 'y') slot = &m.y;
            break;
        case 5:
            if (same_short_text(key, "homeX")) slot = &m.home_x;
            else if (same_short_text(key, "homeY")) slot = &m.home_y;
            break;
        case 6:
            if (same_short_text(key, "locked")) slot = &m.flags[0];
            break;
        case 8:
            if (same_short_text(key, "anchorId")) slot = &m.anchor;
            break;
        case 9:
            if (same_short_text(key, "protected")) slot = &m.flags[1];
            break;
        case 12:
            if (same_short_text(key, "repairLocked")) slot = &m.flags[2];
            break;
        case 13:
            if (same_short_text(key, "placementRole")) slot = &m.role;
            break;
        case 15:
            if (same_short_text(key, "repairProtected")) slot = &m.flags[3];
            break;
        default:
            break;
    }
    if (slot == nullptr) return false;
    *slot = &value;
    return true;
}

bool is_protected_stone(const nlohmann::json& stone) {
    if (!stone.is_object()) return false;
    // One walk over the members instead of a lookup each: the rule is asked of every stone of a
    // whole layout, and the lookups cost more than the walk.
    StoneProtectionMembers m;
    for (const auto& [key, value] : stone.get_ref<const nlohmann::json::object_t&>())
        note_protection_member(m, key, value);
    return is_protected_stone(m);
}

bool is_protected_stone(const StoneProtectionMembers& m) {
    for (const nlohmann::json* flag : m.flags) {
        if (json_truthy(flag)) return true;
    }
    const nlohmann::json* role = m.role;
    if (role != nullptr && role->is_string() && role->get_ref<const std::string&>() == "manual") return true;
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
    return safe_hypot(dx, dy) > 0.0001;
}

}  // namespace corv
