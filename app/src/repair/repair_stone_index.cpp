#include "repair/repair_stone_index.hpp"

#include <algorithm>
#include <cmath>

#include "common/safe_hypot.hpp"
#include "repair/repair_rules.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Reach beyond the exact clearance so the grid search finds every stone the exact test may refuse.
constexpr double kClearanceSearchMargin = 0.00016;

std::unexpected<std::string> index_failure(std::string text) { return std::unexpected(std::move(text)); }

void seat_stone(RepairContext& context, std::uint64_t index, const json& stone) {
    const auto point = read_repair_point(stone);
    context.placed[index] = point.has_value();
    context.centre[index] = point.value_or(PlanePoint{});
    const auto radius = repair_hole_radius(stone, context.options);
    context.radius_read[index] = radius.has_value();
    context.hole_radius[index] = radius.value_or(0.0);
}

}  // namespace

SpatialHash new_point_grid(double cell) { return SpatialHash(cell); }

std::expected<RepairContext, std::string> index_repair_stones(std::span<const json> stones,
                                                              const SmartRepairSettings& settings) {
    if (stones.size() > kMaxRepairStones) return index_failure("Unsupported Smart Repair stone count.");
    RepairContext context;
    context.options = settings.options;
    context.stones.reserve(stones.size());
    context.centre.resize(stones.size());
    context.placed.resize(stones.size());
    context.hole_radius.resize(stones.size());
    context.radius_read.resize(stones.size());
    double m = settings.standard_hole_radius;
    for (std::size_t i = 0; i < stones.size(); ++i) {
        const auto r = repair_hole_radius(stones[i], settings.options);
        if (!r) return index_failure(r.error());
        if (!stones[i].is_object()) return index_failure("Unsupported repair stone");
        json copy = stones[i];
        copy["id"] = static_cast<std::uint64_t>(i);
        context.stones.push_back(std::move(copy));
        seat_stone(context, i, context.stones[i]);
        m = std::max(m, *r);
    }
    const double s = std::sqrt(settings.density / 100.0);
    context.cell = (1.0 / s) * ((m + m) + settings.gap);
    context.max_hole_radius = m;
    context.grid = new_point_grid(context.cell);
    for (std::size_t i = 0; i < stones.size(); ++i) {
        if (context.placed[i]) spatial_hash_insert(context.grid, context.centre[i].x, context.centre[i].y, i);
    }
    return context;
}

std::vector<std::uint64_t> stones_within_radius(const RepairContext& context, PlanePoint point, double radius) {
    std::vector<std::uint64_t> kept = spatial_hash_query(context.grid, point.x, point.y, radius);
    std::erase_if(kept, [&](std::uint64_t i) {
        if (!context.placed[i]) return true;
        const PlanePoint& c = context.centre[i];
        return !(radius >= safe_hypot(point.x - c.x, point.y - c.y));
    });
    return kept;
}

std::expected<std::vector<std::uint64_t>, std::string> stones_within_radius(const RepairContext& context,
                                                                            const json& point, double radius) {
    const auto p = read_repair_point(point);
    if (!p) return index_failure(p.error());
    return stones_within_radius(context, *p, radius);
}

std::expected<bool, std::string> stone_clearance_neighbours(const RepairContext& context, const json& stone,
                                                            const std::unordered_set<std::uint64_t>& skip,
                                                            const SmartRepairSettings& settings) {
    const auto r = repair_hole_radius(stone, settings.options);
    if (!r) return index_failure(r.error());
    const auto p = read_repair_point(stone);
    if (!p) return index_failure(p.error());
    const double s = std::sqrt(settings.density / 100.0);
    const double reach = (1.0 / s) * ((*r + context.max_hole_radius) + settings.gap) + kClearanceSearchMargin;
    for (const std::uint64_t j : stones_within_radius(context, *p, reach)) {
        if (skip.contains(j)) continue;
        const PlanePoint& c = context.centre[j];
        const double d = safe_hypot(p->x - c.x, p->y - c.y);
        if (!context.radius_read[j]) {
            const auto failed = repair_hole_radius(context.stones[j], settings.options);
            return index_failure(failed ? std::string("Invalid hole diameter.") : failed.error());
        }
        const double required = ((*r + context.hole_radius[j]) + settings.gap) / s;
        if (required > d) return false;
    }
    return true;
}

std::expected<void, std::string> index_repair_moves(RepairContext& context, std::uint64_t index, const json& moved) {
    if (index >= context.stones.size()) return index_failure("Unsupported repair move identity");
    if (context.placed[index]) {
        spatial_hash_remove(context.grid, context.centre[index].x, context.centre[index].y, index);
        context.placed[index] = 0;
    }
    if (!moved.is_object()) return index_failure("Unsupported repair stone");
    json copy = moved;
    copy["id"] = index;
    context.stones[index] = std::move(copy);
    seat_stone(context, index, context.stones[index]);
    if (context.placed[index]) spatial_hash_insert(context.grid, context.centre[index].x, context.centre[index].y, index);
    return {};
}

std::expected<std::uint64_t, std::string> append_repair_stone(RepairContext& context, const json& stone) {
    if (context.stones.size() >= kMaxRepairStones) return index_failure("Smart Repair stone budget exceeded");
    if (!stone.is_object()) return index_failure("Unsupported repair stone");
    const auto point = read_repair_point(stone);
    if (!point) return index_failure(point.error());
    const std::uint64_t n = context.stones.size();
    json copy = stone;
    copy["id"] = n;
    context.stones.push_back(std::move(copy));
    context.centre.emplace_back();
    context.placed.push_back(0);
    context.hole_radius.push_back(0.0);
    context.radius_read.push_back(0);
    seat_stone(context, n, context.stones[n]);
    spatial_hash_insert(context.grid, point->x, point->y, n);
    return n;
}

std::expected<void, std::string> apply_stone_position(std::uint64_t index, const json& moved, std::vector<json>& working,
                                                      RepairContext& context) {
    if (index >= working.size() || index >= context.stones.size()) {
        return index_failure("Unsupported repair move identity");
    }
    json& stone = working[index];
    if (!stone.is_object()) return index_failure("Unsupported repair stone");
    for (const char* axis : {"x", "y"}) {
        const auto found = moved.is_object() ? moved.find(axis) : moved.end();
        stone[axis] = moved.is_object() && found != moved.end() ? *found : json();
    }
    return index_repair_moves(context, index, stone);
}

}  // namespace corv
