#pragma once
// Redistribution by area balance: the generation that builds every new redistribution proposal.
// It samples the selected patch on a grid sized from the local stone spacing, nudges every movable
// stone once, then moves the stones step by step toward the centres of the sample cells nearest to
// them (a relaxation restricted to the selection), keeping the result only when the spread of the
// cell areas, the summed squared sample distance and the largest empty radius all improved.
//
// Other names: `run_redistribute_r16` is `redistribute_r16_core`.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "repair/redistribution_frame.hpp"

namespace corv {

inline constexpr std::uint64_t kAreaBalanceIterations = 128;
inline constexpr std::uint64_t kAreaBalanceGridLimit = 40;

// The proposal (tag "redistribute-r16-v1") or a failure sentence.
std::expected<nlohmann::json, std::string> redistribute_r16_core(std::span<const nlohmann::json> stones,
                                                                 const SmartRepairSettings& context,
                                                                 const nlohmann::json& settings);
// The same with another iteration limit than kAreaBalanceIterations, so that the rule for a
// relaxation still moving in its last allowed iteration can be shown on layouts that settle sooner.
std::expected<nlohmann::json, std::string> redistribute_r16_with_limit(std::span<const nlohmann::json> stones,
                                                                       const SmartRepairSettings& context,
                                                                       const nlohmann::json& settings,
                                                                       std::uint64_t iteration_limit);

std::expected<RedistributionValidation, std::string> validate_redistribution_r16(
    std::span<const nlohmann::json> stones, const SmartRepairSettings& context, const nlohmann::json& settings,
    const nlohmann::json& proposal, const nlohmann::json& identities);

// The coefficient of variation of the selected stones' sampled cell areas (infinity when no sample
// is owned by a selected stone).
std::expected<double, std::string> sampled_cell_area_cv(const SmartRepairSettings& context,
                                                        std::span<const PlanePoint> samples, const RepairContext& index,
                                                        std::span<const std::uint64_t> selection, double pitch);

// The qualifying centres of the sample grid, row by row; "Insufficient supported interior area for
// safe redistribution." below 9.
std::expected<std::vector<PlanePoint>, std::string> collect_area_balance_samples(const RedistributionFrame& frame);

// The local spacing s and the sample grid's columns and rows for a selection box.
struct AreaBalanceGrid {
    double spacing = 0;
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
};
AreaBalanceGrid area_balance_grid(double median_spacing, double width, double height, double pitch);

}  // namespace corv
