#pragma once
// Local repairs around one pocket or one conflicting pair: neighbouring stones are pushed apart
// pairwise, within the movement limits and the protected source, until the group fits; a pocket's
// repair is costed by how much it disturbs the layout. Inputs are never changed: trial positions
// live in per-call copies.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "repair/repair_math.hpp"
#include "repair/repair_stone_index.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv {

inline constexpr std::size_t kScoredCandidateLimit = 16;
inline constexpr std::size_t kScoredMoveLimit = 12;
inline constexpr std::size_t kPairGroupLimit = 16;

// A copy of the stone (an object; anything else starts from an empty one) with "x" and "y" set to
// the coordinates rounded to 0.0001 mm, null where not finite.
nlohmann::json stone_at_point(const nlohmann::json& stone, double x, double y);

struct MovedStone {
    nlohmann::json stone;
    std::uint64_t index = 0;
};

// Relaxes the neighbourhood of the conflicting pair (a, b) of the current stones. Nothing when the
// neighbourhood cannot be resolved; otherwise every moved stone once, at its final position, in
// the order in which the stones first moved. `reference` is the layout before the proposal, as
// long as `current`; `context` indexes `current`. Failures: "Smart Repair cancelled", "Unsupported
// repair move identity" for an index outside the lists, and those of the readers, the neighbour
// queries, the source check and the sine and cosine.
std::expected<std::optional<std::vector<MovedStone>>, std::string> resolve_stone_pair(
    std::uint64_t a, std::uint64_t b, std::span<const nlohmann::json> current,
    std::span<const nlohmann::json> reference, const SmartRepairSettings& settings,
    const nlohmann::json& run_settings, const RepairContext& context, RepairTrigCache& cache);

// The order in which a pocket's candidates are tried: "valid" true, false, then absent; larger
// "nearest" first; larger "support" first; a candidate missing either of the last two after every
// candidate that has it.
std::weak_ordering cmp_repair_candidates(const nlohmann::json& a, const nlohmann::json& b);

// The cheapest acceptable local repair of the pocket: {"attempts", "best"}, where best is null or
// {"changes", "p", "quality"}. `reference` may be shorter than `current`: stones past its end are
// never moved. `shift_limit` is the neighbour shift limit in pitches, `rounds` the largest number
// of relaxation rounds. Failures: "Unsupported repair group", "Smart Repair cancelled", and those
// of the readers, queries, source checks and the sine and cosine.
std::expected<nlohmann::json, std::string> score_repair_target(
    const nlohmann::json& target, std::span<const nlohmann::json> current, std::span<const nlohmann::json> reference,
    const SmartRepairSettings& settings, const nlohmann::json& run_settings, double shift_limit,
    std::uint64_t rounds, const RepairContext& context, RepairTrigCache& cache);

}  // namespace corv
