#pragma once
// Pocket discovery: points where one more stone would fit between the stones of a finished layout,
// built from pairs and triples of neighbouring stones, judged against the layout and the protected
// source, grouped into pockets and measured against the stones that block them. Never changes the
// layout; every call builds its own state.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "repair/repair_stone_index.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv {

inline constexpr std::string_view kRepairPrimitivesContract = "smart-repair70w-primitives-v1";
inline constexpr std::size_t kDiscoveryCandidateLimit = 512;
inline constexpr std::size_t kDiscoveryExclusionLimit = 64;
inline constexpr std::size_t kTargetMeasurementLimit = 8;

// "circles": the 0 or 2 points at radius a from a and radius b from b, left of a->b first;
// "circumcenter": the centre of the circle through a, b and c, or null for collinear points.
// Failures: "Unsupported Smart Repair primitives contract", "Unsupported Smart Repair primitive
// operation", "Unsupported Smart Repair numeric field: <key>", "Unsupported circle radius".
std::expected<nlohmann::json, std::string> evaluate_repair_primitive(std::string_view contract,
                                                                     std::string_view operation,
                                                                     const nlohmann::json& a, const nlohmann::json& b,
                                                                     const nlohmann::json& c,
                                                                     std::optional<double> radius_a,
                                                                     std::optional<double> radius_b);

// One discovery run's working state over one layout.
struct DiscoveryState {
    struct SeenKeyHash {
        std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& key) const noexcept;
    };

    RepairContext context;
    const SmartRepairSettings* settings = nullptr;
    // RepairCandidate {"nearest", "p", "support", "valid"} and RepairExclusion {"classification",
    // "p", "reason"} records, in the order found.
    std::vector<nlohmann::json> candidates;
    std::vector<nlohmann::json> exclusions;
    // Rounded positions already judged: the bit patterns of x and y with -0 read as +0, so that two
    // points share a key exactly when their rounded coordinates are equal numbers.
    std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, SeenKeyHash> seen;
};

// A fresh state over the layout; fails as index_repair_stones does.
std::expected<DiscoveryState, std::string> new_discovery_state(std::span<const nlohmann::json> stones,
                                                               const SmartRepairSettings& settings);

// Judges one raw point: records it as a candidate or as an intentionally empty place, or drops it.
// A null point, and every point once 512 candidates are held, is dropped unread.
std::expected<void, std::string> consider_repair_candidate(DiscoveryState& state, const nlohmann::json& point);

// The report {"budget", "candidates", "exclusions", "limited", "tests"} of a walk over the anchors
// (every stone in layout order, or exactly the seeds in their order). Failures: "Smart Repair
// cancelled", "Unsupported Smart Repair seed identity", and those of the stone index and judgement.
std::expected<nlohmann::json, std::string> discover_repair_candidates(
    std::span<const nlohmann::json> stones, const SmartRepairSettings& settings, std::uint64_t budget,
    std::optional<std::span<const std::uint64_t>> seeds = std::nullopt);

// Merges candidates lying within 0.45 x pitch of an earlier pocket's point into that pocket:
// RepairTarget records {"aliases", "alreadyValid", "id", "p", "support", "targets"} in order of
// creation. A candidate without a readable "p" fails with the point sentence.
std::expected<nlohmann::json, std::string> group_repair_targets(std::span<const nlohmann::json> candidates,
                                                                double pitch);

// Up to 8 TargetMeasurement records {"clearance", "distance", "id", "required", "shortfall"} of the
// stones within 2.5 context pitches of the point, the largest shortfall first.
std::expected<nlohmann::json, std::string> measure_target_neighbours(const nlohmann::json& point,
                                                                     const RepairContext& context,
                                                                     const SmartRepairSettings& settings);

}  // namespace corv
