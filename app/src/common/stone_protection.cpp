#include "common/stone_protection.hpp"

#include <cmath>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/safe_hypot.hpp"

namespace corv {

namespace {

// The members the rule reads, found in one walk over the stone's members instead of a lookup each:
// a stone is asked this once per stone of a whole layout, and the lookups cost more than the walk.
struct ProtectionMembers {
    const nlohmann::json* flags[4] = {};  // locked, protected, repairLocked, repairProtected
    const nlohmann::json* role = nullptr;
    const nlohmann::json* anchor = nullptr;
    const nlohmann::json* home_x = nullptr;
    const nlohmann::json* home_y = nullptr;
    const nlohmann::json* x = nullptr;
    const nlohmann::json* y = nullptr;
};

ProtectionMembers protection_members(const nlohmann::json::object_t& object) {
    ProtectionMembers m;
    for (const auto& [key, value] : object) {
        switch (key.size()) {
            case 1:
                if (key[0] == 'x') m.x = &value;
                else if (key[0] == 'y') m.y = &value;
                break;
            case 5:
                if (key == "homeX") m.home_x = &value;
                else if (key == "homeY") m.home_y = &value;
                break;
            case 6:
                if (key == "locked") m.flags[0] = &value;
                break;
            case 8:
                if (key == "anchorId") m.anchor = &value;
                break;
            case 9:
                if (key == "protected") m.flags[1] = &value;
                break;
            case 12:
                if (key == "repairLocked") m.flags[2] = &value;
                break;
            case 13:
                if (key == "placementRole") m.role = &value;
                break;
            case 15:
                if (key == "repairProtected") m.flags[3] = &value;
                break;
            default:
                break;
        }
    }
    return m;
}

}  // namespace

bool is_protected_stone(const nlohmann::json& stone) {
    if (!stone.is_object()) return false;
    const ProtectionMembers m = protection_members(stone.get_ref<const nlohmann::json::object_t&>());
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
