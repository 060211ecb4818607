#pragma once
// The link between a design's stones and its colour rows (`layers`, objects with `color` and
// `hidden`; a stone names its row by index in `color`): compaction after every studio change, and
// the resolution of one stone object to the record the studio's stages compute with.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "scatter/scatter_stone.hpp"

namespace corv {

inline constexpr std::string_view kDefaultStudioRowColor = "#7655c5";

// Keeps only the rows some stone uses, in order of first use, and renumbers the stones to match;
// with no stone the rows become the single row {"#7655c5", not hidden}. Fails with "Invalid native
// color index." or "Missing color row." and then changes neither the stones nor the rows.
std::expected<void, std::string> compact_color_rows(nlohmann::json& stones, nlohmann::json& rows);

// The stone's row colour in lower case, its ordinal, its centre rounded to 0.0001 mm (the binary64
// product, half away from zero) and its hole radius from the stone-size catalog. Fails with
// "Invalid project stone color.", "Missing project color.", the catalog's sentence, or "Invalid
// project x." / "Invalid project y.".
std::expected<ScatterStone, std::string> resolve_studio_stone(const nlohmann::json& stone, std::size_t ordinal,
                                                              const nlohmann::json& rows, const nlohmann::json& mixed);

// resolve_studio_stone of every stone in order, stopping at the first failure. Stones that share
// their owner and size members share one reading of the catalog.
std::expected<std::vector<ScatterStone>, std::string> resolve_studio_stones(const nlohmann::json& stones,
                                                                           const nlohmann::json& rows,
                                                                           const nlohmann::json& mixed);

// The same list when the records of the first `known.size()` stones are already in hand: they are
// taken as they are and only the stones after them are resolved. The caller vouches that each known
// record is what resolve_studio_stone gives that stone under these rows and this record; `known`
// longer than the stones is not in hand at all, and every stone is resolved.
std::expected<std::vector<ScatterStone>, std::string> resolve_studio_stones(const nlohmann::json& stones,
                                                                           const nlohmann::json& rows,
                                                                           const nlohmann::json& mixed,
                                                                           std::vector<ScatterStone> known);

}  // namespace corv
