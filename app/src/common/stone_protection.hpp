#pragma once
// The one rule of the whole program for whether automatic operations must leave a stone where it
// is.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// True when `locked`, `protected`, `repairLocked` or `repairProtected` is truthy, when
// `placementRole` is exactly "manual", or when the stone is anchored (truthy `anchorId`) and either
// has no usable home (`homeX`/`homeY` missing, not numbers or not finite), no numeric centre, or
// lies more than 0.0001 mm from its home. A value that is not an object is not protected.
bool is_protected_stone(const nlohmann::json& stone);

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

// Files one member of a stone; false when the rule does not read it.
bool note_protection_member(StoneProtectionMembers& members, std::string_view key, const nlohmann::json& value);

// The rule on members gathered from one object stone.
bool is_protected_stone(const StoneProtectionMembers& members);

}  // namespace corv
