#pragma once
// The composition's layers as JSON: the `layers` of a studio preview and of the document member
// `compositionRR06`, the exact counterpart of read_composition_layers.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "studio/studio_records.hpp"

namespace corv {

// One object per layer, in order: `id`, `count`, `visible`, `recipe` {`kind`, `settings`} and
// `pruned` only when true. Unset optional settings are null, except `shapeFrame`, `overlap`,
// `extraClearance`, `placement`, `angle` and `strength`, which are left out; numbers that are not
// finite are null. Fails with the document writer's sentence when a text could not be written.
std::expected<nlohmann::json, std::string> write_composition_layers(const std::vector<CompositionLayer>& layers);

}  // namespace corv
