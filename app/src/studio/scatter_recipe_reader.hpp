#pragma once
// Reading a scatter run's recipe. The Scatter stage writes the members it decides and reads the
// object back, so every member it leaves out takes the recipe's default. Members with other names
// are skipped; a member named twice (read from text) is refused.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"
#include "scatter/scatter_recipe.hpp"

namespace corv {

// An object by member name, or an array in member order whose trailing values may be left off
// (`id` and `preset` are required either way).
std::expected<ScatterRecipe, std::string> read_scatter_recipe(const nlohmann::json& v, RepeatCursor at = {});

// An array of custom sizes, each an object (`label` defaults to "") or an array of its three values.
std::expected<std::vector<ScatterCustomSize>, std::string> read_scatter_custom_sizes(const nlohmann::json& v,
                                                                                     RepeatCursor at = {});

}  // namespace corv
