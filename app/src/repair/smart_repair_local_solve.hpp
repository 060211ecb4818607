#pragma once
// The gap-filling stage of a Smart Repair proposal: the pockets discovery found are filled one
// stone each, cheapest bounded local repair first, in up to three passes with a local rediscovery
// between them; then every pocket of the original layout is classified and every pocket still open
// is described with the stones that block it. The search is bounded: an open pocket is not proven
// impossible, and the reasons say so.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/shared_arg_records.hpp"
#include "repair/repair_math.hpp"
#include "repair/repair_stone_index.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv {

inline constexpr std::size_t kLocalSolvePassLimit = 3;
inline constexpr std::size_t kMovingRepairsPerPass = 4;

// How far one proposal may search: the candidate tests of all its discovery runs together, the
// stones the local solve may add, how far (in pitches) scoring may shift a neighbour, and the
// relaxation rounds per candidate.
struct RepairPresetLimits {
    RepairPreset preset = RepairPreset::Balanced;
    std::uint64_t test_budget = 0;
    std::uint64_t target_limit = 0;
    double shift_limit = 0.0;
    std::uint64_t rounds = 0;
};

RepairPresetLimits repair_preset_limits(RepairPreset preset);
// The preset a calculation runs with: "conservative" or "aggressive" exactly as the run settings'
// "mode", anything else (absent, another type, other letter case) balanced. Lenient on purpose:
// the page's settings never fail a run; the owned jobs' strict reader is read_repair_preset.
RepairPresetLimits choose_repair_preset(const nlohmann::json& run_settings);

struct LocalSolveResult {
    std::uint64_t added = 0;
    std::uint64_t redistributed = 0;  // additions whose repair moved neighbours
    nlohmann::json report;            // the LocalSolveReport
};

// Fills the pockets of discovery report `discovery` (of the original stones) into `working`, kept in
// step with `context` (the index of `working`, changed since its build only through the index's own
// moves and additions); both leave the call changed. Failures: "Smart Repair cancelled",
// "Unsupported Smart Repair array", "Smart Repair stone budget exceeded", "Unsupported repair
// stone", and those of discovery, grouping, scoring, measurement and the stone index.
std::expected<LocalSolveResult, std::string> solve_repair_targets(std::vector<nlohmann::json>& working,
                                                                  std::span<const nlohmann::json> original,
                                                                  const SmartRepairSettings& settings,
                                                                  const nlohmann::json& run_settings,
                                                                  const RepairPresetLimits& preset,
                                                                  RepairContext& context,
                                                                  const nlohmann::json& discovery,
                                                                  RepairTrigCache& cache);

// Whether pocket a is tried before pocket b: supported valid pockets, larger support, valid before
// not valid before unknown, larger nearest distance of the first raw target.
bool repair_target_order(const nlohmann::json& a, const nlohmann::json& b);

// Whether some listed point lies nearer than 0.45 pitch to `point`; read failures end the test.
std::expected<bool, std::string> any_point_within_group_radius(std::span<const nlohmann::json> points,
                                                               const nlohmann::json& point, double pitch);

// The objects whose "confirmedRepairable" is the boolean true.
std::uint64_t count_confirmed_repairable(std::span<const nlohmann::json> items);

}  // namespace corv
