#pragma once
// The one rule of the whole program for whether automatic operations must leave a stone where it
// is, and the one rule for whether a colour layer is hidden: what the stage draws is what every
// tool, repair, export and drop must honour, and project files from outside carry these flags as
// 1 or "yes" as well as true.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/short_text.hpp"

namespace corv {

// True when `locked`, `protected`, `repairLocked` or `repairProtected` is truthy, when
// `placementRole` is exactly "manual", or when the stone is anchored (truthy `anchorId`) and either
// has no usable home (`homeX`/`homeY` missing, not numbers or not finite), no numeric centre, or
// lies more than 0.0001 mm from its home. A value that is not an object is not protected.
bool is_protected_stone(const nlohmann::json& stone);

// True when the stone is an object and `locked`, `protected`, `repairLocked` or `repairProtected`
// is truthy (json_truthy): the flags the stage marks with the protection ring.
bool stone_has_protection_flag(const nlohmann::json& stone);

// True when the layer is an object whose `hidden` is truthy (json_truthy): the stage draws no stone
// of such a layer. A missing `hidden` and anything that is not an object count as shown.
bool layer_is_hidden(const nlohmann::json& layer);

// The stricter reading of the steps that rebuild or hand on a palette (Repair Stones, the owned
// jobs, the mixed export): they take a layer's visibility only from a boolean `hidden`, since what
// they write back must say it the same way. A layer is explicit when it is an object whose `hidden`
// is true or false, and explicitly shown when that `hidden` is false.
bool layer_visibility_is_explicit(const nlohmann::json& layer);
bool layer_is_explicitly_shown(const nlohmann::json& layer);

// Some element of `layers` is not explicit (layer_visibility_is_explicit); false for an empty list
// and for a value that is not an array.
bool any_without_boolean_hidden(const nlohmann::json& layers);

// An explicit layer whose `color` is a text of "#" and six hexadecimal digits of either case.
bool is_explicit_layer_record(const nlohmann::json& layer);

// The members the rule reads (nullptr when absent), for a caller that walks a stone's members once
// for its own reasons and asks the rule on the way instead of letting it walk them again.
struct StoneProtectionMembers {
    const nlohmann::json* flags[4] = {};  // locked, protected, repairLocked, repairProtected
    const nlohmann::json* role = nullptr;
    const nlohmann::json* anchor = nullptr;
    const nlohmann::json* home_x = nullptr;
    const nlohmann::json* home_y = nullptr;
    const nlohmann::json* x = nullptr;
    const nlohmann::json* y = nullptr;
};

// Files one member of a stone; false when the rule does not read it. Inline: a walk over a whole
// layout's stones asks it of every member.
[[gnu::always_inline]] inline bool note_protection_member(StoneProtectionMembers& m, std::string_view key,
                                                          const nlohmann::json& value) {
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

// The rule on members gathered from one object stone.
bool is_protected_stone(const StoneProtectionMembers& members);

// stone_has_protection_flag on members gathered from one object stone.
bool stone_has_protection_flag(const StoneProtectionMembers& members);

}  // namespace corv
