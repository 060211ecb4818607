#pragma once
// Redistribution by coverage and empty radius: the earlier generation, kept so that a stored
// proposal made by it can be validated by running it again. A greedy local search moves each
// movable selected stone to whichever of 24 nearby positions most lowers the summed squared
// distance from the patch's samples to their nearest stone, within a fixed work budget.
//
// Other names: `run_redistribute_r15` is `redistribute_r15_core`.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/json.hpp"
#include "repair/redistribution_frame.hpp"

namespace corv {

inline constexpr std::uint64_t kCoverageCandidateBudget = 2048;
inline constexpr std::uint64_t kCoverageSampleBudget = 2000000;
inline constexpr std::size_t kMaxCoverageSamples = 1600;

// Whether a candidate centre may be tried for a stone whose input centre is `input`: inside the
// selection box, its edges included, and at most 0.4 pitch from the input centre, that distance
// included.
bool coverage_candidate_in_window(const RedistributionFrame& frame, PlanePoint input, double x, double y);

// The proposal (tag "redistribute-r15-v1") or a failure sentence.
std::expected<nlohmann::json, std::string> redistribute_r15_core(std::span<const nlohmann::json> stones,
                                                                 const SmartRepairSettings& context,
                                                                 const nlohmann::json& settings);

std::expected<RedistributionValidation, std::string> validate_redistribution_r15(
    std::span<const nlohmann::json> stones, const SmartRepairSettings& context, const nlohmann::json& settings,
    const nlohmann::json& proposal, const nlohmann::json& identities);

}  // namespace corv
