#pragma once
// The cutting-hole radius of every stone of a mixed-size layout, read through the stone-size
// catalog alone: each stone's owner entry (or its own size) gives the hole diameter, and half of it
// is the radius the page draws. No ownership, identity or colour checks are made here.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// One radius in mm per stone, in stone order: the catalog's hole diameter in 0.0001 mm divided by
// 20,000. `stones` must be an array; the catalog reader's sentences pass through.
std::expected<std::vector<double>, std::string> collect_catalog_radii_mm(const nlohmann::json& stones,
                                                                        const nlohmann::json& model);

}  // namespace corv
