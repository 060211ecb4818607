#pragma once
// Small record helpers the lettering studio shares with the manual workflow: manual colour
// clusters, palette colour lists, stone copies for the exact check and entries keyed by id.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// A manual colour that cannot be taken: no "#" and six hexadecimal digits, or outside the palette.
inline constexpr std::string_view kUnsupportedManualColor = "Unsupported manual material color";

// Objects keyed by their text `id`.
using ManualEntryMap = std::unordered_map<std::string, nlohmann::json>;

// True when `cluster` is an object whose `manual` member is truthy and not the undefined marker of
// `token`.
bool cluster_is_manual(std::optional<std::string_view> token, const nlohmann::json& cluster);

// Every entry as a colour text ("#" and six hexadecimal digits) in lower case; "Unsupported manual
// material color" at the first entry that is not one. A value that is not an array is treated as
// an empty list.
std::expected<std::vector<std::string>, std::string> collect_manual59_records(const nlohmann::json& entries);

// A new array holding a deep copy of every stone with each undefined marker of `token` replaced by
// null. A value that is not an array gives an empty array.
nlohmann::json collect_manual59_stone_results(const nlohmann::json& stones, std::optional<std::string_view> token);

// The stored object under `key`, or nullptr.
const nlohmann::json* find_manual59_entry(const ManualEntryMap& map, std::string_view key);

// Enters a copy of every object entry with a text `id` under that id (a later entry replaces an
// earlier one); other entries are skipped. A value that is not an array adds nothing.
void index_manual_entries_by_id(ManualEntryMap& map, const nlohmann::json& entries);

}  // namespace corv
