#pragma once
// Vacancy scoring for the drop slot search: spots that continue the local stone pattern around a
// dropped group (points at the pitch from two neighbours, circumcentres of neighbour triangles
// whose radius is close to the pitch), scored by distance moved, regularity of their bonds and
// six-fold orientation order; and the spread-support test of the wide edge pass. Also the small
// primitives the slot search shares: the step counter, the two search radii, the translation of a
// change list and the "snap" reply.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "editing/drop_context.hpp"
#include "editing/drop_orderings.hpp"

namespace corv {

inline constexpr std::uint64_t kDropSearchStepBudget = 2'000'000;
inline constexpr std::size_t kPatternCandidatesTried = 48;
inline constexpr double kMinimumBondArc = 0.9589310885968813;  // about 55 degrees
inline constexpr std::string_view kDropSearchBudgetText = "Native drop search cancelled or budget exceeded";

// One step of a search: fails once the count passes 2,000,000 or the context is cancelled.
std::expected<void, std::string> charge_search_step(std::uint64_t& steps, const OrdinaryDropContext& context);

// The pattern reach R: 18 screen pixels, at least a quarter of the diameter, at most 0.65 of the
// pitch, never below the snap radius.
double drop_pattern_reach(const OrdinaryDropContext& context, double zoom);

// Copies with "x" += dx and "y" += dy (a non-finite sum becomes null).
std::vector<nlohmann::json> translate_changes(std::span<const nlohmann::json> changes, double dx, double dy);

// {"changes", "kind": "snap", "offset": {x, y}, "radius", "search": label}.
nlohmann::json build_snap_reply(std::vector<nlohmann::json> moved, double dx, double dy, double radius,
                                std::string_view label);

struct SupportBond {
    double distance = 0;
    double angle = 0;  // radians, -pi to pi
};
// The layout stones within 1.09 pitch of p whose distance is within 0.08 pitch of the pitch, in
// neighbourhood order.
std::vector<SupportBond> collect_support_bonds(const OrdinaryDropContext& context, double x, double y);
// Each angle in [0, 2 pi).
std::vector<double> normalize_bond_angles(std::span<const SupportBond> bonds);

// True when two near neighbours of the stone (within 1.25 pitch) hold it from directions at least
// about 55 degrees apart. The stone has finite numeric "x" and "y".
std::expected<bool, std::string> has_spread_support(const OrdinaryDropContext& context, const nlohmann::json& stone);

// The anchor centres of a group: every change of up to four; else the first, the last, the one
// with the smallest x and the one with the smallest y, the later of equal values winning.
std::vector<std::pair<double, double>> pattern_anchors(std::span<const nlohmann::json> changes);

// Tries the best 48 of the sorted candidates as translations of the whole group, nearest to the
// pattern first; the first that passes the change check gives the "pattern vacancy" reply.
std::expected<std::optional<nlohmann::json>, std::string> try_pattern_candidates(
    const OrdinaryDropContext& context, std::span<const nlohmann::json> changes,
    std::span<const PatternCandidate> sorted, double reach, std::uint64_t& steps);

// A "snap" reply labelled "pattern vacancy" with "support", "score", "rms" and "coherence", or
// nothing. Every change has finite numeric "x" and "y".
std::expected<std::optional<nlohmann::json>, std::string> find_pattern_vacancy(const OrdinaryDropContext& context,
                                                                               std::span<const nlohmann::json> changes,
                                                                               double zoom, std::uint64_t& steps);

}  // namespace corv
