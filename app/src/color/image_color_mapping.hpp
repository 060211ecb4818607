#pragma once
// The plain JSON pieces around a recolouring of generated image stones: the layers of a generated
// palette, the sampling points of the stones the colour policy left free, and the stone count of
// each kept contour of an outline layout. Pure: they only read their arguments.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// One layer {"color": value, "hidden": false} per colour value, same length and order (an array).
nlohmann::json image_color_layers_from_palette(const std::vector<nlohmann::json>& colors);

// {"count": n} per value in order: n is the value's number of elements when it is an array, else 0.
nlohmann::json collect_contour_counts(const std::vector<nlohmann::json>& values);

// The sampling point {"x", "y"} (copies, null when missing) of the stone that one entry of a free
// list names. The entry must be a JSON integer at or above zero ("Invalid native color
// eligibility") below the number of stones ("Color eligibility outside generated image").
std::expected<nlohmann::json, std::string> encode_image_color_mapping(const nlohmann::json& entry,
                                                                      const nlohmann::json& stones);

// The sampling points of every entry of `free` in order (an array); the first failing entry ends it.
std::expected<nlohmann::json, std::string> collect_color_mappings(const nlohmann::json& free,
                                                                  const nlohmann::json& stones);

}  // namespace corv
