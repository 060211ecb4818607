#pragma once
// Stone-level steps of Repair Stones: one stone's position, the coordinate bound, the protection
// test, the selection check, the list builders of the edit and its even-spacing plan, and the edit
// context that runs the exact edit checks over a whole stone list. Positions in mm.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "editing/edit_checks.hpp"

namespace corv {

inline constexpr double kMaxRepairCoordinate = 1200.0;
inline constexpr std::size_t kMaxRepairSelection = 128;
inline constexpr std::string_view kRepairSelectionSentence =
    "Select1\u2013" "128 existing native stones without duplicate identities";

// (x, y, r) of a stone, or "Missing native x", "Missing native y", "Invalid native Repair Stones
// coordinate".
std::expected<EditStone, std::string> read_repair_stone(const nlohmann::json& stone, double radius);

std::expected<double, std::string> check_repair_coordinate(double value);

std::expected<void, std::string> check_stone_selection(std::size_t stone_count, std::span<const std::uint64_t> indices);

std::vector<std::uint64_t> collect_unselected_indices(std::uint64_t first, std::uint64_t end,
                                                      const std::unordered_set<std::uint64_t>& selected);

// One stone per index: its replacement when there is one, else the unedited stone. Every index is
// inside `stones`.
nlohmann::json collect_edited_stones(std::span<const std::uint64_t> indices,
                                     const std::map<std::uint64_t, nlohmann::json>& replacements,
                                     const nlohmann::json& stones);

// {i, x, y, radius, locked} per index, for the even-spacing plan.
nlohmann::json build_even_points(std::span<const std::uint64_t> indices, const nlohmann::json& stones, double radius);

// The report of the exact edit checks over every stone of the list as a change against an empty
// layout, or the first failure.
std::expected<nlohmann::json, std::string> build_repair_stones_context(const nlohmann::json& stones,
                                                                       const nlohmann::json& settings,
                                                                       const CancelFlag& cancel);

}  // namespace corv
