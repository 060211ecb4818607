#pragma once
// Which saved colour math profile values name one of the two rounded profiles that colours saved
// as "original" can still be reproduced under. Kept in common because the document layer reads
// saved policies without depending on the colour pipeline.

#include <nlohmann/json_fwd.hpp>

namespace corv {

// False for null and for the texts "v8-rounded-static-rgb-v1" and
// "rr22-portable-rounded-rgb-research-v1"; true for every other text and every other value.
bool is_unrounded_profile_value(const nlohmann::json& value);

}  // namespace corv
