#pragma once
// The stones of one Smart Repair calculation with a hash grid of their centres: which stones lie
// near a point, whether a stone keeps its clearance from every other, and moves kept in step with
// the grid. Owned by one calculation; never locked or shared.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/geometry_indexes.hpp"
#include "common/json.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv {

inline constexpr std::size_t kMaxRepairStones = 50000;

struct RepairContext {
    // Copies of the input stones in order, each with "id" set to its index.
    std::vector<nlohmann::json> stones;
    SpatialHash grid{1.0};
    double cell = 0.0;
    // The largest hole radius at build time; with `cell`, fixed for the context's life.
    double max_hole_radius = 0.0;
    // Parsed beside the JSON copies and updated by every move, so that queries test the same
    // stones in the same order without reading JSON: the centre where `placed` is set, and the
    // hole radius where `radius_read` is set (a stone whose radius does not read fails the
    // clearance test that meets it, with its own sentence).
    std::vector<PlanePoint> centre;
    std::vector<std::uint8_t> placed;
    std::vector<double> hole_radius;
    std::vector<std::uint8_t> radius_read;
    // The settings' options the radii were read against, for the stones that moves bring in.
    nlohmann::json options;
};

// Failures: "Unsupported Smart Repair stone count." (more than 50,000), "Unsupported repair stone",
// the hole radius sentences.
std::expected<RepairContext, std::string> index_repair_stones(std::span<const nlohmann::json> stones,
                                                              const SmartRepairSettings& settings);

// Stones whose centre is within `radius` (inclusive) of the point, in grid visiting order.
std::expected<std::vector<std::uint64_t>, std::string> stones_within_radius(const RepairContext& context,
                                                                            const nlohmann::json& point, double radius);
std::vector<std::uint64_t> stones_within_radius(const RepairContext& context, PlanePoint point, double radius);

// Whether the stone keeps ((r + rj) + gap) / sqrt(density / 100) from every indexed stone outside
// `skip`. A stone already in the context needs its own index in `skip`.
std::expected<bool, std::string> stone_clearance_neighbours(const RepairContext& context, const nlohmann::json& stone,
                                                            const std::unordered_set<std::uint64_t>& skip,
                                                            const SmartRepairSettings& settings);

// Stone `index` now stands where `moved` stands. Failures "Unsupported repair move identity",
// "Unsupported repair stone"; after a failure the context is not to be used again.
std::expected<void, std::string> index_repair_moves(RepairContext& context, std::uint64_t index,
                                                    const nlohmann::json& moved);

// Copies the moved stone's "x" and "y" (null where it has none) onto the working stone and moves
// it in the context.
std::expected<void, std::string> apply_stone_position(std::uint64_t index, const nlohmann::json& moved,
                                                      std::vector<nlohmann::json>& working, RepairContext& context);

// Appends a new stone (an object) as stone n = the count before, with "id" n, seated at its point.
// Failures: "Smart Repair stone budget exceeded" once 50,000 stones are indexed, "Unsupported repair
// stone", the point sentence.
std::expected<std::uint64_t, std::string> append_repair_stone(RepairContext& context, const nlohmann::json& stone);

SpatialHash new_point_grid(double cell);

}  // namespace corv
