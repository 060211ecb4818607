#pragma once
// Whether the user has changed a studio layer's stones since the layer made them: the studio
// regenerates, recolours or removes a layer only while its stones are exactly what it generated.

#include <nlohmann/json_fwd.hpp>

#include "studio/studio_records.hpp"

namespace corv {

// True when the layer was pruned; when the design has no stone, exactly when the layer's count is
// not 0; when the number of stones carrying the layer's id differs from its count; or when one of
// them left its home (`x`/`homeX`, `y`/`homeY` as exact JSON values, a missing member as null),
// carries `perStoneManual59` at all, or has `locked`, `protected`, `repairLocked` or
// `repairProtected` set to the boolean true.
bool layer_has_manual_edits(const CompositionLayer& layer, const nlohmann::json& stones);

}  // namespace corv
