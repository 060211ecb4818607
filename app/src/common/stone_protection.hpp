#pragma once
// The one rule of the whole program for whether automatic operations must leave a stone where it
// is.

#include <nlohmann/json_fwd.hpp>

namespace corv {

// True when `locked`, `protected`, `repairLocked` or `repairProtected` is truthy, when
// `placementRole` is exactly "manual", or when the stone is anchored (truthy `anchorId`) and either
// has no usable home (`homeX`/`homeY` missing, not numbers or not finite), no numeric centre, or
// lies more than 0.0001 mm from its home. A value that is not an object is not protected.
bool is_protected_stone(const nlohmann::json& stone);

}  // namespace corv
